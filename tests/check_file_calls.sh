#!/usr/bin/env bash
# Fails on a file call outside the FileSystem (platform/file_system.h) in the rooms above platform/: app/,
# linking/, upkeep/ and engine/ reach files only through the one FileSystem that main makes and hands down.
# It reads what the linker reads: the undefined symbols of the rooms' built libraries (nm), so every call,
# however it is spelled in the source (split over lines, through a function pointer, by a macro or an inline
# function of a header), is seen under the name the program would be linked against. It fails on:
#
#   - a file-system function of the C library, POSIX or the Windows CRT (open, fopen, tmpfile, mkdir, unlink,
#     rename, stat and its glibc forms __xstat..., fsync, pread, realpath, opendir and their 64-bit, wide,
#     fortified and _s forms, __imp_ import names included);
#   - a Win32 file function (CreateFileW, WriteFile, ReplaceFileW, MoveFileExW, FindFirstFileW, ...);
#   - std::filesystem and the file streams (basic_ifstream, basic_ofstream, basic_fstream, basic_filebuf);
#   - the platform's own primitives (collegamenti::platform::primitives), which only the FileSystem calls;
#   - SystemFileSystem(), except in the objects given after --main (app/main.cpp's, which makes it).
#
# read, write, close and the stdio calls on an open stream (fwrite, fprintf, ...) are not matched: they
# serve pipes, terminals and stderr too, and whatever opened a file for them is matched. SQLite's own reads
# and writes of a database are SQLite's (its library is not checked), so the engine's sqlite3_* calls pass.
# Code that no library object uses (an inline function of a header that only the tests call) leaves no
# symbol and is not seen.
#
#   check_file_calls.sh [--nm NM] LIBRARY_OR_OBJECT... [--main OBJECT...]
#
# An argument may be a CMake list of files ("a.o;b.o"). NM is the target's binutils nm (nm by default,
# x86_64-w64-mingw32-nm for the Windows build). Prints each offending symbol as FILE(MEMBER): SYMBOL: WHAT
# and exits 1 when there is one; exits 2 when a file cannot be read or nm lists no undefined symbol at all.
set -euo pipefail

nm_tool=nm
checked=()
makers=()
into=checked
while [ $# -gt 0 ]; do
  case $1 in
    --nm)
      nm_tool=${2:?check_file_calls.sh: --nm needs a program}
      shift 2
      continue
      ;;
    --main) into=makers ;;
    *)
      # CMake hands a target's objects over as one list: "a.o;b.o".
      IFS=';' read -r -a files <<<"$1"
      if [ "$into" = makers ]; then
        makers+=("${files[@]}")
      else
        checked+=("${files[@]}")
      fi
      ;;
  esac
  shift
done
if [ ${#checked[@]} -eq 0 ] && [ ${#makers[@]} -eq 0 ]; then
  echo "usage: check_file_calls.sh [--nm NM] LIBRARY_OR_OBJECT... [--main OBJECT...]" >&2
  exit 2
fi

# The C library's, POSIX's and the Windows CRT's file-system functions, as bare names. A name matches with
# a prefix of the CRT (_open, _wopen) or of glibc (__open_2, __xstat), a size suffix (open64, _stat64i32,
# _lseeki64) and a fortified or bounds-checked suffix (__open64_2, __realpath_chk, _wfopen_s).
c_names=(
  # opening and making files
  open openat creat fopen freopen fdopen sopen tmpfile tmpnam tempnam mktemp mkstemp mkostemp mkstemps
  mkostemps mkdtemp posix_spawn_file_actions_addopen
  # names in folders
  remove rename renameat renameat2 link linkat symlink symlinkat readlink readlinkat unlink unlinkat mkdir
  mkdirat rmdir mkfifo mkfifoat mknod mknodat
  # folders and paths
  opendir fdopendir readdir readdir_r scandir scandirat ftw nftw glob findfirst findnext chdir fchdir
  getcwd realpath canonicalize_file_name fullpath
  # what a file is and who may use it
  stat lstat fstat fstatat newfstatat statx xstat lxstat fxstat fxstatat statfs fstatfs statvfs fstatvfs
  access faccessat faccessat2 euidaccess eaccess chmod fchmod fchmodat lchmod chown fchown fchownat lchown
  utime utimes lutimes futimes futimens utimensat futimesat
  # size, positioned bytes, durability and locks of an open file
  truncate ftruncate chsize fallocate posix_fallocate pread pwrite preadv pwritev preadv2 pwritev2 lseek
  llseek copy_file_range fsync fdatasync sync syncfs sync_file_range commit flock lockf fcntl locking
)
c_pattern="^(_|__|_w)?($(IFS='|'; echo "${c_names[*]}"))(64|i64|32|32i64|64i32)?(_2|_chk|_s)?$"

# Win32's file functions, each with its A and W forms.
win32_names=(
  CreateFile CreateFile2 CreateFileTransacted OpenFile OpenFileById ReOpenFile DeleteFile DeleteFileTransacted
  MoveFile MoveFileEx MoveFileWithProgress MoveFileTransacted ReplaceFile CopyFile CopyFileEx CopyFile2
  CopyFileTransacted CreateHardLink CreateSymbolicLink CreateDirectory CreateDirectoryEx RemoveDirectory
  FindFirstFile FindFirstFileEx FindNextFile GetFileAttributes GetFileAttributesEx SetFileAttributes
  GetFullPathName GetFinalPathNameByHandle GetLongPathName GetShortPathName GetTempFileName GetTempPath
  GetCurrentDirectory SetCurrentDirectory ReadFile ReadFileEx WriteFile WriteFileEx FlushFileBuffers
  SetEndOfFile SetFilePointer SetFilePointerEx GetFileInformationByHandle GetFileInformationByHandleEx
  SetFileInformationByHandle GetFileSize GetFileSizeEx GetFileTime SetFileTime LockFile LockFileEx UnlockFile
  UnlockFileEx GetDiskFreeSpace GetDiskFreeSpaceEx GetVolumeInformation GetVolumeInformationByHandle
  NtCreateFile NtOpenFile SHFileOperation SHCreateDirectoryEx PathFileExists
)
win32_pattern="^($(IFS='|'; echo "${win32_names[*]}"))(A|W)?$"

# C++ entities, matched on the demangled name before its argument list, where the name begins (after a
# "vtable for ", a return type, or the "-in-" of a construction vtable).
start='(^|[ ,<-])'
cxx_names=(
  'std::(__cxx11::)?(experimental::)?filesystem::' 'std::(__cxx11::)?basic_(i|o)?fstream<'
  'std::(__cxx11::)?basic_filebuf<' 'std::__basic_file<' '__gnu_cxx::stdio_filebuf<'
)
cxx_file_api="${start}($(IFS='|'; echo "${cxx_names[*]}"))"
primitives="${start}collegamenti::platform::primitives::"
maker="${start}collegamenti::platform::SystemFileSystem\\("

problems=0
symbols=0
report() {
  echo "$1: $2: $3"
  problems=$((problems + 1))
}

# check FILE MAY_MAKE: every undefined symbol of FILE (an archive or an object), SystemFileSystem() allowed
# when MAY_MAKE is yes.
check() {
  local file=$1 may_make=$2 listing member="" line symbol name
  if ! listing=$("$nm_tool" --undefined-only --demangle "$file" 2>&1); then
    echo "check_file_calls.sh: $nm_tool cannot read $file:" >&2
    printf '%s\n' "$listing" >&2
    exit 2
  fi
  while IFS= read -r line; do
    # An archive's listing names each member on a line of its own ("member.o:"); symbol lines are indented
    # and carry their type letter (U, or w for a weak reference).
    if [[ $line =~ ^[[:space:]]+[A-Za-z][[:space:]]+(.+)$ ]]; then
      symbol=${BASH_REMATCH[1]}
      symbols=$((symbols + 1))
    else
      [[ $line =~ ^(.+):$ ]] && [ "${BASH_REMATCH[1]}" != "$file" ] && member=${BASH_REMATCH[1]}
      continue
    fi
    local where=$file${member:+($member)}
    if [[ $symbol =~ ^[A-Za-z_][A-Za-z0-9_@.]*$ ]]; then
      # A C name: without a symbol version or a stdcall byte count (open@GLIBC_2.2.5, _WriteFile@20), and
      # without the __imp_ of a DLL import.
      name=${symbol%%@*}
      name=${name#__imp_}
      name=${name#_imp__}
      if [[ $name =~ $c_pattern ]]; then
        report "$where" "$symbol" "a file call of the C library or the system, outside the FileSystem"
      elif [[ $name =~ $win32_pattern ]]; then
        report "$where" "$symbol" "a Win32 file call outside the FileSystem"
      fi
      continue
    fi
    name=${symbol%%(*}
    if [[ $name =~ $cxx_file_api ]]; then
      report "$where" "$symbol" "std::filesystem or a file stream, outside the FileSystem"
    elif [[ $name =~ $primitives ]]; then
      report "$where" "$symbol" "a platform file primitive: only the FileSystem calls them"
    elif [[ $symbol =~ $maker ]] && [ "$may_make" != yes ]; then
      report "$where" "$symbol" "calls SystemFileSystem(): only main makes the file system, and hands it down"
    fi
  done <<<"$listing"
}

for file in "${checked[@]}"; do
  check "$file" no
done
for file in "${makers[@]}"; do
  check "$file" yes
done

# An nm that reads another format lists nothing it understands: that is no pass.
if [ "$symbols" -eq 0 ]; then
  echo "check_file_calls.sh: $nm_tool listed no undefined symbol at all: is it the nm of the target?" >&2
  exit 2
fi
if [ "$problems" -gt 0 ]; then
  echo "$problems file call(s) outside the FileSystem"
  exit 1
fi
echo "every file call above platform/ goes through the FileSystem ($((${#checked[@]} + ${#makers[@]})) file(s) read)"
