#!/usr/bin/env bash
# A source with more table definitions than a 16-bit count can hold is linked whole, not cut short.
set -u
bin=$1
command -v sqlite3 >/dev/null || { echo "sqlite3 not installed"; exit 77; }
unset DISPLAY WAYLAND_DISPLAY
# Memory-backed when possible: the point is the count, not the cost of 32,770 commits on a disk.
base=/dev/shm
[ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/collegamenti-many-XXXXXX")
trap 'rm -rf "$work"' EXIT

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
echo "exit $status, $linked of $tables tables linked"
[ "$status" -eq 0 ] && [ "$linked" -eq "$tables" ]
