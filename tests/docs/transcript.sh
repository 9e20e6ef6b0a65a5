# Sourced by the transcripts of this folder (cram runs each in one shell, in a fresh folder of its own):
# the program on PATH as `collegamenti`, as the documents call it, the console backend, and helpers that
# read the documents (documents.py) so that a transcript fails when a document and the program part.
#
#   fresh NAME                 a new folder NAME, made the current one, with a sound gestione.mdb (the local
#                              table impostazioni) and locale.IDL (the tables clienti and articoli)
#   add_clienti                gestione.mdb on pages of 1 KiB, with a table clienti of 300 rows and its index
#                              clienti_nome
#   damage_page TABLE_OR_INDEX overwrites the first leaf page of that b-tree of gestione.mdb with junk
#   status_case STATUS CLAUSE COMMAND
#                              CLAUSE must be one of the cases that both the README and the man page give
#                              for STATUS; COMMAND (one shell line) runs, its output shown, and must end
#                              with STATUS; each file DATABASE.SUFFIX (or DATABASE~) that the status's
#                              headline or CLAUSE names must then stand beside gestione.mdb
#   example FILE N             prints example block N of FILE, then runs it in bash in the current folder,
#                              "/dati/" read as the folder dati/ there and ./x as the_x below; what the run
#                              prints is indented, so that a "$ " in it is not read as a command
#   the_x WORD ARGS            what ./x does once the program is built: demo runs tools/demo.sh, run -- the
#                              program; other words are not run here (./x test runs this transcript)
#   uncovered                  every case of either document's exit-status table that no status_case ran
#   relative                   the standard input with this transcript's own folder written as "."
# Variables: $readme and $man_page, the two documents; $source, the checkout.
source=$COLLEGAMENTI_SOURCE
readme=$source/README.md
man_page=$COLLEGAMENTI_MAN_PAGE
top=$PWD
unset DISPLAY WAYLAND_DISPLAY
PATH=$COLLEGAMENTI_BIN_DIR:$PATH
export PATH

documents() { python3 "$source/tests/docs/documents.py" "$@"; }

relative() { sed "s#$top#.#g"; }

fresh() {
  mkdir -p "$top/$1"
  cd "$top/$1" || return 1
  sqlite3 gestione.mdb "CREATE TABLE impostazioni(chiave TEXT PRIMARY KEY, valore TEXT);
    INSERT INTO impostazioni VALUES ('ditta', 'Rossi');"
  sqlite3 locale.IDL "CREATE TABLE clienti(id INTEGER PRIMARY KEY, nome TEXT);
    CREATE TABLE articoli(codice TEXT, prezzo REAL);"
}

add_clienti() {
  sqlite3 gestione.mdb "PRAGMA page_size = 1024; VACUUM;
    CREATE TABLE clienti(id INTEGER PRIMARY KEY, nome TEXT); CREATE INDEX clienti_nome ON clienti(nome);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)
      INSERT INTO clienti SELECT i, 'cliente ' || i FROM n;"
}

damage_page() {
  local page
  page=$(sqlite3 gestione.mdb "SELECT pageno FROM dbstat WHERE name = '$1' AND pagetype = 'leaf' LIMIT 1")
  head -c 1024 /dev/zero | tr '\0' 'x' | dd of=gestione.mdb bs=1024 seek=$((page - 1)) conv=notrunc 2>/dev/null
}

status_case() {
  local status=$1 clause=$2 command=$3 document got name trouble=0
  printf '%s: %s\n' "$status" "$clause" >>"$top/cases"
  for document in "$readme" "$man_page"; do
    documents statuses "$document" >"$top/statuses"
    if ! grep -Fxq -- "$status: $clause" "$top/statuses"; then
      echo "not a case of status $status in $(basename "$document"): $clause"
      trouble=1
    fi
  done
  bash -c "$command" >"$top/output" 2>&1
  got=$?
  relative <"$top/output"
  if [ "$got" != "$status" ]; then
    echo "ended with $got, where the documents say $status"
    trouble=1
  fi
  # The files that the status's headline or this case names (database.danneggiato, ...): there after it.
  for name in $( (documents headlines "$readme"; documents headlines "$man_page"; echo "$status: $clause") |
    sed -n "s/^$status: //p" | grep -o 'database\(\.[a-z0-9-]*[a-z0-9]\|~\)' | sort -u); do
    if [ ! -e "gestione.mdb${name#database}" ]; then
      echo "the documents name ${name}, and the run left no gestione.mdb${name#database}"
      trouble=1
    fi
  done
  return "$trouble"
}

the_x() {
  case "$1" in
    demo) bash "$COLLEGAMENTI_SOURCE/tools/demo.sh" "$COLLEGAMENTI_BIN_DIR/collegamenti" esempio ;;
    run) shift; [ "$1" = -- ] && shift; collegamenti "$@" ;;
    *) echo "(./x $1: not run here)" ;;
  esac
}

example() {
  documents block "$1" "$2" >"$top/example.sh" || return 1
  cat "$top/example.sh"
  echo "--- its run:"
  sed -i "s#/dati/#$PWD/dati/#g" "$top/example.sh"
  bash -c "./x() { the_x \"\$@\"; }; $(declare -f the_x); source '$top/example.sh'" 2>&1 | relative | sed 's/^/  /'
}

uncovered() {
  local document line
  for document in "$readme" "$man_page"; do
    documents statuses "$document" | while IFS= read -r line; do
      grep -Fxq -- "$line" "$top/cases" 2>/dev/null || echo "no case run for $(basename "$document"): $line"
    done
  done
}
