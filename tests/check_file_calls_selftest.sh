#!/usr/bin/env bash
# Proves check_file_calls.sh: compiles small translation units, each with one file call in a form that is
# easy to miss in the source (split over two lines, through a function pointer, after a "file://" literal,
# behind a fortified header, a Win32 call declared by hand), into a static library with the build's own
# compiler, and expects the check to name every one of them; a unit with look-alikes that are no file calls
# (std::remove the algorithm, a FileSystem's own Remove, SQLite's open) must pass. SystemFileSystem() is
# refused in a library and allowed in main's object, which is still checked for everything else.
#
#   check_file_calls_selftest.sh CHECKER CXX AR NM
#
# CXX, AR and NM are the build's (the MinGW ones in the Windows cross build). Exits 0 when the check caught
# and passed what it should, 1 otherwise.
set -euo pipefail
checker=${1:?usage: check_file_calls_selftest.sh CHECKER CXX AR NM}
cxx=${2:?usage: check_file_calls_selftest.sh CHECKER CXX AR NM}
ar=${3:?usage: check_file_calls_selftest.sh CHECKER CXX AR NM}
nm=${4:?usage: check_file_calls_selftest.sh CHECKER CXX AR NM}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/check_file_calls_selftest.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

planted=()
# plant NAME: the unit NAME.cpp (from standard input), whose one file call the check must name.
plant() {
  cat >"$scratch/$1.cpp"
  planted+=("$1")
}

plant mkdir <<'EOF'
#ifdef _WIN32
#include <io.h>
int Planted(const char* path) { return mkdir(path); }
#else
#include <sys/stat.h>
int Planted(const char* path) { return mkdir(path, 0700); }
#endif
EOF
plant std_tmpfile <<'EOF'
#include <cstdio>
std::FILE* Planted() { return std::tmpfile(); }
EOF
plant address_of_open <<'EOF'
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#endif
using Opener = int (*)(const char*, int, ...);
Opener Planted() { return &::open; }
EOF
plant split_over_two_lines <<'EOF'
#include <cstdio>
int Planted(const char* from, const char* to) {
  return std::rename
      (from, to);
}
EOF
plant line_starting_with_star <<'EOF'
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#endif
void Planted(int* fd, const char* path) {
  *fd = ::open(path, O_RDONLY);
}
EOF
plant fortified_open <<'EOF'
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#endif
int Planted(const char* path, int flags) { return ::open(path, flags); }
EOF
plant fopen_after_file_url <<'EOF'
#include <cstdio>
#include <cstring>
std::FILE* Planted(const char* p) { return std::strncmp(p, "file://", 7) == 0 ? std::fopen(p + 7, "rb") : nullptr; }
EOF
plant c_remove <<'EOF'
#include <cstdio>
int Planted(const char* path) { return std::remove(path); }
EOF
plant stat <<'EOF'
#include <sys/stat.h>
long Planted(const char* path) {
  struct stat about;
  return ::stat(path, &about) == 0 ? static_cast<long>(about.st_size) : -1;
}
EOF
plant ofstream <<'EOF'
#include <fstream>
void Planted(const char* path) {
  std::ofstream out(path);
  out << "x";
}
EOF
plant filesystem_remove <<'EOF'
#include <filesystem>
bool Planted(const char* path) { return std::filesystem::remove(path); }
EOF
plant replace_file_w <<'EOF'
extern "C" int ReplaceFileW(const wchar_t*, const wchar_t*, const wchar_t*, unsigned long, void*, void*);
int Planted() { return ReplaceFileW(L"a", L"b", nullptr, 0, nullptr, nullptr); }
EOF
plant write_file <<'EOF'
#ifdef _WIN32
#include <windows.h>
int Planted(HANDLE file) {
  DWORD written = 0;
  return WriteFile(file, "x", 1, &written, nullptr);
}
#else
extern "C" int WriteFile(void*, const void*, unsigned long, unsigned long*, void*);
int Planted(void* file) {
  unsigned long written = 0;
  return WriteFile(file, "x", 1, &written, nullptr);
}
#endif
EOF
plant primitive <<'EOF'
#include <string>
namespace collegamenti::platform::primitives {
void Rename(const std::string& from, const std::string& to);
}
void Planted() { collegamenti::platform::primitives::Rename("a", "b"); }
EOF
plant system_file_system <<'EOF'
namespace collegamenti::platform {
class FileSystem;
FileSystem& SystemFileSystem() noexcept;
}
collegamenti::platform::FileSystem* Planted() { return &collegamenti::platform::SystemFileSystem(); }
EOF

# Look-alikes: nothing here touches a file on its own.
cat >"$scratch/clean.cpp" <<'EOF'
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>
namespace collegamenti::platform {
class FileSystem {
 public:
  void Remove(const std::string& path);
  void Rename(const std::string& from, const std::string& to);
};
}  // namespace collegamenti::platform
extern "C" int sqlite3_open_v2(const char*, void**, int, const char*);
std::size_t Clean(std::vector<int>& values, collegamenti::platform::FileSystem& files, const std::string& path) {
  values.erase(std::remove(values.begin(), values.end(), 3), values.end());
  files.Remove(path);
  files.Rename(path, "file://" + path);
  void* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, 1, nullptr);
  std::fprintf(stderr, "%s\n", path.c_str());
  return values.size();
}
EOF

echo "int Defined() { return 1; }" >"$scratch/empty.cpp"
for unit in "${planted[@]}" clean empty; do
  "$cxx" -std=c++20 -O2 -D_FORTIFY_SOURCE=2 -c "$scratch/$unit.cpp" -o "$scratch/$unit.o"
done
objects=()
for unit in "${planted[@]}"; do
  objects+=("$scratch/$unit.o")
done
"$ar" rcs "$scratch/libplanted.a" "${objects[@]}"
"$ar" rcs "$scratch/libclean.a" "$scratch/clean.o"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# run EXPECTED_STATUS ARGUMENT...: the check's output, and a failure unless it exits with EXPECTED_STATUS.
run() {
  local expected=$1 status=0
  shift
  output=$(bash "$checker" --nm "$nm" "$@" 2>&1) || status=$?
  if [ "$status" != "$expected" ]; then
    fail "check_file_calls.sh $* exited with $status, not $expected:"
    printf '%s\n' "$output" >&2
  fi
}

run 1 "$scratch/libplanted.a"
for unit in "${planted[@]}"; do
  if grep -q "($unit\.o): " <<<"$output"; then
    echo "caught: $(grep "($unit\.o): " <<<"$output" | head -n 1)"
  else
    fail "the file call of $unit.cpp was not caught"
  fi
done
run 0 "$scratch/libclean.a"
# main makes the file system; its object is checked for everything else all the same.
run 0 "$scratch/libclean.a" --main "$scratch/system_file_system.o"
run 1 --main "$scratch/mkdir.o"
# A file nm cannot read is no pass.
run 2 "$scratch/missing.a"
# Neither is a listing without one undefined symbol (an nm that reads another format says nothing).
run 2 "$scratch/empty.o"

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "check_file_calls.sh caught ${#planted[@]} planted file calls and passed the look-alikes"
