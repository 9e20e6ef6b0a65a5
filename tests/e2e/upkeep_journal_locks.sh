#!/usr/bin/env bash
# COMPATTA in every journal mode, with the companion files other SQLite programs leave beside a database;
# and an attach while another process holds a read or a write lock on the management database for 2.5 s,
# in rollback and WAL mode: the lock is waited out and every table is linked.
# CTest parts: compact attach-DELETE attach-WAL
set -u
# shellcheck source=../support/e2e.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/e2e.sh"

db="$work/gestione.mdb"
summary() { sqlite3 "$db" "PRAGMA integrity_check; SELECT count(*), sum(id) FROM Clienti;" | tr '\n' ' '; }
expected="ok 500|250000 "

for mode in DELETE TRUNCATE PERSIST MEMORY WAL OFF; do
  part compact || break
  rm -f "$db" "$db"-*
  # The mode is set by the program that wrote the file, which leaves behind what that mode leaves.
  sqlite3 "$db" "PRAGMA journal_mode = $mode;" "CREATE TABLE Clienti(id INTEGER PRIMARY KEY, nota TEXT);" \
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
       INSERT INTO Clienti SELECT i, printf('%.400c', 'x') FROM n;" \
    "DELETE FROM Clienti WHERE id % 2 = 0;" >/dev/null
  size_before=$(stat -c %s "$db")
  "$bin" "$db" COMPATTA </dev/null >/dev/null 2>"$work/err"
  status=$?
  check "COMPATTA in $mode mode compacts ($(tr '\n' ' ' <"$work/err"))" \
    test "$status" -eq 0 -a "$(stat -c %s "$db")" -lt "$size_before"
  check "COMPATTA in $mode mode keeps every row" test "$(summary)" = "$expected"
done

for mode in DELETE WAL; do
  part "attach-$mode" || continue
  for hold in "BEGIN IMMEDIATE; INSERT INTO Locale VALUES (2);" "BEGIN; SELECT count(*) FROM Locale;"; do
    rm -f "$db" "$db"-* "$work/fonte.IDL"
    sqlite3 "$db" "PRAGMA journal_mode = $mode;" "CREATE TABLE Locale(x);" >/dev/null
    sqlite3 "$work/fonte.IDL" "CREATE TABLE Uno(x); CREATE TABLE Due(x); CREATE TABLE Tre(x);"
    # The other process: takes its lock, says so, holds it 2.5 s, then lets go.
    { echo "$hold"; echo ".print preso"; sleep 2.5; echo "COMMIT;"; } | sqlite3 "$db" >"$work/holder" &
    holder=$!
    for ((i = 0; i < 200; i++)); do grep -q preso "$work/holder" && break; sleep 0.01; done
    printf '%s\n' "$work/fonte.IDL" | "$bin" "$db" ALLEGALOCALE >/dev/null 2>"$work/err"
    status=$?
    wait "$holder"
    linked=$(sqlite3 "$db" "SELECT count(*) FROM sys_tabledefs WHERE connect IS NOT NULL" 2>/dev/null)
    check "attach in $mode mode under '$hold' links every table (exit $status, $linked linked)" \
      test "$status:$linked" = "0:3"
  done
done
finish
