// The bulk-I/O VFS against what the file layer beneath promises: whatever mix of page writes, rewrites,
// reads, cuts, syncs and locks goes through it, a file reads and ends as its writes say, gathered or not;
// and a connection reading through it never reads a page another connection has changed since, in a
// rollback journal mode (between its transactions) or in WAL mode (where its shared lock stays while
// another connection checkpoints into the file).
#include "engine/in_place/bulk_io_vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/errors.h"
#include "tests/support/power_cut_disk.h"
#include "tests/support/power_cut_vfs.h"
#include "tests/support/sqlite_files.h"

namespace collegamenti {
namespace {

using testing::QueryValue;
using testing::RunSql;
using testing::TempFolder;
using testing::WriteFileBytes;

// A main database file opened through a VFS by hand, as a pager opens one (by the name the VFS makes
// full); closed on the way out.
class RawFile {
 public:
  RawFile(const char* vfs_name, const std::string& path) {
    vfs_ = sqlite3_vfs_find(vfs_name);
    EXPECT_NE(vfs_, nullptr);
    std::string full(static_cast<std::size_t>(vfs_->mxPathname) + 1, '\0');
    EXPECT_EQ(vfs_->xFullPathname(vfs_, path.c_str(), vfs_->mxPathname + 1, full.data()) & 0xff, SQLITE_OK);
    name_ = sqlite3_create_filename(full.c_str(), "", "", 0, nullptr);
    file_ = static_cast<sqlite3_file*>(sqlite3_malloc(vfs_->szOsFile));
    std::fill_n(reinterpret_cast<char*>(file_), vfs_->szOsFile, '\0');
    int flags = 0;
    EXPECT_EQ(vfs_->xOpen(vfs_, name_, file_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MAIN_DB, &flags),
              SQLITE_OK);
  }
  ~RawFile() {
    Close();
    sqlite3_free(file_);
    sqlite3_free_filename(name_);
  }
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;

  const sqlite3_io_methods& Methods() const { return *file_->pMethods; }
  sqlite3_file* Handle() const { return file_; }
  int Close() {
    const int result = file_->pMethods != nullptr ? file_->pMethods->xClose(file_) : SQLITE_OK;
    file_->pMethods = nullptr;
    return result;
  }

 private:
  sqlite3_vfs* vfs_ = nullptr;
  sqlite3_filename name_ = nullptr;
  sqlite3_file* file_ = nullptr;
};

// What a write of `bytes` at `offset` makes of a file that held `model`: a file written past its end grows,
// with zeros in any gap.
void ChangeModel(std::string& model, std::int64_t offset, const std::string& bytes) {
  if (model.size() < static_cast<std::size_t>(offset) + bytes.size()) {
    model.resize(static_cast<std::size_t>(offset) + bytes.size(), '\0');
  }
  model.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
}

// The file's bytes as another program reads them, in one read.
std::string BytesOnDisk(const std::string& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<std::size_t>(file.tellg()), '\0');
  file.seekg(0);
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Another program's change to the file, made with a descriptor of its own.
void ChangeOnDisk(const std::string& path, std::string& model, std::int64_t offset,
                  const std::string& bytes) {
  ChangeModel(model, offset, bytes);
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(offset);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class BulkIoFile : public ::testing::TestWithParam<bool> {};

// Random runs of the calls a pager makes, checked against a model of the file after each one; the file is
// the gathered one or, with the same calls, another main database file (whose reads go through the read
// ahead while it is locked). While it is unlocked another program changes it now and then.
TEST_P(BulkIoFile, ReadsAndEndsAsItsWritesSay) {
  const bool gathered = GetParam();
  constexpr int kPage = 4096;
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempFolder folder;
    const std::string path = folder.File("file.db");
    const std::string copy_path = folder.File("copy.db");
    std::mt19937 random(seed);
    std::string model(static_cast<std::size_t>(kPage) * (random() % 40), '\0');
    for (char& byte : model) {
      byte = static_cast<char>(random());
    }
    WriteFileBytes(path, model);
    const engine::BulkIoVfs bulk(nullptr, gathered ? path : copy_path);
    RawFile file(bulk.Name(), path);
    const sqlite3_io_methods& io = file.Methods();
    int lock = SQLITE_LOCK_NONE;
    std::int64_t appended_to = static_cast<std::int64_t>(model.size());
    // Bytes no other write gives at the same place: a pattern drawn afresh for each write.
    const auto bytes_of = [&random](int size) {
      const unsigned start = static_cast<unsigned>(random());
      const unsigned stride = static_cast<unsigned>(random()) | 1;
      std::string bytes(static_cast<std::size_t>(size), '\0');
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>((start + stride * i) >> 3);
      }
      return bytes;
    };
    for (int step = 0; step < 3000; ++step) {
      const unsigned choice = random() % 100;
      const std::int64_t pages = static_cast<std::int64_t>(model.size()) / kPage + 1;
      if (choice < 30) {  // the next page of a run of appended pages
        const std::string bytes = bytes_of(kPage);
        ASSERT_EQ(io.xWrite(file.Handle(), bytes.data(), kPage, appended_to), SQLITE_OK);
        ChangeModel(model, appended_to, bytes);
        appended_to += kPage;
      } else if (choice < 45) {  // a page anywhere, or a piece of one, or a write larger than a piece
        const int size = choice < 40 ? kPage : choice < 44 ? 1 + static_cast<int>(random() % kPage) : 40000;
        const std::int64_t offset = static_cast<std::int64_t>(random() % (pages + 2)) * kPage +
                                    (size < kPage ? static_cast<std::int64_t>(random() % kPage) : 0);
        const std::string bytes = bytes_of(size);
        ASSERT_EQ(io.xWrite(file.Handle(), bytes.data(), size, offset), SQLITE_OK);
        ChangeModel(model, offset, bytes);
        if (random() % 2 == 0) {
          appended_to = offset + size;
        }
      } else if (choice < 85) {  // a read, pages in order up or down, or anywhere, maybe past the end
        const int size = choice < 82 ? kPage : 100;
        const std::int64_t offset = choice < 60 ? (appended_to / kPage + step % 7) * kPage % (pages * kPage)
                                    : choice < 75
                                        ? (pages - 1 - step % pages) * kPage
                                        : static_cast<std::int64_t>(random() % (pages * kPage + kPage));
        std::string read(static_cast<std::size_t>(size), 'x');
        const int result = io.xRead(file.Handle(), read.data(), size, offset);
        std::string expected(static_cast<std::size_t>(size), '\0');
        if (offset < static_cast<std::int64_t>(model.size())) {
          const std::string there =
              model.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
          expected.replace(0, there.size(), there);
        }
        const bool whole = offset + size <= static_cast<std::int64_t>(model.size());
        ASSERT_EQ(result, whole ? SQLITE_OK : SQLITE_IOERR_SHORT_READ)
            << "read of " << size << " at " << offset;
        ASSERT_TRUE(read == expected)
            << "read of " << size << " at " << offset << " in a file of " << model.size();
      } else if (choice < 88) {
        sqlite3_int64 size = 0;
        ASSERT_EQ(io.xFileSize(file.Handle(), &size), SQLITE_OK);
        ASSERT_EQ(size, static_cast<sqlite3_int64>(model.size()));
      } else if (choice < 90) {
        const std::int64_t cut = static_cast<std::int64_t>(random() % pages) * kPage;
        ASSERT_EQ(io.xTruncate(file.Handle(), cut), SQLITE_OK);
        if (cut < static_cast<std::int64_t>(model.size())) {
          model.resize(static_cast<std::size_t>(cut));
        }
        appended_to = cut;
      } else if (choice < 92) {
        // A sync makes the gathered writes as a read would; a real one now and then is enough.
        if (step % 10 == 0) {
          ASSERT_EQ(io.xSync(file.Handle(), SQLITE_SYNC_NORMAL), SQLITE_OK);
        }
      } else if (choice < 97) {
        const int level = lock == SQLITE_LOCK_NONE ? SQLITE_LOCK_SHARED : SQLITE_LOCK_EXCLUSIVE;
        if (level == SQLITE_LOCK_EXCLUSIVE) {
          ASSERT_EQ(io.xLock(file.Handle(), SQLITE_LOCK_RESERVED), SQLITE_OK);
        }
        ASSERT_EQ(io.xLock(file.Handle(), level), SQLITE_OK);
        lock = level;
      } else if (lock != SQLITE_LOCK_NONE) {
        ASSERT_EQ(io.xUnlock(file.Handle(), SQLITE_LOCK_NONE), SQLITE_OK);
        lock = SQLITE_LOCK_NONE;
        // Unlocked, every write is in the file: another program may change it, and reads must see that.
        ASSERT_TRUE(BytesOnDisk(path) == model) << "the file is not as written once unlocked";
        if (!model.empty()) {
          const std::int64_t page = static_cast<std::int64_t>(random() % (model.size() / kPage + 1));
          ChangeOnDisk(path, model,
                       std::min<std::int64_t>(page * kPage, static_cast<std::int64_t>(model.size()) - 1),
                       bytes_of(64));
        }
      }
    }
    ASSERT_EQ(file.Close(), SQLITE_OK);
    EXPECT_TRUE(BytesOnDisk(path) == model) << "the file is not as written once closed";
    bulk.ThrowIfGatheredWriteFailed(path);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, BulkIoFile, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Gathered" : "ReadAhead");
                         });

// A reader through the bulk-I/O VFS and a writer beside it: after each of the writer's commits (and in WAL
// mode its checkpoints into the database file) the reader's next scan reads the writer's rows.
class BulkIoReader : public ::testing::TestWithParam<const char*> {};

TEST_P(BulkIoReader, ReadsWhatAnotherConnectionWroteSince) {
  TempFolder folder;
  const std::string path = folder.File("shared.db");
  RunSql(path,
         std::string("PRAGMA journal_mode = ") + GetParam() +
             "; CREATE TABLE other(x); CREATE TABLE t(id INTEGER PRIMARY KEY, value INTEGER, filler TEXT);"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000)"
             "  INSERT INTO t SELECT i, 1, printf('%.200c', 'f') FROM n;");
  const engine::BulkIoVfs bulk(nullptr, folder.File("elsewhere.db"));
  sqlite3* reader = nullptr;
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READWRITE, bulk.Name()), SQLITE_OK);
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> close_reader(reader, sqlite3_close_v2);
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> close_writer(writer, sqlite3_close_v2);
  sqlite3_busy_timeout(writer, 5000);
  // A page cache smaller than the table, so every scan reads the file again.
  ASSERT_EQ(sqlite3_exec(reader, "PRAGMA cache_size = 10", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto value = [reader](const char* sql) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(reader, sql, -1, &statement, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
    const std::int64_t read = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return read;
  };
  for (int round = 1; round <= 6; ++round) {
    // The scan ends on the table's last pages, which a look-up of its last row reads right after the root
    // (page 3, not next to page 1: it is read without filling the read ahead anew).
    ASSERT_EQ(value("SELECT sum(value) FROM t"), 4000 * round) << "round " << round;
    ASSERT_EQ(sqlite3_exec(writer, "UPDATE t SET value = value + 1", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(value("SELECT value FROM t WHERE id = 4000"), round + 1) << "round " << round;
  }
  EXPECT_EQ(QueryValue(path, "SELECT sum(value) FROM t"), std::to_string(4000 * 7));
}

INSTANTIATE_TEST_SUITE_P(JournalModes, BulkIoReader, ::testing::Values("DELETE", "WAL"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// Gathered writes are made when a pager lets go of the file, whose failure SQLite does not always pass on
// (an unlock to no lock, a close): such a lost write is kept and told, and the file refuses a sync after it.
class LostGatheredWrite : public ::testing::TestWithParam<bool> {};

TEST_P(LostGatheredWrite, IsToldAfterTheFileIsLetGo) {
  const bool closed = GetParam();
  TempFolder folder;
  const std::string path = folder.File("copy.db");
  WriteFileBytes(path, "");
  testing::PowerCutDisk disk(folder.Path());
  testing::PowerCutVfs failing(disk, false, "bulk-io-failing");
  const engine::BulkIoVfs bulk(failing.Name(), path);
  RawFile file(bulk.Name(), path);
  const sqlite3_io_methods& io = file.Methods();
  ASSERT_EQ(io.xLock(file.Handle(), SQLITE_LOCK_SHARED), SQLITE_OK);
  const std::string page(4096, 'p');
  for (int n = 0; n < 3; ++n) {
    ASSERT_EQ(io.xWrite(file.Handle(), page.data(), 4096, n * 4096), SQLITE_OK);
  }
  EXPECT_EQ(failing.Writes(), 0) << "the pages were written one by one";
  failing.FailWrite(1, SQLITE_IOERR_WRITE);
  if (closed) {
    file.Close();
  } else {
    io.xUnlock(file.Handle(), SQLITE_LOCK_NONE);
    failing.FailWrite(0, SQLITE_OK);
    EXPECT_NE(io.xSync(file.Handle(), SQLITE_SYNC_NORMAL), SQLITE_OK)
        << "a file that lost a write was synced";
  }
  try {
    bulk.ThrowIfGatheredWriteFailed(path);
    ADD_FAILURE() << "the lost write was not told";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.Number(), engine::kDiskOrNetworkError);
    EXPECT_NE(failure.Description().find(path), std::string::npos) << failure.Description();
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, LostGatheredWrite, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Close" : "Unlock");
                         });

}  // namespace
}  // namespace collegamenti
