/*
 * Reads and writes database files through SQLite's file layer and turns its result codes into
 * Failure. ReadThrough and WriteThrough split a transfer into pieces and stop at the first that
 * fails; they serve a file taken from a connection with MainFileOf as well as one that VfsFile
 * opens by itself. A VfsFile owns its handle from construction to destruction, whereas a handle
 * from MainFileOf still belongs to its connection.
 */
#include "engine/in_place/vfs_file.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/in_place/file_steps.h"

namespace collegamenti::engine {
// The low byte of an extended code is its primary code, so each variant of SQLITE_FULL counts as a
// full disk. A short read, 522, gives 522 & 0xff = 10 and becomes a disk error whose message shows
// the whole 522.
Failure FileLayerFailure(int code, const std::string& path, const char* what) {
  if ((code & 0xff) == SQLITE_FULL) {
    return {kDiskFull, "Spazio su disco insufficiente per " + Quoted(path) + "."};
  }
  return {kDiskOrNetworkError, "Errore del disco durante " + std::string(what) + " di " + Quoted(path) +
                                   " (codice " + std::to_string(code) + ")."};
}

void CheckFileLayer(int code, const std::string& path, const char* what) {
  if (code != SQLITE_OK) {
    throw FileLayerFailure(code, path, what);
  }
}

sqlite3_file* MainFileOf(const Connection& connection) {
  sqlite3_file* file = nullptr;
  // An in-memory database has a file without methods, so a null pMethods is refused along with a
  // null file.
  if (sqlite3_file_control(connection.Handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    throw Failure(kDiskOrNetworkError, "Impossibile accedere al file " + Quoted(connection.Path()) + ".");
  }
  return file;
}

// `methods` is passed apart from `file` so that a caller can use a table it saved before another
// layer swapped the file's own. A read past the end throws, as the short-read code is not
// SQLITE_OK.
void ReadThrough(const sqlite3_io_methods* methods, sqlite3_file* file, void* bytes, std::int64_t size,
                 std::int64_t offset, const std::string& path) {
  // xRead takes its amount as an int, hence the pieces. Two and a half pieces' worth makes three
  // calls, the last for half a piece; a size of 0 makes none.
  for (std::int64_t done = 0; done < size; done += kFileLayerPieceBytes) {
    const std::int64_t piece = std::min(kFileLayerPieceBytes, size - done);
    CheckFileLayer(
        methods->xRead(file, static_cast<char*>(bytes) + done, static_cast<int>(piece), offset + done), path,
        "la lettura");
  }
}

void WriteThrough(sqlite3_file* file, const void* bytes, std::int64_t size, std::int64_t offset,
                  const std::string& path) {
  // Pieces written before a failure stay in the file: nothing here takes them back.
  for (std::int64_t done = 0; done < size; done += kFileLayerPieceBytes) {
    const std::int64_t piece = std::min(kFileLayerPieceBytes, size - done);
    CheckFileLayer(file->pMethods->xWrite(file, static_cast<const char*>(bytes) + done,
                                          static_cast<int>(piece), offset + done),
                   path, "la scrittura");
  }
}

VfsFile::VfsFile(platform::FileSystem& files, const std::string& path, bool writable, const char* vfs_name)
    : path_(path) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(vfs_name);
  if (vfs == nullptr) {
    throw Failure(kEngineError, "Nessun accesso ai file per " + Quoted(path) + ".");
  }
  // A name as SQLite hands it to its file layer: absolute, with the empty parameter list after it.
  const std::unique_ptr<const char, void (*)(const char*)> name(
      sqlite3_create_filename(files.DatabaseLayerPath(NonUriPath(files, path)).c_str(), "", "", 0, nullptr),
      [](const char* made) { sqlite3_free_filename(made); });
  // The VFS states how much memory its file struct needs, so the size is known only at run time.
  file_ = static_cast<sqlite3_file*>(sqlite3_malloc(vfs->szOsFile));
  if (name == nullptr || file_ == nullptr) {
    sqlite3_free(file_);
    throw Failure(kOutOfMemory, "Memoria esaurita.");
  }
  // Zeroed so that pMethods is null unless xOpen sets it, which the clean-up below and the
  // destructor rely on.
  std::memset(file_, 0, static_cast<std::size_t>(vfs->szOsFile));
  int flags = 0;
  // No create flag is given, so a missing file is an error and not a new empty database.
  const int opened =
      vfs->xOpen(vfs, name.get(), file_,
                 (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_MAIN_DB, &flags);
  if (opened != SQLITE_OK) {
    // A failed open may still have set the methods, and the file must then be closed. It is done
    // here because the destructor does not run when a constructor throws.
    if (file_->pMethods != nullptr) {
      file_->pMethods->xClose(file_);
    }
    sqlite3_free(file_);
    throw FileLayerFailure(opened, path, "l'apertura");
  }
}

VfsFile::~VfsFile() {
  if (file_->pMethods != nullptr) {
    file_->pMethods->xClose(file_);
  }
  sqlite3_free(file_);
}

void VfsFile::Write(const void* bytes, std::int64_t size, std::int64_t offset) {
  WriteThrough(file_, bytes, size, offset, path_);
}

void VfsFile::Read(void* bytes, std::int64_t size, std::int64_t offset) {
  ReadThrough(file_->pMethods, file_, bytes, size, offset, path_);
}

std::int64_t VfsFile::Size() {
  sqlite3_int64 size = 0;
  CheckFileLayer(file_->pMethods->xFileSize(file_, &size), path_, "la lettura");
  return size;
}

}  // namespace collegamenti::engine
