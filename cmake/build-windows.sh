#!/usr/bin/env bash
# Cross-compiles collegamenti.exe and its unit tests for 64-bit Windows with MinGW-w64.
#
#   bash cmake/build-windows.sh ROOT BUILD_DIR_NAME [CMAKE_OPTION...]
#
# Options after the folder name go to CMake as they are (e.g. -DCMAKE_BUILD_TYPE=Release for a package).
# SQLite is the same pinned amalgamation as in the Linux build (cmake/sqlite.cmake): fetched once with
# `npm pack` into ROOT/deps, checked against cmake/sqlite.sha256 and compiled in.
set -euo pipefail

root=${1:?usage: build-windows.sh ROOT BUILD_DIR_NAME}
build=$root/${2:?usage: build-windows.sh ROOT BUILD_DIR_NAME}
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S "$root" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCOLLEGAMENTI_WERROR=ON "${@:3}" >/dev/null
cmake --build "$build" -j "$jobs"
