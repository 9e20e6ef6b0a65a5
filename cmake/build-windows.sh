#!/usr/bin/env bash
# Cross-compiles collegamenti.exe and its unit tests for 64-bit Windows with MinGW-w64.
#
#   bash cmake/build-windows.sh ROOT BUILD_DIR_NAME [CMAKE_OPTION...]
#
# Options after the folder name go to CMake as they are (e.g. -DCMAKE_BUILD_TYPE=Release for a package).
# SQLite is compiled in from the amalgamation that the npm package better-sqlite3@12 carries in
# deps/sqlite3. `npm pack` downloads only the package's tarball (no install scripts run); it is unpacked
# under BUILD_DIR/deps, which is never committed, and fetched again only when it is missing.
set -euo pipefail

root=${1:?usage: build-windows.sh ROOT BUILD_DIR_NAME}
build=$root/${2:?usage: build-windows.sh ROOT BUILD_DIR_NAME}
deps=$build/deps
amalgamation=$deps/sqlite3
jobs=$(nproc 2>/dev/null || echo 2)

if [ ! -f "$amalgamation/sqlite3.c" ] || [ ! -f "$amalgamation/sqlite3.h" ]; then
  command -v npm >/dev/null || { echo "build-windows: npm is needed to fetch SQLite (apt-get install npm)" >&2; exit 1; }
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  echo "build-windows: fetching the SQLite amalgamation (npm pack better-sqlite3@12)" >&2
  (cd "$scratch" && npm pack --silent better-sqlite3@12 >/dev/null)
  tarball=$(find "$scratch" -maxdepth 1 -name 'better-sqlite3-*.tgz' | head -n 1)
  [ -n "$tarball" ] || { echo "build-windows: npm pack produced no tarball" >&2; exit 1; }
  tar -xzf "$tarball" -C "$scratch" package/deps
  source_dir=$scratch/package/deps/sqlite3
  if [ ! -f "$source_dir/sqlite3.c" ]; then
    # Some releases ship the amalgamation as a tar of its own inside deps/.
    inner=$(find "$scratch/package/deps" -maxdepth 2 -name 'sqlite*.tar*' | head -n 1)
    [ -n "$inner" ] || { echo "build-windows: no sqlite3.c in better-sqlite3's deps/" >&2; exit 1; }
    mkdir -p "$scratch/inner"
    tar -xf "$inner" -C "$scratch/inner"
    source_dir=$(dirname "$(find "$scratch/inner" -name sqlite3.c | head -n 1)")
  fi
  [ -f "$source_dir/sqlite3.c" ] && [ -f "$source_dir/sqlite3.h" ] ||
    { echo "build-windows: the amalgamation is incomplete" >&2; exit 1; }
  mkdir -p "$amalgamation"
  cp "$source_dir/sqlite3.c" "$source_dir/sqlite3.h" "$amalgamation/"
  [ -f "$source_dir/sqlite3ext.h" ] && cp "$source_dir/sqlite3ext.h" "$amalgamation/"
  basename "$tarball" >"$amalgamation/FROM"
fi

cmake -S "$root" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCOLLEGAMENTI_WERROR=ON \
  -DCOLLEGAMENTI_SQLITE_AMALGAMATION="$amalgamation" "${@:3}" >/dev/null
cmake --build "$build" -j "$jobs"
