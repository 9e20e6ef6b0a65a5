// Database bytes read and written through SQLite's own file layer: a file of the engine's making opened
// through a VFS (VfsFile), the file handle a connection holds its locks through (MainFileOf), and reads
// and writes in the pieces that layer takes. The engine never opens a database file with a descriptor of
// its own: on POSIX, closing any descriptor of a file drops every lock this process holds on it, and
// SQLite's file layer keeps track of that for the handles it made. Internal to the engine.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "engine/errors.h"
#include "engine/sqlite/sqlite.h"
#include "platform/file_system.h"

namespace collegamenti::engine {

// How much goes to SQLite's file layer in one call: it takes no more than 128 KiB less one byte per read
// or write (its pager never moves more than a page at once).
inline constexpr std::int64_t kFileLayerPieceBytes = std::int64_t{1} << 16;

// A failure `code` of SQLite's file layer while doing `what` ("la lettura", "la scrittura", ...) on
// `path`: 3026 for a full disk, 3043 otherwise.
Failure FileLayerFailure(int code, const std::string& path, const char* what);

// Throws FileLayerFailure unless `code` is SQLITE_OK.
void CheckFileLayer(int code, const std::string& path, const char* what);

// The database file under the connection's main schema: the very handle SQLite holds its locks through.
// Throws Failure 3043 when it cannot be had.
sqlite3_file* MainFileOf(const Connection& connection);

// Reads or writes `size` bytes at `offset` through SQLite's file layer, in pieces it takes. A read goes
// through `methods` (the handle's own, unless they were taken earlier). Throw FileLayerFailure; a read past
// the end of the file is a failure too.
void ReadThrough(const sqlite3_io_methods* methods, sqlite3_file* file, void* bytes, std::int64_t size,
                 std::int64_t offset, const std::string& path);
void WriteThrough(sqlite3_file* file, const void* bytes, std::int64_t size, std::int64_t offset,
                  const std::string& path);

// A file opened through SQLite's file layer (the VFS named `vfs`, SQLite's default when null) as a main
// database file, closed on the way out. Never creates the file.
class VfsFile {
 public:
  // Throws Failure: 3000 without such a VFS, 7 out of memory, or FileLayerFailure of the open.
  VfsFile(platform::FileSystem& files, const std::string& path, bool writable, const char* vfs);
  ~VfsFile();
  VfsFile(const VfsFile&) = delete;
  VfsFile& operator=(const VfsFile&) = delete;

  const std::string& Path() const noexcept { return path_; }
  sqlite3_file* Handle() const noexcept { return file_; }
  // Throw FileLayerFailure.
  void Write(const void* bytes, std::int64_t size, std::int64_t offset);
  void Read(void* bytes, std::int64_t size, std::int64_t offset);
  std::int64_t Size();

 private:
  std::string path_;
  sqlite3_file* file_ = nullptr;
};

}  // namespace collegamenti::engine
