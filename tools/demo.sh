#!/usr/bin/env bash
# A first run that shows the work: makes a small sample in FOLDER and runs the program on it as an operator
# would in a terminal (an attach with the picker answered on standard input, then COMPATTA, then RIPARA),
# printing after each step the links and where they point, the local tables and the file's size.
#
#   bash tools/demo.sh BINARY FOLDER
#
# The sample is made with the sqlite3 shell: the program never creates a database. Only the sample's own
# files in FOLDER are replaced; anything else there is left alone. Exit status 0 when every step ran as
# expected, 1 otherwise.
set -euo pipefail

binary=$(realpath "${1:?usage: demo.sh BINARY FOLDER}")
folder=${2:?usage: demo.sh BINARY FOLDER}
command -v sqlite3 >/dev/null || { echo "demo: the sqlite3 shell is needed (apt-get install sqlite3)" >&2; exit 1; }
[ -x "$binary" ] || { echo "demo: $binary is not a program" >&2; exit 1; }

# The console picker, on a desktop too.
unset DISPLAY WAYLAND_DISPLAY

mkdir -p "$folder"
cd "$folder"
folder=$PWD
rm -f gestione.mdb gestione.mdb~ gestione.mdb.danneggiato locale.IDL

# The management database: settings of its own, and a local customer table that the local-data file
# also has (the attach replaces it with a link).
sqlite3 gestione.mdb "
  CREATE TABLE impostazioni(chiave TEXT PRIMARY KEY, valore TEXT);
  INSERT INTO impostazioni VALUES ('ditta', 'Rossi e figli'), ('anno', '2026');
  CREATE TABLE clienti(id INTEGER PRIMARY KEY, nome TEXT, nota TEXT);
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)
    INSERT INTO clienti SELECT i, 'cliente ' || i, printf('%.300c', '-') FROM n;"
# The local-data file: three tables, one named like the management database's local one.
sqlite3 locale.IDL "
  CREATE TABLE clienti(id INTEGER PRIMARY KEY, nome TEXT, citta TEXT);
  INSERT INTO clienti VALUES (1, 'Bianchi', 'Torino'), (2, 'Verdi', 'Parma'), (3, 'Esposito', 'Napoli');
  CREATE TABLE articoli(codice TEXT PRIMARY KEY, descrizione TEXT);
  INSERT INTO articoli VALUES ('A1', 'vite'), ('A2', 'bullone');
  CREATE TABLE listini(codice TEXT, prezzo REAL);
  INSERT INTO listini VALUES ('A1', 0.10), ('A2', 0.25);"

size() { stat -c %s "$1"; }

# What the management database holds: its links and where they point, its local tables.
show() {
  echo "  links (sys_tabledefs):"
  local links
  links=$(sqlite3 -separator ' -> ' gestione.mdb \
    "SELECT name, connect || '  [' || source_table || ']' FROM sys_tabledefs WHERE connect IS NOT NULL
     ORDER BY name" 2>/dev/null || true)
  if [ -n "$links" ]; then sed 's/^/    /' <<<"$links"; else echo "    (none)"; fi
  echo "  local tables: $(sqlite3 gestione.mdb "SELECT group_concat(name, ', ') FROM (SELECT name FROM
    sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name <> 'sys_tabledefs' ORDER BY name)")"
  echo "  integrity: $(sqlite3 gestione.mdb 'PRAGMA integrity_check' | head -n 1)"
}

failed=0
# run EXPECTED_STATUS INPUT WORD : runs the program on gestione.mdb as typed in a terminal, INPUT (if not
# empty) answering the picker, and prints its exit status and the file's size before and after.
run() {
  local expected=$1 input=$2 word=$3 before after status=0
  before=$(size gestione.mdb)
  echo
  if [ -n "$input" ]; then
    echo "\$ printf '%s\\n' ${input@Q} | collegamenti gestione.mdb $word"
    # The picker's prompt, then the answer it got.
    printf '%s\n' "$input" | "$binary" gestione.mdb "$word" 2>&1 || status=$?
    echo "  (answered: $input)"
  else
    echo "\$ collegamenti gestione.mdb $word"
    "$binary" gestione.mdb "$word" </dev/null 2>&1 || status=$?
  fi
  after=$(size gestione.mdb)
  echo "  exit status: $status"
  echo "  size of gestione.mdb: $before bytes before, $after after"
  show
  if [ "$status" -ne "$expected" ]; then
    echo "demo: $word ended with status $status, not $expected" >&2
    failed=1
  fi
}

echo "The sample in $folder:"
echo "  gestione.mdb, the management database ($(size gestione.mdb) bytes)"
echo "  locale.IDL, a local-data file with the tables clienti, articoli, listini"
echo
echo "Before:"
show

echo
echo "1. ALLEGALOCALE: the operator picks locale.IDL; each of its tables is linked into gestione.mdb,"
echo "   the local clienti replaced by a link of the same name."
run 0 "$folder/locale.IDL" ALLEGALOCALE

echo
echo "2. COMPATTA: gestione.mdb rewritten through gestione.mdb~ without the space the old clienti left."
run 0 "" COMPATTA

echo
echo "3. RIPARA: a sound database is left as it is."
run 0 "" RIPARA

echo
echo "The sample stays in $folder; look at its links with"
echo "  sqlite3 ${folder@Q}/gestione.mdb 'SELECT name, connect, source_table FROM sys_tabledefs'"
exit "$failed"
