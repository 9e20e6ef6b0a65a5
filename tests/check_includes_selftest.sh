#!/usr/bin/env bash
# Proves check_includes.sh: on a copy of the tree's rooms, plants one include against the order at a time
# (a part of engine/ reaching up or beside it, engine/ itself reaching into a part, a room above engine/
# reaching into a part, SQLite's header outside engine/, a room reaching up) and expects the check to fail
# naming that line; the untouched copy must pass.
#
#   check_includes_selftest.sh CHECKER ROOT
#
# Exits 0 when the check caught and passed what it should, 1 otherwise.
set -euo pipefail
checker=${1:?usage: check_includes_selftest.sh CHECKER ROOT}
root=${2:?usage: check_includes_selftest.sh CHECKER ROOT}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/check_includes_selftest.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
for room in app linking upkeep engine platform base; do
  cp -R "$root/$room" "$scratch/$room"
done

failures=0
if ! bash "$checker" "$scratch" >/dev/null; then
  echo "the untouched tree fails the check"
  failures=1
fi

# plant FILE HEADER: FILE (relative to the tree, made when missing) with one more include of HEADER must
# fail the check, and the check must name FILE.
plant() {
  local file=$scratch/$1 kept
  kept=$(mktemp "$scratch/kept.XXXXXX")
  mkdir -p "$(dirname "$file")"
  touch "$file"
  cp "$file" "$kept"
  printf '#include "%s"\n' "$2" >>"$file"
  local output
  if output=$(bash "$checker" "$scratch"); then
    echo "not caught: $1 including $2"
    failures=1
  elif [[ $output != *"$1:"* ]]; then
    echo "caught, but not named: $1 including $2"
    failures=1
  fi
  mv "$kept" "$file"
}

plant engine/sqlite/sqlite.cpp engine/in_place/write_back.h
plant engine/in_place/write_back.cpp engine/repair/header_view.h
plant engine/model/engine.cpp engine/repair/fresh_writer.h
plant engine/repair/repair.cpp engine/model/catalog.h
plant engine/progress.cpp engine/sqlite/sqlite.h
plant engine/unknown/planted.cpp engine/errors.h
plant upkeep/upkeep.cpp engine/in_place/file_steps.h
plant linking/attach.cpp sqlite3.h
plant engine/sqlite/sqlite.cpp upkeep/upkeep.h
plant platform/file_system.cpp platform/posix/planted.h

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "the include check caught every planted include"
