#!/usr/bin/env bash
# End to end through the built binary on a pseudo-terminal (script(1)): COMPATTA and RIPARA show their steps
# on one line of standard error, rewritten in place, and blank it at the end or before a message; with
# standard error on a file or a pipe they write exactly what they write with no terminal at all.
set -u
# shellcheck source=../support/e2e.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/e2e.sh"
command -v script >/dev/null || skip "script (util-linux) not installed"

make_database() {  # make_database PATH : 50,000 rows, a third of them then deleted
  rm -f "$1"
  sqlite3 "$1" "CREATE TABLE Movimenti(id INTEGER PRIMARY KEY, conto TEXT, nota TEXT);
    CREATE INDEX MovimentiConto ON Movimenti(conto);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)
      INSERT INTO Movimenti SELECT i, printf('conto %d', i % 977), printf('%.60c', 'x') FROM n;
    DELETE FROM Movimenti WHERE id % 3 = 0;"
}

# on_terminal COMMAND... : runs the binary with standard input, output and error on a pseudo-terminal; the
# terminal's bytes go to $work/terminal and the status to $status.
on_terminal() {
  local line
  printf -v line '%q ' "$bin" "$@"
  script -qec "$line" /dev/null </dev/null >"$work/terminal"
  status=$?
}
# without_terminal COMMAND... : the same with standard error on a file; its bytes go to $work/err.
without_terminal() {
  "$bin" "$@" </dev/null >"$work/out" 2>"$work/err"
  status=$?
}
# Whether the terminal showed TEXT at the start of a rewritten line.
shown() { grep -qF $'\r'"$1" <(cat "$work/terminal"); }
# Whether the terminal's bytes end with the line blanked: a carriage return, spaces, a carriage return.
ends_blanked() { LC_ALL=C grep -qzP '\r +\r$' "$work/terminal"; }
# The percents the copy showed, in order, one a line.
percents() { tr '\r' '\n' <"$work/terminal" | sed -n 's/^Compattazione\.\.\. \([0-9]*\) %.*/\1/p'; }
non_decreasing() { percents | awk 'NR > 1 && $1 < last { bad = 1 } { last = $1 } END { exit bad }'; }

db="$work/gestione.mdb"  # the command line splits at blanks: no space in the name

make_database "$db"
size_before=$(stat -c %s "$db")
on_terminal "$db" COMPATTA
check "COMPATTA on a terminal ends with status 0" test "$status" = 0
check "the copy's line appears at 0 %" shown "Compattazione... 0 %"
check "and reaches 100 %" shown "Compattazione... 100 %"
check "its percents never go back" non_decreasing
check "the check of the copy is shown" shown "Verifica della copia..."
check "the replacement is shown" shown "Sostituzione del database..."
check "the line is blanked at the end" ends_blanked
check "and nothing else is written" test -z "$(tr -d '\r\b' <"$work/terminal" | sed 's/Compattazione\.\.\. [0-9]* %//g;
  s/Verifica della copia\.\.\.//; s/Scrittura della copia su disco\.\.\.//;
  s/Sostituzione del database\.\.\. [0-9]* %//g; s/Sostituzione del database\.\.\.//g;
  s/ //g')"
check "the database is compacted" test "$(stat -c %s "$db")" -lt "$size_before"
check "with every row" test "$(sqlite3 "$db" "PRAGMA integrity_check; SELECT count(*) FROM Movimenti")" = $'ok\n33334'

on_terminal "$db" RIPARA
check "RIPARA on a terminal ends with status 0" test "$status" = 0
check "the check is shown" shown "Verifica del database..."
check "and blanked at the end" ends_blanked

on_terminal "$work/manca.mdb" COMPATTA
check "a failure on a terminal ends with status 1" test "$status" = 1
check "its report starts the output, on a clean line" grep -q '^collegamenti: Errore 3024' "$work/terminal"

# With standard error on a file, whatever else is a terminal, the bytes are those of a run with no terminal.
for word in COMPATTA RIPARA; do
  make_database "$db"
  without_terminal "$db" "$word"
  check "$word without a terminal ends with status 0 and writes nothing" test "$status:$(cat "$work/err" "$work/out")" = "0:"
  make_database "$db"
  printf -v line '%q ' "$bin" "$db" "$word"
  script -qec "$line 2>$(printf %q "$work/err")" /dev/null </dev/null >"$work/terminal"
  check "$word with standard error on a file writes nothing there" test "$?:$(wc -c <"$work/err")" = "0:0"
  check "nor on the terminal" test "$(wc -c <"$work/terminal")" = 0
done
without_terminal "$work/manca.mdb" COMPATTA
cp "$work/err" "$work/err.plain"
check "a failure without a terminal writes the report alone" test "$(head -n 1 "$work/err")" = "collegamenti: Errore 3024"
printf -v line '%q ' "$bin" "$work/manca.mdb" COMPATTA
script -qec "$line 2>$(printf %q "$work/err")" /dev/null </dev/null >/dev/null
check "the same bytes as with standard error on a file under a terminal" cmp -s "$work/err" "$work/err.plain"
check "no carriage return or backspace among them" test "$(tr -d '\r\b' <"$work/err" | wc -c)" = "$(wc -c <"$work/err")"

finish
