#!/usr/bin/env bash
# Makes the fuzz targets' seed corpus (seeds/) and the first regression case (regressions/): tiny sound
# databases on small pages, each a few KB, and one whose schema page claims 65,535 cells. The files are
# committed; this script is how they were made, to run again only when the corpus should change.
#
#   make_seeds.sh [SQLITE3]     (the sqlite3 shell to make them with; `sqlite3` on PATH by default)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
sqlite=${1:-sqlite3}
seeds=$here/seeds
regressions=$here/regressions
mkdir -p "$seeds" "$regressions"

# seed NAME SQL: a fresh database seeds/NAME made by SQL.
seed() {
  rm -f "$seeds/$1"
  "$sqlite" "$seeds/$1" "$2" >/dev/null
}

seed one-table-512.db "PRAGMA page_size = 512;
  CREATE TABLE t(id INTEGER PRIMARY KEY, nome TEXT);
  INSERT INTO t VALUES (1, 'uno'), (2, 'due'), (3, 'tre');"
seed two-tables-index-512.db "PRAGMA page_size = 512;
  CREATE TABLE a(id INTEGER PRIMARY KEY, testo TEXT);
  CREATE TABLE b(x, y); CREATE INDEX bx ON b(x);
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12)
    INSERT INTO a SELECT i, 'riga ' || i FROM n;
  INSERT INTO b SELECT id, testo FROM a;"
seed three-tables-1024.db "PRAGMA page_size = 1024;
  CREATE TABLE clienti(id INTEGER PRIMARY KEY, nome TEXT NOT NULL, nota TEXT);
  CREATE INDEX clienti_nome ON clienti(nome);
  CREATE TABLE codici(codice TEXT PRIMARY KEY, valore INTEGER) WITHOUT ROWID;
  CREATE TABLE contatori(id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT);
  CREATE VIEW nomi AS SELECT nome FROM clienti;
  CREATE TRIGGER segna AFTER INSERT ON clienti BEGIN INSERT INTO contatori(v) VALUES (new.nome); END;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20)
    INSERT INTO clienti SELECT i, 'cliente ' || i, 'nota ' || i FROM n;
  INSERT INTO codici SELECT printf('c%03d', id), id * 7 FROM clienti;"
seed overflow-512.db "PRAGMA page_size = 512;
  CREATE TABLE lungo(id INTEGER PRIMARY KEY, testo TEXT);
  INSERT INTO lungo VALUES (1, printf('%.1500c', 'x')), (2, 'breve');"
seed utf16-512.db "PRAGMA page_size = 512; PRAGMA encoding = 'UTF-16le';
  CREATE TABLE t(id INTEGER PRIMARY KEY, nome TEXT); CREATE INDEX tn ON t(nome);
  INSERT INTO t VALUES (1, 'uno'), (2, 'due'), (3, 'città');"
seed wal-512.db "PRAGMA page_size = 512; PRAGMA journal_mode = WAL;
  CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'uno'), (2, 'due');"
seed schema-over-pages-512.db "PRAGMA page_size = 512;
  CREATE TABLE t01(a); CREATE TABLE t02(a); CREATE TABLE t03(a); CREATE TABLE t04(a);
  CREATE TABLE t05(a); CREATE TABLE t06(a); CREATE TABLE t07(a); CREATE TABLE t08(a);
  CREATE TABLE t09(a); CREATE TABLE t10(a); CREATE TABLE t11(a); CREATE TABLE t12(a);
  INSERT INTO t01 VALUES (1); INSERT INTO t12 VALUES (12);"
seed autovacuum-freelist-1024.db "PRAGMA page_size = 1024; PRAGMA auto_vacuum = INCREMENTAL;
  CREATE TABLE t(id INTEGER PRIMARY KEY, testo TEXT);
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)
    INSERT INTO t SELECT i, printf('%.40c', 'r') FROM n;
  DELETE FROM t WHERE id % 3 = 0 OR id > 30;"

# The schema page (the first page, its b-tree header at byte 100) claiming 65,535 cells: bytes 103-104.
cp "$seeds/two-tables-index-512.db" "$regressions/schema-cell-count-ffff.db"
printf '\xff\xff' | dd of="$regressions/schema-cell-count-ffff.db" bs=1 seek=103 conv=notrunc status=none
ls -l "$seeds" "$regressions"
