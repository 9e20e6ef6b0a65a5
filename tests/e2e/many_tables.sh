#!/usr/bin/env bash
# A source with more table definitions than a 16-bit count can hold is linked whole, not cut short.
set -u
# Memory-backed when possible: the point is the count, not the cost of 32,770 commits on a disk.
work_base=/dev/shm
[ -d "$work_base" ] && [ -w "$work_base" ] || work_base=${TMPDIR:-/tmp}
# shellcheck source=../support/e2e.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/e2e.sh"

tables=32770
{
  echo "BEGIN;"
  for ((i = 0; i < tables; i++)); do echo "CREATE TABLE t$i(x);"; done
  echo "INSERT INTO t32769 VALUES ('ultima');"
  echo "COMMIT;"
} | sqlite3 "$work/fonte.IDL"
sqlite3 "$work/gestione.mdb" "PRAGMA user_version = 1;"

printf '%s\n' "$work/fonte.IDL" | "$bin" "$work/gestione.mdb" ALLEGALOCALE 2>"$work/err"
status=$?
linked=$(sqlite3 "$work/gestione.mdb" "SELECT count(*) FROM sys_tabledefs WHERE connect IS NOT NULL")
check "the source is linked with exit 0 (exit $status)" test "$status" -eq 0
check "every table is linked ($linked of $tables)" test "$linked" -eq "$tables"
finish
