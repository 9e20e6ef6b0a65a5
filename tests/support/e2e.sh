# Shared by the end-to-end scripts (sourced, not run): the binary from $1 as an absolute path, the console
# backend, a work folder removed on exit (under $work_base when the script sets it first), background
# helpers whose process ids the script adds to `pids` ended on exit, and `check DESCRIPTION CONDITION...`,
# which prints ok/FAIL and counts failures for `finish`; `repeats` for how many runs a race gets; `part` for
# a script that CTest runs in parts side by side; `skip REASON` (support/skip.sh) when the script cannot run
# here.
# shellcheck source=skip.sh
source "$(dirname "${BASH_SOURCE[0]}")/skip.sh"
bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
command -v sqlite3 >/dev/null || skip "sqlite3 not installed"
unset DISPLAY WAYLAND_DISPLAY
work=$(mktemp -d "${work_base:-${TMPDIR:-/tmp}}/collegamenti-XXXXXX")
pids=()
end_helpers_and_remove_work() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap end_helpers_and_remove_work EXIT
failures=0
check() {  # check DESCRIPTION CONDITION...
  local description=$1
  shift
  if "$@"; then echo "ok   $description"; else echo "FAIL $description"; failures=$((failures + 1)); fi
}
# one_of VALUE CHOICE...: true when VALUE is one of the choices. A check of several alternatives takes it:
# `check TEXT [ a ] || [ b ]` would check only the first and run the others outside the check.
one_of() {
  local value=$1 choice
  shift
  for choice in "$@"; do
    [ "$value" = "$choice" ] && return 0
  done
  return 1
}
# repeats CI_COUNT LOCAL_COUNT: how many times a race is run. CI (CI=true) runs it CI_COUNT times, enough to
# catch a race that shows once in many runs; a local run LOCAL_COUNT times, enough to show that it still works.
# COLLEGAMENTI_REPEATS, when set, overrides both.
repeats() {
  if [ -n "${COLLEGAMENTI_REPEATS:-}" ]; then
    echo "$COLLEGAMENTI_REPEATS"
  elif [ "${CI:-}" = true ]; then
    echo "$1"
  else
    echo "$2"
  fi
}
# part NAME: whether this run does the part of the script called NAME. A long script names its parts on
# header lines "# CTest parts: NAME...", and tests/CMakeLists.txt registers one test per part, which passes
# the part's name after the binary's path: the parts run side by side. Given the binary alone, a script
# does every part. A part the header does not name is a failure, so none is left out of CTest unseen, and
# so is a run asked for a part the script never came to.
part_asked=${2:-}
part_done=no
declared_parts=" $(sed -n 's/^# CTest parts: //p' "$0" | tr '\n' ' ') "
part() {
  if [ "${declared_parts/ $1 /}" = "$declared_parts" ]; then
    echo "FAIL part $1 is not named on a \"# CTest parts:\" line of $0"
    failures=$((failures + 1))
    return 1
  fi
  [ -z "$part_asked" ] || [ "$part_asked" = "$1" ] || return 1
  part_done=yes
}
finish() {
  if [ -n "$part_asked" ] && [ "$part_done" = no ]; then
    echo "FAIL no part called $part_asked was run"
    failures=$((failures + 1))
  fi
  echo "$failures failed"
  [ "$failures" -eq 0 ]
}
