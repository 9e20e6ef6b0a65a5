#include "engine/repair/recovery_run.h"

#include <sqlite3.h>
#include <sqlite3recover.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/errors.h"
#include "engine/in_place/write_back.h"
#include "engine/progress.h"
#include "engine/repair/repair_report.h"
#include "engine/sqlite/sqlite_memory.h"
#include "platform/file_system.h"

namespace collegamenti::engine::repair {
namespace {

// How far the fresh file may grow: this many times the damaged file, plus a margin for a small file.
constexpr std::int64_t kGrowthFactor = 4;
constexpr std::int64_t kGrowthMargin = std::int64_t{4} << 20;
// How much memory SQLite may take while it recovers: a damaged length field must not make it allocate
// without end. At least this much, and more for a large file.
constexpr std::int64_t kLeastHeapLimit = std::int64_t{512} << 20;
// On top of that, one record's buffer: the page-reading table reads a cell whole into one buffer as long as
// the cell claims to be (it caps a claim at 2 GiB, and stops at the end of its overflow chain). A damaged
// cell that claims more than the limit would leave is one cell to pass over, not a reason to give up the
// file.
constexpr std::int64_t kLargestRecordBuffer = std::int64_t{2} << 30;

// Limits SQLite's memory for as long as it lives, and gives the old limit back.
class HeapLimit {
 public:
  explicit HeapLimit(std::int64_t limit) : previous_(LimitSqliteMemory(-1)) {
    if (previous_ == 0 || previous_ > limit) {
      LimitSqliteMemory(limit);
    }
  }
  ~HeapLimit() { LimitSqliteMemory(previous_); }
  HeapLimit(const HeapLimit&) = delete;
  HeapLimit& operator=(const HeapLimit&) = delete;

 private:
  std::int64_t previous_;
};

// One recovery run of the extension, owned: finished on the way out.
class Recovery {
 public:
  Recovery(sqlite3* source, FreshWriter& writer)
      : recover_(sqlite3_recover_init_sql(source, "main", &FreshWriter::Take, &writer)) {
    if (recover_ == nullptr) {
      throw Failure(kOutOfMemory, "Memoria esaurita.");
    }
  }
  ~Recovery() {
    if (recover_ != nullptr) {
      sqlite3_recover_finish(recover_);
    }
  }
  Recovery(const Recovery&) = delete;
  Recovery& operator=(const Recovery&) = delete;

  sqlite3_recover* Get() const noexcept { return recover_; }
  // Ends the run: SQLITE_OK, or the error that stopped it, with its text in `message`.
  int Finish(std::string& message) {
    const int code = sqlite3_recover_errcode(recover_);
    if (code != SQLITE_OK && sqlite3_recover_errmsg(recover_) != nullptr) {
      message = sqlite3_recover_errmsg(recover_);
    }
    const int finished = sqlite3_recover_finish(recover_);
    recover_ = nullptr;
    return code != SQLITE_OK ? code : finished;
  }

 private:
  sqlite3_recover* recover_;
};

// Reads off their b-trees in the damaged file, into the lost-and-found table, the rows of the tables that
// the fresh file lacks (a stored definition that no longer parses, say): the recovery extension leaves
// them out, since their pages belong to a table it knows of. Throws Failure when the fresh file fails or
// memory runs out; a table whose pages cannot be read is passed over.
void SalvageTablesLeftOut(const Connection& database, FreshWriter& writer,
                          const std::vector<SchemaObject>& schema) {
  for (const SchemaObject& object : schema) {
    if (object.type != "table" || object.root_page <= 0 || InternalName(object.name) ||
        writer.Holds(object.name) || !repair::EnsurePageTables(database)) {
      continue;
    }
    sqlite3_stmt* cells = nullptr;
    sqlite3_prepare_v2(
        database.Handle(),
        "WITH RECURSIVE pages(p) AS (SELECT ?1 UNION SELECT child FROM sqlite_dbptr('main'), "
        "pages WHERE pgno = p) SELECT pgno, cell, field, value FROM sqlite_dbdata('main') WHERE "
        "pgno IN (SELECT p FROM pages) ORDER BY pgno, cell, field",
        -1, &cells, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(cells, sqlite3_finalize);
    if (cells == nullptr) {
      continue;
    }
    sqlite3_bind_int64(cells, 1, object.root_page);
    // One row a cell: its row id (field -1), then its fields in order.
    std::int64_t page = -1;
    std::int64_t cell = -1;
    sqlite3_value* row_id = nullptr;
    std::vector<sqlite3_value*> fields;
    const auto put = [&] {
      if (page >= 0) {
        writer.PutFound(object.root_page, page, row_id, fields);
      }
      sqlite3_value_free(row_id);
      row_id = nullptr;
      for (sqlite3_value* field : fields) {
        sqlite3_value_free(field);
      }
      fields.clear();
    };
    try {
      int stepped = SQLITE_ROW;
      while ((stepped = sqlite3_step(cells)) == SQLITE_ROW) {
        if (sqlite3_column_int64(cells, 0) != page || sqlite3_column_int64(cells, 1) != cell) {
          put();
          page = sqlite3_column_int64(cells, 0);
          cell = sqlite3_column_int64(cells, 1);
        }
        sqlite3_value* value = sqlite3_value_dup(sqlite3_column_value(cells, 3));
        if (value == nullptr) {
          throw Failure(kOutOfMemory, "Memoria esaurita.");
        }
        if (sqlite3_column_int64(cells, 2) < 0) {
          sqlite3_value_free(row_id);
          row_id = value;
        } else {
          fields.push_back(value);
        }
      }
      put();
      if ((stepped & 0xff) == SQLITE_NOMEM) {
        throw Failure(kOutOfMemory, "Memoria esaurita.");
      }
    } catch (...) {
      page = -1;
      put();
      throw;
    }
  }
}

}  // namespace

Outcome RecoverInto(const ScratchDatabase& fresh, Connection& database, const char* vfs,
                    const std::string& path, const std::vector<SchemaObject>& schema, const Blame& blame,
                    const std::vector<SuspectRow>& suspects, const ProgressReport& progress) {
  const std::int64_t original_size = SizeOf(fresh.Files(), path);
  const std::string fresh_path = NonUriPath(fresh.Files(), fresh.Path());
  Outcome outcome;
  {
    FreshWriter writer(fresh.Files(), fresh_path, path, schema, kGrowthFactor * original_size + kGrowthMargin,
                       repair::ReservedBytesOf(database), vfs);
    writer.PutBackInto(blame);
    {
      const HeapLimit memory(std::max(kLeastHeapLimit, 16 * original_size) + kLargestRecordBuffer);
      Recovery recovery(database.Handle(), writer);
      sqlite3_recover_config(recovery.Get(), SQLITE_RECOVER_LOST_AND_FOUND, const_cast<char*>(kLostAndFound));
      int keep_row_ids = 1;
      sqlite3_recover_config(recovery.Get(), SQLITE_RECOVER_ROWIDS, &keep_row_ids);
      // Each step reads or writes some of the damaged file; a run that takes more steps than the file has
      // bytes is going round in circles.
      const std::int64_t most_steps = original_size + 100000;
      std::int64_t steps = 0;
      // How far it is: the fresh file's size against the damaged one's, an estimate the meter keeps below
      // 100 % until the recovery has ended.
      StageMeter meter(progress, Stage::Recovering, original_size);
      while (sqlite3_recover_step(recovery.Get()) == SQLITE_OK) {
        StopIfRequested(path);
        if (++steps > most_steps) {
          throw Failure(kDatabaseDamaged, "Impossibile riparare " + Quoted(path) +
                                              ": la ricostruzione non finisce. Il file è rimasto com'era.");
        }
        if (meter.Due()) {
          meter.Report(SizeOf(fresh.Files(), fresh_path));
        }
      }
      meter.Finish();
      std::string message;
      const int finished = recovery.Finish(message);
      writer.FinishWriting();
      writer.RethrowIfStopped();
      if (finished != SQLITE_DONE && finished != SQLITE_OK) {
        if ((finished & 0xff) == SQLITE_NOMEM) {
          throw Failure(kOutOfMemory, "Memoria esaurita durante la riparazione di " + Quoted(path) +
                                          ". Il file è rimasto com'era.");
        }
        throw Failure(kDatabaseDamaged, "Impossibile riparare " + Quoted(path) + ": " +
                                            (message.empty() ? "errore sconosciuto" : message) +
                                            ". Il file è rimasto com'era.");
      }
    }
    if (sqlite3_get_autocommit(writer.Handle()) == 0) {
      writer.Run("COMMIT");
    }
    StopIfRequested(path);
    writer.Run("BEGIN");
    writer.PutBackOrphans(blame, schema);
    for (const SuspectRow& row : suspects) {
      writer.MoveAside(row);
    }
    writer.DropEmptySideTables();
    SalvageTablesLeftOut(database, writer, schema);
    writer.Run("COMMIT");
    writer.KeepVirtualTables();
    NoteObjectsLeftOut(writer.Handle(), schema, writer.Result());
    TallyLostAndFound(writer.Handle(), schema, writer.Result());
    writer.Result().objects = writer.CountObjects();
    outcome = std::move(writer.Result());
  }
  // The fresh file goes to the disk while it is checked (it is only read). Its journal mode and its
  // permissions do not matter: its bytes are written back into the original's own file, which keeps its
  // mode, and the write-back gives page 1 the original's journal mode.
  platform::SyncInBackground sync(fresh.Files(), fresh.Path());
  {
    const Connection check(fresh.Files(), fresh_path, OpenMode::ReadOnly, vfs);
    const InterruptOnStopRequest stoppable(check);
    const std::vector<std::string> problems = IntegrityProblems(check, "integrity_check");
    StopIfRequested(path);
    if (!problems.empty()) {
      throw Failure(kDatabaseDamaged, "La copia riparata di " + Quoted(path) +
                                          " non ha superato la verifica: " + problems.front() +
                                          ". Il file è rimasto com'era.");
    }
  }
  sync.Finish();
  fresh.Files().SyncFolderOf(fresh.Path());
  return outcome;
}

}  // namespace collegamenti::engine::repair
