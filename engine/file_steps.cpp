#include "engine/file_steps.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/header_view.h"
#include "engine/sqlite.h"
#include "platform/file_system.h"
#include "platform/lock_wait.h"
#include "platform/text.h"

namespace collegamenti::engine {
namespace {

// The string every database file starts with, its terminating zero included.
constexpr char kHeaderString[16] = "SQLite format 3";
// The byte at which SQLite's locks lie; the page that holds it never holds data, and is never written.
constexpr std::int64_t kLockByte = 0x40000000;
// How much of a file is read at once, and how much goes to SQLite's file layer in one call: it takes no
// more than 128 KiB less one byte per read or write (it never moves more than a page at once).
constexpr std::int64_t kChunkBytes = std::int64_t{1} << 20;
constexpr std::int64_t kPieceBytes = std::int64_t{1} << 16;

Failure FileLayerFailure(int code, const std::string& path, const char* what) {
  if ((code & 0xff) == SQLITE_FULL) {
    return {kDiskFull, "Spazio su disco insufficiente per " + Quoted(path) + "."};
  }
  return {kDiskOrNetworkError, "Errore del disco durante " + std::string(what) + " di " + Quoted(path) +
                                   " (codice " + std::to_string(code) + ")."};
}

// The database file under the connection's main schema: the very handle SQLite holds its locks through.
sqlite3_file* MainFileOf(const Connection& connection) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(connection.Handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    throw Failure(kDiskOrNetworkError, "Impossibile accedere al file " + Quoted(connection.Path()) + ".");
  }
  return file;
}

void Check(int code, const std::string& path, const char* what) {
  if (code != SQLITE_OK) {
    throw FileLayerFailure(code, path, what);
  }
}

// Reads or writes `size` bytes at `offset` through SQLite's file layer, in pieces it takes; a read goes
// through `methods` (the handle's own, unless they were taken earlier: HeldFileBytes).
void ReadThrough(const sqlite3_io_methods* methods, sqlite3_file* file, void* bytes, std::int64_t size,
                 std::int64_t offset, const std::string& path) {
  for (std::int64_t done = 0; done < size; done += kPieceBytes) {
    const std::int64_t piece = std::min(kPieceBytes, size - done);
    Check(methods->xRead(file, static_cast<char*>(bytes) + done, static_cast<int>(piece), offset + done),
          path, "la lettura");
  }
}

void WriteThrough(sqlite3_file* file, const void* bytes, std::int64_t size, std::int64_t offset,
                  const std::string& path) {
  for (std::int64_t done = 0; done < size; done += kPieceBytes) {
    const std::int64_t piece = std::min(kPieceBytes, size - done);
    Check(file->pMethods->xWrite(file, static_cast<const char*>(bytes) + done, static_cast<int>(piece),
                                 offset + done),
          path, "la scrittura");
  }
}

std::uint32_t BigEndian32(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

void PutBigEndian32(unsigned char* bytes, std::uint32_t value) {
  bytes[0] = static_cast<unsigned char>(value >> 24);
  bytes[1] = static_cast<unsigned char>(value >> 16);
  bytes[2] = static_cast<unsigned char>(value >> 8);
  bytes[3] = static_cast<unsigned char>(value);
}

// A file opened through SQLite's own file layer (the default VFS), closed on the way out.
class VfsFile {
 public:
  VfsFile(platform::FileSystem& files, const std::string& path, bool writable) : path_(path) {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (vfs == nullptr) {
      throw Failure(kEngineError, "Nessun accesso ai file per " + Quoted(path) + ".");
    }
    // A name as SQLite hands it to its file layer: absolute, with the empty parameter list after it.
    const std::unique_ptr<const char, void (*)(const char*)> name(
        sqlite3_create_filename(NonUriPath(files, path).c_str(), "", "", 0, nullptr),
        [](const char* made) { sqlite3_free_filename(made); });
    file_ = static_cast<sqlite3_file*>(sqlite3_malloc(vfs->szOsFile));
    if (name == nullptr || file_ == nullptr) {
      sqlite3_free(file_);
      throw Failure(kOutOfMemory, "Memoria esaurita.");
    }
    std::memset(file_, 0, static_cast<std::size_t>(vfs->szOsFile));
    int flags = 0;
    const int opened =
        vfs->xOpen(vfs, name.get(), file_,
                   (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_MAIN_DB, &flags);
    if (opened != SQLITE_OK) {
      if (file_->pMethods != nullptr) {
        file_->pMethods->xClose(file_);
      }
      sqlite3_free(file_);
      throw FileLayerFailure(opened, path, "l'apertura");
    }
  }
  ~VfsFile() {
    if (file_->pMethods != nullptr) {
      file_->pMethods->xClose(file_);
    }
    sqlite3_free(file_);
  }
  VfsFile(const VfsFile&) = delete;
  VfsFile& operator=(const VfsFile&) = delete;

  void Write(const void* bytes, std::int64_t size, std::int64_t offset) {
    WriteThrough(file_, bytes, size, offset, path_);
  }
  void Read(void* bytes, std::int64_t size, std::int64_t offset) {
    ReadThrough(file_->pMethods, file_, bytes, size, offset, path_);
  }
  std::int64_t Size() {
    sqlite3_int64 size = 0;
    Check(file_->pMethods->xFileSize(file_, &size), path_, "la lettura");
    return size;
  }

 private:
  std::string path_;
  sqlite3_file* file_ = nullptr;
};

}  // namespace

Connection HoldExclusively(platform::FileSystem& files, const std::string& path, OpenMode mode,
                           const char* vfs, const std::function<void(Connection&)>& before_first_read) {
  for (int tries = 0;; ++tries) {
    // Nothing is read until the locking mode is set: the first read then takes the lock that this
    // connection keeps until it closes, and in write-ahead-log mode the log's index is kept in this
    // connection's memory, not in the shared file other connections map.
    Connection connection(files, path, OpenMode::ReadWriteDamagedSchema, vfs);
    if (before_first_read) {
      before_first_read(connection);
    }
    connection.WaitForLocks(false);
    connection.Execute("PRAGMA main.locking_mode = EXCLUSIVE");
    if (mode == OpenMode::ReadWriteDamagedSchema) {
      // Schema entries that do not parse and a page count past the end of a cut file are then taken as
      // they are, not refused.
      connection.Execute("PRAGMA writable_schema = ON");
    }
    // A writer in a rollback-journal mode holds the reserved lock until it commits; its commit needs every
    // reader gone, and one without a busy timeout fails at once if it meets one. While it writes, this
    // connection does not take even the shared lock it would take on its way to the exclusive one: it asks,
    // through the file's handle, without locking anything.
    int reserved = 0;
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(connection.Handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK &&
        file != nullptr && file->pMethods != nullptr) {
      file->pMethods->xCheckReservedLock(file, &reserved);
    }
    // The exclusive lock, in every journal mode, or SQLITE_BUSY at once while anyone else holds any lock.
    // On a file whose header's page count SQLite does not trust (as older SQLite versions left it) the
    // transaction rewrites that count in page 1: rolled back, the page is put back as it was.
    const int begun = reserved != 0
                          ? SQLITE_BUSY
                          : sqlite3_exec(connection.Handle(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    if ((begun & 0xff) == SQLITE_BUSY) {
      if (StopRequested() || !platform::PauseForLock(tries)) {
        connection.Fail(begun, path);
      }
      continue;  // the connection closes first: the wait holds no lock
    }
    if (begun != SQLITE_OK) {
      connection.Fail(begun, path);
    }
    connection.Execute("ROLLBACK");
    if (mode != OpenMode::ReadWriteDamagedSchema) {
      connection.ReadSchema();
    }
    if (JournalModeOf(connection) == "wal") {
      // Every committed page into the file, and the log emptied: the file is then the whole database, and
      // nothing is left in the log for anyone to play onto it after the write-back.
      int frames = -1;
      int moved = -1;
      const int checkpointed =
          sqlite3_wal_checkpoint_v2(connection.Handle(), "main", SQLITE_CHECKPOINT_TRUNCATE, &frames, &moved);
      if (checkpointed != SQLITE_OK) {
        connection.Fail(checkpointed, path);
      }
      if (frames != 0) {
        throw Failure(kFileInUse, "Il file " + Quoted(path) + " è già in uso da parte di un altro processo.");
      }
    }
    // Other files (a copy, a fresh file) may still be waited for.
    connection.WaitForLocks(true);
    return connection;
  }
}

InterruptOnStopRequest::InterruptOnStopRequest(const Connection& connection) : connection_(connection) {
  sqlite3_progress_handler(
      connection_.Handle(), 4096, [](void*) noexcept -> int { return StopRequested() ? 1 : 0; }, nullptr);
}

InterruptOnStopRequest::~InterruptOnStopRequest() {
  sqlite3_progress_handler(connection_.Handle(), 0, nullptr, nullptr);
}

bool CarriesWriteBackMark(platform::FileSystem& files, const std::string& path) {
  const std::string head = files.ReadBytes(path, 0, sizeof kHeaderString);
  return head.size() == sizeof kHeaderString &&
         std::all_of(head.begin(), head.end(), [](char c) { return c == '\0'; });
}

void RefuseInterruptedWriteBack(platform::FileSystem& files, const std::string& path) {
  if (!CarriesWriteBackMark(files, path)) {
    return;
  }
  for (const char* suffix : {"~", ".riparazione"}) {
    const std::string copy = path + suffix;
    if (files.KindOf(copy) != platform::PathKind::File) {
      continue;
    }
    try {
      const Connection opened(files, NonUriPath(files, copy), OpenMode::ReadOnly);
    } catch (const Failure&) {
      continue;  // not a whole database: not the data
    }
    std::string kept;
    for (int number = 1; number < 1000; ++number) {
      const std::string candidate =
          path + ".danneggiato" + (number == 1 ? std::string() : "-" + std::to_string(number));
      if (!PathTaken(files, candidate)) {
        break;
      }
      kept = candidate;
    }
    throw Failure(kNotADatabase,
                  "Il database " + Quoted(path) +
                      " non si apre: una compattazione o una riparazione precedente si è interrotta mentre"
                      " vi scriveva i dati. I dati si trovano in " +
                      Quoted(copy) +
                      (kept.empty() ? std::string() : "; l'originale danneggiato è in " + Quoted(kept)) +
                      ". Non è stato modificato nulla.");
  }
}

HeldFileBytes::HeldFileBytes(const Connection& held)
    : path_(held.Path()), file_(repair::UnmendedFile(MainFileOf(held))), methods_(file_->pMethods) {}

std::int64_t HeldFileBytes::Size() const {
  sqlite3_int64 size = 0;
  Check(methods_->xFileSize(file_, &size), path_, "la lettura");
  return size;
}

void HeldFileBytes::Read(void* bytes, std::int64_t size, std::int64_t offset) const {
  ReadThrough(methods_, file_, bytes, size, offset, path_);
}

void CopyHeldFile(platform::FileSystem& files, const HeldFileBytes& source, const std::string& kept,
                  const std::atomic<bool>& abandoned) {
  const std::int64_t size = source.Size();
  {
    VfsFile out(files, kept, true);
    std::vector<unsigned char> buffer(static_cast<std::size_t>(kChunkBytes));
    for (std::int64_t offset = 0; offset < size; offset += kChunkBytes) {
      // A copy of the original is all of it or nothing: stopped, it is removed by its maker.
      StopIfRequested(source.Path());
      if (abandoned.load()) {
        throw Failure(kEngineError, "Copia di " + Quoted(source.Path()) + " abbandonata.");
      }
      const std::int64_t length = std::min<std::int64_t>(kChunkBytes, size - offset);
      source.Read(buffer.data(), length, offset);
      out.Write(buffer.data(), length, offset);
    }
  }
  files.CopyModeAndOwner(source.Path(), kept);
  files.SyncFile(kept);
  files.SyncFolderOf(kept);
}

void WriteBackInPlace(Connection& held, const std::string& fresh, const ProgressReport& progress) {
  const std::string& path = held.Path();
  sqlite3_file* file = MainFileOf(held);
  const auto write = [&](const void* bytes, std::int64_t size, std::int64_t offset) {
    WriteThrough(file, bytes, size, offset, path);
  };
  const auto sync = [&] { Check(file->pMethods->xSync(file, SQLITE_SYNC_NORMAL), path, "la scrittura"); };

  // What is kept of the file being replaced: its change counter and its journal mode.
  unsigned char old_header[100] = {};
  ReadThrough(file->pMethods, file, old_header, sizeof old_header, 0, path);

  // The fresh file is read through SQLite's file layer too, straight into the buffer that is written.
  VfsFile source(held.Files(), fresh, false);
  const std::int64_t size = source.Size();
  unsigned char header_bytes[100] = {};
  if (size >= 512) {
    source.Read(header_bytes, sizeof header_bytes, 0);
  }
  if (size < 512 || std::memcmp(header_bytes, kHeaderString, sizeof kHeaderString) != 0) {
    throw Failure(kDiskOrNetworkError, "Impossibile leggere " + Quoted(fresh) + ".");
  }
  const std::int64_t page_size =
      header_bytes[16] == 0 && header_bytes[17] == 1 ? 65536 : (header_bytes[16] << 8) | header_bytes[17];
  if (page_size < 512 || size % page_size != 0) {
    throw Failure(kDiskOrNetworkError, "Impossibile leggere " + Quoted(fresh) + ": dimensione non valida.");
  }
  const std::int64_t pages = size / page_size;
  const std::int64_t lock_page_offset = kLockByte / page_size * page_size;
  std::vector<unsigned char> buffer(static_cast<std::size_t>(std::max(page_size, kChunkBytes)));

  StageMeter meter(progress, Stage::Replacing, size);
  // (a) The mark: from here until the last write the file does not open as a database.
  const char zeros[sizeof kHeaderString] = {};
  write(zeros, sizeof zeros, 0);
  sync();

  // (b) Every page but the first, in large pieces, leaving out the page of the locks.
  const std::int64_t chunk = std::max(page_size, kChunkBytes / page_size * page_size);
  for (std::int64_t offset = page_size; offset < size;) {
    std::int64_t length = std::min(chunk, size - offset);
    if (offset <= lock_page_offset && lock_page_offset < offset + length) {
      if (offset == lock_page_offset) {
        offset += page_size;
        continue;
      }
      length = lock_page_offset - offset;
    }
    source.Read(buffer.data(), length, offset);
    write(buffer.data(), length, offset);
    offset += length;
    if (meter.Due()) {
      meter.Report(offset);
    }
  }

  // (c) Page 1, the mark still in place, then the file's end; one sync with (b), since the file stays
  // marked whichever of their writes reach the disk.
  unsigned char* page = buffer.data();
  source.Read(page, page_size, 0);
  std::memset(page, 0, sizeof kHeaderString);
  const std::uint32_t counter = BigEndian32(old_header + 24) + 1;
  PutBigEndian32(page + 24, counter);
  PutBigEndian32(page + 92, counter);  // "version valid for": the page count below is to be trusted
  PutBigEndian32(page + 28, static_cast<std::uint32_t>(pages));
  // The journal mode the file had (1 rollback journal, 2 write-ahead log), where its header says one.
  if ((old_header[18] == 1 || old_header[18] == 2) && (old_header[19] == 1 || old_header[19] == 2)) {
    page[18] = old_header[18];
    page[19] = old_header[19];
  }
  write(page, page_size, 0);
  Check(file->pMethods->xTruncate(file, size), path, "la scrittura");
  sync();

  // (d) The header string: one write of 16 bytes, within one sector, makes the file a database again.
  write(kHeaderString, sizeof kHeaderString, 0);
  sync();
  meter.Finish();
}

std::string JournalModeOf(const Connection& connection) {
  Statement mode(connection, "PRAGMA main.journal_mode");
  return platform::LowerCaseAscii(mode.Step() ? mode.Text(0) : std::string());
}

std::vector<std::string> IntegrityProblems(const Connection& connection, const char* pragma) {
  std::vector<std::string> problems;
  try {
    Statement check(connection, std::string("PRAGMA main.") + pragma + "(1000)");
    while (check.Step()) {
      const std::string row = check.Text(0);
      std::string::size_type start = 0;
      while (start <= row.size()) {
        const std::string::size_type end = std::min(row.find('\n', start), row.size());
        const std::string line = row.substr(start, end - start);
        if (!line.empty() && line != "ok" && line.rfind("*** in database ", 0) != 0) {
          problems.push_back(line);
        }
        start = end + 1;
      }
    }
  } catch (const Failure& failure) {
    if (failure.Number() != kDatabaseDamaged && failure.Number() != kDiskOrNetworkError) {
      throw;
    }
    problems.push_back(failure.Description());
  }
  return problems;
}

std::string NonUriPath(platform::FileSystem& files, const std::string& path) {
  const std::string absolute = files.AbsolutePath(path);
  return absolute.rfind("file:", 0) == 0 ? "./" + absolute : absolute;
}

}  // namespace collegamenti::engine
