#!/usr/bin/env bash
# Fails on a check in the shell tests that can pass by accident: `check TEXT COND || COND` and
# `check TEXT COND && COND` hand only the first condition to `check`, and the shell runs the rest outside it
# (a failure there is ignored, or skips the line). Several alternatives go through one_of, several
# conditions through separate checks (tests/support/e2e.sh).
#
#   check_test_shapes.sh ROOT
#   check_test_shapes.sh --selftest
#
# Looks at every *.sh below ROOT/tests. Prints each offending line as FILE:LINE: TEXT and exits 1 when there
# is one. With --selftest it proves itself instead: each planted shape must be caught, and one_of and a
# quoted "||" must pass.
set -euo pipefail
root=${1:?usage: check_test_shapes.sh ROOT | --selftest}
if [ "$root" = --selftest ]; then
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/check_test_shapes.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  mkdir -p "$scratch/tests/e2e"
  failed=0
  while IFS= read -r planted; do
    printf '%s\n' "$planted" >"$scratch/tests/e2e/planted.sh"
    if bash "$0" "$scratch" >/dev/null; then
      echo "not caught: $planted"
      failed=1
    fi
  done <<'PLANTED'
check "status 0 or 4" [ "$status" -eq 0 ] || [ "$status" -eq 4 ]
  check 'both files' test -f a && test -f b
check "grep" grep -q x out || true
PLANTED
  printf '%s\n' 'check "status 0 or 4" one_of "$status" 0 4' 'check "a || b" true' \
    >"$scratch/tests/e2e/planted.sh"
  if ! bash "$0" "$scratch" >/dev/null; then
    echo "a sound check was refused"
    failed=1
  fi
  [ "$failed" -eq 0 ] && echo "the shape check caught every planted check"
  exit "$failed"
fi
cd "$root"
pattern='^[[:space:]]*check[[:space:]]+("[^"]*"|'"'"'[^'"'"']*'"'"')[[:space:]].*(\|\||&&)'
if hits=$(grep -rnE --include='*.sh' --exclude=check_test_shapes.sh "$pattern" tests); then
  printf '%s\n' "$hits"
  echo "a check above takes only its first condition: use one_of, or one check per condition"
  exit 1
fi
echo "every check in the shell tests takes its whole condition"
