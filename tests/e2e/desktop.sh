#!/usr/bin/env bash
# End to end on a real X display: the built binary with the desktop backend, real zenity dialogs under Xvfb
# and openbox, driven by xdotool. A path is typed into the file-open dialog and the tables are linked; a
# cancel links nothing; a source that is not a database shows the message box, whose text is read back from
# the window (select all, copy, read the clipboard); the busy indicator is gone when the run ends, however
# it ends, a SIGKILL of the program included.
#
#   desktop.sh BINARY
#
# Skips (support/skip.sh) when a tool it needs is missing. With COLLEGAMENTI_SCREENSHOTS=FOLDER set, it saves
# FOLDER/dialog-linux.png and FOLDER/message-linux.png.
set -u
# shellcheck source=../support/e2e.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/e2e.sh"
for tool in Xvfb openbox zenity xdotool xclip xprop; do
  command -v "$tool" >/dev/null || skip "$tool not installed"
done
shots=${COLLEGAMENTI_SCREENSHOTS:-}
if [ -n "$shots" ] && ! command -v import >/dev/null; then
  echo "import (imagemagick) not installed: no screenshots"
  shots=
fi

# The display: Xvfb picks a free number itself and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
openbox >/dev/null 2>&1 &
pids+=($!)
# A session of our own: no desktop preference, no settings daemon, recent files kept in the work folder.
unset WAYLAND_DISPLAY XDG_CURRENT_DESKTOP KDE_FULL_SESSION DBUS_SESSION_BUS_ADDRESS
export HOME="$work/home" GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
mkdir -p "$HOME"
for _ in $(seq 50); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1; done

# wait_window TITLE_REGEX [HELPER_MODE]: prints the id of a window with that title (of a zenity started
# with --HELPER_MODE, when given), waiting up to 30 s; prints nothing when none came.
wait_window() {
  local title=$1 mode=${2:-} id pid
  for _ in $(seq 300); do
    for id in $(xdotool search --name "$title" 2>/dev/null); do
      if [ -z "$mode" ]; then echo "$id"; return; fi
      pid=$(xprop -id "$id" _NET_WM_PID 2>/dev/null | awk '{print $3}')
      if [ -n "$pid" ] && tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qx -- "--$mode"; then
        echo "$id"
        return
      fi
    done
    sleep 0.1
  done
}

# busy_indicators: pids of zenity busy indicators on this display.
busy_indicators() {
  local pid
  for pid in $(pgrep -x zenity); do
    tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qx -- "--progress" || continue
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx -- "DISPLAY=$DISPLAY" && echo "$pid"
  done
}

# wait_exit PID: waits up to 30 s for the program; sets status (124 when it did not end).
wait_exit() {
  local pid=$1
  for _ in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -9 "$pid"
    wait "$pid" 2>/dev/null
    status=124
  else
    wait "$pid"
    status=$?
  fi
}

# start DB WORD: runs the program in the background from the work folder; sets program.
start() {
  (cd "$work" && exec "$bin" "$@") >"$work/out" 2>"$work/err" &
  program=$!
}

# choose PATH: types PATH into the location field of the open dialog, over what it held, and confirms it.
choose() {
  xdotool key --clearmodifiers ctrl+l ctrl+a
  xdotool type --delay 15 -- "$1"
  sleep 0.3
  xdotool key --clearmodifiers Return
}

# pick PATH [SCREENSHOT]: waits for the program's file-open dialog and, when it comes, chooses PATH in it
# ("" presses Escape: a cancel). With SCREENSHOT, and screenshots asked for, the dialog is first shown in
# the folder of PATH and the screen saved as $shots/SCREENSHOT. Sets dialog to the window's id, "" when
# no dialog came.
pick() {
  dialog=$(wait_window '^Selezionare il database da utilizzare\.$')
  [ -n "$dialog" ] || return 0
  sleep 0.5
  if [ -z "$1" ]; then
    xdotool key --clearmodifiers Escape
    return 0
  fi
  if [ -n "${2:-}" ] && [ -n "$shots" ]; then
    xdotool key --clearmodifiers ctrl+l
    xdotool type --delay 15 -- "$(dirname "$1")/"
    sleep 1.5
    import -window root "$shots/$2"
  fi
  choose "$1"
}

# read_message ID: the text of a zenity message box, read back through the clipboard. The box is activated
# again before every try: on a loaded machine its first keys can reach it before it takes the focus.
read_message() {
  local text
  for _ in $(seq 40); do
    xdotool windowactivate --sync "$1" 2>/dev/null
    xdotool key --clearmodifiers Tab ctrl+a ctrl+c
    sleep 0.3
    if text=$(xclip -o -selection clipboard -t UTF8_STRING 2>/dev/null) && [ -n "$text" ]; then
      printf '%s' "$text"
      return
    fi
  done
}

# dismiss ID: presses the OK button of a zenity message box, as the operator would, until the box is gone
# (up to about 20 s). The focus is on the text or on the button: shift+Tab then Return reaches the button
# within two tries, whichever it was.
dismiss() {
  for _ in $(seq 10); do
    xdotool windowactivate --sync "$1" 2>/dev/null
    xdotool key --clearmodifiers shift+Tab
    sleep 0.2
    xdotool key --clearmodifiers Return
    for _ in $(seq 20); do
      xdotool getwindowname "$1" >/dev/null 2>&1 || return 0
      sleep 0.1
    done
  done
}

fresh_management() {
  rm -f "$work/gestione.mdb"
  sqlite3 "$work/gestione.mdb" "CREATE TABLE Locale(x); INSERT INTO Locale VALUES (1);"
}
links() {
  sqlite3 "$work/gestione.mdb" \
    "SELECT name || '|' || connect || '|' || source_table FROM sys_tabledefs WHERE connect IS NOT NULL
     ORDER BY name" 2>/dev/null | tr '\n' ' '
}

# A folder name that a shell would expand or split: it must reach the links exactly as written.
data="$work/Dati 2026 \$(date) l'archivio"
mkdir -p "$data"
source="$data/locale.IDL"
sqlite3 "$source" "CREATE TABLE Clienti(id INTEGER PRIMARY KEY, nome TEXT); INSERT INTO Clienti VALUES (1, 'a');
  CREATE TABLE Ordini(id, cliente);"
sqlite3 "$data/altro.idl" "CREATE TABLE x(y);"
printf 'note\n' >"$data/note.txt"
printf 'questo non è un database, solo testo\n' >"$data/rotto.IDL"

# 1. A path typed into the dialog links every table of that file.
fresh_management
start gestione.mdb ALLEGALOCALE
pick "$source" dialog-linux.png
check "the dialog opens with its title" test -n "$dialog"
wait_exit "$program"
check "a chosen source exits 0" test "$status" = 0
check "both tables are linked to the chosen path" \
  test "$(links)" = "Clienti|;DATABASE=$source|Clienti Ordini|;DATABASE=$source|Ordini "
check "the local table of the management database is kept" \
  test "$(sqlite3 "$work/gestione.mdb" 'SELECT count(*) FROM Locale')" = 1
check "no busy indicator is left" test -z "$(busy_indicators)"

# 2. A cancel links nothing, shows nothing and exits 0.
fresh_management
start gestione.mdb allegalocale
pick ""
check "the dialog opens again" test -n "$dialog"
wait_exit "$program"
check "a cancel exits 0" test "$status" = 0
check "a cancel links nothing" test -z "$(links)"

# The text the engine gives for a file that is not a database, from the console backend.
expected=$(cd "$work" && printf '%s\n' "$data/rotto.IDL" |
  env -u DISPLAY "$bin" gestione.mdb ALLEGALOCALE 2>&1 >/dev/null | grep -o 'Errore 3343: .*')
check "the console backend gives the expected text" test -n "$expected"

# 3. A source that is not a database: the message box with its text, then exit status 1.
fresh_management
start gestione.mdb ALLEGALOCALE
pick "$data/rotto.IDL"
box=$(wait_window '^collegamenti$' info)
check "the message box opens" test -n "$box"
if [ -n "$box" ]; then
  check "the busy indicator is put away while the box waits for the operator" test -z "$(busy_indicators)"
  [ -n "$shots" ] && sleep 0.5 && import -window root "$shots/message-linux.png"
  shown=$(read_message "$box")
  check "the message box shows the engine's text literally" test "$shown" = "$expected"
  [ "$shown" = "$expected" ] || printf '  shown:    %q\n  expected: %q\n' "$shown" "$expected"
  dismiss "$box"
fi
wait_exit "$program"
check "a source that is not a database exits 1" test "$status" = 1
check "it links nothing" test -z "$(links)"
check "no busy indicator is left after the failure" test -z "$(busy_indicators)"
check "no message box is left" test -z "$(xdotool search --name '^collegamenti$' 2>/dev/null)"

# 4. Every table fails to link (the management database is missing): one message box names the failure and
# the tables, the busy indicator is put away, exit status 3.
start mancante.mdb ALLEGALOCALE
pick "$source"
box=$(wait_window '^collegamenti$' info)
check "the tables left out are shown in a message box" test -n "$box"
if [ -n "$box" ]; then
  check "the busy indicator is put away while that box waits" test -z "$(busy_indicators)"
  shown=$(read_message "$box")
  check "... 'Errore 3024: ' naming the management database" \
    grep -q "^Errore 3024: .*mancante\.mdb" <<<"$(head -n 1 <<<"$shown")"
  check "... then, on a line of its own, the tables" \
    grep -q "^Tabelle non collegate ([0-9]* su [0-9]*): '" <<<"$(sed -n 2p <<<"$shown")"
  dismiss "$box"
fi
wait_exit "$program"
check "tables that cannot be linked end with status 3" test "$status" = 3
check "no busy indicator is left when linking fails" test -z "$(busy_indicators)"
check "the missing management database is not created" test ! -e "$work/mancante.mdb"

# 5. The management database locked by another process: every table waits for it and fails, so the busy
# indicator stays up for a while. The program is killed meanwhile: the indicator goes away by itself.
many="$data/molte.IDL"
sqlite3 "$many" "$(for n in 1 2 3 4 5 6 7 8; do printf 'CREATE TABLE T%s(x);' "$n"; done)"
fresh_management
mkfifo "$work/lock"
sqlite3 "$work/gestione.mdb" <"$work/lock" >/dev/null 2>&1 &
locker=$!
pids+=("$locker")
exec 4>"$work/lock"
printf 'BEGIN EXCLUSIVE;\nINSERT INTO Locale VALUES (2);\n' >&4
for _ in $(seq 100); do
  sqlite3 "$work/gestione.mdb" 'BEGIN IMMEDIATE; ROLLBACK;' 2>/dev/null || break
  sleep 0.1
done
start gestione.mdb ALLEGALOCALE
pick "$many"
busy=$(wait_window '^collegamenti$' progress)
check "the busy indicator is up while the tables are handled" test -n "$busy"
kill -9 "$program"
wait "$program" 2>/dev/null
for _ in $(seq 100); do [ -z "$(busy_indicators)" ] && break; sleep 0.1; done
check "the busy indicator closes itself when the program is killed" test -z "$(busy_indicators)"
exec 4>&-
wait "$locker" 2>/dev/null
check "nothing was linked into the locked database" test -z "$(links)"

# 6. Under KDE, kdialog serves the dialogs (when it is installed); the busy indicator stays zenity's.
if command -v kdialog >/dev/null; then
  mkdir -p -m 700 "$work/runtime"
  export XDG_RUNTIME_DIR="$work/runtime"
  fresh_management
  KDE_FULL_SESSION=true start gestione.mdb ALLEGALOCALE
  dialog=$(wait_window '^Selezionare il database da utilizzare\.')
  check "kdialog: the dialog opens with its title" test -n "$dialog"
  if [ -n "$dialog" ]; then
    sleep 1
    xdotool type --delay 15 -- "$source"
    sleep 0.3
    xdotool key --clearmodifiers Return
  fi
  wait_exit "$program"
  check "kdialog: a chosen source exits 0" test "$status" = 0
  check "kdialog: both tables are linked to the chosen path" \
    test "$(links)" = "Clienti|;DATABASE=$source|Clienti Ordini|;DATABASE=$source|Ordini "

  fresh_management
  KDE_FULL_SESSION=true start gestione.mdb ALLEGALOCALE
  dialog=$(wait_window '^Selezionare il database da utilizzare\.')
  if [ -n "$dialog" ]; then
    sleep 1
    xdotool type --delay 15 -- "$data/rotto.IDL"
    sleep 0.3
    xdotool key --clearmodifiers Return
  fi
  # Qt adds " — KDialog" to the title; the name is matched in two steps, as the dash may not reach the
  # pattern as UTF-8.
  box=
  for _ in $(seq 300); do
    for id in $(xdotool search --name '^collegamenti' 2>/dev/null); do
      case $(xdotool getwindowname "$id" 2>/dev/null) in *KDialog) box=$id ;; esac
    done
    [ -n "$box" ] && break
    sleep 0.1
  done
  check "kdialog: the message box opens" test -n "$box"
  if [ -n "$box" ]; then
    sleep 0.5
    xdotool windowactivate --sync "$box" 2>/dev/null
    xdotool key --clearmodifiers Return
  fi
  wait_exit "$program"
  check "kdialog: a source that is not a database exits 1" test "$status" = 1
  check "kdialog: no busy indicator is left" test -z "$(busy_indicators)"
else
  echo "skip kdialog: not installed"
fi

finish
