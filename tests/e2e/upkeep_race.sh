#!/usr/bin/env bash
# Two upkeep runs of one database started a few milliseconds apart, in every pairing of COMPATTA and
# RIPARA, one of them at times through a symbolic link or a hard link in another folder: they never overlap, so every row survives, nothing
# is left beside the database, and a run that yields ends with Errore 3045 saying another run is at work.
set -u
# shellcheck source=../support/e2e.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/e2e.sh"

db="$work/g.mdb"
sqlite3 "$db" "CREATE TABLE Clienti(id INTEGER PRIMARY KEY, nome TEXT);
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
    INSERT INTO Clienti SELECT i, printf('cliente %d %.200c', i, 'x') FROM n;"
ln -s "$db" "$work/collegamento.mdb"
mkdir "$work/altra"
ln "$db" "$work/altra/h.db"
summary() { sqlite3 "$db" "PRAGMA integrity_check; SELECT count(*), sum(id) FROM Clienti;" | tr '\n' ' '; }
expected="ok 2000|2001000 "

pairs=20
lost=0 bad_refusals=0 refusals=0 leftovers=0
for words in "COMPATTA COMPATTA" "COMPATTA RIPARA" "RIPARA RIPARA" "RIPARA COMPATTA"; do
  read -r first second <<<"$words"
  for ((pair = 0; pair < pairs; pair++)); do
    other=$db
    [ $((pair % 4)) -eq 3 ] && other=$work/collegamento.mdb
    [ $((pair % 4)) -eq 1 ] && other=$work/altra/h.db
    "$bin" "$db" "$first" </dev/null >/dev/null 2>"$work/err1" &
    one=$!
    sleep "0.00$((RANDOM % 8))"
    "$bin" "$other" "$second" </dev/null >/dev/null 2>"$work/err2" &
    two=$!
    wait "$one"
    status1=$?
    wait "$two"
    status2=$?
    for run in "1 $status1" "2 $status2"; do
      read -r which status <<<"$run"
      [ "$status" -eq 0 ] && continue
      refusals=$((refusals + 1))
      if ! grep -q "Errore 3045" "$work/err$which" ||
         ! grep -q "in corso di compattazione o di riparazione" "$work/err$which"; then
        bad_refusals=$((bad_refusals + 1))
        echo "  $first+$second, pair $pair, run $which: $(tr '\n' ' ' <"$work/err$which")"
      fi
    done
    [ "$(summary)" = "$expected" ] || { lost=$((lost + 1)); echo "  $first+$second, pair $pair: $(summary)"; }
    leftover=$(cd "$work" && { ls -A; ls -A altra; } | grep -v -x -e g.mdb -e collegamento.mdb -e err1 -e err2 -e altra \
      -e h.db)
    [ -z "$leftover" ] || { leftovers=$((leftovers + 1)); echo "  left beside: $leftover"; }
    [ -e "$db" ] || { echo "  the database is gone"; break 2; }
    [ "$(stat -c %i "$db")" = "$(stat -c %i "$work/altra/h.db")" ] || { echo "  the hard link was cut"; break 2; }
  done
done
echo "$refusals runs yielded"
check "every row survives every pair" test "$lost" -eq 0
check "every run that yields reports 3045, another run at work" test "$bad_refusals" -eq 0
check "nothing is left beside the database" test "$leftovers" -eq 0
check "some runs did meet each other" test "$refusals" -gt 0
finish
