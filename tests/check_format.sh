#!/usr/bin/env bash
# Fails when a C++ file of the project differs from what clang-format makes of it with the repo's
# .clang-format: prints the places and exits 1. Skips (support/skip.sh: 77, a failure in CI) when clang-format
# is not installed.
#
#   check_format.sh ROOT
set -euo pipefail
root=${1:?usage: check_format.sh ROOT}
# shellcheck source=support/skip.sh
source "$(dirname "${BASH_SOURCE[0]}")/support/skip.sh"
cd "$root"
command -v clang-format >/dev/null || skip "clang-format not installed"
folders=()
for folder in app linking upkeep engine platform base tests bench; do
  [ -d "$folder" ] && folders+=("$folder")
done
mapfile -d '' files < <(find "${folders[@]}" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)
clang-format --dry-run -Werror "${files[@]}"
echo "${#files[@]} files formatted as .clang-format asks"
