# Shared by the end-to-end scripts (sourced, not run): the binary from $1, a work folder removed on exit,
# the console backend, and `check DESCRIPTION CONDITION...`, which prints ok/FAIL and counts failures for
# `finish`.
bin=$1
command -v sqlite3 >/dev/null || { echo "sqlite3 not installed"; exit 77; }
unset DISPLAY WAYLAND_DISPLAY
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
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
