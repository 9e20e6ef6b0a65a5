#!/usr/bin/env bash
# Fails on an include that breaks the order of the rooms. From the top: app/, then linking/ and upkeep/
# (side by side: neither includes the other), engine/, platform/, base/. A room includes its own headers and
# those of the rooms below it, never a room above or beside it, nor tests/ or bench/. Only engine/ includes
# SQLite's headers (sqlite3*.h), and only platform/win32/ includes the Windows headers. Inside platform/ the
# same holds for its parts: its own files (platform/*) are the interface and include none of the backends'
# folders; posix/ and win32/ include only their own headers and the interface; console/ adds posix/, and
# desktop/ adds console/ (it holds the POSIX choice between the two). Inside engine/ the same holds for its
# parts: its own files (engine/*) are the engine's interface and shared helpers and include none of its
# folders; sqlite/ (connections and statements) lies lowest, in_place/ (the database-file layer, the
# exclusive hold and the write-back) above it, and repair/ and model/ (the object model) on top, side by side;
# the rooms above engine/ include only its own files. Above platform/, no room includes
# platform/files.h or platform/file_primitives.h, the platform's own file helpers: those rooms reach files
# through the FileSystem (check_file_calls.sh checks their built libraries for the calls themselves).
# tests/ and bench/ themselves are not checked.
#
#   check_includes.sh ROOT
#
# Prints each offending line as FILE:LINE: WHAT and exits 1 when there is one.
set -euo pipefail
root=${1:?usage: check_includes.sh ROOT}
cd "$root"

# rank ROOM: its height in the house (0 for base/), or nothing when ROOM is no room.
rank() {
  case $1 in
    app) echo 4 ;;
    linking | upkeep) echo 3 ;;
    engine) echo 2 ;;
    platform) echo 1 ;;
    base) echo 0 ;;
  esac
}

# platform_part PATH: the folder of platform/ that PATH (a file or an included header) lies in, "" for
# platform/ itself.
platform_part() {
  local rest=${1#platform/}
  if [[ $rest == */* ]]; then
    echo "${rest%%/*}"
  fi
}

# platform_may_include FROM TO: true when a file of part FROM may include a header of part TO.
platform_may_include() {
  if [ -z "$2" ] || [ "$1" = "$2" ]; then
    return 0
  fi
  case "$1:$2" in
    console:posix | desktop:posix | desktop:console) return 0 ;;
  esac
  return 1
}

# engine_part PATH: the folder of engine/ that PATH lies in, "" for engine/ itself.
engine_part() {
  local rest=${1#engine/}
  if [[ $rest == */* ]]; then
    echo "${rest%%/*}"
  fi
}

# engine_part_rank PART: the height of a part of engine/, or nothing when it is no part.
engine_part_rank() {
  case $1 in
    repair | model) echo 3 ;;
    in_place) echo 2 ;;
    sqlite) echo 1 ;;
    "") echo 0 ;;
  esac
}

windows_headers=' windows.h commdlg.h shellapi.h shlobj.h shlwapi.h winbase.h winuser.h winerror.h winnls.h '
rooms=()
for room in app linking upkeep engine platform base; do
  [ -d "$room" ] && rooms+=("$room")
done

problems=0
report() {
  echo "$1: $2"
  problems=$((problems + 1))
}

include_pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]+)[>"]'
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  where="$file:${rest%%:*}"
  text=${rest#*:}
  [[ $text =~ $include_pattern ]] || continue
  header=${BASH_REMATCH[1]}
  room=${file%%/*}
  if [[ $header == */* ]]; then
    target=${header%%/*}
    if [ "$target" = tests ] || [ "$target" = bench ]; then
      report "$where" "$room/ includes $header: tests and benchmarks are not part of the program"
    elif [ -n "$(rank "$target")" ] && [ "$target" != "$room" ] &&
         [ "$(rank "$target")" -ge "$(rank "$room")" ]; then
      report "$where" "$room/ includes $header: a room includes only its own headers and those below it"
    fi
  fi
  if [ "$room" = platform ] && [[ $header == platform/* ]]; then
    from=$(platform_part "$file")
    to=$(platform_part "$header")
    if ! platform_may_include "$from" "$to"; then
      report "$where" "platform/${from:+$from/} includes $header: inside platform/ the order is desktop/,\
 console/, posix/, then platform/ itself; win32/ includes only itself and platform/"
    fi
  fi
  if [[ $header == engine/* ]]; then
    to=$(engine_part "$header")
    if [ "$room" = engine ]; then
      from=$(engine_part "$file")
      if [ -z "$(engine_part_rank "$from")" ] || [ -z "$(engine_part_rank "$to")" ]; then
        report "$where" "engine/${from:+$from/} includes $header: engine/ has no such part"
      elif [ "$from" != "$to" ] && [ "$(engine_part_rank "$to")" -ge "$(engine_part_rank "$from")" ]; then
        report "$where" "engine/${from:+$from/} includes $header: inside engine/ the order is repair/ and\
 model/ (side by side), in_place/, sqlite/, then engine/ itself"
      fi
    elif [ -n "$to" ]; then
      report "$where" "$room/ includes $header: above engine/, only the engine's own files are included"
    fi
  fi
  if [[ $header =~ ^platform/(files|file_primitives)\.h$ ]] && [ "$(rank "$room")" -ge 2 ]; then
    report "$where" "$room/ includes $header: above platform/, files are reached through the FileSystem"
  fi
  base_name=${header##*/}
  if [[ $base_name =~ ^sqlite3[A-Za-z0-9_]*\.h$ ]] && [ "$room" != engine ]; then
    report "$where" "$room/ includes $header: only engine/ works with SQLite"
  fi
  lower=$(printf '%s' "$base_name" | tr '[:upper:]' '[:lower:]')
  if [[ $windows_headers == *" $lower "* ]] && [[ $file != platform/win32/* ]]; then
    report "$where" "includes $header: only platform/win32/ works with the Windows API"
  fi
done < <(grep -rnE "$include_pattern" --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.c' \
  "${rooms[@]}" || true)

if [ "$problems" -gt 0 ]; then
  echo "$problems include(s) against the order of the rooms"
  exit 1
fi
echo "includes follow the order of the rooms"
