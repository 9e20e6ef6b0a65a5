#!/usr/bin/env bash
# A source with more tables than a 16-bit count can hold, 32,770 real tables, is linked whole, not cut short:
# every one of them gets its own link. Label `slow` (each link is a transaction of its own): the normal build
# runs it, the sanitizer build leaves it out; table_count_bound.sh shows the same bound in a second.
set -u
# Memory-backed when possible: the point is the count, not the cost of 32,770 commits on a disk.
work_base=/dev/shm
[ -d "$work_base" ] && [ -w "$work_base" ] || work_base=${TMPDIR:-/tmp}
# shellcheck source=../support/e2e.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/e2e.sh"

tables=32770
source_file=$work/fonte.IDL
# The source is made directly rather than by 32,770 CREATE TABLE statements, each of which makes SQLite read
# the whole schema again (minutes in all): the schema rows are written first with no root page, then one
# empty table page per table is appended to the file, then each row is given its page. The file that comes
# out passes SQLite's integrity check, which the script asks for.
sqlite3 "$source_file" "PRAGMA page_size = 512; PRAGMA writable_schema = ON;
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $tables - 1)
    INSERT INTO sqlite_schema(type, name, tbl_name, rootpage, sql)
      SELECT 'table', 't' || i, 't' || i, 0, 'CREATE TABLE t' || i || '(x)' FROM n;"
schema_pages=$(sqlite3 "$source_file" "PRAGMA page_count")
# An empty table leaf page of 512 bytes: type 13, no free block, no cell, cell area from the page's end.
page=$work/page
{ printf '\015\000\000\000\000\002\000\000'; head -c 504 /dev/zero; } >"$page"
for ((copies = 1; copies < tables; copies *= 2)); do cat "$page" "$page" >"$page.2" && mv "$page.2" "$page"; done
head -c $((512 * tables)) "$page" >>"$source_file"
rm -f "$page"
# The size kept in the header no longer holds: zeroing its check number makes SQLite take the file's size.
dd if=/dev/zero of="$source_file" bs=1 seek=92 count=4 conv=notrunc status=none
sqlite3 "$source_file" "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET rootpage = $schema_pages + rowid;"
integrity=$(sqlite3 "$source_file" "INSERT INTO t32769 VALUES ('ultima'); PRAGMA integrity_check;")
made=$(sqlite3 "$source_file" "SELECT count(*) FROM sqlite_schema WHERE type = 'table'")
check "the source is a sound file ($integrity) with $tables tables ($made)" \
  test "$integrity" = ok -a "$made" -eq "$tables"
sqlite3 "$work/gestione.mdb" "PRAGMA user_version = 1;"

printf '%s\n' "$source_file" | "$bin" "$work/gestione.mdb" ALLEGALOCALE 2>"$work/err"
status=$?
linked=$(sqlite3 "$work/gestione.mdb" "SELECT count(*) FROM sys_tabledefs WHERE connect IS NOT NULL")
check "the source is linked with exit 0 (exit $status)" test "$status" -eq 0
check "every table is linked ($linked of $tables)" test "$linked" -eq "$tables"
finish
