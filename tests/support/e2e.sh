# Shared by the end-to-end scripts (sourced, not run): the binary from $1 as an absolute path, the console
# backend, a work folder removed on exit (under $work_base when the script sets it first), background
# helpers whose process ids the script adds to `pids` ended on exit, and `check DESCRIPTION CONDITION...`,
# which prints ok/FAIL and counts failures for `finish`; `skip REASON` (support/skip.sh) when the script
# cannot run here.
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
finish() {
  echo "$failures failed"
  [ "$failures" -eq 0 ]
}
