#!/usr/bin/env bash
# The Windows build under Wine: the unit suite, the file-call check of its libraries, then end-to-end runs of
# the real collegamenti.exe with its real open dialog and message boxes, driven by drive_dialog.exe on a
# virtual X display.
#
#   bash tests/windows/run.sh BUILD_DIR
#
# BUILD_DIR is the cross build (cmake/build-windows.sh). Everything runs in a fresh folder under /tmp with
# its own WINEPREFIX and Xvfb, removed at the end. Screenshots of the dialog and of a message box are left
# in BUILD_DIR/screenshots. Exit status 0 when everything passed, 1 on a failure, 77 (a skip; a failure in
# CI, see support/skip.sh) when Wine, Xvfb or sqlite3 is not installed.
set -euo pipefail

# shellcheck source=../support/skip.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/skip.sh"
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
program=$build/collegamenti.exe
unit_tests=$build/tests/collegamenti_tests.exe
driver=$build/tests/drive_dialog.exe
holder=$build/tests/hold_lock.exe

for tool in wine Xvfb sqlite3; do
  command -v "$tool" >/dev/null || skip "run.sh: $tool is not installed: no Windows tests"
done
for file in "$program" "$unit_tests" "$driver" "$holder"; do
  [ -f "$file" ] || { echo "run.sh: $file is missing; build with cmake/build-windows.sh first" >&2; exit 1; }
done

scratch=$(mktemp -d /tmp/collegamenti-wine.XXXXXX)
# Paths with letters beyond ASCII pass between Linux and Wine as UTF-8.
export LC_ALL=C.UTF-8
export WINEPREFIX=$scratch/prefix WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko install prompts in a fresh prefix.
export WINEDLLOVERRIDES="mscoree=;mshtml="
xvfb_pid=
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# A display of our own: Xvfb picks a free number and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp >"$scratch/xvfb.log" 2>&1 3>"$scratch/display" &
xvfb_pid=$!
for _ in $(seq 50); do
  [ -s "$scratch/display" ] && break
  sleep 0.1
done
[ -s "$scratch/display" ] || { echo "run.sh: Xvfb did not start" >&2; cat "$scratch/xvfb.log" >&2; exit 1; }
export DISPLAY=:$(head -n 1 "$scratch/display")

echo "run.sh: preparing a fresh Wine prefix" >&2
wine wineboot --init >/dev/null 2>&1 </dev/null
# Every window inside one virtual desktop, which Wine draws with title bars, so screenshots show them.
wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 800x600 /f >/dev/null 2>&1
wineserver -w

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "ok: $*" >&2; }

# --- The unit suite -------------------------------------------------------------------------------------
echo "run.sh: unit tests under Wine" >&2
# Left out here: Wine runs as the Linux user it is started by, and for root (as in CI) it writes a file that
# carries the read-only attribute, as Linux lets root write it; the engine's refusal of such a file is
# shown by the same test on Linux (as an unprivileged user) and on Windows itself.
wine_cannot_show=EngineTest.WritingToAReadOnlyFileIsRefusedAndLeavesItWhole
[ "$(id -u)" -eq 0 ] || wine_cannot_show=
unit_status=0
(cd "$scratch" && wine "$unit_tests" --gtest_brief=1 ${wine_cannot_show:+--gtest_filter=-$wine_cannot_show} \
  </dev/null) 2>&1 | tee "$scratch/unit.log" || unit_status=$?
if [ "$unit_status" -ne 0 ]; then
  fail "unit suite"
elif grep -q '^\[  SKIPPED \]' "$scratch/unit.log" && [ "${CI:-}" = true ]; then
  # In CI a test that does not run proves nothing (support/skip.sh): a skipped unit test is a failure.
  fail "unit suite: CI=true and tests were skipped: $(grep '^\[  SKIPPED \]' "$scratch/unit.log" | tr '\n' ' ')"
else
  pass "unit suite"
fi

# --- The executable itself -----------------------------------------------------------------------------
# A GUI program (no console window) that needs no DLL beyond the system's own.
if command -v x86_64-w64-mingw32-objdump >/dev/null; then
  headers=$(x86_64-w64-mingw32-objdump -p "$program")
  dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | tr '[:upper:]' '[:lower:]' | sort | tr '\n' ' ')
  if grep -q 'Subsystem.*(Windows GUI)' <<<"$headers" &&
     [ -z "$(tr ' ' '\n' <<<"$dlls" | grep -v -x -E '|comdlg32\.dll|kernel32\.dll|msvcrt\.dll|user32\.dll|ucrtbase\.dll|api-ms-win-.*\.dll')" ]; then
    pass "collegamenti.exe: GUI subsystem, system DLLs only ($dlls)"
  else
    fail "collegamenti.exe: subsystem or DLLs: $(grep Subsystem <<<"$headers") / $dlls"
  fi
fi

# --- The file-call seam --------------------------------------------------------------------------------
# The rooms above platform/, as built for Windows, reach files only through the FileSystem: CTest's
# check_file_calls reads their libraries with MinGW's nm, and its self-test plants file calls in units built
# with MinGW's compiler (tests/CMakeLists.txt). Neither runs under Wine.
if ctest --test-dir "$build" -R '^check_file_calls' --no-tests=error --output-on-failure >&2; then
  pass "file calls above platform/ go through the FileSystem (read with MinGW's nm)"
else
  fail "check_file_calls in the Windows build"
fi

# --- What the program says of itself ----------------------------------------------------------------------
# --version and --help of a GUI program reach a redirected standard output (here a pipe, as from a script
# or `collegamenti.exe --version | more`); the version is the project's, and the same in the exe's version
# resource, beside the SQLite it carries. The manifest asks for common controls 6, per-monitor DPI
# awareness, long paths and the invoker's rights.
project_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
version_status=0
version_text=$(timeout 60 wine "$program" --version </dev/null | tr -d '\r') || version_status=$?
sqlite_version=$(sed -n 's/^collegamenti [^ ]* (SQLite \([0-9.]*\))$/\1/p' <<<"$version_text")
if [ "$version_status" = 0 ] && [ "$version_text" = "collegamenti $project_version (SQLite $sqlite_version)" ] &&
   [ -n "$sqlite_version" ]; then
  pass "--version on standard output: $version_text"
else
  fail "--version: status $version_status, [$version_text]"
fi
help_status=0
help_text=$(timeout 60 wine "$program" --help </dev/null | tr -d '\r') || help_status=$?
if [ "$help_status" = 0 ] && grep -q '^Uso: collegamenti DATABASE COMANDO' <<<"$help_text" &&
   grep -q '^4 RIPARA.*danneggiato\.$' <<<"$help_text" && ! grep -qE '128|130|143' <<<"$help_text"; then
  pass "--help on standard output, with only the exit statuses a Windows run can give"
else
  fail "--help: status $help_status, [$help_text]"
fi
resources=$(timeout 60 wine "$driver" resources "$(printf 'Z:%s' "${program//\//\\}")" </dev/null | tr -d '\r' || true)
# The strings are Italian and so is the resource itself (0x0410, in the Translation pair and as the
# language it is filed under); the SQLite is where Explorer's Details tab shows it, in FileDescription.
expected_resources="fixed=$project_version.0
Translation=041004B0
ProductName=collegamenti
FileVersion=$project_version
ProductVersion=$project_version
SQLite=$sqlite_version"
if [ "$(head -n 6 <<<"$resources")" = "$expected_resources" ] &&
   grep -qx "FileDescription=.* (SQLite $sqlite_version)" <<<"$resources" &&
   grep -qx "VersionLanguage=0410" <<<"$resources" &&
   grep -q 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' <<<"$resources" &&
   grep -q '<dpiAwareness[^>]*>PerMonitorV2' <<<"$resources" &&
   grep -q '<longPathAware[^>]*>true<' <<<"$resources" &&
   grep -q 'requestedExecutionLevel level="asInvoker"' <<<"$resources"; then
  pass "version resource and manifest read back from collegamenti.exe"
else
  fail "version resource or manifest: [$resources]"
fi

# --- End to end -----------------------------------------------------------------------------------------
data=$scratch/dati
shots=$build/screenshots
mkdir -p "$data" "$shots"
# The Windows name of a Linux path, through Wine's Z: drive.
win() { printf 'Z:%s' "${1//\//\\}"; }

# run_program LOG ARGS...: starts collegamenti.exe in the background (in $data); its pid in $run_pid.
run_program() {
  local log=$1
  shift
  (cd "$data" && exec timeout 120 wine "$@" </dev/null >"$log" 2>&1) &
  run_pid=$!
  stopped=0
}
# driver_failed WHAT: the driver could not do its part, so the run it drives is stopped at once (a window
# left open would otherwise hold it until its timeout), and the driver is not called again for this run.
driver_failed() {
  fail "$1: the dialog driver failed"
  if [ "$stopped" = 0 ]; then
    stopped=1
    kill "$run_pid" 2>/dev/null || true
  fi
}
# finish_program: waits for the run started last; its exit status in $status.
finish_program() {
  status=0
  wait "$run_pid" || status=$?
}
drive() { [ "$stopped" = 0 ] && timeout 60 wine "$driver" "$@" </dev/null; }
sql() { sqlite3 -batch "$@"; }
# screenshot DESCRIPTION FILE: the window that drive_dialog described (its rect=), from the screen.
screenshot() {
  local place
  place=$(sed -n 's/^rect=//p' <<<"$1")
  if command -v import >/dev/null && [ -n "$place" ]; then
    import -window root -crop "$place" +repage "$2" 2>/dev/null || true
  fi
}

new_management_db() {
  rm -f "$1"
  sql "$1" "CREATE TABLE clienti(vecchia); INSERT INTO clienti VALUES('locale, da sostituire');
            CREATE TABLE propria(x); INSERT INTO propria VALUES(1);"
}

# 1. An attach: the dialog is found by its title, shows the kind's filter, takes the path (with a letter
#    beyond ASCII) and links every table of the chosen file; a same-named local table is replaced by the link.
gestione=$data/gestione.mdb
source_idl=$data/archivi/località.IDL
mkdir -p "$data/archivi"
new_management_db "$gestione"
sql "$source_idl" "CREATE TABLE clienti(id INTEGER PRIMARY KEY, nome TEXT); INSERT INTO clienti VALUES(1,'Rossi');
                   CREATE TABLE ordini(id); INSERT INTO ordini VALUES(7);"
run_program "$scratch/attach.log" "$program" "$(win "$gestione")" allegalocale
description=$(drive wait-dialog) || driver_failed "attach: waiting for the dialog"
screenshot "$description" "$shots/dialog-windows.png"
if grep -qx 'title=Selezionare il database da utilizzare.' <<<"$description" &&
   grep -qx 'type=Archivi' <<<"$description" && grep -qx 'readonly=hidden' <<<"$description"; then
  pass "attach: the dialog has the picker's title, filter and flags"
else
  fail "attach: dialog described as: $description"
fi
drive open "$(win "$source_idl")" || driver_failed "attach: pressing Open"
finish_program
links=$(sql "$gestione" "SELECT name || '=' || connect || '|' || source_table FROM sys_tabledefs ORDER BY name" 2>&1 || true)
expected_links="clienti=;DATABASE=$(win "$source_idl")|clienti
ordini=;DATABASE=$(win "$source_idl")|ordini"
local_left=$(sql "$gestione" "SELECT count(*) FROM sqlite_schema WHERE type='table' AND name='clienti'")
if [ "$status" = 0 ] && [ "$links" = "$expected_links" ] && [ "$local_left" = 0 ]; then
  pass "attach: every table linked, the local one replaced"
else
  fail "attach: status $status, links [$links], local clienti tables left $local_left"
fi

# 2. A relative database path and a source in another folder: the relative path still names the same file
#    after the dialog has been in that other folder. (Wine's dialog checks that a typed name exists before it
#    adds the default extension, so the name is typed whole.)
new_management_db "$gestione"
mkdir -p "$data/altrove"
sql "$data/altrove/esportazione.IDE" "CREATE TABLE movimenti(importo); INSERT INTO movimenti VALUES(12.5);"
run_program "$scratch/relative.log" "$program" gestione.mdb ALLEGAEXPORT
description=$(drive wait-dialog) || driver_failed "relative: waiting for the dialog"
drive open "$(win "$data/altrove/esportazione.IDE")" || driver_failed "relative: pressing Open"
finish_program
links=$(sql "$gestione" "SELECT name || '=' || connect FROM sys_tabledefs" 2>&1 || true)
if [ "$status" = 0 ] && grep -qx 'type=Database esportazione' <<<"$description" &&
   [ "$links" = "movimenti=;DATABASE=$(win "$data/altrove/esportazione.IDE")" ]; then
  pass "relative database path kept across the dialog"
else
  fail "relative: status $status, dialog [$description], links [$links]"
fi

# 3. Cancel: nothing happens, nothing is shown, the file is untouched.
new_management_db "$gestione"
before=$(sha256sum <"$gestione")
run_program "$scratch/cancel.log" "$program" "$(win "$gestione")" AllegaEffettivo
drive cancel || driver_failed "cancel: pressing Cancel"
finish_program
if [ "$status" = 0 ] && [ "$(sha256sum <"$gestione")" = "$before" ]; then
  pass "cancel: silent, nothing changed"
else
  fail "cancel: status $status (a message box left open ends in a timeout)"
fi

# 4. A source that is not a database: the attach's own message box, found and read back.
printf 'non sono un database\n' >"$data/archivi/finto.IDL"
run_program "$scratch/notadb.log" "$program" "$(win "$gestione")" ALLEGALOCALE
drive open "$(win "$data/archivi/finto.IDL")" || driver_failed "not a database: pressing Open"
box=$(drive wait-message) || driver_failed "not a database: waiting for the box"
screenshot "$box" "$shots/message-windows.png"
box=$(drive message) || driver_failed "not a database: pressing OK"
finish_program
if grep -qx 'title=collegamenti' <<<"$box" && grep -q '^text=Errore 3343: .*finto\.IDL' <<<"$box" &&
   grep -qx 'buttons=OK' <<<"$box" && grep -qx 'icon=none' <<<"$box" &&
   [ "$(sha256sum <"$gestione")" = "$before" ]; then
  pass "not a database: 'Errore 3343: ...' in a box with OK only and no icon"
else
  fail "not a database: status $status, box [$box]"
fi

# 4b. Into a management database that does not exist: every table fails, and one box says so at the end.
run_program "$scratch/unlinked.log" "$program" "$(win "$data/assente.mdb")" ALLEGALOCALE
drive open "$(win "$source_idl")" || driver_failed "tables left out: pressing Open"
box=$(drive message) || driver_failed "tables left out: pressing OK"
finish_program
if [ "$status" = 3 ] && grep -q '^text=Errore 3024: .*assente\.mdb.*\\rTabelle non collegate (2 su 2): .clienti., .ordini.\.$' <<<"$box" &&
   [ ! -e "$data/assente.mdb" ]; then
  pass "tables left out: one box names the failure and the tables, exit 3"
else
  fail "tables left out: status $status, box [$box]"
fi

# 5. The final report: a repair of a missing file shows "Errore <n>" CR description.
run_program "$scratch/missing.log" "$program" "$(win "$data/assente.mdb")" RIPARA
box=$(drive message) || driver_failed "final report: pressing OK"
finish_program
if [ "$status" = 1 ] && grep -q '^text=Errore 3024\\rImpossibile trovare .*assente\.mdb' <<<"$box" &&
   grep -qx 'buttons=OK' <<<"$box" && [ ! -e "$data/assente.mdb" ]; then
  pass "final report of a failure, with its carriage return"
else
  fail "final report: status $status, box [$box]"
fi

# 6. Compaction and repair of a file with a non-ASCII name, run from a program folder with spaces (a quoted
#    program path on the command line). Both are silent and keep every row.
contabilita=$data/contabilità.mdb
rm -f "$contabilita"
sql "$contabilita" "CREATE TABLE conti(id INTEGER PRIMARY KEY, nota TEXT);
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
  INSERT INTO conti SELECT i, printf('%0500d', i) FROM n;
  CREATE INDEX conti_nota ON conti(nota);
  DELETE FROM conti WHERE id % 2 = 0;"
size_before=$(stat -c %s "$contabilita")
mkdir -p "$scratch/Programmi con spazi"
cp "$program" "$scratch/Programmi con spazi/collegamenti.exe"
installed=$(win "$scratch/Programmi con spazi/collegamenti.exe")
run_program "$scratch/compact.log" "$installed" "$(win "$contabilita")" compatta
finish_program
rows=$(sql "$contabilita" "SELECT count(*), sum(id) FROM conti" 2>&1 || true)
check=$(sql "$contabilita" "PRAGMA integrity_check" 2>&1 || true)
if [ "$status" = 0 ] && [ "$rows" = "1000|1000000" ] && [ "$check" = ok ] &&
   [ "$(stat -c %s "$contabilita")" -lt "$size_before" ] && [ ! -e "$contabilita~" ]; then
  pass "COMPATTA on contabilità.mdb: smaller, every row kept, no temporary file left"
else
  fail "COMPATTA: status $status, rows [$rows], check [$check], $(ls "$data" | tr '\n' ' ')"
  cat "$scratch/compact.log" >&2
fi
run_program "$scratch/repair.log" "$installed" "$(win "$contabilita")" Ripara
finish_program
rows=$(sql "$contabilita" "SELECT count(*), sum(id) FROM conti" 2>&1 || true)
check=$(sql "$contabilita" "PRAGMA integrity_check" 2>&1 || true)
if [ "$status" = 0 ] && [ "$rows" = "1000|1000000" ] && [ "$check" = ok ]; then
  pass "RIPARA on contabilità.mdb: silent, every row kept"
else
  fail "RIPARA: status $status, rows [$rows], check [$check]"
  cat "$scratch/repair.log" >&2
fi

# 7. A damaged file is repaired: a broken index is rebuilt, the rows kept.
damaged=$data/danneggiato.mdb
rm -f "$damaged"
# The index's schema is rewritten behind SQLite's back, so its entries no longer match the rows.
sql "$damaged" "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); CREATE INDEX t_v ON t(v);
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)
  INSERT INTO t SELECT i, 'valore ' || (1000 - i) FROM n;
  PRAGMA writable_schema = ON;
  UPDATE sqlite_schema SET sql = 'CREATE INDEX t_v ON t(id)' WHERE name = 't_v';"
if [ "$(sql "$damaged" "PRAGMA integrity_check" 2>&1 | head -n 1)" != ok ]; then
  run_program "$scratch/damaged.log" "$program" "$(win "$damaged")" RIPARA
  finish_program
  rows=$(sql "$damaged" "SELECT count(*) FROM t" 2>&1 || true)
  check=$(sql "$damaged" "PRAGMA integrity_check" 2>&1 || true)
  if [ "$status" = 0 ] && [ "$rows" = 500 ] && [ "$check" = ok ]; then
    pass "RIPARA of a damaged index: rebuilt, every row kept"
  else
    fail "RIPARA of a damaged file: status $status, rows [$rows], check [$check]"
    cat "$scratch/damaged.log" >&2
  fi
else
  fail "could not build a damaged fixture"
fi

# 8. A database path with a space is two arguments to the tokenizer (Wine quotes it; quotes group nothing):
#    with the word, three arguments, so nothing runs and nothing is shown.
mkdir -p "$data/con spazio"
new_management_db "$data/con spazio/x.mdb"
before=$(sha256sum <"$data/con spazio/x.mdb")
run_program "$scratch/space.log" "$program" "$(win "$data/con spazio/x.mdb")" COMPATTA
finish_program
if [ "$status" = 2 ] && [ "$(sha256sum <"$data/con spazio/x.mdb")" = "$before" ]; then
  pass "a path with a space: three arguments, silent"
else
  fail "a path with a space: status $status"
fi

# 9. The run lock between processes: another process holding it (hold_lock.exe, as the program takes it)
#    stops a compaction at once when that process compacts or repairs, through any name of the file (the
#    same name, another case, a hard link in another folder), and for up to the wait when it attaches; an
#    attach waits for a compaction that ends. Then two COMPATTA runs started together.
corsa=$data/corsa.mdb
rm -f "$corsa"
sql "$corsa" "CREATE TABLE righe(id INTEGER PRIMARY KEY, nota TEXT);
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000)
  INSERT INTO righe SELECT i, printf('%0300d', i) FROM n;
  DELETE FROM righe WHERE id % 3 = 0;"
corsa_rows=$(sql "$corsa" "SELECT count(*), sum(id) FROM righe")
corsa_summary() { printf '%s %s' "$(sql "$corsa" "PRAGMA integrity_check" 2>&1 | head -n 1)" "$(sql "$corsa" "SELECT count(*), sum(id) FROM righe" 2>&1)"; }
# hold USE MILLISECONDS [NAME]: hold_lock.exe holds the run lock of corsa.mdb (through NAME, a Windows
# path, when given) in the background (its pid in $hold_pid); returns once it holds it.
hold() {
  : >"$scratch/hold.log"
  local name=${3:-$(win "$corsa")}
  (cd "$data" && exec timeout 60 wine "$holder" "$name" "$1" "$2" </dev/null >"$scratch/hold.log" 2>&1) &
  hold_pid=$!
  for _ in $(seq 300); do
    grep -q '^held' "$scratch/hold.log" && return 0
    sleep 0.05
  done
  return 1
}

before=$(sha256sum <"$corsa")
mkdir -p "$data/altra"
rm -f "$data/altra/h.db"
ln "$corsa" "$data/altra/h.db"
upper=$(win "$corsa")
upper=${upper%corsa.mdb}CORSA.MDB
for held_as in "the same name|$(win "$corsa")" "another case|$upper" "a hard link in another folder|$(win "$data/altra/h.db")"; do
  what=${held_as%%|*}
  if hold upkeep 20000 "${held_as#*|}"; then
    run_program "$scratch/lock1.log" "$program" "$(win "$corsa")" COMPATTA
    box=$(drive message) || driver_failed "lock held by a compaction: pressing OK"
    finish_program
    if [ "$status" = 1 ] && grep -q '^text=Errore 3045\\r.*compattazione o di riparazione' <<<"$box" &&
       [ "$(sha256sum <"$corsa")" = "$before" ] && [ ! -e "$corsa~" ]; then
      pass "run lock held by another process's compaction through $what: COMPATTA refused with 3045, nothing changed"
    else
      fail "run lock held by a compaction through $what: status $status, box [$box]"
    fi
  else
    fail "hold_lock.exe did not take the lock through $what: $(cat "$scratch/hold.log")"
  fi
  kill "$hold_pid" 2>/dev/null || true
  wait "$hold_pid" 2>/dev/null || true
done
rm -rf "$data/altra"

if hold attach 1500; then
  run_program "$scratch/lock2.log" "$program" "$(win "$corsa")" COMPATTA
  finish_program
  wait "$hold_pid" || true
  if [ "$status" = 0 ] && [ "$(corsa_summary)" = "ok $corsa_rows" ] && [ "$(sha256sum <"$corsa")" != "$before" ]; then
    pass "run lock held by another process's attach that ends: COMPATTA waits, then compacts"
  else
    fail "run lock held by an attach that ends: status $status, [$(corsa_summary)]"
    cat "$scratch/lock2.log" >&2
  fi
else
  fail "hold_lock.exe did not take the shared lock: $(cat "$scratch/hold.log")"
fi

sql "$data/fonte.IDL" "CREATE TABLE clienti(id); CREATE TABLE ordini(id);"
if hold upkeep 1500; then
  run_program "$scratch/lock3.log" "$program" "$(win "$corsa")" ALLEGALOCALE
  drive open "$(win "$data/fonte.IDL")" || driver_failed "attach beside a compaction: pressing Open"
  finish_program
  wait "$hold_pid" || true
  links=$(sql "$corsa" "SELECT count(*) FROM sys_tabledefs WHERE connect IS NOT NULL" 2>&1 || true)
  if [ "$status" = 0 ] && [ "$links" = 2 ] && [ "$(corsa_summary)" = "ok $corsa_rows" ]; then
    pass "an attach waits for another process's compaction that ends, then links"
  else
    fail "attach beside a compaction: status $status, links [$links], [$(corsa_summary)]"
  fi
else
  fail "hold_lock.exe did not take the lock: $(cat "$scratch/hold.log")"
fi

# Two COMPATTA runs started together, several times: every pair keeps the data, and a run that yields
# says 3045 in its box (pressed by the driver while either run is still at work).
pairs=6 kept=0 yielded=0 bad_boxes=0
for ((pair = 0; pair < pairs; pair++)); do
  (cd "$data" && exec timeout 120 wine "$program" "$(win "$corsa")" COMPATTA </dev/null >/dev/null 2>&1) &
  first=$!
  (cd "$data" && exec timeout 120 wine "$program" "$(win "$corsa")" COMPATTA </dev/null >/dev/null 2>&1) &
  second=$!
  while kill -0 "$first" 2>/dev/null || kill -0 "$second" 2>/dev/null; do
    if box=$(timeout 5 wine "$driver" message </dev/null 2>/dev/null); then
      yielded=$((yielded + 1))
      grep -q '^text=Errore 3045\\r' <<<"$box" || { bad_boxes=$((bad_boxes + 1)); echo "box: $box" >&2; }
    fi
  done
  wait "$first" "$second" 2>/dev/null || true
  [ "$(corsa_summary)" = "ok $corsa_rows" ] && [ ! -e "$corsa~" ] && kept=$((kept + 1))
done
echo "run.sh: $yielded of $pairs pairs of COMPATTA met each other" >&2
if [ "$kept" = "$pairs" ] && [ "$bad_boxes" = 0 ]; then
  pass "two COMPATTA processes at once: every pair keeps the data, every refusal is 3045"
else
  fail "two COMPATTA processes at once: $kept of $pairs kept the data, $bad_boxes boxes not 3045"
fi

# 10. COMPATTA through a symbolic link to the file, and through one to its folder (made on the Linux side:
#     Wine follows them as Windows follows a symbolic link or a junction, and shows no reparse point, so what
#     is tested is that the program asks the system where the file is): the real file is compacted in
#     place, the link stays a link, and nothing is left beside either.
mkdir -p "$data/vera cartella" "$data/link"
for case in file folder; do
  real=$data/vera_$case.mdb
  named=$data/link/collegamento_$case.mdb
  rm -f "$real" "$named"
  if [ "$case" = folder ]; then
    real="$data/vera cartella/dati.mdb"
    rm -f "$real" "$data/link/cartella"
    ln -s "$data/vera cartella" "$data/link/cartella"
    named=$data/link/cartella/dati.mdb
  fi
  sql "$real" "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
    INSERT INTO t SELECT i, printf('%0400d', i) FROM n;
    DELETE FROM t WHERE id % 2 = 0;"
  [ "$case" = file ] && ln -s "$real" "$named"
  size_before=$(stat -c %s "$real")
  run_program "$scratch/link-$case.log" "$program" "$(win "$named")" COMPATTA
  finish_program
  rows=$(sql "$real" "SELECT count(*), sum(id) FROM t" 2>&1 || true)
  left=$(find "$data/link" "$(dirname "$real")" -maxdepth 1 \( -name '*~' -o -name '*.collegamenti-lock' \) | tr '\n' ' ')
  if [ "$status" = 0 ] && [ -L "$data/link/collegamento_file.mdb" -o "$case" = folder ] && [ -f "$real" ] &&
     [ ! -L "$real" ] && [ "$(stat -c %s "$real")" -lt "$size_before" ] && [ "$rows" = "500|250000" ] &&
     [ -z "$left" ]; then
    pass "COMPATTA through a symbolic link to the $case: the real file compacted, the link kept"
  else
    fail "COMPATTA through a link to the $case: status $status, rows [$rows], left [$left], $(ls -l "$data/link" | tr '\n' ' ')"
    cat "$scratch/link-$case.log" >&2
  fi
done

# 10b. --version with no output to write to (standard output closed, no console: as from a shortcut): the
#     text in a message box, exit 0.
(cd "$data" && exec timeout 120 wine "$program" --version </dev/null >&- 2>&-) &
run_pid=$!
stopped=0
box=$(drive message) || driver_failed "--version without an output: pressing OK"
finish_program
if [ "$status" = 0 ] && grep -qx "text=$version_text" <<<"$box" && grep -qx 'buttons=OK' <<<"$box"; then
  pass "--version without an output: a message box with the version"
else
  fail "--version without an output: status $status, box [$box]"
fi

# 11. RIPARA of a damaged database through a symbolic link: the rebuilt file takes the real file's place, the
#     damaged original is kept beside it, the link stays, and the run ends with 4 after its report.
real=$data/vera_rotta.mdb
named=$data/link/collegamento_rotto.mdb
rm -f "$real" "$real.danneggiato" "$named"
sql "$real" "PRAGMA page_size = 4096; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)
  INSERT INTO t SELECT i, printf('%0300d', i) FROM n;"
printf '\377\377\377\377\377\377\377\377\377\377\377\377' | dd of="$real" bs=1 seek=$((6 * 4096)) conv=notrunc 2>/dev/null
ln -s "$real" "$named"
run_program "$scratch/repair-link.log" "$program" "$(win "$named")" RIPARA
box=$(drive message) || driver_failed "repair through a link: pressing OK"
finish_program
check_result=$(sql "$real" "PRAGMA integrity_check" 2>&1 || true)
if [ "$status" = 4 ] && grep -q '^text=Errore 3049\\rDatabase riparato: .*vera_rotta\.mdb\.danneggiato' <<<"$box" &&
   [ -L "$named" ] && [ -f "$real" ] && [ ! -L "$real" ] && [ "$check_result" = ok ] &&
   [ -f "$real.danneggiato" ] && [ ! -e "$named.danneggiato" ]; then
  pass "RIPARA through a symbolic link: the real file rebuilt, its original kept beside it, exit 4"
else
  fail "RIPARA through a link: status $status, box [$box], check [$check_result], $(ls "$data" "$data/link" | tr '\n' ' ')"
fi

if [ "$failures" -ne 0 ]; then
  echo "run.sh: $failures failure(s)" >&2
  exit 1
fi
echo "run.sh: all Windows tests passed" >&2
