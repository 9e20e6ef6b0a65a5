#!/usr/bin/env bash
# End to end through the built binary with the console backend: an attach that leaves tables out says so
# once, with the last failure and the tables' names, and ends with 3; RIPARA ends with a status a script can
# act on (0 sound, 4 rebuilt with the damaged original kept, 1 failed).
set -u
# shellcheck source=../support/e2e.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/e2e.sh"

# run STDIN ARGS... : runs the binary; sets status, out, err.
run() {
  local input=$1
  shift
  printf '%s' "$input" | "$bin" "$@" >"$work/out" 2>"$work/err"
  status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}
messages() { grep -c '^collegamenti: Errore ' <<<"$err"; }

source_idl=$work/fonte.IDL
sqlite3 "$source_idl" "CREATE TABLE clienti(x); CREATE TABLE ordini(x);"

# 1. Into a management database that does not exist: every table fails, one message names the file and them.
run "$source_idl"$'\n' "$work/assente.mdb" ALLEGALOCALE
check "missing management database: exit 3 (exit $status)" test "$status" = 3
check "... one message, 'Errore 3024: ' naming the file" \
  test "$(messages) $(grep -c "^collegamenti: Errore 3024: .*assente\.mdb" <<<"$err")" = "1 1"
check "... then the tables not linked" grep -qxF "Tabelle non collegate (2 su 2): 'clienti', 'ordini'." <<<"$err"
check "... and no file is made" test ! -e "$work/assente.mdb"

# 2. Into a management database another program holds locked: the wait runs out, and the message says so.
locked=$work/bloccato.mdb
sqlite3 "$locked" "CREATE TABLE propria(x);"
sqlite3 "$work/una.IDL" "CREATE TABLE clienti(x);"
mkfifo "$work/lock-input"
sqlite3 "$locked" <"$work/lock-input" >/dev/null 2>&1 &
pids+=($!)
exec 7>"$work/lock-input"
printf 'BEGIN EXCLUSIVE;\nINSERT INTO propria VALUES (1);\n' >&7
for _ in $(seq 50); do
  sqlite3 "$locked" "SELECT 1" >/dev/null 2>&1 || break
  sleep 0.1
done
before=$(sha256sum <"$locked")
run "$work/una.IDL"$'\n' "$locked" ALLEGALOCALE
exec 7>&-
check "locked management database: exit 3 (exit $status)" test "$status" = 3
check "... one message, 'Errore 3045: ' naming the file" \
  test "$(messages) $(grep -c "^collegamenti: Errore 3045: .*bloccato\.mdb" <<<"$err")" = "1 1"
check "... then the table not linked" grep -qxF "Tabelle non collegate (1 su 1): 'clienti'." <<<"$err"
wait "${pids[-1]}" 2>/dev/null
check "... and the database is as it was" test "$(sha256sum <"$locked")" = "$before"

# 3. A source with a table the engine refuses (a control character in its name) and one whose name is a view
#    of the management database: the others are linked, the message names the two and the last failure.
db=$work/gestione.mdb
sqlite3 "$db" "CREATE TABLE base(x); CREATE VIEW vista AS SELECT x FROM base;"
odd=$work/strana.IDL
printf 'CREATE TABLE buona(x); CREATE TABLE "rotta\001"(x); CREATE TABLE vista(x);' | sqlite3 "$odd"
run "$odd"$'\n' "$db" ALLEGALOCALE
check "refused tables: exit 3 (exit $status)" test "$status" = 3
check "... one message, the last failure (3010, the view)" \
  test "$(messages) $(grep -c "^collegamenti: Errore 3010: .*vista" <<<"$err")" = "1 1"
check "... then both names, the control character shown as '?'" \
  grep -qxF "Tabelle non collegate (2 su 3): 'rotta?', 'vista'." <<<"$err"
check "... the good table is linked, the view kept" \
  test "$(sqlite3 "$db" "SELECT group_concat(name) FROM sys_tabledefs; SELECT type FROM sqlite_schema WHERE name = 'vista'")" = "buona
view"

# 4. Every table linked, and a cancel: no message at all.
run "$source_idl"$'\n' "$db" ALLEGALOCALE
check "every table linked: exit 0 and silent" test "$status" = 0 -a "$(messages)" = 0
run $'\n' "$db" ALLEGALOCALE
check "a cancel: exit 0 and silent" test "$status" = 0 -a "$(messages)" = 0

# 5. A dialog that cannot be opened: its cause in the attach's own message, once.
"$bin" "$db" ALLEGALOCALE <&- >"$work/out" 2>"$work/err"
status=$?
err=$(cat "$work/err")
check "no dialog: exit 1 and one message 'Errore 32752: '" \
  test "$status $(messages) $(grep -c '^collegamenti: Errore 32752: .*standard input' <<<"$err")" = "1 1 1"

# 6. RIPARA's statuses.
make_table() {
  sqlite3 "$1" "PRAGMA page_size = 4096; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)
    INSERT INTO t SELECT i, printf('%0300d', i) FROM n;"
}
make_table "$work/sano.mdb"
run "" "$work/sano.mdb" RIPARA
check "RIPARA of a sound database: exit 0, silent, nothing kept" \
  test "$status" = 0 -a -z "$err" -a ! -e "$work/sano.mdb.danneggiato"
make_table "$work/rotto.mdb"
printf '\377\377\377\377\377\377\377\377\377\377\377\377' |
  dd of="$work/rotto.mdb" bs=1 seek=$((6 * 4096)) conv=notrunc 2>/dev/null
run "" "$work/rotto.mdb" RIPARA
check "RIPARA that rebuilt a damaged database: exit 4 (exit $status)" test "$status" = 4
check "... its report unchanged: 'Errore 3049', where the original is" \
  test "$(messages) $(grep -c "l'originale danneggiato è in '.*rotto\.mdb\.danneggiato'" <<<"$err")" = "1 1"
check "... the original kept, the repaired file sound" \
  test -e "$work/rotto.mdb.danneggiato" -a "$(sqlite3 "$work/rotto.mdb" "PRAGMA integrity_check")" = ok
printf 'non sono un database\n' >"$work/testo.mdb"
run "" "$work/testo.mdb" RIPARA
check "RIPARA that could not repair: exit 1, nothing kept" \
  test "$status" = 1 -a "$(messages)" = 1 -a ! -e "$work/testo.mdb.danneggiato"
run "" "$work/manca.mdb" RIPARA
check "RIPARA of a missing file: exit 1" test "$status" = 1

finish
