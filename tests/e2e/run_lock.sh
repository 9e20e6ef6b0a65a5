#!/usr/bin/env bash
# The run lock of the real binary across processes and users: two users' upkeep runs at once on a shared
# database; every name of the file (a hard link in another folder, a symbolic link) meets one lock; a
# killed holder blocks nobody; whatever stands where a lock file used to be refuses nothing; a folder where
# no file can be made still lets the run go on; an attach and a compaction of one database wait for each
# other. Another process's lock is held by tests/hold_lock, built beside the program, as the program takes
# it. The parts with a second user run only as the superuser (the second user is "nobody", through setpriv).
# CTest parts: two-users other-names killed-holder old-lock-path no-lock-file attach-waits compaction-waits
# CTest parts: attach-during-compaction-delete attach-during-compaction-wal compaction-during-attach
set -u
# shellcheck source=../support/e2e.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/e2e.sh"

other=()
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  other=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
# A folder every user may write, as a shared folder on a server is.
chmod 0777 "$work"
db=$work/g.mdb
# Where a lock file stood beside the database before the lock moved onto the file itself.
old_lock=$db.collegamenti-lock
holder=$(dirname "$bin")/tests/hold_lock
[ -x "$holder" ] || skip "tests/hold_lock is not built beside the program"
source_file=$work/locale.IDL
sqlite3 "$source_file" "CREATE TABLE Clienti(id); CREATE TABLE Ordini(id); CREATE TABLE Articoli(id);"
chmod 0666 "$source_file"

# make_database ROWS: a fresh shared database with holes for the compaction to close.
make_database() {
  rm -f "$db" "$db~" "$db-journal" "$db-wal" "$db-shm"
  sqlite3 "$db" "CREATE TABLE Righe(id INTEGER PRIMARY KEY, nota TEXT);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $1)
      INSERT INTO Righe SELECT i, printf('riga %d %.300c', i, 'x') FROM n;
    DELETE FROM Righe WHERE id % 3 = 0;"
  chmod 0666 "$db"
}
summary() { sqlite3 "$db" "PRAGMA integrity_check; SELECT count(*), sum(id) FROM Righe;" 2>&1 | tr '\n' ' '; }
links() { sqlite3 "$db" "SELECT count(*) FROM sys_tabledefs WHERE connect IS NOT NULL" 2>/dev/null || echo 0; }
# left_beside: what stands in the folder apart from the database and this script's own files.
left_beside() {
  (cd "$work" && ls -A | grep -v -x -e g.mdb -e locale.IDL -e 'err[0-9]*' -e base.mdb -e molte.IDL -e hold.log ||
    true)
}
# run WHO ERR DB WORD: one run of the program (WHO is "me" or "other"), stdin answering the dialog.
run() {
  local who=$1 err=$2
  shift 2
  if [ "$who" = other ]; then
    printf '%s\n' "$source_file" | "${other[@]}" "$bin" "$@" >/dev/null 2>"$err"
  else
    printf '%s\n' "$source_file" | "$bin" "$@" >/dev/null 2>"$err"
  fi
}

# hold USE MILLISECONDS DATABASE: another process holds the run lock of DATABASE for USE (attach or upkeep),
# from the moment this returns (0) for MILLISECONDS; its pid is in $hold_pid. Returns 1 when it could not
# take the lock.
hold() {
  : >"$work/hold.log"
  "$holder" "$3" "$1" "$2" >"$work/hold.log" 2>&1 &
  hold_pid=$!
  pids+=("$hold_pid")
  for _ in $(seq 200); do
    grep -q '^held' "$work/hold.log" && return 0
    kill -0 "$hold_pid" 2>/dev/null || break
    sleep 0.02
  done
  echo "  hold_lock: $(cat "$work/hold.log")"
  return 1
}

# --- Two users at once ------------------------------------------------------------------------------------
if part two-users && [ "${#other[@]}" -gt 0 ]; then
  make_database 6000
  expected=$(summary)
  lost=0 bad=0 met=0 left=0 other_yielded=0
  pairs=$(repeats 12 3)
  for words in "COMPATTA COMPATTA" "COMPATTA RIPARA" "RIPARA COMPATTA"; do
    read -r first second <<<"$words"
    for ((pair = 0; pair < pairs; pair++)); do
      # Each user goes first in turn.
      who1=me who2=other
      [ $((pair % 2)) -eq 1 ] && who1=other who2=me
      run "$who1" "$work/err1" "$db" "$first" &
      one=$!
      sleep "0.00$((RANDOM % 6))"
      run "$who2" "$work/err2" "$db" "$second" &
      two=$!
      wait "$one"
      status1=$?
      wait "$two"
      status2=$?
      for which in 1 2; do
        status=$status1
        [ "$which" = 2 ] && status=$status2
        [ "$status" -eq 0 ] && continue
        met=$((met + 1))
        { [ "$which" = 1 ] && [ "$who1" = other ]; } || { [ "$which" = 2 ] && [ "$who2" = other ]; } &&
          other_yielded=$((other_yielded + 1))
        if ! grep -q "Errore 3045" "$work/err$which"; then
          bad=$((bad + 1))
          echo "  $words, pair $pair, run $which: $(tr '\n' ' ' <"$work/err$which")"
        fi
      done
      [ "$(summary)" = "$expected" ] || { lost=$((lost + 1)); echo "  $words, pair $pair: $(summary)"; }
      [ -z "$(left_beside)" ] || { left=$((left + 1)); echo "  left beside: $(left_beside)"; }
      [ -e "$db" ] || break 2
    done
  done
  echo "$met runs of two users met each other, $other_yielded times the second user's run yielded"
  check "two users at once: every pair keeps the database whole" test "$lost" -eq 0
  check "two users at once: every run that yields reports 3045" test "$bad" -eq 0
  check "two users at once: nothing is left beside the database" test "$left" -eq 0
  check "two users at once: the second user's runs yield too (the first user's lock stops them)" \
    test "$other_yielded" -gt 0
fi

# --- Every name of the file meets one lock ---------------------------------------------------------------
# A hard link in another folder and a symbolic link: another process's compaction holding the lock through
# one name refuses COMPATTA and RIPARA of the other at once, with 3045 and nothing changed, and an attach
# through the other name waits for it to end, then links.
if part other-names; then
  mkdir "$work/altra"
  for kind in hard symbolic; do
    make_database 300
    other_name=$work/altra/h.db
    rm -f "$other_name"
    if [ "$kind" = hard ]; then ln "$db" "$other_name"; else ln -s "$db" "$other_name"; fi
    for pair in "$other_name $db" "$db $other_name"; do
      read -r held_name run_name <<<"$pair"
      before=$(sha256sum <"$db")
      if hold upkeep 20000 "$held_name"; then
        for word in COMPATTA RIPARA; do
          run me "$work/err" "$run_name" "$word"
          status=$?
          check "$kind link: $word of $(basename "$run_name") while the other name is compacted: 3045, nothing changed" \
            eval '[ "$status" -eq 1 ] && grep -q "Errore 3045" "$work/err" && grep -q "in corso di compattazione o di riparazione" "$work/err" && [ "$(sha256sum <"$db")" = "$before" ] && [ ! -e "$run_name~" ] && [ ! -e "$db~" ]'
        done
        kill "$hold_pid" 2>/dev/null
        wait "$hold_pid" 2>/dev/null
      else
        check "$kind link: hold_lock takes the lock" false
      fi
    done
    if hold upkeep 1000 "$other_name"; then
      run me "$work/err" "$db" ALLEGALOCALE
      status=$?
      wait "$hold_pid"
      check "$kind link: an attach waits for a compaction through the other name, then links every table" \
        test "$status:$(links):$(summary | cut -d' ' -f1)" = "0:3:ok"
    else
      check "$kind link: hold_lock takes the lock" false
    fi
  done
  check "other names: nothing is left beside the database or the links" \
    test "$(left_beside):$(ls -A "$work/altra")" = "altra:h.db"
  rm -rf "$work/altra"
fi

# --- A killed holder blocks nobody ---------------------------------------------------------------------------
if part killed-holder; then
  make_database 300
  for use in upkeep attach; do
    if hold "$use" 60000 "$db"; then
      kill -KILL "$hold_pid"
      wait "$hold_pid" 2>/dev/null
      run me "$work/err" "$db" COMPATTA
      status=$?
      check "a killed $use holder blocks nobody: the next COMPATTA takes the lock and compacts" \
        test "$status:$(summary | cut -d' ' -f1):$(left_beside)" = "0:ok:"
    else
      check "hold_lock takes the $use lock" false
    fi
  done
fi

# --- Whatever stands where a lock file used to be refuses nothing -----------------------------------------
# The lock lives on the database file itself, so a folder, a file with content, a link, a pipe or another
# user's file at the path of the old lock file stops no action and is left as it was.
if part old-lock-path; then
  make_database 300
  # place KIND: what the old lock path holds for each case.
  place() {
    case "$1" in
      content) printf 'dati di qualcuno\n' >"$old_lock" ;;
      folder) mkdir "$old_lock" && : >"$old_lock/dentro" ;;
      link) : >"$work/vuoto" && ln -s "$work/vuoto" "$old_lock" ;;
      dangling) ln -s "$work/nessuno" "$old_lock" ;;
      fifo) mkfifo -m 0666 "$old_lock" ;;
      others) : >"$old_lock" && chmod 0600 "$old_lock" ;;  # the superuser's file, which nobody else may open
    esac
  }
  kinds="content folder link dangling fifo"
  [ "${#other[@]}" -gt 0 ] && kinds="$kinds others"
  for kind in $kinds; do
    place "$kind"
    who=me
    [ "$kind" = others ] && who=other
    described=$(stat -c '%F %s %a' "$old_lock")
    for word in ALLEGALOCALE COMPATTA RIPARA; do
      run "$who" "$work/err" "$db" "$word"
      status=$?
      check "$kind at the old lock path: $word is not refused and ends well" \
        eval '[ "$status" -eq 0 ] && ! grep -q "Errore\|blocco" "$work/err" && [ "$(summary | cut -d" " -f1)" = ok ] && [ ! -e "$db~" ]'
      check "$kind at the old lock path: $word leaves it as it was" \
        test "$(stat -c '%F %s %a' "$old_lock")" = "$described"
    done
    check "$kind at the old lock path: the attaches linked every table" test "$(links)" = 3
    rm -rf "$old_lock" "$work/vuoto"
  done
fi

# --- A folder where no file can be made still takes the lock on the file ---------------------------------
if part no-lock-file && [ "${#other[@]}" -gt 0 ]; then
  mkdir "$work/sola-lettura"
  sqlite3 "$work/sola-lettura/g.mdb" "CREATE TABLE t(x); INSERT INTO t VALUES (1);"
  chmod 0666 "$work/sola-lettura/g.mdb"
  chmod 0555 "$work/sola-lettura"
  before=$(sha256sum <"$work/sola-lettura/g.mdb")
  run other "$work/err" "$work/sola-lettura/g.mdb" RIPARA
  status=$?
  check "a folder where no file can be made: RIPARA goes on and ends well" \
    eval '[ "$status" -eq 0 ] && [ "$(sha256sum <"$work/sola-lettura/g.mdb")" = "$before" ]'
  run other "$work/err" "$work/sola-lettura/g.mdb" COMPATTA
  check "a folder where no file can be made: COMPATTA goes on past the lock (and fails at its copy)" \
    eval '! grep -q "blocco\|un.altra esecuzione" "$work/err" && [ "$(sha256sum <"$work/sola-lettura/g.mdb")" = "$before" ]'
  check "a folder where no file can be made: nothing is made there" test "$(ls -A "$work/sola-lettura")" = g.mdb
  chmod 0755 "$work/sola-lettura"
  rm -rf "$work/sola-lettura"
fi

# --- An attach and a compaction of one database wait for each other ---------------------------------------
# Another process's lock (hold_lock), held for a set time: an attach waits out a compaction's that ends
# within the wait, and a compaction an attach's; held past the wait, each fails with 3045 and changes
# nothing.

# run_while_held USE SECONDS WORD: runs WORD on the database while hold_lock holds the lock for USE for
# SECONDS from just before the run; sets status to the run's exit status.
run_while_held() {
  if ! hold "$1" "$(($2 * 1000))" "$db"; then
    status=255
    return
  fi
  run me "$work/err" "$db" "$3"
  status=$?
  wait "$hold_pid"
}
if part attach-waits; then
  make_database 300
  run_while_held upkeep 1 ALLEGALOCALE
  check "an attach waits for a compaction or repair that ends, then links every table" \
    test "$status:$(links):$(summary | cut -d' ' -f1):$(left_beside)" = "0:3:ok:"
  make_database 300
  before=$(sha256sum <"$db")
  run_while_held upkeep 6 ALLEGALOCALE
  check "an attach that waits in vain links nothing and reports 3045" \
    eval '[ "$status" -eq 1 ] && grep -q "Errore 3045: .*compattazione o di riparazione" "$work/err" && [ "$(sha256sum <"$db")" = "$before" ]'
fi
if part compaction-waits; then
  make_database 300
  run_while_held attach 1 COMPATTA
  check "a compaction waits for an attach that ends, then compacts" \
    test "$status:$(summary | cut -d' ' -f1):$(left_beside)" = "0:ok:"
  before=$(sha256sum <"$db")
  run_while_held attach 6 COMPATTA
  check "a compaction that waits in vain for an attach changes nothing and reports 3045" \
    eval '[ "$status" -eq 1 ] && grep -q "Errore 3045" "$work/err" && grep -q "collegando tabelle" "$work/err" && [ "$(sha256sum <"$db")" = "$before" ]'
fi

# The real runs: an attach started while a COMPATTA of a large database runs, in rollback and WAL mode;
# both end well, every row is there and every table linked.
for mode in delete wal; do
  part "attach-during-compaction-$mode" || continue
  if [ ! -e "$work/base.mdb" ]; then
    make_database 60000
    cp "$db" "$work/base.mdb"
    expected=$(summary)
  fi
  bad=0
  for ((round = 0; round < 10; round++)); do
    cp "$work/base.mdb" "$db"
    rm -f "$db-wal" "$db-shm"
    sqlite3 "$db" "PRAGMA journal_mode = $mode;" >/dev/null
    run me "$work/err1" "$db" COMPATTA &
    compaction=$!
    sleep "0.0$((RANDOM % 8))"
    run me "$work/err2" "$db" ALLEGALOCALE
    attach_status=$?
    wait "$compaction"
    compaction_status=$?
    outcome="$compaction_status:$attach_status:$(links):$(summary)"
    if [ "$outcome" != "0:0:3:$expected" ]; then
      bad=$((bad + 1))
      echo "  $mode, round $round: $outcome $(tr '\n' ' ' <"$work/err1") $(tr '\n' ' ' <"$work/err2")"
    fi
  done
  check "an attach during COMPATTA ($mode journal): both end well, every row and table there" test "$bad" -eq 0
done

# A COMPATTA started while a slow attach (many tables, each committed and synced on its own) runs waits for
# it, or yields with 3045; the attach links every table either way. The rounds where the attach was still
# at work when the compaction came are counted: at least one must be.
if part compaction-during-attach; then
  tables=$(for ((t = 0; t < 150; t++)); do printf 'CREATE TABLE t%d(x);' "$t"; done)
  sqlite3 "$work/molte.IDL" "$tables"
  bad=0 waited=0 met=0 rounds=$(repeats 4 2)
  for ((round = 0; round < rounds; round++)); do
    make_database 3000
    expected=$(summary)
    printf '%s\n' "$work/molte.IDL" | "$bin" "$db" ALLEGALOCALE >/dev/null 2>"$work/err1" &
    attach=$!
    sleep 0.05
    kill -0 "$attach" 2>/dev/null && met=$((met + 1))
    run me "$work/err2" "$db" COMPATTA
    compaction_status=$?
    wait "$attach"
    attach_status=$?
    if [ "$compaction_status" -eq 0 ]; then
      waited=$((waited + 1))
    elif ! grep -q "Errore 3045" "$work/err2"; then
      bad=$((bad + 1))
    fi
    outcome="$attach_status:$(links):$(summary):$(left_beside)"
    if [ "$outcome" != "0:150:$expected:" ]; then
      bad=$((bad + 1))
      echo "  round $round: compaction $compaction_status, $outcome $(cat "$work/err1" "$work/err2" | tr '\n' ' ')"
    fi
  done
  echo "$waited of $rounds compactions waited for the attach and ran"
  check "COMPATTA during a slow attach waits or yields with 3045; the attach links every table" test "$bad" -eq 0
  check "COMPATTA during a slow attach: the attach was met at work ($met of $rounds rounds)" test "$met" -gt 0
fi
finish
