#!/usr/bin/env bash
# The count of a source's table definitions is read at full width: with more definitions than a 16-bit count
# holds (32,772 here) the linking goes through every index, so the tables past index 32,767 are linked too. A
# count cut to 16 bits would link none of them (32,772 - 1 wraps to a negative last index), or stop short.
# Fast: the definitions are made directly in the source's catalog, and all but five are system ones, which
# are walked over but not linked. many_tables.sh links 32,770 real tables one by one (label `slow`).
set -u
work_base=/dev/shm
[ -d "$work_base" ] && [ -w "$work_base" ] || work_base=${TMPDIR:-/tmp}
# shellcheck source=../support/e2e.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/e2e.sh"

system_links=32767
sqlite3 "$work/dati.IDL" "CREATE TABLE Dati(x); INSERT INTO Dati VALUES (1);"
# The catalog as the program keeps it. Names sort as: a_prima, m_mezzo, s00000..s32766, sys_tabledefs,
# z_link, zz_penultima, zz_ultima; the last three sit at indices 32,769 to 32,771.
sqlite3 "$work/fonte.IDL" "
  CREATE TABLE sys_tabledefs(name TEXT PRIMARY KEY COLLATE NOCASE, attributes INTEGER NOT NULL,
    connect TEXT, source_table TEXT);
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $system_links - 1)
    INSERT INTO sys_tabledefs SELECT printf('s%05d', i), 2, ';DATABASE=$work/dati.IDL', 'Dati' FROM n;
  INSERT INTO sys_tabledefs VALUES ('z_link', 0, ';DATABASE=$work/dati.IDL', 'Dati');
  CREATE TABLE a_prima(x); CREATE TABLE m_mezzo(x); CREATE TABLE zz_penultima(x); CREATE TABLE zz_ultima(x);
  INSERT INTO zz_ultima VALUES ('ultima');"
sqlite3 "$work/gestione.mdb" "PRAGMA user_version = 1;"

printf '%s\n' "$work/fonte.IDL" | "$bin" "$work/gestione.mdb" ALLEGALOCALE 2>"$work/err"
status=$?
linked=$(sqlite3 "$work/gestione.mdb" \
  "SELECT group_concat(name, ' ') FROM (SELECT name FROM sys_tabledefs WHERE connect IS NOT NULL ORDER BY name)")
check "the source is linked with exit 0 (exit $status)" test "$status" -eq 0
check "the five tables are linked, the last three past index 32,767 included ($linked)" \
  test "$linked" = "a_prima m_mezzo z_link zz_penultima zz_ultima"
last=$(sqlite3 "$work/gestione.mdb" "SELECT connect || '|' || source_table FROM sys_tabledefs WHERE name = 'zz_ultima'")
check "the last one links to the source's own table ($last)" test "$last" = ";DATABASE=$work/fonte.IDL|zz_ultima"
finish
