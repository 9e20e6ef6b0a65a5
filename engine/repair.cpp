// DBEngine::RepairDatabase: brings a file to a state that passes the integrity check, keeping every row
// that can still be read.
//
// A sound file is left as it is. When the check blames only indexes (the b-trees it names by their root
// pages), they are rebuilt in place, and the rebuild is kept only if the check then passes. Otherwise
// SQLite's recovery extension reads every page it still can (a cut file, damaged roots and interior pages,
// overflow chains, a damaged schema page) and hands over, statement by statement, what rebuilds the file;
// the statements are run here, by a thread of their own while the recovery reads on, on a fresh file
// beside the original. Rows found on pages that no longer
// belong to any table go to a lost-and-found table of the fresh file (`righe_ritrovate`), or back into
// their table when only one table with row ids could have lost them; rows that the table's own definition
// refuses, and rows whose stored cell the check blames (they may come back altered), go to a side table
// beside it (`<table>_righe_scartate`). The fresh file is checked and synced, the damaged original is kept
// under a new name beside it, and the fresh file takes the original's name. The path names the file itself
// (upkeep follows a symbolic link before it calls). What is known to be missing or out of place is
// reported, after the swap, as failure 3049 naming the kept original; a repair that brought every row back
// says nothing.
//
// The work is bounded: the fresh file may not grow past a small multiple of the damaged one, the recovery
// may not take more steps than the damaged file has bytes, and SQLite's memory is capped while it runs;
// past any of them, the repair stops and leaves the original as it was.
//
// The file's divisions, in order:
//   names and limits          the fresh and kept suffixes, growth, memory and step bounds
//   the damaged file          its schema as far as it reads, what the check blames (Blame, SuspectRows),
//                             whether every table still reads whole, the in-place index rebuild
//   file steps                CreateFreshBeside, SwapInFresh, RemoveLeftoverScratch, SizeOf
//   the recovery's statements FreshFileFailure, ReadLiteral, ParseRowInsert, Outcome
//   FreshWriter               runs the recovery's statements on the fresh file, rows refused set aside
//   the recovery run          HeapLimit, Recovery, LossReport, NoteObjectsLeftOut, RecoverInto
//   DBEngine::RepairDatabase  open, check, rebuild or recover, swap, report
#include <sqlite3.h>
#include <sqlite3recover.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/errors.h"
#include "engine/file_steps.h"
#include "engine/progress.h"
#include "engine/sqlite.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/text.h"

// The page-reading tables of the recovery extension (sqlite_dbdata, sqlite_dbptr), registered on a
// connection.
extern "C" int sqlite3_dbdata_init(sqlite3* db, char** error, const sqlite3_api_routines* api);

namespace collegamenti::engine {
namespace {

// The name under which the fresh file is built, and the name the damaged original is kept under.
constexpr const char* kFreshSuffix = ".riparazione";
constexpr const char* kKeptSuffix = ".danneggiato";
// The table of the fresh file for rows whose table cannot be told (the extension numbers it if taken).
constexpr const char* kLostAndFound = "righe_ritrovate";
// How far the fresh file may grow: this many times the damaged file, plus a margin for a small file.
constexpr std::int64_t kGrowthFactor = 4;
constexpr std::int64_t kGrowthMargin = std::int64_t{4} << 20;
// How much memory SQLite may take while it recovers: a damaged length field must not make it allocate
// without end. At least this much, and more for a large file.
constexpr std::int64_t kLeastHeapLimit = std::int64_t{512} << 20;
// The fresh file's size is looked at every so many statements.
constexpr std::int64_t kStatementsBetweenSizeChecks = 256;
// Statements go to the thread that writes them in batches of about this size, and the recovery may hand
// over this much ahead of it: the reading waits past that.
constexpr std::size_t kStatementsPerBatch = 128;
constexpr std::size_t kBytesPerBatch = std::size_t{1} << 20;
constexpr std::size_t kMostBatchesAhead = 64;
constexpr std::size_t kMostBytesAhead = std::size_t{32} << 20;
// At most this many statements that write rows are kept prepared (one per table and column list).
constexpr std::size_t kMostPlainStatements = 256;

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool SameNameIgnoringCase(std::string_view first, std::string_view second) {
  if (first.size() != second.size()) {
    return false;
  }
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (platform::LowerAscii(first[i]) != platform::LowerAscii(second[i])) {
      return false;
    }
  }
  return true;
}

// Names SQLite keeps for itself; they cannot be created by a CREATE statement.
bool InternalName(std::string_view name) {
  return name.size() >= 7 && SameNameIgnoringCase(name.substr(0, 7), "sqlite_");
}

// One row of the schema table.
struct SchemaObject {
  std::string type;
  std::string name;
  std::string table;
  std::int64_t root_page = 0;
  std::string sql;
};

// The damaged file's schema, as far as it can be read; empty when it cannot be read at all.
std::vector<SchemaObject> ReadSchemaIfReadable(const Connection& database) {
  std::vector<SchemaObject> objects;
  try {
    Statement rows(database,
                   "SELECT type, name, tbl_name, rootpage, sql FROM main.sqlite_schema ORDER BY rowid");
    while (rows.Step()) {
      objects.push_back({rows.Text(0), rows.Text(1), rows.Text(2), rows.IsNull(3) ? 0 : rows.Integer(3),
                         rows.IsNull(4) ? std::string() : rows.Text(4)});
    }
  } catch (const Failure& failure) {
    if (failure.Number() != kDatabaseDamaged && failure.Number() != kDiskOrNetworkError &&
        failure.Number() != kEngineError) {
      throw;
    }
  }
  return objects;
}

const SchemaObject* FindObject(const std::vector<SchemaObject>& schema, std::string_view name) {
  for (const SchemaObject& object : schema) {
    if (SameNameIgnoringCase(object.name, name)) {
      return &object;
    }
  }
  return nullptr;
}

std::string QuotedList(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) {
    list += (list.empty() ? "" : ", ") + Quoted(name);
  }
  return list;
}

void AddOnce(std::vector<std::string>& names, const std::string& name) {
  for (const std::string& known : names) {
    if (known == name) {
      return;
    }
  }
  names.push_back(name);
}

// What the check says about the damaged file: whether every problem lies in an index (so every row of
// every table can still be read in full), and which tables have damaged pages.
struct Blame {
  bool only_indexes = false;
  bool schema_damaged = false;
  bool check_stopped = false;  // the check itself ran into damage and did not finish
  std::vector<std::string> damaged_tables;
};

// The b-tree a problem names: "Tree N page ..." gives its root page.
std::optional<std::int64_t> BlamedRoot(const std::string& problem) {
  if (!StartsWith(problem, "Tree ")) {
    return std::nullopt;
  }
  std::int64_t root = 0;
  std::size_t at = 5;
  for (; at < problem.size() && problem[at] >= '0' && problem[at] <= '9' && root < (std::int64_t{1} << 40);
       ++at) {
    root = root * 10 + (problem[at] - '0');
  }
  if (at == 5) {
    return std::nullopt;
  }
  return root;
}

Blame BlameOf(const std::vector<std::string>& problems, const std::vector<SchemaObject>& schema) {
  Blame blame;
  blame.only_indexes = !problems.empty() && !schema.empty();
  for (const std::string& problem : problems) {
    // An index whose entries disagree with its table: the table itself was read whole to say so.
    if ((StartsWith(problem, "row ") && problem.find(" missing from index ") != std::string::npos) ||
        StartsWith(problem, "wrong # of entries in index ") ||
        StartsWith(problem, "non-unique entry in index ")) {
      continue;
    }
    // A page that no b-tree reaches: it blames no table by itself. Were it a lost part of a table, the
    // check would also blame that table's b-tree.
    if (StartsWith(problem, "Page ") && (problem.find(": never used") != std::string::npos ||
                                         problem.find(" is never used") != std::string::npos)) {
      continue;
    }
    // The check's own failure (an index page it could not read while it compared entries, say): it says
    // nothing of which b-tree. The caller decides by reading the tables whole.
    if (StartsWith(problem, "Il database ") || StartsWith(problem, "Errore del disco")) {
      blame.check_stopped = true;
      continue;
    }
    const std::optional<std::int64_t> root = BlamedRoot(problem);
    const SchemaObject* owner = nullptr;
    for (const SchemaObject& object : schema) {
      if (root && object.root_page == *root) {
        owner = &object;
      }
    }
    if (root && *root == 1) {
      blame.schema_damaged = true;
    }
    if (owner != nullptr && owner->type == "index") {
      continue;
    }
    blame.only_indexes = false;
    if (owner != nullptr && owner->type == "table") {
      AddOnce(blame.damaged_tables, owner->name);
    }
  }
  return blame;
}

// True when every table of the schema reads to its end through its own b-tree, every value of every row,
// without an index in the way.
bool EveryTableReadsWhole(const Connection& database, const std::vector<SchemaObject>& schema) {
  for (const SchemaObject& object : schema) {
    if (object.type != "table" || object.root_page <= 0) {
      continue;
    }
    sqlite3_stmt* rows = nullptr;
    const std::string sql = "SELECT * FROM main." + QuoteIdentifier(object.name) + " NOT INDEXED";
    if (sqlite3_prepare_v2(database.Handle(), sql.c_str(), -1, &rows, nullptr) != SQLITE_OK) {
      sqlite3_finalize(rows);
      return false;
    }
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(rows, sqlite3_finalize);
    int stepped = SQLITE_ROW;
    while ((stepped = sqlite3_step(rows)) == SQLITE_ROW) {
      for (int column = 0; column < sqlite3_column_count(rows); ++column) {
        sqlite3_column_bytes(rows, column);
      }
    }
    if (stepped != SQLITE_DONE) {
      return false;
    }
  }
  return true;
}

// Reads the number that follows `word` in `text` from `at` on; moves `at` past it.
std::optional<std::int64_t> NumberAfter(const std::string& text, std::string_view word, std::size_t& at) {
  if (text.compare(at, word.size(), word) != 0) {
    return std::nullopt;
  }
  at += word.size();
  std::int64_t number = 0;
  const std::size_t first = at;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && number < (std::int64_t{1} << 40); ++at) {
    number = number * 10 + (text[at] - '0');
  }
  return at == first ? std::nullopt : std::optional<std::int64_t>(number);
}

// A row whose stored cell the check found damaged (its overflow chain, say): it may come back with values
// that are not the ones written, so it is not left in its table as if it were sound.
struct SuspectRow {
  std::string table;
  std::int64_t row_id = 0;
};

// The rows of rowid tables whose cells on a leaf page the check blames ("Tree R page P cell C: ...").
std::vector<SuspectRow> SuspectRows(const Connection& database, const std::vector<std::string>& problems,
                                    const std::vector<SchemaObject>& schema) {
  std::vector<SuspectRow> rows;
  bool registered = false;
  for (const std::string& problem : problems) {
    std::size_t at = 0;
    const std::optional<std::int64_t> root = NumberAfter(problem, "Tree ", at);
    const std::optional<std::int64_t> page = root ? NumberAfter(problem, " page ", at) : std::nullopt;
    const std::optional<std::int64_t> cell = page ? NumberAfter(problem, " cell ", at) : std::nullopt;
    if (!cell) {
      continue;
    }
    const SchemaObject* table = nullptr;
    for (const SchemaObject& object : schema) {
      if (object.type == "table" && object.root_page == *root) {
        table = &object;
      }
    }
    if (table == nullptr) {
      continue;
    }
    if (!registered) {
      if (sqlite3_dbdata_init(database.Handle(), nullptr, nullptr) != SQLITE_OK) {
        return rows;
      }
      registered = true;
    }
    try {
      // 0x0d: a leaf page of a rowid table, whose cells are rows.
      Statement kind(
          database,
          "SELECT hex(substr(data, CASE WHEN pgno = 1 THEN 101 ELSE 1 END, 1)) FROM sqlite_dbpage('main') "
          "WHERE pgno = ?1");
      kind.Bind(1, *page);
      if (!kind.Step() || kind.Text(0) != "0D") {
        continue;
      }
      Statement row_id(
          database, "SELECT value FROM sqlite_dbdata('main') WHERE pgno = ?1 AND cell = ?2 AND field = -1");
      row_id.Bind(1, *page).Bind(2, *cell);
      if (row_id.Step() && !row_id.IsNull(0)) {
        rows.push_back({table->name, row_id.Integer(0)});
      }
    } catch (const Failure& failure) {
      if (failure.Number() == kOutOfMemory) {
        throw;
      }
    }
  }
  return rows;
}

// Rebuilds every index inside a transaction that is kept only if the file then passes the check; otherwise
// the file goes back to exactly what it was.
bool RebuildIndexes(Connection& database) {
  database.Execute("BEGIN");
  bool sound = false;
  try {
    database.Execute("REINDEX");
    sound = IntegrityProblems(database, "integrity_check").empty();
  } catch (const Failure&) {
    sound = false;
  }
  if (sound) {
    database.Execute("COMMIT");
    return true;
  }
  if (sqlite3_get_autocommit(database.Handle()) == 0) {
    database.Execute("ROLLBACK");
  }
  return false;
}

// A name beside `path` that nothing uses yet, made by appending `suffix` and, when needed, a number; the
// file is created (empty) in the same step, so two runs can never pick the same one.
std::string CreateFreshBeside(platform::FileSystem& files, const std::string& path,
                              const std::string& suffix) {
  for (int number = 1;; ++number) {
    const std::string candidate =
        path + suffix + (number == 1 ? std::string() : "-" + std::to_string(number));
    const int error = files.CreateExclusive(candidate);
    if (error == 0) {
      return candidate;
    }
    if (error == EEXIST && number < 1000) {
      continue;
    }
    if (error == ENOSPC) {
      throw Failure(kDiskFull, "Spazio su disco insufficiente per " + Quoted(candidate) + ".");
    }
    throw Failure(kReadOnly, "Impossibile creare " + Quoted(candidate) + " per riparare " + Quoted(path) +
                                 " (errore di sistema " + std::to_string(error) + ").");
  }
}

// Keeps the damaged original under a name of its own beside it, never over an earlier kept copy, and puts
// the fresh file in its place. The original's bytes stay reachable at every instant.
std::string SwapInFresh(platform::FileSystem& files, const std::string& path, const std::string& fresh) {
  for (int number = 1;; ++number) {
    const std::string kept =
        path + kKeptSuffix + (number == 1 ? std::string() : "-" + std::to_string(number));
    // A second name for the original: it fails rather than replace anything already there.
    bool linked = true;
    try {
      files.Link(path, kept);
    } catch (const Failure&) {
      linked = false;
    }
    if (!linked && PathTaken(files, kept)) {
      if (number < 1000) {
        continue;
      }
      throw Failure(kInvalidPath, "Impossibile conservare " + Quoted(path) + ": troppe copie danneggiate.");
    }
    if (!linked) {
      // A file system without hard links: the original moves aside, then the fresh file takes its name.
      try {
        files.Rename(path, kept);
      } catch (const Failure& failure) {
        throw Failure(kReadOnly, "Impossibile conservare " + Quoted(path) + " come " + Quoted(kept) + ": " +
                                     failure.Description());
      }
    }
    try {
      files.Rename(fresh, path);
    } catch (const Failure& failure) {
      if (linked) {
        files.RemoveQuietly(kept);
      } else {
        try {
          files.Rename(kept, path);
        } catch (const Failure&) {
          // The original stays under the kept name, which the report gives.
        }
      }
      throw Failure(kReadOnly, "Impossibile sostituire " + Quoted(path) +
                                   " con la copia riparata: " + failure.Description());
    }
    files.SyncFolderOf(path);
    return kept;
  }
}

// Removes what an earlier repair of the same file left when it was stopped before its end: only the
// engine's own scratch file and its companions, never a kept damaged copy, and never a folder.
void RemoveLeftoverScratch(platform::FileSystem& files, const std::string& path) {
  for (const char* companion : {"", "-journal", "-wal", "-shm"}) {
    const std::string leftover = path + kFreshSuffix + companion;
    const platform::PathKind kind = files.KindOf(leftover);
    if (kind == platform::PathKind::File || kind == platform::PathKind::Link) {
      files.RemoveQuietly(leftover);
    }
  }
}

// The size of a file, 0 when there is none. Read only to measure progress, so from the system's file
// system whatever the engine's is.
std::int64_t SizeOf(const std::string& path) {
  return std::max<std::int64_t>(platform::SystemFileSystem().SizeOf(path), 0);
}

// The failure for a SQLite result code met on the fresh file.
Failure FreshFileFailure(sqlite3* handle, int code, const std::string& fresh) {
  switch (code & 0xff) {
    case SQLITE_FULL:
      return {kDiskFull, "Spazio su disco insufficiente per " + Quoted(fresh) + "."};
    case SQLITE_IOERR:
      return {kDiskOrNetworkError, "Errore del disco durante l'accesso a " + Quoted(fresh) + "."};
    case SQLITE_NOMEM:
      return {kOutOfMemory, "Memoria esaurita."};
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
      return {kReadOnly, "Impossibile scrivere in " + Quoted(fresh) +
                             ": il file è di sola lettura o mancano le autorizzazioni."};
    default:
      return {kEngineError, "Errore del motore di database su " + Quoted(fresh) + ": " +
                                (handle != nullptr ? sqlite3_errmsg(handle) : "errore sconosciuto") + "."};
  }
}

// A failure of the fresh file itself (disk full, I/O, memory): the repair cannot go on.
bool IsFreshFileFailure(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_FULL || primary == SQLITE_IOERR || primary == SQLITE_NOMEM ||
         primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN || primary == SQLITE_BUSY ||
         primary == SQLITE_PERM;
}

// Reads one SQL string literal ('...' with inner quotes doubled) starting at `at`; moves `at` past it.
std::optional<std::string> ReadLiteral(std::string_view sql, std::size_t& at) {
  if (at >= sql.size() || sql[at] != '\'') {
    return std::nullopt;
  }
  std::string text;
  for (++at;;) {
    const std::size_t quote = sql.find('\'', at);
    if (quote == std::string_view::npos) {
      return std::nullopt;
    }
    text.append(sql.substr(at, quote - at));
    at = quote + 1;
    if (at < sql.size() && sql[at] == '\'') {
      text.push_back('\'');
      ++at;
      continue;
    }
    return text;
  }
}

// A row as the recovery extension writes it: INSERT OR IGNORE INTO '<table>'(<columns>) VALUES (<values>),
// every name and value quoted by the extension itself.
struct RowInsert {
  std::string table;
  std::string_view columns_and_values;  // "(<columns>) VALUES (<values>)"
};

constexpr std::string_view kRowInsertPrefix = "INSERT OR IGNORE INTO ";

std::optional<RowInsert> ParseRowInsert(std::string_view sql) {
  std::size_t at = kRowInsertPrefix.size();
  std::optional<std::string> table = ReadLiteral(sql, at);
  if (!table || at >= sql.size() || sql[at] != '(') {
    return std::nullopt;
  }
  return RowInsert{std::move(*table), sql.substr(at)};
}

// One value of such a row written as a plain literal: NULL, an integer, a string or a blob.
struct PlainValue {
  int type = SQLITE_NULL;
  std::int64_t integer = 0;
  std::string bytes;  // the string's text or the blob's bytes
};

int HexDigit(char digit) {
  if (digit >= '0' && digit <= '9') {
    return digit - '0';
  }
  if (digit >= 'A' && digit <= 'F') {
    return digit - 'A' + 10;
  }
  if (digit >= 'a' && digit <= 'f') {
    return digit - 'a' + 10;
  }
  return -1;
}

// Reads one plain literal value starting at `at` into `value`; moves `at` past it. False for anything
// else (a real number, an expression), which is then left to SQLite's own parser.
bool ReadPlainValue(std::string_view sql, std::size_t& at, PlainValue& value) {
  if (sql.compare(at, 4, "NULL") == 0) {
    value.type = SQLITE_NULL;
    at += 4;
    return true;
  }
  if (at < sql.size() && sql[at] == '\'') {
    std::optional<std::string> text = ReadLiteral(sql, at);
    if (!text) {
      return false;
    }
    value.type = SQLITE_TEXT;
    value.bytes = std::move(*text);
    return true;
  }
  if (at + 1 < sql.size() && (sql[at] == 'X' || sql[at] == 'x') && sql[at + 1] == '\'') {
    const std::size_t end = sql.find('\'', at + 2);
    if (end == std::string_view::npos || (end - at - 2) % 2 != 0) {
      return false;
    }
    value.type = SQLITE_BLOB;
    value.bytes.clear();
    for (std::size_t digit = at + 2; digit < end; digit += 2) {
      const int high = HexDigit(sql[digit]);
      const int low = HexDigit(sql[digit + 1]);
      if (high < 0 || low < 0) {
        return false;
      }
      value.bytes.push_back(static_cast<char>(high * 16 + low));
    }
    at = end + 1;
    return true;
  }
  // An integer: an optional minus and digits, within 64 bits, followed by nothing that would make it a
  // real number.
  std::size_t end = at + (at < sql.size() && sql[at] == '-' ? 1 : 0);
  const std::size_t digits = end;
  while (end < sql.size() && sql[end] >= '0' && sql[end] <= '9') {
    ++end;
  }
  if (end == digits || (end < sql.size() && sql[end] != ',' && sql[end] != ')')) {
    return false;
  }
  const auto [stop, error] = std::from_chars(sql.data() + at, sql.data() + end, value.integer);
  if (error != std::errc() || stop != sql.data() + end) {
    return false;
  }
  value.type = SQLITE_INTEGER;
  at = end;
  return true;
}

// Reads the values of a statement from `at` on: plain literals, separated by ", " and closed by ")" at
// the very end. False when any of them is not a plain literal.
bool ReadPlainValues(std::string_view sql, std::size_t at, std::vector<PlainValue>& values,
                     std::size_t& count) {
  count = 0;
  for (;;) {
    if (values.size() <= count) {
      values.resize(count + 1);
    }
    if (!ReadPlainValue(sql, at, values[count])) {
      return false;
    }
    ++count;
    if (sql.compare(at, 2, ", ") == 0) {
      at += 2;
      continue;
    }
    return at + 1 == sql.size() && sql[at] == ')';
  }
}

// Splits a row as the recovery extension writes it into its head ("INSERT OR IGNORE INTO '<table>'(
// <columns>) VALUES (") and its values, when every value is a plain literal, one for each column.
bool ParsePlainRow(std::string_view sql, std::string_view& head, std::vector<PlainValue>& values,
                   std::size_t& count) {
  std::size_t at = kRowInsertPrefix.size();
  if (!StartsWith(sql, kRowInsertPrefix) || !ReadLiteral(sql, at) || at >= sql.size() || sql[at] != '(') {
    return false;
  }
  ++at;
  std::size_t columns = 0;
  for (;;) {
    if (sql.compare(at, 7, "_rowid_") == 0) {
      at += 7;
    } else if (!ReadLiteral(sql, at)) {
      return false;
    }
    ++columns;
    if (sql.compare(at, 2, ", ") == 0) {
      at += 2;
      continue;
    }
    break;
  }
  constexpr std::string_view kValues = ") VALUES (";
  if (sql.compare(at, kValues.size(), kValues) != 0) {
    return false;
  }
  at += kValues.size();
  head = sql.substr(0, at);
  return ReadPlainValues(sql, at, values, count) && count == columns;
}

// What the recovery put where the operator must look: rows without their table, rows set aside, rows
// that could be read but not written, and objects that could not be made again.
struct Outcome {
  std::string lost_and_found;
  std::int64_t lost_and_found_rows = 0;
  std::map<std::string, std::int64_t> set_aside;      // side table -> rows its table refused
  std::map<std::string, std::int64_t> damaged_aside;  // side table -> rows whose cell was damaged
  std::int64_t rows_not_written = 0;
  std::vector<std::string> not_recreated;  // "'name' (why)"

  bool Empty() const {
    return lost_and_found_rows == 0 && set_aside.empty() && damaged_aside.empty() && rows_not_written == 0 &&
           not_recreated.empty();
  }
};

// The fresh file, written by running, one by one and in the order given, the statements the recovery
// extension hands over. They are run by a thread of their own while the recovery goes on reading the
// damaged file (or, when no thread can be had, at once in the caller's). A row that its table refuses (a
// NOT NULL, CHECK or UNIQUE constraint its data no longer meets) goes to a side table of the fresh file
// without constraints, so that no row that could be read is lost.
class FreshWriter {
 public:
  FreshWriter(std::string path, std::string original, const std::vector<SchemaObject>& schema,
              std::int64_t size_limit)
      : path_(std::move(path)), original_(std::move(original)), schema_(schema), size_limit_(size_limit) {
    const int opened = sqlite3_open_v2(
        path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, nullptr);
    if (opened != SQLITE_OK) {
      const Failure failure = FreshFileFailure(db_, opened, path_);
      sqlite3_close(db_);
      db_ = nullptr;
      throw failure;
    }
    // No trigger of the damaged file may fire on the rows as they are written or moved aside.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    // The file is not in place yet: a crash loses only the fresh copy, which the next repair removes.
    Run("PRAGMA journal_mode = MEMORY");
    Run("PRAGMA synchronous = OFF");
    try {
      worker_ = std::thread([this] { WriteHanded(); });
    } catch (const std::system_error&) {
      // No thread to be had: each statement is run as it is handed over.
    }
  }
  ~FreshWriter() {
    StopWriting(true);
    plain_statements_.clear();
    sqlite3_close(db_);
  }
  FreshWriter(const FreshWriter&) = delete;
  FreshWriter& operator=(const FreshWriter&) = delete;

  // For sqlite3_recover_init_sql: hands one statement over to be run, or stops the recovery once writing
  // has failed.
  static int Take(void* self, const char* sql) noexcept {
    return static_cast<FreshWriter*>(self)->Hand(sql) ? SQLITE_OK : SQLITE_ABORT;
  }

  // Waits until every statement handed over has been run (or writing has stopped on a failure). The
  // connection is then the caller's alone.
  void FinishWriting() { StopWriting(false); }

  // The failure that stopped the recovery from here, if any. Only after FinishWriting.
  void RethrowIfStopped() const {
    if (stopped_) {
      std::rethrow_exception(stopped_);
    }
  }

  sqlite3* Handle() const noexcept { return db_; }
  Outcome& Result() noexcept { return outcome_; }

  // Runs SQL of the engine's own on the fresh file. Throws Failure.
  void Run(const std::string& sql) {
    const int result = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) {
      throw FreshFileFailure(db_, result, path_);
    }
  }

  // Moves a row that came back from a damaged cell out of its table into the table's side table.
  void MoveAside(const SuspectRow& row) {
    auto side = side_names_.find(row.table);
    if (side == side_names_.end()) {
      const std::optional<std::string> created = CreateSideTable(row.table);
      if (!created) {
        return;
      }
      side = side_names_.emplace(row.table, *created).first;
    }
    const std::string& columns = side_columns_[row.table];
    const std::string source = "main." + QuoteIdentifier(row.table);
    Run("SAVEPOINT spostamento");
    sqlite3_stmt* copy = nullptr;
    sqlite3_prepare_v2(db_,
                       ("INSERT INTO main." + QuoteIdentifier(side->second) + " (" + columns + ") SELECT " +
                        columns + " FROM " + source + " WHERE _rowid_ = ?1")
                           .c_str(),
                       -1, &copy, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> copy_owner(copy, sqlite3_finalize);
    sqlite3_stmt* remove = nullptr;
    sqlite3_prepare_v2(db_, ("DELETE FROM " + source + " WHERE _rowid_ = ?1").c_str(), -1, &remove, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> remove_owner(remove, sqlite3_finalize);
    bool moved = false;
    if (copy != nullptr && remove != nullptr) {
      sqlite3_bind_int64(copy, 1, row.row_id);
      sqlite3_bind_int64(remove, 1, row.row_id);
      moved = sqlite3_step(copy) == SQLITE_DONE && sqlite3_changes(db_) == 1 &&
              sqlite3_step(remove) == SQLITE_DONE && sqlite3_changes(db_) == 1;
    }
    if (moved) {
      Run("RELEASE spostamento");
      ++outcome_.damaged_aside[side->second];
    } else {
      Run("ROLLBACK TO spostamento");
      Run("RELEASE spostamento");
    }
  }

  // Puts the rows the extension found off every table back where they can only have come from. When the
  // check blamed no table at all, every table was read whole: what the extension found elsewhere are entries
  // of damaged indexes (rebuilt from the tables) or pages of no b-tree, and they go. When it blamed exactly
  // one table with row ids, the rows with a row id that fit its columns are its own: they go back into it
  // (a row it refuses, or whose row id is taken, stays where it was found).
  void PutBackOrphans(const Blame& blame, const std::vector<SchemaObject>& schema) {
    if (outcome_.lost_and_found.empty()) {
      return;
    }
    const std::string found = "main." + QuoteIdentifier(outcome_.lost_and_found);
    if (blame.only_indexes) {
      Run("DROP TABLE " + found);
      outcome_.lost_and_found_rows = 0;
      return;
    }
    DropKnownIndexEntries(found, schema);
    std::vector<std::string> rowid_tables;
    for (const std::string& name : blame.damaged_tables) {
      const SchemaObject* object = FindObject(schema, name);
      if (object != nullptr && object->sql.find("WITHOUT ROWID") == std::string::npos &&
          object->sql.find("without rowid") == std::string::npos) {
        rowid_tables.push_back(name);
      }
    }
    if (rowid_tables.size() != 1 || blame.schema_damaged) {
      if (outcome_.lost_and_found_rows == 0) {
        Run("DROP TABLE " + found);
      }
      return;
    }
    const std::string& table = rowid_tables.front();
    // The table's stored columns in record order, and which of them (if any) is the row id itself.
    std::vector<std::string> columns;
    int row_id_column = -1;
    {
      sqlite3_stmt* list = nullptr;
      sqlite3_prepare_v2(
          db_,
          "SELECT name, hidden, pk, upper(type) = 'INTEGER', (SELECT count(*) FROM "
          "pragma_table_xinfo(?1, 'main') WHERE pk > 0) FROM pragma_table_xinfo(?1, 'main') ORDER BY cid",
          -1, &list, nullptr);
      const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(list, sqlite3_finalize);
      if (list == nullptr) {
        return;
      }
      sqlite3_bind_text(list, 1, table.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(list) == SQLITE_ROW) {
        if (sqlite3_column_int(list, 1) != 0) {
          return;  // hidden or generated columns: the record order is not the declared one
        }
        if (sqlite3_column_int(list, 2) == 1 && sqlite3_column_int(list, 3) != 0 &&
            sqlite3_column_int(list, 4) == 1) {
          row_id_column = static_cast<int>(columns.size());
        }
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(list, 0));
        columns.emplace_back(name != nullptr ? name : "");
      }
    }
    if (columns.empty()) {
      return;
    }
    std::string targets = "_rowid_";
    std::string values = "id";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (static_cast<int>(i) != row_id_column) {
        targets += ", " + QuoteIdentifier(columns[i]);
        values += ", " + ColumnOfFound(i);
      }
    }
    Run("SAVEPOINT ritorno");
    sqlite3_stmt* rows = nullptr;
    sqlite3_prepare_v2(db_,
                       ("SELECT rowid FROM " + found + " WHERE id IS NOT NULL AND nfield <= " +
                        std::to_string(columns.size()) + " ORDER BY rowid")
                           .c_str(),
                       -1, &rows, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> rows_owner(rows, sqlite3_finalize);
    sqlite3_stmt* put = nullptr;
    sqlite3_prepare_v2(db_,
                       ("INSERT OR IGNORE INTO main." + QuoteIdentifier(table) + " (" + targets +
                        ") SELECT " + values + " FROM " + found + " WHERE rowid = ?1")
                           .c_str(),
                       -1, &put, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> put_owner(put, sqlite3_finalize);
    sqlite3_stmt* remove = nullptr;
    sqlite3_prepare_v2(db_, ("DELETE FROM " + found + " WHERE rowid = ?1").c_str(), -1, &remove, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> remove_owner(remove, sqlite3_finalize);
    if (rows == nullptr || put == nullptr || remove == nullptr) {
      // A column the lost-and-found table lacks: nothing fits, and everything stays where it was found.
      Run("ROLLBACK TO ritorno");
      Run("RELEASE ritorno");
      return;
    }
    std::vector<std::int64_t> candidates;
    while (sqlite3_step(rows) == SQLITE_ROW) {
      candidates.push_back(sqlite3_column_int64(rows, 0));
    }
    std::vector<std::int64_t> put_back;
    for (const std::int64_t candidate : candidates) {
      sqlite3_bind_int64(put, 1, candidate);
      const int result = sqlite3_step(put);
      sqlite3_reset(put);
      if (result != SQLITE_DONE) {
        if (IsFreshFileFailure(result)) {
          throw FreshFileFailure(db_, result, path_);
        }
        continue;
      }
      if (sqlite3_changes(db_) == 1) {
        put_back.push_back(candidate);
        --outcome_.lost_and_found_rows;
      }
    }
    // What went back leaves the lost-and-found table; when nothing else is left there, the whole table
    // goes below instead.
    if (outcome_.lost_and_found_rows > 0) {
      for (const std::int64_t row : put_back) {
        sqlite3_bind_int64(remove, 1, row);
        if (sqlite3_step(remove) != SQLITE_DONE) {
          throw FreshFileFailure(db_, sqlite3_errcode(db_), path_);
        }
        sqlite3_reset(remove);
      }
    }
    Run("RELEASE ritorno");
    if (outcome_.lost_and_found_rows == 0) {
      Run("DROP TABLE " + found);
    }
  }

  // Drops from the fresh schema the virtual tables whose module this program lacks: their definition
  // stays in the kept original, and the report names them.
  void DropUnusableVirtualTables() {
    std::vector<std::string> unusable;
    {
      sqlite3_stmt* list = nullptr;
      if (sqlite3_prepare_v2(db_, "SELECT name FROM main.sqlite_schema WHERE type = 'table' AND rootpage = 0",
                             -1, &list, nullptr) != SQLITE_OK) {
        throw FreshFileFailure(db_, sqlite3_errcode(db_), path_);
      }
      const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(list, sqlite3_finalize);
      while (sqlite3_step(list) == SQLITE_ROW) {
        unusable.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)));
      }
    }
    std::vector<std::string> dropped;
    for (const std::string& name : unusable) {
      sqlite3_stmt* probe = nullptr;
      const int prepared = sqlite3_prepare_v2(
          db_, ("SELECT * FROM main." + QuoteIdentifier(name) + " LIMIT 0").c_str(), -1, &probe, nullptr);
      sqlite3_finalize(probe);
      if (prepared != SQLITE_OK) {
        outcome_.not_recreated.push_back(Quoted(name) + " (" + sqlite3_errmsg(db_) + ")");
        dropped.push_back(name);
      }
    }
    if (dropped.empty()) {
      return;
    }
    Run("PRAGMA writable_schema = ON");
    for (const std::string& name : dropped) {
      sqlite3_stmt* drop = nullptr;
      sqlite3_prepare_v2(db_,
                         "DELETE FROM main.sqlite_schema WHERE type = 'table' AND rootpage = 0 AND name = ?1",
                         -1, &drop, nullptr);
      const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(drop, sqlite3_finalize);
      sqlite3_bind_text(drop, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      if (drop == nullptr || sqlite3_step(drop) != SQLITE_DONE) {
        throw FreshFileFailure(db_, sqlite3_errcode(db_), path_);
      }
    }
    Run("PRAGMA writable_schema = RESET");
    Run("PRAGMA writable_schema = OFF");
  }

 private:
  bool Hand(const char* sql) noexcept {
    if (!worker_.joinable()) {
      try {
        Apply(sql);
        return true;
      } catch (...) {
        stopped_ = std::current_exception();
        return false;
      }
    }
    try {
      pending_.emplace_back(sql);
      pending_bytes_ += pending_.back().size();
      if (pending_.size() >= kStatementsPerBatch || pending_bytes_ >= kBytesPerBatch) {
        return HandPending();
      }
      return true;
    } catch (...) {
      const std::lock_guard<std::mutex> lock(queue_mutex_);
      if (!failed_) {
        stopped_ = std::current_exception();
        failed_ = true;
      }
      return false;
    }
  }

  // Passes the statements gathered so far to the writing thread, waiting while it is too far behind.
  // False once writing has failed.
  bool HandPending() {
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      queue_changed_.wait(lock, [this] {
        return failed_ || batches_.empty() ||
               (batches_.size() < kMostBatchesAhead && queued_bytes_ < kMostBytesAhead);
      });
      if (failed_) {
        pending_.clear();
        pending_bytes_ = 0;
        return false;
      }
      if (pending_.empty()) {
        return true;
      }
      queued_bytes_ += pending_bytes_;
      batches_.push_back(std::move(pending_));
    }
    pending_.clear();
    pending_bytes_ = 0;
    queue_changed_.notify_all();
    return true;
  }

  // The writing thread: runs what is handed over, in order, until told there is no more; the first
  // failure is kept and ends it.
  void WriteHanded() noexcept {
    for (;;) {
      std::vector<std::string> batch;
      {
        std::unique_lock<std::mutex> lock(queue_mutex_);
        queue_changed_.wait(lock, [this] { return !batches_.empty() || no_more_; });
        if (batches_.empty() || abandoned_) {
          return;
        }
        batch = std::move(batches_.front());
        batches_.pop_front();
      }
      queue_changed_.notify_all();
      std::size_t bytes = 0;
      try {
        for (const std::string& sql : batch) {
          bytes += sql.size();
          Apply(sql.c_str());
        }
      } catch (...) {
        const std::lock_guard<std::mutex> lock(queue_mutex_);
        if (!failed_) {
          stopped_ = std::current_exception();
          failed_ = true;
        }
        batches_.clear();
        queued_bytes_ = 0;
        queue_changed_.notify_all();
        return;
      }
      {
        const std::lock_guard<std::mutex> lock(queue_mutex_);
        queued_bytes_ -= std::min(queued_bytes_, bytes);
      }
    }
  }

  // Ends the writing thread: once it has run what is left, or, when `abandon`, at once.
  void StopWriting(bool abandon) noexcept {
    if (!worker_.joinable()) {
      return;
    }
    if (!abandon) {
      try {
        HandPending();
      } catch (...) {
        const std::lock_guard<std::mutex> lock(queue_mutex_);
        if (!failed_) {
          stopped_ = std::current_exception();
          failed_ = true;
        }
      }
    }
    {
      const std::lock_guard<std::mutex> lock(queue_mutex_);
      no_more_ = true;
      abandoned_ = abandoned_ || abandon;
    }
    queue_changed_.notify_all();
    worker_.join();
  }

  void Apply(const char* text) {
    const std::string_view sql(text);
    if (++statements_ % kStatementsBetweenSizeChecks == 0) {
      CheckSize();
    }
    if (StartsWith(sql, kRowInsertPrefix)) {
      InsertRow(sql);
      return;
    }
    if (!outcome_.lost_and_found.empty() &&
        StartsWith(sql, "INSERT INTO " + outcome_.lost_and_found + " VALUES(")) {
      InsertFound(sql,
                  std::strlen("INSERT INTO ") + outcome_.lost_and_found.size() + std::strlen(" VALUES("));
      ++outcome_.lost_and_found_rows;
      return;
    }
    if (StartsWith(sql, std::string("CREATE TABLE ") + kLostAndFound)) {
      // The extension picks the name (numbered when the file already has one): it comes next.
      const std::size_t begin = std::strlen("CREATE TABLE ");
      outcome_.lost_and_found = std::string(sql.substr(begin, sql.find('(') - begin));
      RunHanded(sql);
      return;
    }
    if (StartsWith(sql, "CREATE ")) {
      // An object of the damaged file. One that cannot be made here (an unknown collation, say) is left
      // out and reported; its definition stays in the kept original.
      const int result = sqlite3_exec(db_, text, nullptr, nullptr, nullptr);
      if (result != SQLITE_OK) {
        if (IsFreshFileFailure(result)) {
          throw FreshFileFailure(db_, result, path_);
        }
        outcome_.not_recreated.push_back(NameOfDefinition(sql) + " (" + sqlite3_errmsg(db_) + ")");
      }
      return;
    }
    RunHanded(sql);
  }

  // Removes from the lost-and-found table the entries of pages of an index (key values, then the row id)
  // whose row is in its table with those very values: they hold nothing the table does not. An entry of a
  // row that did not come back stays, as what is left of it.
  void DropKnownIndexEntries(const std::string& found, const std::vector<SchemaObject>& schema) {
    for (const SchemaObject& index : schema) {
      if (index.type != "index" || index.root_page <= 0) {
        continue;
      }
      const SchemaObject* table = FindObject(schema, index.table);
      if (table == nullptr || table->sql.find("WITHOUT ROWID") != std::string::npos ||
          table->sql.find("without rowid") != std::string::npos) {
        continue;
      }
      std::vector<std::string> key;
      bool plain = true;
      {
        sqlite3_stmt* columns = nullptr;
        sqlite3_prepare_v2(
            db_, "SELECT cid, name FROM pragma_index_xinfo(?1, 'main') WHERE key = 1 ORDER BY seqno", -1,
            &columns, nullptr);
        const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(columns, sqlite3_finalize);
        if (columns == nullptr) {
          continue;
        }
        sqlite3_bind_text(columns, 1, index.name.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(columns) == SQLITE_ROW) {
          const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(columns, 1));
          plain = plain && sqlite3_column_int(columns, 0) >= 0 && name != nullptr;
          key.emplace_back(name != nullptr ? name : "");
        }
      }
      if (!plain || key.empty()) {
        continue;
      }
      std::string matches = "t._rowid_ = f." + ColumnOfFound(key.size());
      for (std::size_t i = 0; i < key.size(); ++i) {
        matches += " AND t." + QuoteIdentifier(key[i]) + " IS f." + ColumnOfFound(i);
      }
      const std::string sql = "DELETE FROM " + found +
                              " AS f WHERE f.id IS NULL AND f.nfield = " + std::to_string(key.size() + 1) +
                              " AND EXISTS (SELECT 1 FROM main." + QuoteIdentifier(table->name) +
                              " AS t WHERE " + matches + ")";
      const int result = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
      if (result == SQLITE_OK) {
        outcome_.lost_and_found_rows -= sqlite3_changes64(db_);
      } else if (IsFreshFileFailure(result)) {
        throw FreshFileFailure(db_, result, path_);
      }
      // Otherwise (a column the lost-and-found table lacks, say): the entries stay.
    }
  }

  // The lost-and-found table's column for field `index` of a record.
  static std::string ColumnOfFound(std::size_t index) { return "c" + std::to_string(index); }

  // Runs a statement of the extension's that must succeed.
  void RunHanded(std::string_view sql) {
    const int result = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) {
      throw FreshFileFailure(db_, result, path_);
    }
  }

  // The quoted name of the damaged file's object that a CREATE statement stands for.
  std::string NameOfDefinition(std::string_view sql) const {
    for (const SchemaObject& object : schema_) {
      if (!object.sql.empty() && object.sql == sql) {
        return Quoted(object.name);
      }
    }
    return Quoted(std::string(sql.substr(0, 60)));
  }

  // Runs a statement of the extension's whose values are plain literals (NULL, integers, strings, blobs)
  // through a statement prepared once for its head (the text up to its values) and their number, the
  // values bound: what the text itself would do. Gives its result code, or nothing when it cannot be run
  // so (too many kinds of statement) and the text is left to SQLite's parser; `written` says whether it
  // changed one row.
  std::optional<int> RunPlain(std::string_view head, std::size_t count, bool& written) {
    std::string key(head);
    key += std::to_string(count);
    auto cached = plain_statements_.find(key);
    if (cached == plain_statements_.end()) {
      if (plain_statements_.size() >= kMostPlainStatements) {
        return std::nullopt;
      }
      std::string text(head);
      for (std::size_t value = 1; value <= count; ++value) {
        text += (value == 1 ? "?" : ", ?") + std::to_string(value);
      }
      text += ")";
      sqlite3_stmt* prepared = nullptr;
      if (sqlite3_prepare_v3(db_, text.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &prepared, nullptr) !=
          SQLITE_OK) {
        sqlite3_finalize(prepared);
        return std::nullopt;
      }
      cached = plain_statements_.emplace(std::move(key), StatementOwner(prepared, sqlite3_finalize)).first;
    }
    sqlite3_stmt* statement = cached->second.get();
    for (std::size_t index = 0; index < count; ++index) {
      const PlainValue& value = plain_values_[index];
      const int parameter = static_cast<int>(index) + 1;
      switch (value.type) {
        case SQLITE_INTEGER:
          sqlite3_bind_int64(statement, parameter, value.integer);
          break;
        case SQLITE_TEXT:
          sqlite3_bind_text64(statement, parameter, value.bytes.data(), value.bytes.size(), SQLITE_STATIC,
                              SQLITE_UTF8);
          break;
        case SQLITE_BLOB:
          sqlite3_bind_blob64(statement, parameter, value.bytes.data(), value.bytes.size(), SQLITE_STATIC);
          break;
        default:
          sqlite3_bind_null(statement, parameter);
          break;
      }
    }
    const int result = sqlite3_step(statement);
    written = result == SQLITE_DONE && sqlite3_changes(db_) == 1;
    std::optional<Failure> failure;
    if (result != SQLITE_DONE && IsFreshFileFailure(result)) {
      failure = FreshFileFailure(db_, result, path_);
    }
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    if (failure) {
      throw *failure;
    }
    return result;
  }

  // Writes a row to the lost-and-found table; it must go in.
  void InsertFound(std::string_view sql, std::size_t values_at) {
    std::size_t count = 0;
    bool written = false;
    std::optional<int> result;
    if (ReadPlainValues(sql, values_at, plain_values_, count)) {
      result = RunPlain(sql.substr(0, values_at), count, written);
    }
    if (!result) {
      RunHanded(sql);
    } else if (*result != SQLITE_DONE) {
      throw FreshFileFailure(db_, *result, path_);
    }
  }

  void InsertRow(std::string_view sql) {
    std::string_view head;
    std::size_t count = 0;
    bool written = false;
    if (ParsePlainRow(sql, head, plain_values_, count)) {
      const std::optional<int> result = RunPlain(head, count, written);
      if (written) {
        return;
      }
      if (result) {
        // Refused: set aside below, as when SQLite's parser has read the text.
        const std::optional<RowInsert> row = ParseRowInsert(sql);
        if (!row || !PutAside(*row)) {
          ++outcome_.rows_not_written;
        }
        return;
      }
    }
    sqlite3_stmt* insert = nullptr;
    int result = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &insert, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(insert, sqlite3_finalize);
    if (result == SQLITE_OK) {
      result = sqlite3_step(insert);
      if (result == SQLITE_DONE && sqlite3_changes(db_) == 1) {
        return;
      }
    }
    if (result != SQLITE_DONE && IsFreshFileFailure(result)) {
      throw FreshFileFailure(db_, result, path_);
    }
    // Refused (ignored by its conflict clause, or a value the table cannot take): set it aside.
    const std::optional<RowInsert> row = ParseRowInsert(sql);
    if (!row || !PutAside(*row)) {
      ++outcome_.rows_not_written;
    }
  }

  // Writes a refused row to its table's side table. False when even that cannot take it.
  bool PutAside(const RowInsert& row) {
    auto side = side_names_.find(row.table);
    if (side == side_names_.end()) {
      const std::optional<std::string> created = CreateSideTable(row.table);
      if (!created) {
        return false;
      }
      side = side_names_.emplace(row.table, *created).first;
    }
    const std::string sql =
        "INSERT INTO main." + QuoteIdentifier(side->second) + std::string(row.columns_and_values);
    const int result = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) {
      if (IsFreshFileFailure(result)) {
        throw FreshFileFailure(db_, result, path_);
      }
      return false;
    }
    ++outcome_.set_aside[side->second];
    return true;
  }

  bool NameTaken(const std::string& name) const {
    if (FindObject(schema_, name) != nullptr) {
      return true;
    }
    sqlite3_stmt* lookup = nullptr;
    sqlite3_prepare_v2(db_, "SELECT 1 FROM main.sqlite_schema WHERE name = ?1 COLLATE NOCASE", -1, &lookup,
                       nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(lookup, sqlite3_finalize);
    sqlite3_bind_text(lookup, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    return lookup == nullptr || sqlite3_step(lookup) != SQLITE_DONE;
  }

  // A table without constraints holding every stored column of `table` (and its row id, as a column of
  // its own), under a name that neither the damaged file nor the fresh one uses.
  std::optional<std::string> CreateSideTable(const std::string& table) {
    std::string columns;
    {
      sqlite3_stmt* list = nullptr;
      sqlite3_prepare_v2(db_, "SELECT name, hidden FROM pragma_table_xinfo(?1, 'main') ORDER BY cid", -1,
                         &list, nullptr);
      const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(list, sqlite3_finalize);
      if (list == nullptr) {
        return std::nullopt;
      }
      sqlite3_bind_text(list, 1, table.c_str(), -1, SQLITE_TRANSIENT);
      bool without_row_id = false;
      {
        sqlite3_stmt* kind = nullptr;
        sqlite3_prepare_v2(db_, "SELECT wr FROM pragma_table_list(?1, 'main')", -1, &kind, nullptr);
        const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> kind_owner(kind, sqlite3_finalize);
        sqlite3_bind_text(kind, 1, table.c_str(), -1, SQLITE_TRANSIENT);
        without_row_id =
            kind != nullptr && sqlite3_step(kind) == SQLITE_ROW && sqlite3_column_int(kind, 0) != 0;
      }
      if (!without_row_id) {
        columns = "_rowid_";
      }
      while (sqlite3_step(list) == SQLITE_ROW) {
        // Generated columns (hidden 2 and 3) are computed, not stored: the extension does not write them.
        if (sqlite3_column_int(list, 1) == 0 || sqlite3_column_int(list, 1) == 1) {
          const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(list, 0));
          columns += (columns.empty() ? "" : ", ") + QuoteIdentifier(name != nullptr ? name : "");
        }
      }
    }
    if (columns.empty()) {
      return std::nullopt;
    }
    side_columns_[table] = columns;
    const std::string base = (InternalName(table) ? "tabella_" + table : table) + "_righe_scartate";
    std::string name;
    for (int number = 1;; ++number) {
      name = base + (number == 1 ? std::string() : "_" + std::to_string(number));
      if (!NameTaken(name)) {
        break;
      }
      if (number >= 1000) {
        return std::nullopt;
      }
    }
    const int result =
        sqlite3_exec(db_, ("CREATE TABLE main." + QuoteIdentifier(name) + " (" + columns + ")").c_str(),
                     nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) {
      if (IsFreshFileFailure(result)) {
        throw FreshFileFailure(db_, result, path_);
      }
      return std::nullopt;
    }
    return name;
  }

  void CheckSize() const {
    const std::int64_t size = SizeOf(path_) + SizeOf(path_ + "-journal");
    if (size > size_limit_) {
      throw Failure(kDatabaseDamaged, "Impossibile riparare " + Quoted(original_) +
                                          ": la copia ricostruita supera " +
                                          std::to_string(size_limit_ >> 20) +
                                          " MB, troppo per il file danneggiato. Il file è rimasto com'era.");
    }
  }

  sqlite3* db_ = nullptr;
  std::string path_;
  std::string original_;
  const std::vector<SchemaObject>& schema_;
  std::int64_t size_limit_;
  std::int64_t statements_ = 0;
  std::exception_ptr stopped_;
  // What is handed over to the writing thread, and how it is told to stop.
  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::vector<std::string> pending_;  // gathered by the recovery's thread, not handed over yet
  std::size_t pending_bytes_ = 0;
  std::deque<std::vector<std::string>> batches_;
  std::size_t queued_bytes_ = 0;
  bool no_more_ = false;
  bool abandoned_ = false;
  bool failed_ = false;
  std::thread worker_;
  // The statements that write rows, by the head of the text they stand for and their number of values,
  // and the values of the row at hand.
  using StatementOwner = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;
  std::map<std::string, StatementOwner> plain_statements_;
  std::vector<PlainValue> plain_values_;
  std::map<std::string, std::string> side_names_;    // table -> its side table
  std::map<std::string, std::string> side_columns_;  // table -> the side table's columns
  Outcome outcome_;
};

// Limits SQLite's memory for as long as it lives, and gives the old limit back.
class HeapLimit {
 public:
  explicit HeapLimit(std::int64_t limit) : previous_(sqlite3_hard_heap_limit64(-1)) {
    if (previous_ == 0 || previous_ > limit) {
      sqlite3_hard_heap_limit64(limit);
    }
  }
  ~HeapLimit() { sqlite3_hard_heap_limit64(previous_); }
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

// What the repaired file is known to lack or hold out of place, for the operator.
std::string LossReport(const Blame& blame, const Outcome& outcome, const std::string& kept) {
  std::vector<std::string> parts;
  if (!blame.damaged_tables.empty()) {
    parts.push_back("pagine danneggiate in " + QuotedList(blame.damaged_tables));
  } else if (blame.schema_damaged) {
    parts.push_back("pagine danneggiate nello schema del database");
  } else if (!blame.only_indexes) {
    parts.push_back("pagine danneggiate");
  }
  if (outcome.lost_and_found_rows > 0) {
    const std::int64_t rows = outcome.lost_and_found_rows;
    parts.push_back(std::to_string(rows) +
                    (rows == 1 ? " riga ritrovata fuori dalla sua tabella, in "
                               : " righe ritrovate fuori dalla loro tabella, in ") +
                    Quoted(outcome.lost_and_found));
  }
  for (const auto& [side, rows] : outcome.set_aside) {
    parts.push_back(std::to_string(rows) +
                    (rows == 1 ? " riga messa da parte in " : " righe messe da parte in ") + Quoted(side));
  }
  for (const auto& [side, rows] : outcome.damaged_aside) {
    parts.push_back(
        std::to_string(rows) +
        (rows == 1 ? " riga danneggiata messa da parte in " : " righe danneggiate messe da parte in ") +
        Quoted(side));
  }
  if (outcome.rows_not_written > 0) {
    const std::int64_t rows = outcome.rows_not_written;
    parts.push_back(std::to_string(rows) +
                    (rows == 1 ? " riga letta ma non riscrivibile" : " righe lette ma non riscrivibili"));
  }
  if (!outcome.not_recreated.empty()) {
    std::string objects;
    for (const std::string& object : outcome.not_recreated) {
      objects += (objects.empty() ? "" : ", ") + object;
    }
    parts.push_back("oggetti non ricreati: " + objects);
  }
  std::string text = "Database riparato: ";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    text += (i == 0 ? "" : "; ") + parts[i];
  }
  return text + "; l'originale danneggiato è in " + Quoted(kept) + ".";
}

// Names, with why, the objects of the damaged file that the fresh one lacks and that nothing reported yet.
void NoteObjectsLeftOut(sqlite3* fresh, const std::vector<SchemaObject>& schema, Outcome& outcome) {
  for (const SchemaObject& object : schema) {
    if (object.sql.empty() || InternalName(object.name)) {
      continue;
    }
    sqlite3_stmt* lookup = nullptr;
    sqlite3_prepare_v2(fresh, "SELECT 1 FROM main.sqlite_schema WHERE name = ?1", -1, &lookup, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(lookup, sqlite3_finalize);
    sqlite3_bind_text(lookup, 1, object.name.c_str(), -1, SQLITE_TRANSIENT);
    if (lookup == nullptr || sqlite3_step(lookup) != SQLITE_DONE) {
      continue;
    }
    bool reported = false;
    for (const std::string& known : outcome.not_recreated) {
      reported = reported || StartsWith(known, Quoted(object.name) + " ");
    }
    if (reported) {
      continue;
    }
    // Why: what SQLite says of the definition on an empty in-memory database, where it is only parsed.
    std::string why = "la definizione salvata nel file non è valida";
    sqlite3* scratch = nullptr;
    if (sqlite3_open_v2(":memory:", &scratch, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) ==
        SQLITE_OK) {
      sqlite3_stmt* parsed = nullptr;
      if (sqlite3_prepare_v2(scratch, object.sql.c_str(), -1, &parsed, nullptr) != SQLITE_OK) {
        why += std::string(" (") + sqlite3_errmsg(scratch) + ")";
      }
      sqlite3_finalize(parsed);
    }
    sqlite3_close(scratch);
    outcome.not_recreated.push_back(Quoted(object.name) + " (" + why + ")");
  }
}

// Rebuilds the damaged file with the recovery extension into a fresh file beside it, checks and syncs
// that file, and returns what the operator must be told. The original is not touched. Throws Failure.
Outcome RecoverInto(const ScratchDatabase& fresh, Connection& database, const std::string& path,
                    const std::vector<SchemaObject>& schema, const Blame& blame,
                    const std::vector<SuspectRow>& suspects, const ProgressReport& progress) {
  const std::int64_t original_size = SizeOf(path);
  const bool write_ahead_log = JournalModeOf(database) == "wal";
  const std::string fresh_path = NonUriPath(fresh.Path());
  Outcome outcome;
  {
    FreshWriter writer(fresh_path, path, schema, kGrowthFactor * original_size + kGrowthMargin);
    {
      const HeapLimit memory(std::max(kLeastHeapLimit, 16 * original_size));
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
        if (++steps > most_steps) {
          throw Failure(kDatabaseDamaged, "Impossibile riparare " + Quoted(path) +
                                              ": la ricostruzione non finisce. Il file è rimasto com'era.");
        }
        if (meter.Due()) {
          meter.Report(SizeOf(fresh_path));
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
    writer.Run("BEGIN");
    writer.PutBackOrphans(blame, schema);
    for (const SuspectRow& row : suspects) {
      writer.MoveAside(row);
    }
    writer.Run("COMMIT");
    writer.DropUnusableVirtualTables();
    NoteObjectsLeftOut(writer.Handle(), schema, writer.Result());
    outcome = std::move(writer.Result());
  }
  // The fresh file goes to the disk while it is checked (it is only read), unless its header is still to
  // change to write-ahead logging after the check.
  std::optional<platform::SyncInBackground> sync;
  if (!write_ahead_log) {
    fresh.Files().CopyModeAndOwner(path, fresh.Path());
    sync.emplace(fresh.Files(), fresh.Path());
  }
  {
    Connection check(fresh_path, OpenMode::ReadWrite);
    const std::vector<std::string> problems = IntegrityProblems(check, "integrity_check");
    if (!problems.empty()) {
      throw Failure(kDatabaseDamaged, "La copia riparata di " + Quoted(path) +
                                          " non ha superato la verifica: " + problems.front() +
                                          ". Il file è rimasto com'era.");
    }
    if (write_ahead_log) {
      check.Execute("PRAGMA main.journal_mode = WAL");
    }
  }
  if (sync) {
    sync->Finish();
  } else {
    fresh.Files().CopyModeAndOwner(path, fresh.Path());
    fresh.Files().SyncFile(fresh.Path());
  }
  fresh.Files().SyncFolderOf(fresh.Path());
  return outcome;
}

}  // namespace

void DBEngine::RepairDatabase(const std::string& path, const ProgressReport& progress) {
  // Opening rolls back a hot journal left by a crash; a file that is not a database fails here and is left
  // exactly as it is. A file whose schema cannot be read is opened again without reading it: the recovery
  // reads the schema's pages itself.
  std::optional<Connection> database;
  bool schema_unreadable = false;
  try {
    database.emplace(path, OpenMode::ReadWrite);
  } catch (const Failure& failure) {
    if (failure.Number() != kDatabaseDamaged) {
      throw;
    }
    database.emplace(path, OpenMode::ReadWriteDamagedSchema);
    // Schema entries that do not parse and a page count past the end of a cut file are then taken as
    // they are, not refused.
    database->Execute("PRAGMA writable_schema = ON");
    schema_unreadable = true;
  }
  if (schema_unreadable) {
    // A write transaction would correct the page count in the header of a cut file, changing the damaged
    // bytes before they are kept. A read keeps the file shared until the connection closes: nobody can
    // commit a write to it meanwhile, and a journal beside it is caught before the swap.
    database->Execute("PRAGMA main.locking_mode = EXCLUSIVE");
    database->Execute("BEGIN");
    // The header's schema cookie: read without parsing the schema, which may not parse.
    Statement(*database, "PRAGMA main.schema_version").Step();
    database->Execute("COMMIT");
  } else {
    TakeExclusiveUse(*database);
  }

  ReportProgress(progress, Stage::Checking);
  const std::vector<std::string> problems = IntegrityProblems(*database, "integrity_check");
  if (problems.empty()) {
    return;
  }
  if (sqlite3_db_readonly(database->Handle(), "main") == 1) {
    throw Failure(kReadOnly, "Impossibile riparare " + Quoted(path) +
                                 ": il file è di sola lettura o mancano le autorizzazioni.");
  }
  const std::vector<SchemaObject> schema = ReadSchemaIfReadable(*database);
  Blame blame = BlameOf(problems, schema);
  if (blame.only_indexes && blame.check_stopped) {
    blame.only_indexes = EveryTableReadsWhole(*database, schema);
  }
  if (blame.only_indexes && !schema_unreadable) {
    ReportProgress(progress, Stage::RebuildingIndexes);
    if (RebuildIndexes(*database)) {
      return;
    }
  }

  RemoveLeftoverScratch(files_, path);
  ScratchDatabase fresh(files_, CreateFreshBeside(files_, path, kFreshSuffix));
  const std::vector<SuspectRow> suspects = SuspectRows(*database, problems, schema);
  const Outcome outcome = RecoverInto(fresh, *database, path, schema, blame, suspects, progress);

  // The original's lock goes with its connection. Nothing may have started writing it since; a journal
  // beside it now would belong to the original, not to the file about to take its name.
  database.reset();
  for (const char* companion : {"-journal", "-wal"}) {
    if (PathTaken(files_, path + companion)) {
      throw Failure(kFileInUse, "Il file " + Quoted(path) + " è già in uso da parte di un altro processo.");
    }
  }
  ReportProgress(progress, Stage::Replacing);
  const std::string kept = SwapInFresh(files_, path, fresh.Path());
  fresh.Done();
  // Every row of every table came back when the check blamed only indexes and nothing was put aside.
  if (blame.only_indexes && outcome.Empty()) {
    return;
  }
  throw Failure(kDatabaseDamaged, LossReport(blame, outcome, kept));
}

}  // namespace collegamenti::engine
