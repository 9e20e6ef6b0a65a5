#!/usr/bin/env bash
# End to end through the built binary with the console backend: RIPARA and COMPATTA on real files, their
# exit statuses, and the final report on standard error ("Errore <n>", then the description on the next
# line).
set -u
# shellcheck source=../support/e2e.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/e2e.sh"

# run ARGS... : runs the binary with no input; sets status and err.
run() {
  "$bin" "$@" </dev/null >"$work/out" 2>"$work/err"
  status=$?
  err=$(cat "$work/err")
}

# reported NUMBER TEXT : the report names the number on one line and has TEXT on the line after it.
reported() {
  awk -v number="Errore $1" -v text="$2" '
    found && index($0, text) { ok = 1 }
    { found = index($0, number) > 0 }
    END { exit ok ? 0 : 1 }' <<<"$err"
}

make_database() {  # make_database PATH : 1000 rows, every other one then deleted
  rm -f "$1"
  sqlite3 "$1" "CREATE TABLE Clienti(id INTEGER PRIMARY KEY, nome TEXT, nota TEXT);
    CREATE INDEX ClientiNome ON Clienti(nome);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
      INSERT INTO Clienti SELECT i, 'cliente ' || i, printf('%.400c', 'x') FROM n;
    DELETE FROM Clienti WHERE id % 2 = 0;"
}
summary() { sqlite3 "$1" "PRAGMA integrity_check; SELECT count(*), sum(id) FROM Clienti;" | tr '\n' ' '; }
expected="ok 500|250000 "

db="$work/gestione.mdb"

make_database "$db"
size_before=$(stat -c %s "$db")
run "$db" compatta
check "COMPATTA (any case) ends with status 0 and says nothing" test "$status:$err" = "0:"
check "the compacted file keeps every row" test "$(summary "$db")" = "$expected"
check "the compacted file is smaller" test "$(stat -c %s "$db")" -lt "$size_before"
check "no temporary file is left" test ! -e "$db~"

make_database "$db"
printf 'resti' >"$db~"
run "$db" COMPATTA
check "a stale temporary file is deleted first" test "$status:$(summary "$db")" = "0:$expected"
check "and is gone at the end" test ! -e "$db~"

run "$work/manca.mdb" COMPATTA
check "COMPATTA of a missing file ends with status 1" test "$status" = 1
check "and reports 3024 with the path" reported 3024 "$work/manca.mdb"
check "and creates nothing" test ! -e "$work/manca.mdb" -a ! -e "$work/manca.mdb~"

printf 'non è un database' >"$work/testo.mdb"
run "$work/testo.mdb" COMPATTA
check "COMPATTA of a file that is not a database reports 3343" test "$status" = 1
check "with the path on the next line" reported 3343 "$work/testo.mdb"
check "and leaves the file as it was" test "$(cat "$work/testo.mdb")" = "non è un database"

# A copy back that failed leaves the data only in the temporary file; a tool that then opened the missing
# database left an empty file in its place.
make_database "$db~"
: >"$db"
run "$db" COMPATTA
check "COMPATTA of an empty file beside a temporary one reports 3343" reported 3343 "$db"
check "and names where the data is" grep -qF "$db~" "$work/err"
check "and keeps the temporary file" test "$(summary "$db~")" = "$expected"
rm -f "$db" "$db~"

long="$work/$(printf 'g%.0s' $(seq 1 245))"
make_database "$long"
run "$long" COMPATTA
check "COMPATTA of a file with a 245-byte name succeeds" test "$status:$(summary "$long")" = "0:$expected"
rm -f "$long"

mkdir "$work/reale"
make_database "$work/reale/gestione.mdb"
ln -s reale/gestione.mdb "$work/collegamento.mdb"
size_before=$(stat -c %s "$work/reale/gestione.mdb")
run "$work/collegamento.mdb" COMPATTA
check "COMPATTA through a symbolic link succeeds" test "$status:$err" = "0:"
check "and leaves the link a link" test -L "$work/collegamento.mdb"
check "and compacts the file it leads to" test "$(stat -c %s "$work/reale/gestione.mdb")" -lt "$size_before"
check "with every row" test "$(summary "$work/reale/gestione.mdb")" = "$expected"

make_database "$db"
chmod 0444 "$db"
cp "$db" "$work/prima.mdb"
run "$db" COMPATTA
check "COMPATTA of a write-protected file reports 3051" reported 3051 "$db"
check "and leaves it as it was, with no temporary file" test ! -e "$db~"
check "byte for byte" cmp -s "$db" "$work/prima.mdb"
chmod 0644 "$db"

# RIPARA refuses a write-protected file in the same way, whoever runs it (the superuser's own access check
# would let it write), sound or damaged (a row its table's stored definition now refuses): nothing is made
# beside it, the run lock included, and it stays byte for byte as it was.
for state in sound damaged; do
  make_database "$db"
  if [ "$state" = damaged ]; then
    sqlite3 "$db" "UPDATE Clienti SET nota = NULL WHERE id = 1; PRAGMA writable_schema = ON;
      UPDATE sqlite_schema SET sql = 'CREATE TABLE Clienti(id INTEGER PRIMARY KEY, nome TEXT, nota TEXT NOT NULL)'
        WHERE name = 'Clienti';"
  fi
  chmod 0444 "$db"
  cp "$db" "$work/prima.mdb"
  listing=$(ls -A "$work")
  run "$db" RIPARA
  check "RIPARA of a write-protected $state file ends with status 1" test "$status" = 1
  check "and reports 3051 with the path" reported 3051 "Impossibile riparare '$db': il file è di sola lettura"
  check "and makes nothing beside it" test "$(ls -A "$work")" = "$listing"
  check "and leaves it byte for byte as it was" cmp -s "$db" "$work/prima.mdb"
  chmod 0644 "$db"
done

make_database "$db"
cp "$db" "$work/prima.mdb"
run "$db" RIPARA
check "RIPARA of a sound file ends with status 0 and says nothing" test "$status:$err" = "0:"
check "and leaves it byte for byte as it was" cmp -s "$db" "$work/prima.mdb"

run "$work/testo.mdb" ripara
check "RIPARA of a file that is not a database reports 3343" test "$status" = 1
check "with the path on the next line" reported 3343 "$work/testo.mdb"
check "and never turns it into an empty database" test "$(cat "$work/testo.mdb")" = "non è un database"

run "$work/manca.mdb" RIPARA
check "RIPARA of a missing file reports 3024" test "$status" = 1
check "with the path" reported 3024 "$work/manca.mdb"

# A damaged leaf page of the table: the readable rows are salvaged, the damaged file is kept, and the
# report names the damaged table and where the original is.
make_database "$db"
page=$(sqlite3 "$db" "SELECT pageno FROM dbstat WHERE name = 'Clienti' AND pagetype = 'leaf' ORDER BY pageno LIMIT 1 OFFSET 5" 2>/dev/null)
if [ -n "$page" ]; then
  page_size=$(sqlite3 "$db" "PRAGMA page_size")
  lost=$(sqlite3 "$db" "SELECT ncell FROM dbstat WHERE pageno = $page")
  printf '\377\377\377\377\377\377\377\377\377\377\377\377' |
    dd of="$db" bs=1 seek=$(((page - 1) * page_size)) conv=notrunc status=none
  cp "$db" "$work/danneggiato.copia"
  run "$db" RIPARA
  check "RIPARA that rebuilt a damaged file ends with status 4" test "$status" = 4
  check "and reports 3049: repaired, with the kept original" reported 3049 "Database riparato: pagine danneggiate in 'Clienti'"
  check "naming where the original is" reported 3049 "l'originale danneggiato è in '$db.danneggiato'"
  check "the repaired file passes the check with every readable row" \
    test "$(sqlite3 "$db" "PRAGMA integrity_check; SELECT count(*) FROM Clienti" | tr '\n' ' ')" = "ok $((500 - lost)) "
  check "the damaged original is kept beside it" cmp -s "$db.danneggiato" "$work/danneggiato.copia"
fi

finish
