#!/usr/bin/env bash
# Fails on a file call outside the FileSystem (platform/file_system.h) in the rooms above platform/: app/,
# linking/, upkeep/ and engine/ reach files only through the one FileSystem that main makes and hands down.
# None of them includes platform/files.h or platform/file_primitives.h (the platform's own helpers), none
# but app/main.cpp calls SystemFileSystem(), and none calls the C++ library's or the system's file API
# directly (std::filesystem, streams, stdio, POSIX or Win32 file calls). SQLite's own reads and writes of
# a database are SQLite's, not file calls of ours, and are not matched here.
#
#   check_file_calls.sh ROOT
#
# Prints each offending line as FILE:LINE: WHAT and exits 1 when there is one.
set -euo pipefail
root=${1:?usage: check_file_calls.sh ROOT}
cd "$root"

rooms=()
for room in app linking upkeep engine; do
  [ -d "$room" ] && rooms+=("$room")
done

# What a file call looks like: a name of the file API, not part of a longer name (so sqlite3_open_v2,
# OpenDatabase or a FileSystem's Rename do not match).
edge='(^|[^A-Za-z0-9_])'
calls=(
  'std::filesystem' '#[[:space:]]*include[[:space:]]*<(filesystem|fstream|fcntl\.h|unistd\.h|sys/stat\.h|io\.h)>'
  "${edge}(i|o)?fstream([^A-Za-z0-9_]|$)"
  "${edge}(fopen|freopen|_wfopen|_wopen|open|openat|creat|close|unlink|unlinkat|rename|renameat|link|linkat|symlink|remove|truncate|ftruncate|fsync|fdatasync|mkstemp|mkostemp|stat|lstat|fstat|access|faccessat|chmod|fchmod|chown|fchown|opendir|realpath)[[:space:]]*\("
  "${edge}(CreateFileW|CreateFileA|CreateFile|DeleteFileW|DeleteFile|MoveFileExW|MoveFileW|CopyFileW|CopyFile|CreateHardLinkW|FlushFileBuffers|GetFileAttributesW|SetFileAttributesW|FindFirstFileW)[[:space:]]*\("
)

problems=0
report() {
  echo "$1: $2"
  problems=$((problems + 1))
}

while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  where="$file:${rest%%:*}"
  text=${rest#*:}
  # Comments say what code does; only code counts.
  code=${text%%//*}
  [[ $code =~ ^[[:space:]]*\* ]] && continue
  if [[ $code =~ \#[[:space:]]*include[[:space:]]*\"platform/(files|file_primitives)\.h\" ]]; then
    report "$where" "includes platform/${BASH_REMATCH[1]}.h: files are reached through the FileSystem"
    continue
  fi
  if [[ $code =~ SystemFileSystem[[:space:]]*\( ]] && [ "$file" != app/main.cpp ]; then
    report "$where" "calls SystemFileSystem(): only main makes the file system, and hands it down"
    continue
  fi
  for pattern in "${calls[@]}"; do
    if [[ $code =~ $pattern ]]; then
      report "$where" "a file call outside the FileSystem: ${BASH_REMATCH[0]}"
      break
    fi
  done
done < <(grep -rnE --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.c' '.' "${rooms[@]}" || true)

if [ "$problems" -gt 0 ]; then
  echo "$problems file call(s) outside the FileSystem"
  exit 1
fi
echo "every file call above platform/ goes through the FileSystem"
