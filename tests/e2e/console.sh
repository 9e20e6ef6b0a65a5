#!/usr/bin/env bash
# End to end through the built binary with the console backend: the picker answered on standard input,
# every command word, the silent endings and their exit statuses, and the messages on standard error.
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

db="$work/gestione.mdb"
sqlite3 "$db" "CREATE TABLE Clienti(vecchio); INSERT INTO Clienti VALUES ('vecchio');"
for kind in IDC IDL IDE; do
  sqlite3 "$work/fonte.$kind" "CREATE TABLE Tab$kind(x); INSERT INTO Tab$kind VALUES ('$kind');
    CREATE TABLE Clienti(nome); INSERT INTO Clienti VALUES ('$kind');"
done
links() { sqlite3 "$db" "SELECT name || '=' || connect FROM sys_tabledefs WHERE connect IS NOT NULL ORDER BY name"; }

run "$work/fonte.IDL"$'\n' "$db" allegalocale
check "ALLEGALOCALE links every table of the picked file" \
  test "$status $(links | tr '\n' ' ')" = "0 Clienti=;DATABASE=$work/fonte.IDL TabIDL=;DATABASE=$work/fonte.IDL "
check "the prompt shows the title and the filter" grep -q "Selezionare il database da utilizzare." <<<"$err"
check "the prompt shows the filter" grep -qF "Archivi (*.IDL)" <<<"$err"

run "$work/fonte"$'\n' "$db" ALLEGAEFFETTIVO
check "ALLEGAEFFETTIVO: a name without extension takes IDC" \
  test "$status $(links | grep -c 'fonte.IDC')" = "0 2"

run "$work/manca.IDE"$'\n'"$work/fonte.IDE"$'\n' "$db" AllegaExport
check "ALLEGAEXPORT: a missing file is said and asked again" \
  test "$status $(links | grep -c 'fonte.IDE')" = "0 2"
check "the export filter" grep -qF "Database esportazione (*.IDE)" <<<"$err"
check "the missing file is named" grep -qF "manca.IDE" <<<"$err"
check "the old local table was replaced" test "$(sqlite3 "$db" "SELECT count(*) FROM sqlite_schema WHERE name='Clienti'")" = 0

(cd "$work" && printf 'fonte.IDL\n' | "$bin" gestione.mdb ALLEGALOCALE 2>/dev/null)
check "a relative answer is linked by its absolute path" \
  test "$(sqlite3 "$db" "SELECT connect FROM sys_tabledefs WHERE name='TabIDL'")" = ";DATABASE=$work/fonte.IDL"

cp "$db" "$work/prima.mdb"
for input in $'\n' ""; do
  run "$input" "$db" ALLEGALOCALE
  check "a cancelled picker ($(printf %q "$input")) links nothing and exits 0" \
    test "$status" = 0 -a -z "$out" -a "$(grep -c Errore <<<"$err")" = 0
done
"$bin" "$db" ALLEGALOCALE <&- >/dev/null 2>&1
check "unreadable standard input: the picker cannot open; nothing is attached, exit 1" test $? = 1
check "... and the database is unchanged" cmp -s "$db" "$work/prima.mdb"

printf 'non sono un database\n' >"$work/testo.IDL"
run "$work/testo.IDL"$'\n' "$db" ALLEGALOCALE
check "a source that is not a database: its message, exit 1" test "$status" = 1
check "... 'Errore 3343: ' and the description on one line" grep -q "^collegamenti: Errore 3343: .*testo.IDL" <<<"$err"
check "... and the database is unchanged" cmp -s "$db" "$work/prima.mdb"

for args in "" "$db" "$db RIPARA ora" "COMPATTA $db" "$db RIPARAMI"; do
  # shellcheck disable=SC2086
  run "" $args
  check "'$args' ends silently with exit 2" test "$status" = 2 -a -z "$out" -a -z "$err"
done
run "" "$work/con spazio.mdb" RIPARA
check "a path with a space is three arguments: silent, exit 2" test "$status" = 2 -a -z "$err"

run "" "$work/manca.mdb" RIPARA
check "a failed repair: the final report, exit 1" test "$status" = 1
check "... 'Errore 3024' then the description on the next line" \
  test "$(head -n1 <<<"$err")" = "collegamenti: Errore 3024" -a "$(wc -l <<<"$err")" -ge 2

run "  $work/fonte.IDL "$'\t\n' "$db" ALLEGALOCALE
check "an answer with blanks around a file's name takes the name without them" \
  test "$status $(links | grep -c 'DATABASE=/.*/fonte.IDL$')" = "0 2"
printf 'non un database' >"$work/fonte.IDL "
run "$work/fonte.IDL "$'\n' "$db" ALLEGALOCALE
check "a name that is a file as typed, blanks and all, stays as typed" grep -qF "fonte.IDL '" <<<"$err"

for unreadable in "a folder" "closed"; do
  if [ "$unreadable" = "a folder" ]; then
    "$bin" "$db" ALLEGALOCALE <"$work" >"$work/out" 2>"$work/err"
  else
    "$bin" "$db" ALLEGALOCALE <&- >"$work/out" 2>"$work/err"
  fi
  status=$?
  check "standard input that cannot be read ($unreadable): the cause on standard error, exit 1" \
    test "$status" = 1 -a -n "$(grep -c 'standard input non è leggibile' "$work/err")"
done

run "" --help
check "--help prints the usage" test "$status" = 0 -a -n "$(grep -c COMPATTA <<<"$out")"
run "" --version
check "--version prints the version" grep -q "^collegamenti [0-9]" <<<"$out"

finish
