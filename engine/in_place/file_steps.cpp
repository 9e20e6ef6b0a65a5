#include "engine/in_place/file_steps.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/in_place/mending_vfs.h"
#include "engine/in_place/vfs_file.h"
#include "engine/sqlite/sqlite.h"
#include "platform/file_system.h"
#include "platform/lock_wait.h"
#include "platform/text.h"

namespace collegamenti::engine {
namespace {

// How much of a file is read at once.
constexpr std::int64_t kChunkBytes = std::int64_t{1} << 20;

}  // namespace

void RemoveJournalCompanions(platform::FileSystem& files, const std::string& path) noexcept {
  for (const char* companion : kJournalCompanions) {
    files.RemoveQuietly(path + companion);
  }
}

void RemoveDatabaseFile(platform::FileSystem& files, const std::string& path) noexcept {
  files.RemoveQuietly(path);
  RemoveJournalCompanions(files, path);
}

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

HeldFileBytes::HeldFileBytes(const Connection& held)
    : path_(held.Path()),
      vfs_(held.Vfs()),
      file_(UnmendedFile(MainFileOf(held))),
      methods_(file_->pMethods) {}

std::int64_t HeldFileBytes::Size() const {
  sqlite3_int64 size = 0;
  CheckFileLayer(methods_->xFileSize(file_, &size), path_, "la lettura");
  return size;
}

void HeldFileBytes::Read(void* bytes, std::int64_t size, std::int64_t offset) const {
  ReadThrough(methods_, file_, bytes, size, offset, path_);
}

void CopyHeldFile(platform::FileSystem& files, const HeldFileBytes& source, const std::string& kept,
                  const std::atomic<bool>& abandoned) {
  const std::int64_t size = source.Size();
  {
    VfsFile out(files, kept, true, source.Vfs());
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

std::string JournalModeOf(const Connection& connection) {
  Statement mode(connection, "PRAGMA main.journal_mode");
  return platform::LowerCaseAscii(mode.Step() ? mode.Text(0) : std::string());
}

void ForEachIntegrityLine(const Connection& connection, const char* pragma,
                          const std::function<void(std::string)>& take) {
  Statement check(connection, std::string("PRAGMA main.") + pragma + "(1000)");
  while (check.Step()) {
    const std::string row = check.Text(0);
    std::string::size_type start = 0;
    while (start <= row.size()) {
      const std::string::size_type end = std::min(row.find('\n', start), row.size());
      std::string line = row.substr(start, end - start);
      if (!line.empty() && line != "ok" && line.rfind("*** in database ", 0) != 0) {
        take(std::move(line));
      }
      start = end + 1;
    }
  }
}

std::vector<std::string> IntegrityProblems(const Connection& connection, const char* pragma) {
  std::vector<std::string> problems;
  try {
    ForEachIntegrityLine(connection, pragma, [&](std::string line) { problems.push_back(std::move(line)); });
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
