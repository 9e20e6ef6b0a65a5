#!/usr/bin/env bash
# Runs one transcript of this folder with cram (Debian's python3-cram): every "  $ " line of it is run in
# one bash, in a fresh folder, and what it prints, with its exit status as "[N]" when that is not 0, must be
# the lines that follow it. A transcript that differs prints the difference and fails.
#
#   run.sh BINARY MAN_PAGE TRANSCRIPT.t [--accept]
#
# With --accept the output of the run is written into TRANSCRIPT.t as the expected one: read the
# difference (git diff) before committing it. BINARY is the built program (put on PATH as `collegamenti`), MAN_PAGE the man page as the build
# configured it. Exits 77 (a skip; a failure under CI=true) when cram or sqlite3 is not installed.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../support/skip.sh
source "$here/../support/skip.sh"
command -v cram3 >/dev/null || skip "cram3 not installed (apt-get install python3-cram)"
command -v sqlite3 >/dev/null || skip "sqlite3 not installed"
if [ $# -lt 3 ] || [ $# -gt 4 ] || { [ $# -eq 4 ] && [ "$4" != --accept ]; }; then
  echo "usage: run.sh BINARY MAN_PAGE TRANSCRIPT.t [--accept]" >&2
  exit 2
fi
bin_dir=$(cd "$(dirname "$1")" && pwd)
[ "$(basename "$1")" = collegamenti ] || { echo "run.sh: the program must be called collegamenti: $1" >&2; exit 2; }
export COLLEGAMENTI_BIN_DIR=$bin_dir
COLLEGAMENTI_MAN_PAGE=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
export COLLEGAMENTI_MAN_PAGE
COLLEGAMENTI_SOURCE=$(cd "$here/../.." && pwd)
export COLLEGAMENTI_SOURCE
# A copy of the transcript is run, so that cram's .err file of a failed run goes to the temporary folder
# and not into the checkout.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/collegamenti-docs-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cp "$3" "$scratch/"
copy=$scratch/$(basename "$3")
if [ $# -eq 4 ]; then
  # cram writes what a run printed, where it differs, beside the transcript as TRANSCRIPT.t.err.
  cram3 --shell=/bin/bash -q "$copy" >/dev/null
  [ -f "$copy.err" ] && cp "$copy.err" "$3"
  exit 0
fi
cram3 --shell=/bin/bash -v "$copy"
