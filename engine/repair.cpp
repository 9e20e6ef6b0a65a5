// DBEngine::RepairDatabase: brings a file to a state that passes the integrity check, keeping every row
// that can still be read.
//
// A sound file is left as it is. When only indexes disagree with their tables, they are rebuilt in place
// (and the rebuild is kept only if the check then passes). Otherwise every readable row is salvaged, table
// by table, into a fresh file beside the original; the fresh file is checked and synced, the damaged
// original is kept under a new name beside it, and the fresh file takes the original's name. A path that
// is a symbolic link is followed, so the file itself is repaired. Rows that the table's own definition
// refuses are kept in a side table; whatever could not be carried over (unreadable rows, damaged pages,
// objects that cannot be recreated) is reported, after the swap, as failure 3049 naming the kept original.
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "engine/engine.h"
#include "engine/errors.h"
#include "engine/file_steps.h"
#include "engine/progress.h"
#include "engine/sqlite.h"
#include "platform/files.h"

namespace collegamenti::engine {
namespace {

// The name under which the fresh file is built, and the name the damaged original is kept under.
constexpr const char* kFreshSuffix = ".riparazione";
constexpr const char* kKeptSuffix = ".danneggiato";
// The schema name the fresh file is attached under while rows are copied into it.
constexpr const char* kFreshSchema = "riparato";

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool SameNameIgnoringCase(std::string_view first, std::string_view second) {
  if (first.size() != second.size()) {
    return false;
  }
  for (std::size_t i = 0; i < first.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(first[i]) != lower(second[i])) {
      return false;
    }
  }
  return true;
}

// Names SQLite keeps for itself; they cannot be created by a CREATE statement.
bool InternalName(std::string_view name) {
  return name.size() >= 7 && SameNameIgnoringCase(name.substr(0, 7), "sqlite_");
}

// A failure that means "these bytes could not be read" rather than "the repair cannot go on".
bool IsReadDamage(const Failure& failure) {
  return failure.Number() == kDatabaseDamaged || failure.Number() == kDiskOrNetworkError;
}

bool IsReadDamage(int result_code) {
  const int primary = result_code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_IOERR || primary == SQLITE_NOTADB;
}

// One row of the schema table.
struct SchemaObject {
  std::string type;
  std::string name;
  std::string sql;
};

std::vector<SchemaObject> ReadSchema(const Connection& database) {
  std::vector<SchemaObject> objects;
  Statement rows(database, "SELECT type, name, sql FROM main.sqlite_schema ORDER BY rowid");
  while (rows.Step()) {
    objects.push_back({rows.Text(0), rows.Text(1), rows.IsNull(2) ? std::string() : rows.Text(2)});
  }
  return objects;
}

// A prepared statement on a raw handle, for the row copy: its values are handed from one statement to
// another as they are (integer, real, text, blob or NULL), which the engine's text-based Statement cannot do.
class RawStatement {
 public:
  RawStatement(const Connection& connection, const std::string& sql) : connection_(connection) {
    const int result = sqlite3_prepare_v2(connection.Handle(), sql.c_str(), -1, &statement_, nullptr);
    if (result != SQLITE_OK) {
      connection.Fail(result, connection.Path());
    }
  }
  ~RawStatement() { sqlite3_finalize(statement_); }
  RawStatement(const RawStatement&) = delete;
  RawStatement& operator=(const RawStatement&) = delete;

  sqlite3_stmt* Get() const noexcept { return statement_; }
  // Steps once and returns SQLITE_ROW, SQLITE_DONE or the error code, without throwing.
  int Step() noexcept { return sqlite3_step(statement_); }
  void Reset() noexcept {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  [[noreturn]] void Fail(int result) const { connection_.Fail(result, connection_.Path()); }

 private:
  const Connection& connection_;
  sqlite3_stmt* statement_ = nullptr;
};

// What a repair could not carry over into the fresh file. Empty when every row and object came through.
struct Losses {
  std::int64_t unreadable_rows = 0;          // rows whose row id was found but whose contents were not
  std::vector<std::string> damaged_tables;   // tables with a damaged stretch whose rows cannot be counted
  std::vector<std::string> set_aside;        // "N righe messe da parte in 'T_righe_scartate'"
  std::vector<std::string> skipped_objects;  // "'name' (why)"

  bool Empty() const {
    return unreadable_rows == 0 && damaged_tables.empty() && set_aside.empty() && skipped_objects.empty();
  }
  void MarkDamaged(const std::string& table) {
    if (std::find(damaged_tables.begin(), damaged_tables.end(), table) == damaged_tables.end()) {
      damaged_tables.push_back(table);
    }
  }
};

std::string QuotedList(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) {
    list += (list.empty() ? "" : ", ") + Quoted(name);
  }
  return list;
}

// The operator's account of what the repaired file lacks, and where the damaged original is.
std::string LossReport(const Losses& losses, const std::string& kept) {
  std::vector<std::string> parts;
  if (losses.unreadable_rows > 0) {
    parts.push_back(std::to_string(losses.unreadable_rows) +
                    (losses.unreadable_rows == 1 ? " riga non recuperata" : " righe non recuperate"));
  }
  if (!losses.damaged_tables.empty()) {
    parts.push_back("righe perdute nelle pagine danneggiate di " + QuotedList(losses.damaged_tables));
  }
  parts.insert(parts.end(), losses.set_aside.begin(), losses.set_aside.end());
  if (!losses.skipped_objects.empty()) {
    std::string objects;
    for (const std::string& object : losses.skipped_objects) {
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

// A failure of the fresh file itself (disk full, I/O, memory): the repair cannot go on.
bool IsFreshFileFailure(int result_code) {
  const int primary = result_code & 0xff;
  return primary == SQLITE_FULL || primary == SQLITE_IOERR || primary == SQLITE_NOMEM ||
         primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN || primary == SQLITE_BUSY;
}

// Runs one CREATE statement taken from the damaged file's schema on the fresh file. The text is data from
// the file, so it runs only if it is the kind of statement SQLite itself stores for an object of that type,
// and exactly one statement. Returns why the object cannot be recreated (a definition that is not valid
// here: an unknown module or collation, a type that does not match its statement), or nothing when it was
// created. Throws Failure when the fresh file itself fails (3026 disk full, ...).
std::optional<std::string> RunStoredCreate(const Connection& fresh, const SchemaObject& object) {
  const char* const allowed[][2] = {{"table", "CREATE TABLE "}, {"table", "CREATE VIRTUAL TABLE "},
                                    {"index", "CREATE INDEX "}, {"index", "CREATE UNIQUE INDEX "},
                                    {"view", "CREATE VIEW "},   {"trigger", "CREATE TRIGGER "}};
  bool recognised = false;
  for (const auto& [type, prefix] : allowed) {
    recognised = recognised || (object.type == type && StartsWith(object.sql, prefix));
  }
  if (!recognised) {
    return "la definizione salvata nel file non è valida";
  }
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  const int prepared = sqlite3_prepare_v2(fresh.Handle(), object.sql.c_str(),
                                          static_cast<int>(object.sql.size()), &statement, &tail);
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(statement, sqlite3_finalize);
  if (prepared != SQLITE_OK && IsFreshFileFailure(prepared)) {
    fresh.Fail(prepared, fresh.Path());
  }
  if (prepared != SQLITE_OK || statement == nullptr) {
    return std::string("la definizione salvata nel file non è valida (") + sqlite3_errmsg(fresh.Handle()) +
           ")";
  }
  for (; tail != nullptr && *tail != '\0'; ++tail) {
    if (*tail != ' ' && *tail != '\t' && *tail != '\n' && *tail != '\r' && *tail != ';') {
      return "la definizione salvata nel file contiene più di un'istruzione";
    }
  }
  const int result = sqlite3_step(statement);
  if (result != SQLITE_DONE && IsFreshFileFailure(result)) {
    fresh.Fail(result, fresh.Path());
  }
  if (result != SQLITE_DONE) {
    return std::string(sqlite3_errmsg(fresh.Handle()));
  }
  return std::nullopt;
}

bool ObjectExists(const Connection& connection, const std::string& schema, const std::string& name) {
  Statement lookup(connection, "SELECT 1 FROM " + QuoteIdentifier(schema) +
                                   ".sqlite_schema WHERE name = ?1 COLLATE NOCASE");
  lookup.Bind(1, name);
  return lookup.Step();
}

// How the rows of one table are read and written.
struct TableShape {
  std::string source;       // main."T"
  std::string destination;  // riparato."T"
  std::string columns;      // the quoted columns to copy, the row id first when there is one to keep
  std::vector<std::string> column_names;  // the same, one by one
  int column_count = 0;
  std::vector<int> key_positions;  // where the primary key's columns are among the copied ones, in key order
  bool first_key_integer = false;  // the first key column is declared with an integer type
  std::string row_id;              // the name that reaches the row id, "" when there is none to keep
  std::string key_order;           // ORDER BY terms of the primary key, for a table without row ids
  std::string key_order_descending;
};

TableShape ShapeOf(const Connection& database, const std::string& table) {
  TableShape shape;
  shape.source = "main." + QuoteIdentifier(table);
  shape.destination = std::string(kFreshSchema) + "." + QuoteIdentifier(table);

  std::vector<std::string> all_names;
  std::vector<std::string> copied;
  std::vector<std::pair<std::int64_t, std::string>> key;
  std::vector<std::int64_t> key_of_copied;  // position in the primary key of each copied column, 0 if none
  Statement columns(
      database,
      "SELECT name, hidden, pk, upper(type) LIKE '%INT%' FROM pragma_table_xinfo(?1, 'main') ORDER BY cid");
  columns.Bind(1, table);
  while (columns.Step()) {
    all_names.push_back(columns.Text(0));
    // Generated columns (hidden 2 and 3) are computed, not stored: they cannot be written.
    if (columns.Integer(1) == 0) {
      copied.push_back(QuoteIdentifier(columns.Text(0)));
      key_of_copied.push_back(columns.Integer(2));
    }
    if (columns.Integer(2) == 1) {
      shape.first_key_integer = columns.Integer(3) != 0;
    }
    if (columns.Integer(2) > 0) {
      key.emplace_back(columns.Integer(2), QuoteIdentifier(columns.Text(0)));
    }
  }
  Statement kind(database, "SELECT wr FROM pragma_table_list(?1) WHERE schema = 'main'");
  kind.Bind(1, table);
  const bool without_row_id = kind.Step() && kind.Integer(0) != 0;

  if (!without_row_id) {
    for (const char* candidate : {"rowid", "_rowid_", "oid"}) {
      bool shadowed = false;
      for (const std::string& name : all_names) {
        shadowed = shadowed || SameNameIgnoringCase(name, candidate);
      }
      if (!shadowed) {
        shape.row_id = candidate;
        break;
      }
    }
  }
  std::sort(key.begin(), key.end());
  for (const auto& [position, name] : key) {
    shape.key_order += (shape.key_order.empty() ? "" : ", ") + name;
    shape.key_order_descending += (shape.key_order_descending.empty() ? "" : ", ") + name + " DESC";
  }
  if (!shape.row_id.empty()) {
    copied.insert(copied.begin(), shape.row_id);
    key_of_copied.insert(key_of_copied.begin(), 0);
  }
  for (const std::string& name : copied) {
    shape.columns += (shape.columns.empty() ? "" : ", ") + name;
  }
  shape.column_names = copied;
  shape.column_count = static_cast<int>(copied.size());
  for (std::size_t rank = 1; rank <= key.size(); ++rank) {
    for (std::size_t position = 0; position < key_of_copied.size(); ++position) {
      if (key_of_copied[position] == static_cast<std::int64_t>(rank)) {
        shape.key_positions.push_back(static_cast<int>(position));
      }
    }
  }
  return shape;
}

// Where the rows of one table go: into the fresh table, or, when the fresh table refuses a row (a CHECK,
// NOT NULL or UNIQUE constraint, or a type its data no longer meets), into a side table of the fresh file
// without constraints, so that no row that could be read is lost.
class RowSink {
 public:
  RowSink(const Connection& database, const TableShape& shape, const std::string& table, Losses& losses)
      : database_(database),
        shape_(shape),
        table_(table),
        losses_(losses),
        insert_(database, "INSERT INTO " + shape.destination + " (" + shape.columns + ") VALUES (" +
                              Placeholders(shape.column_count) + ")") {}
  RowSink(const RowSink&) = delete;
  RowSink& operator=(const RowSink&) = delete;
  ~RowSink() {
    if (set_aside_ > 0) {
      losses_.set_aside.push_back(
          std::to_string(set_aside_) +
          (set_aside_ == 1 ? " riga messa da parte in " : " righe messe da parte in ") + Quoted(side_name_));
    }
  }

  // Writes the row the statement `read` stands on. Throws Failure when the fresh file fails.
  void Put(sqlite3_stmt* read) {
    ++rows_;
    if (TryInsert(insert_, read)) {
      return;
    }
    if (!side_) {
      CreateSideTable();
    }
    if (!TryInsert(*side_, read)) {
      side_->Fail(sqlite3_errcode(database_.Handle()));
    }
    ++set_aside_;
  }
  // The rows written so far, to the table or aside.
  std::int64_t Rows() const noexcept { return rows_; }

 private:
  static std::string Placeholders(int count) {
    std::string values;
    for (int column = 1; column <= count; ++column) {
      values += (column == 1 ? "?" : ", ?") + std::to_string(column);
    }
    return values;
  }

  // False when the table refused the row; throws for any failure of the fresh file itself.
  bool TryInsert(RawStatement& insert, sqlite3_stmt* read) {
    for (int column = 0; column < shape_.column_count; ++column) {
      sqlite3_bind_value(insert.Get(), column + 1, sqlite3_column_value(read, column));
    }
    const int inserted = insert.Step();
    insert.Reset();
    const int refused = inserted & 0xff;
    if (inserted == SQLITE_DONE) {
      return true;
    }
    if (refused != SQLITE_CONSTRAINT && refused != SQLITE_MISMATCH) {
      insert.Fail(inserted);
    }
    return false;
  }

  // A name that neither the damaged file nor the fresh one uses, and that SQLite lets a table have.
  void CreateSideTable() {
    const std::string base = (InternalName(table_) ? "tabella_" + table_ : table_) + "_righe_scartate";
    for (int number = 1;; ++number) {
      side_name_ = base + (number == 1 ? std::string() : "_" + std::to_string(number));
      if (!ObjectExists(database_, "main", side_name_) &&
          !ObjectExists(database_, kFreshSchema, side_name_)) {
        break;
      }
    }
    std::string columns;
    for (const std::string& name : shape_.column_names) {
      columns += (columns.empty() ? "" : ", ") + name;
    }
    const std::string side = std::string(kFreshSchema) + "." + QuoteIdentifier(side_name_);
    Statement(database_, "CREATE TABLE " + side + " (" + columns + ")").Run();
    side_.emplace(database_, "INSERT INTO " + side + " (" + columns + ") VALUES (" +
                                 Placeholders(shape_.column_count) + ")");
  }

  const Connection& database_;
  const TableShape& shape_;
  const std::string& table_;
  Losses& losses_;
  RawStatement insert_;
  std::optional<RawStatement> side_;
  std::string side_name_;
  std::int64_t set_aside_ = 0;
  std::int64_t rows_ = 0;
};

// A damaged page can also hide rows without any read failing. The table's own count of its rows tells:
// when it cannot be read, or differs from the rows the copy met, part of the table was lost.
void CheckRowCount(const Connection& database, const TableShape& shape, const std::string& table,
                   std::int64_t rows_met, Losses& losses) {
  RawStatement count(database, "SELECT count(*) FROM " + shape.source);
  const int stepped = count.Step();
  if (stepped != SQLITE_ROW) {
    if (!IsReadDamage(stepped)) {
      count.Fail(stepped);
    }
    losses.MarkDamaged(table);
  } else if (sqlite3_column_int64(count.Get(), 0) != rows_met) {
    losses.MarkDamaged(table);
  }
}

// Copies of the values of one row, kept past the next step of the statement they came from.
class KeptValues {
 public:
  KeptValues() = default;
  KeptValues(const KeptValues&) = delete;
  KeptValues& operator=(const KeptValues&) = delete;
  ~KeptValues() { Clear(); }
  void Keep(sqlite3_stmt* read, const std::vector<int>& positions) {
    Clear();
    for (int position : positions) {
      sqlite3_value* copy = sqlite3_value_dup(sqlite3_column_value(read, position));
      if (copy == nullptr) {
        Clear();
        throw Failure(kOutOfMemory, "Memoria insufficiente durante la riparazione.");
      }
      values_.push_back(copy);
    }
  }
  void Keep(const KeptValues& other) {
    Clear();
    for (sqlite3_value* value : other.values_) {
      sqlite3_value* copy = sqlite3_value_dup(value);
      if (copy == nullptr) {
        Clear();
        throw Failure(kOutOfMemory, "Memoria insufficiente durante la riparazione.");
      }
      values_.push_back(copy);
    }
  }
  const std::vector<sqlite3_value*>& Values() const noexcept { return values_; }
  bool Empty() const noexcept { return values_.empty(); }

 private:
  void Clear() noexcept {
    for (sqlite3_value* value : values_) {
      sqlite3_value_free(value);
    }
    values_.clear();
  }
  std::vector<sqlite3_value*> values_;
};

// How far a row-by-row copy got.
struct CopyOutcome {
  bool reached_end = false;  // false: the read stopped at damage
  std::int64_t rows_read = 0;
  std::int64_t last_row_id = 0;  // of the last row read, when the first column is the row id
};

// Copies rows one at a time from a reading statement into `sink`. Stops at the end or at the first damage
// met. When `last_key` is given, it keeps the key of the last row read.
CopyOutcome CopyRowByRow(RawStatement& read, RowSink& sink, bool first_is_row_id,
                         const std::vector<int>& key_positions = {}, KeptValues* last_key = nullptr) {
  CopyOutcome outcome;
  for (;;) {
    const int stepped = read.Step();
    if (stepped == SQLITE_DONE) {
      outcome.reached_end = true;
      return outcome;
    }
    if (stepped != SQLITE_ROW) {
      if (IsReadDamage(stepped)) {
        return outcome;
      }
      read.Fail(stepped);
    }
    ++outcome.rows_read;
    if (first_is_row_id) {
      outcome.last_row_id = sqlite3_column_int64(read.Get(), 0);
    }
    if (last_key != nullptr) {
      last_key->Keep(read.Get(), key_positions);
    }
    sink.Put(read.Get());
  }
}

// The next probe point past `after` on a ladder that is dense near zero, where row ids usually are:
// -2^62, ..., -2, -1, 0, 1, 2, 4, ..., 2^62, then the largest row id.
std::int64_t NextLandmark(std::int64_t after) {
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  if (after < -1) {
    for (int power = 62; power >= 0; --power) {
      const std::int64_t landmark = -(std::int64_t{1} << power);
      if (landmark > after) {
        return landmark;
      }
    }
  }
  if (after < 1) {
    return after + 1;
  }
  for (int power = 1; power <= 62; ++power) {
    const std::int64_t landmark = std::int64_t{1} << power;
    if (landmark > after) {
      return landmark;
    }
  }
  return kMost;
}

// The smallest row id after `after` from which the table can be read again, or nothing when no readable
// row follows. Probes up the ladder past the damage, then halves the last gap back.
std::optional<std::int64_t> NextReadableStart(const Connection& database, const TableShape& shape,
                                              std::int64_t after) {
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  RawStatement probe(database, "SELECT " + shape.row_id + " FROM " + shape.source + " WHERE " + shape.row_id +
                                   " >= ?1 ORDER BY " + shape.row_id + " LIMIT 1");
  enum class Probe { Readable, End, Damaged };
  const auto try_from = [&probe](std::int64_t start) {
    probe.Reset();
    sqlite3_bind_int64(probe.Get(), 1, start);
    const int stepped = probe.Step();
    if (stepped == SQLITE_ROW) {
      return Probe::Readable;
    }
    if (stepped == SQLITE_DONE) {
      return Probe::End;
    }
    if (IsReadDamage(stepped)) {
      return Probe::Damaged;
    }
    probe.Fail(stepped);
  };

  std::int64_t failed = after;  // the last start known to be unreadable
  for (;;) {
    if (failed == kMost) {
      return std::nullopt;
    }
    const std::int64_t start = NextLandmark(failed);
    const Probe found = try_from(start);
    if (found == Probe::Damaged) {
      failed = start;
      continue;
    }
    // Between `failed` and `start` there may be readable rows: halve the gap back to its lower end.
    std::int64_t good = start;
    bool good_is_end = found == Probe::End;
    for (;;) {
      const std::uint64_t gap = static_cast<std::uint64_t>(good) - static_cast<std::uint64_t>(failed);
      if (gap <= 1) {
        break;
      }
      const std::int64_t middle = failed + static_cast<std::int64_t>(gap / 2);
      const Probe at_middle = try_from(middle);
      if (at_middle == Probe::Damaged) {
        failed = middle;
      } else {
        good = middle;
        good_is_end = at_middle == Probe::End;
      }
    }
    if (good_is_end) {
      return std::nullopt;
    }
    return good;
  }
}

// "?first, ?first+1, ..." for `count` parameters.
std::string Placeholders(std::size_t first, std::size_t count) {
  std::string list;
  for (std::size_t i = 0; i < count; ++i) {
    list += (i == 0 ? "?" : ", ?") + std::to_string(first + i);
  }
  return list;
}

void BindAll(RawStatement& statement, int first, const KeptValues& values) {
  for (std::size_t i = 0; i < values.Values().size(); ++i) {
    sqlite3_bind_value(statement.Get(), first + static_cast<int>(i), values.Values()[i]);
  }
}

// A value strictly between `low` and `high` (low < high) in the order the engine gives integers and,
// byte by byte, texts; nothing when there is none or the two are not of one of those kinds.
std::optional<std::variant<std::int64_t, std::string>> Between(
    const std::variant<std::int64_t, std::string>& low, const std::variant<std::int64_t, std::string>& high) {
  if (low.index() != high.index()) {
    return std::nullopt;
  }
  if (const auto* low_number = std::get_if<std::int64_t>(&low)) {
    const std::int64_t high_number = std::get<std::int64_t>(high);
    const std::uint64_t gap =
        static_cast<std::uint64_t>(high_number) - static_cast<std::uint64_t>(*low_number);
    if (high_number <= *low_number || gap <= 1) {
      return std::nullopt;
    }
    return *low_number + static_cast<std::int64_t>(gap / 2);
  }
  // Texts as fractions in base 256: their mean, digit by digit.
  const std::string& a = std::get<std::string>(low);
  const std::string& b = std::get<std::string>(high);
  const std::size_t length = std::max(a.size(), b.size()) + 1;
  std::vector<unsigned> sum(length, 0);
  for (std::size_t i = length; i-- > 0;) {
    const unsigned digit_a = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
    const unsigned digit_b = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
    sum[i] += digit_a + digit_b;
    if (i > 0 && sum[i] >= 256) {
      sum[i - 1] += sum[i] / 256;
      sum[i] %= 256;
    }
  }
  std::string middle;
  unsigned carry = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned value = carry * 256 + sum[i];
    middle.push_back(static_cast<char>(static_cast<unsigned char>(value / 2)));
    carry = value % 2;
  }
  while (!middle.empty() && middle.back() == '\0') {
    middle.pop_back();
  }
  const auto bytes_less = [](const std::string& x, const std::string& y) {
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](char p, char q) {
      return static_cast<unsigned char>(p) < static_cast<unsigned char>(q);
    });
  };
  if (!bytes_less(a, middle) || !bytes_less(middle, b)) {
    return std::nullopt;
  }
  return middle;
}

std::optional<std::variant<std::int64_t, std::string>> KeyValue(sqlite3_value* value) {
  if (sqlite3_value_type(value) == SQLITE_INTEGER) {
    return sqlite3_value_int64(value);
  }
  if (sqlite3_value_type(value) == SQLITE_TEXT) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return std::string(text, static_cast<std::size_t>(sqlite3_value_bytes(value)));
  }
  return std::nullopt;
}

// For a table without row ids, read forward up to one damage and backward down to another: between the
// two there may be pages that are still sound. Looks for them by halving the range of the key's first
// column, and copies what it finds, stretch by stretch. Every stretch starts past the last key copied, and
// each search takes a bounded number of probes.
void CopyBetweenDamage(const Connection& database, const TableShape& shape, RowSink& sink, KeptValues& low,
                       const KeptValues& high) {
  using Key = std::variant<std::int64_t, std::string>;
  const std::size_t key_size = shape.key_positions.size();
  const std::string first_key = shape.column_names[static_cast<std::size_t>(shape.key_positions[0])];
  // Where the search starts and ends: the keys met on either side, or, where a side met none, the far
  // end of the range of that kind of key ("\xff" comes after every UTF-8 text).
  std::optional<Key> floor = low.Empty() ? std::nullopt : KeyValue(low.Values()[0]);
  std::optional<Key> ceiling = high.Empty() ? std::nullopt : KeyValue(high.Values()[0]);
  const auto far_end = [](const std::optional<Key>& other, bool upper) -> std::optional<Key> {
    if (!other) {
      return std::nullopt;
    }
    if (std::holds_alternative<std::int64_t>(*other)) {
      return upper ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return upper ? std::string("\xff") : std::string();
  };
  if (low.Empty() && high.Empty()) {
    // Nothing read on either side: the kind of key the column is declared to hold.
    floor = shape.first_key_integer ? Key(std::numeric_limits<std::int64_t>::min()) : Key(std::string());
  }
  if (!floor && low.Empty()) {
    floor = far_end(ceiling, false);
  }
  if (!ceiling && high.Empty()) {
    ceiling = far_end(floor, true);
  }
  if (!floor || !ceiling) {
    return;
  }
  // The rows after `from` (or from the start) and before `high` (or to the end), in key order or reversed.
  const auto range = [&](bool from, bool descending) {
    std::string where;
    if (from) {
      where = " WHERE (" + shape.key_order + ") > (" + Placeholders(1, key_size) + ")";
    }
    if (!high.Empty()) {
      where += std::string(where.empty() ? " WHERE " : " AND ") + "(" + shape.key_order + ") < (" +
               Placeholders(key_size + 1, key_size) + ")";
    }
    auto statement = std::make_unique<RawStatement>(
        database, "SELECT " + shape.columns + " FROM " + shape.source + where + " ORDER BY " +
                      (descending ? shape.key_order_descending : shape.key_order));
    if (from) {
      BindAll(*statement, 1, low);
    }
    BindAll(*statement, static_cast<int>(key_size) + 1, high);
    return statement;
  };
  RawStatement probe(database, "SELECT " + shape.columns + " FROM " + shape.source + " WHERE " + first_key +
                                   " >= ?1 AND " + first_key + " < ?2 ORDER BY " + shape.key_order +
                                   " LIMIT 1");
  const auto bind = [&probe](int index, const Key& value) {
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
      sqlite3_bind_int64(probe.Get(), index, *number);
    } else {
      const std::string& text = std::get<std::string>(value);
      sqlite3_bind_text(probe.Get(), index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
  };
  enum class Probe { Row, End, Damaged };
  const auto try_from = [&](const Key& start) {
    probe.Reset();
    bind(1, start);
    bind(2, *ceiling);
    const int stepped = probe.Step();
    if (stepped == SQLITE_ROW) {
      return Probe::Row;
    }
    if (stepped == SQLITE_DONE) {
      return Probe::End;
    }
    if (!IsReadDamage(stepped)) {
      probe.Fail(stepped);
    }
    return Probe::Damaged;
  };
  constexpr int kMostProbes = 512;
  for (;;) {
    // Walk points ever closer to the end whose key is known (halving the distance each time), so the walk
    // passes, whatever the spread of the keys, through any sound stretch between the two damaged ones.
    // It ends with `failed`, a point the damage covers, just below `good`, a point that reaches a row.
    const bool toward_floor = !low.Empty();
    std::optional<Key> failed;
    std::optional<Key> good;
    Key point = toward_floor ? *ceiling : *floor;
    for (int probes = 0; probes < kMostProbes; ++probes) {
      std::optional<Key> next = toward_floor ? Between(*floor, point) : Between(point, *ceiling);
      if (!next) {
        break;
      }
      point = std::move(*next);
      const bool reached = try_from(point) == Probe::Row;
      if (toward_floor && reached) {
        good = point;
      } else if (toward_floor && good) {
        failed = point;
        break;
      } else if (!toward_floor && !reached) {
        failed = point;
      } else if (!toward_floor) {
        good = point;
        break;
      }
    }
    probe.Reset();
    if (!good) {
      return;
    }
    if (!failed) {
      failed = toward_floor ? *floor : *ceiling;
    }
    // Halve the gap between the two, back to where the damage ends.
    for (int halvings = 0; halvings < kMostProbes; ++halvings) {
      const std::optional<Key> middle = Between(*failed, *good);
      if (!middle) {
        break;
      }
      if (try_from(*middle) == Probe::Damaged) {
        failed = *middle;
      } else {
        good = *middle;
      }
    }
    if (try_from(*good) != Probe::Row) {
      probe.Reset();
      return;
    }
    // Found the first row past the damage. A row just before it (an entry of an inner page, say) may
    // still be read backward from it.
    KeptValues found;
    found.Keep(probe.Get(), shape.key_positions);
    sink.Put(probe.Get());
    probe.Reset();
    {
      std::string where = " WHERE (" + shape.key_order + ") < (" + Placeholders(1, key_size) + ")";
      if (!low.Empty()) {
        where += " AND (" + shape.key_order + ") > (" + Placeholders(key_size + 1, key_size) + ")";
      }
      RawStatement behind(database, "SELECT " + shape.columns + " FROM " + shape.source + where +
                                        " ORDER BY " + shape.key_order_descending);
      BindAll(behind, 1, found);
      BindAll(behind, static_cast<int>(key_size) + 1, low);
      CopyRowByRow(behind, sink, false);
    }
    low.Keep(found);
    const std::unique_ptr<RawStatement> stretch = range(true, false);
    KeptValues last;
    const CopyOutcome outcome = CopyRowByRow(*stretch, sink, false, shape.key_positions, &last);
    if (outcome.reached_end) {
      return;
    }
    if (outcome.rows_read > 0) {
      low.Keep(last);
    }
    floor = KeyValue(low.Values()[0]);
    if (!floor) {
      return;
    }
  }
}

// Copies the rows of a table that cannot be read whole, one at a time, resuming past each damaged row or
// stretch of pages.
void CopyAroundDamage(const Connection& database, const TableShape& shape, const std::string& table,
                      RowSink& sink, Losses& losses) {
  if (!shape.row_id.empty()) {
    constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
    const std::string from = " FROM " + shape.source + " WHERE " + shape.row_id;
    RawStatement read(database, "SELECT " + shape.columns + from + " >= ?1 ORDER BY " + shape.row_id);
    RawStatement next_id(database,
                         "SELECT " + shape.row_id + from + " >= ?1 ORDER BY " + shape.row_id + " LIMIT 1");
    RawStatement one_row(database, "SELECT " + shape.columns + from + " = ?1");
    // Every pass moves `start` past at least one row id, so the work grows with the rows, not with the
    // gaps between their ids.
    std::int64_t start = std::numeric_limits<std::int64_t>::min();
    for (;;) {
      read.Reset();
      sqlite3_bind_int64(read.Get(), 1, start);
      const CopyOutcome outcome = CopyRowByRow(read, sink, true);
      read.Reset();
      if (outcome.reached_end) {
        return;
      }
      if (outcome.rows_read > 0) {
        if (outcome.last_row_id == kMost) {
          return;
        }
        start = outcome.last_row_id + 1;
      }
      // The read stopped at `start`: either the next row's contents are damaged, or the way to it is.
      next_id.Reset();
      sqlite3_bind_int64(next_id.Get(), 1, start);
      const int found = next_id.Step();
      if (found == SQLITE_DONE) {
        losses.MarkDamaged(table);  // the damage lay after the last row that can be reached
        return;
      }
      if (found == SQLITE_ROW) {
        const std::int64_t row_id = sqlite3_column_int64(next_id.Get(), 0);
        next_id.Reset();
        one_row.Reset();
        sqlite3_bind_int64(one_row.Get(), 1, row_id);
        if (CopyRowByRow(one_row, sink, true).rows_read == 0) {
          ++losses.unreadable_rows;  // its id can be read, its contents cannot
        }
        one_row.Reset();
        if (row_id == kMost) {
          return;
        }
        start = row_id + 1;
        continue;
      }
      if (!IsReadDamage(found)) {
        next_id.Fail(found);
      }
      next_id.Reset();
      // The pages on the way to the next row are damaged: look past them for the next row that can be found.
      losses.MarkDamaged(table);
      const std::optional<std::int64_t> resume = NextReadableStart(database, shape, start);
      if (!resume) {
        return;
      }
      start = *resume;
    }
  }
  // Without row ids: the rows in key order up to the damage, then in reverse key order back to the last
  // row already copied, then whatever can still be reached between the two.
  RawStatement forward(database, "SELECT " + shape.columns + " FROM " + shape.source +
                                     (shape.key_order.empty() ? "" : " ORDER BY " + shape.key_order));
  KeptValues low;
  if (CopyRowByRow(forward, sink, false, shape.key_positions, &low).reached_end) {
    return;
  }
  losses.MarkDamaged(table);
  if (shape.key_order.empty()) {
    return;
  }
  const std::size_t key_size = shape.key_positions.size();
  RawStatement backward(
      database,
      "SELECT " + shape.columns + " FROM " + shape.source +
          (low.Empty() ? "" : " WHERE (" + shape.key_order + ") > (" + Placeholders(1, key_size) + ")") +
          " ORDER BY " + shape.key_order_descending);
  BindAll(backward, 1, low);
  KeptValues high;
  if (CopyRowByRow(backward, sink, false, shape.key_positions, &high).reached_end) {
    return;
  }
  CopyBetweenDamage(database, shape, sink, low, high);
}

// Copies every readable row of `table` from the damaged file into the fresh one (attached to `database`),
// and notes in `losses` what it could not.
void SalvageRows(const Connection& database, const std::string& table, Losses& losses) {
  const TableShape shape = ShapeOf(database, table);
  if (shape.column_count == 0) {
    return;
  }
  // Tables that a virtual table made for itself in the fresh file start with rows of their own.
  Statement(database, "DELETE FROM " + shape.destination).Run();

  // The whole table at once, when it can be read whole and the fresh table takes every row.
  try {
    Statement(database, "INSERT INTO " + shape.destination + " (" + shape.columns + ") SELECT " +
                            shape.columns + " FROM " + shape.source)
        .Run();
    CheckRowCount(database, shape, table, sqlite3_changes64(database.Handle()), losses);
    return;
  } catch (const Failure& failure) {
    if (!IsReadDamage(failure) && failure.Number() != kEngineError) {
      throw;
    }
  }
  // The failed statement left nothing behind; now row by row, around the damage.
  RowSink sink(database, shape, table, losses);
  const std::int64_t unreadable_before = losses.unreadable_rows;
  CopyAroundDamage(database, shape, table, sink, losses);
  const auto& damaged = losses.damaged_tables;
  if (std::find(damaged.begin(), damaged.end(), table) == damaged.end()) {
    CheckRowCount(database, shape, table, sink.Rows() + losses.unreadable_rows - unreadable_before, losses);
  }
}

// True when every problem the check found is an index that disagrees with its table: rebuilding the
// indexes from the tables then repairs the file.
bool OnlyIndexesAtFault(const std::vector<std::string>& problems) {
  for (const std::string& problem : problems) {
    const bool about_index =
        (StartsWith(problem, "row ") && problem.find(" missing from index ") != std::string::npos) ||
        StartsWith(problem, "wrong # of entries in index ") ||
        StartsWith(problem, "non-unique entry in index ");
    if (!about_index) {
      return false;
    }
  }
  return !problems.empty();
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
std::string CreateFreshBeside(const std::string& path, const std::string& suffix) {
  for (int number = 1;; ++number) {
    const std::string candidate =
        path + suffix + (number == 1 ? std::string() : "-" + std::to_string(number));
    const int error = CreateNewEmptyFile(candidate);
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

// Settings of the file as a whole that a fresh copy keeps.
struct FileSettings {
  std::int64_t page_size = 4096;
  std::int64_t auto_vacuum = 0;
  std::string encoding = "UTF-8";
  std::int64_t user_version = 0;
  std::int64_t application_id = 0;
  bool write_ahead_log = false;
};

FileSettings ReadSettings(const Connection& database) {
  FileSettings settings;
  const auto number = [&database](const char* sql, std::int64_t fallback) {
    Statement read(database, sql);
    return read.Step() ? read.Integer(0) : fallback;
  };
  settings.page_size = number("PRAGMA main.page_size", 4096);
  settings.auto_vacuum = number("PRAGMA main.auto_vacuum", 0);
  settings.user_version = number("PRAGMA main.user_version", 0);
  settings.application_id = number("PRAGMA main.application_id", 0);
  Statement encoding(database, "PRAGMA main.encoding");
  if (encoding.Step()) {
    const std::string text = encoding.Text(0);
    for (const char* known : {"UTF-8", "UTF-16le", "UTF-16be"}) {
      if (text == known) {
        settings.encoding = known;
      }
    }
  }
  settings.write_ahead_log = JournalModeOf(database) == "wal";
  return settings;
}

// Gives the new, empty fresh file the settings that must be fixed before its first table.
void PrepareFresh(const std::string& fresh, const FileSettings& settings) {
  sqlite3* handle = nullptr;
  const int opened =
      sqlite3_open_v2(fresh.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE, nullptr);
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(handle, sqlite3_close);
  const std::string sql = "PRAGMA page_size = " + std::to_string(settings.page_size) +
                          "; PRAGMA auto_vacuum = " + std::to_string(settings.auto_vacuum) +
                          "; PRAGMA encoding = '" + settings.encoding +
                          "'; PRAGMA user_version = " + std::to_string(settings.user_version) +
                          "; PRAGMA application_id = " + std::to_string(settings.application_id) + ";";
  if (opened != SQLITE_OK || sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    const int code = handle != nullptr ? sqlite3_errcode(handle) : opened;
    if ((code & 0xff) == SQLITE_FULL) {
      throw Failure(kDiskFull, "Spazio su disco insufficiente per " + Quoted(fresh) + ".");
    }
    throw Failure(kEngineError, "Impossibile preparare " + Quoted(fresh) + ": " +
                                    (handle != nullptr ? sqlite3_errmsg(handle) : "errore sconosciuto") +
                                    ".");
  }
}

// Keeps the damaged original under a name of its own beside it, never over an earlier kept copy, and puts
// the fresh file in its place. The original's bytes stay reachable at every instant.
std::string SwapInFresh(const std::string& path, const std::string& fresh) {
  const std::filesystem::path original = platform::PathFromUtf8(path);
  for (int number = 1;; ++number) {
    const std::string kept =
        path + kKeptSuffix + (number == 1 ? std::string() : "-" + std::to_string(number));
    const std::filesystem::path kept_path = platform::PathFromUtf8(kept);
    std::error_code error;
    // A second name for the original: it fails rather than replace anything already there.
    std::filesystem::create_hard_link(original, kept_path, error);
    bool linked = !error;
    if (error == std::errc::file_exists || (error && PathTaken(kept))) {
      if (number < 1000) {
        continue;
      }
      throw Failure(kInvalidPath, "Impossibile conservare " + Quoted(path) + ": troppe copie danneggiate.");
    }
    if (!linked) {
      // A file system without hard links: the original moves aside, then the fresh file takes its name.
      std::filesystem::rename(original, kept_path, error);
      if (error) {
        throw Failure(kReadOnly, "Impossibile conservare " + Quoted(path) + " come " + Quoted(kept) + ": " +
                                     error.message() + ".");
      }
    }
    std::filesystem::rename(platform::PathFromUtf8(fresh), original, error);
    if (error) {
      std::error_code ignored;
      if (linked) {
        std::filesystem::remove(kept_path, ignored);
      } else {
        std::filesystem::rename(kept_path, original, ignored);
      }
      throw Failure(kReadOnly, "Impossibile sostituire " + Quoted(path) +
                                   " con la copia riparata: " + error.message() + ".");
    }
    platform::SyncFolderOf(path);
    return kept;
  }
}

// Removes what an earlier repair of the same file left when it was stopped before its end: only the
// engine's own scratch file and its companions, never a kept damaged copy, and never a folder.
void RemoveLeftoverScratch(const std::string& path) {
  for (const char* companion : {"", "-journal", "-wal", "-shm"}) {
    const std::string leftover = path + kFreshSuffix + companion;
    std::error_code error;
    const auto status = std::filesystem::symlink_status(platform::PathFromUtf8(leftover), error);
    if (!error && (std::filesystem::is_regular_file(status) || std::filesystem::is_symlink(status))) {
      RemoveQuietly(leftover);
    }
  }
}

void Salvage(std::optional<Connection>& database, const std::string& path, const ProgressReport& progress) {
  const std::vector<SchemaObject> schema = ReadSchema(*database);
  const FileSettings settings = ReadSettings(*database);
  RemoveLeftoverScratch(path);
  ScratchDatabase fresh(CreateFreshBeside(path, kFreshSuffix));
  const std::string fresh_path = AbsolutePath(fresh.Path());
  PrepareFresh(fresh_path, settings);
  Losses losses;
  const auto create = [&losses](const Connection& target, const SchemaObject& object) {
    if (const std::optional<std::string> why = RunStoredCreate(target, object)) {
      losses.skipped_objects.push_back(Quoted(object.name) + " (" + *why + ")");
    }
  };

  // Tables and indexes first, so the rows meet the same constraints they did; views and triggers after the
  // rows, so no trigger fires on the copy. An object that cannot be recreated is left out, and said so.
  {
    const Connection target(fresh_path, OpenMode::ReadWrite);
    for (const SchemaObject& object : schema) {
      if ((object.type == "table" || object.type == "index") && !object.sql.empty() &&
          !InternalName(object.name) && !ObjectExists(target, "main", object.name)) {
        create(target, object);
      }
    }
  }

  {
    Statement attach(*database, "ATTACH DATABASE ?1 AS " + QuoteIdentifier(kFreshSchema));
    attach.Bind(1, fresh_path);
    attach.Run();
  }
  database->Execute((std::string("PRAGMA ") + kFreshSchema + ".journal_mode = MEMORY").c_str());
  database->Execute((std::string("PRAGMA ") + kFreshSchema + ".synchronous = OFF").c_str());
  for (const SchemaObject& object : schema) {
    const bool copied_table =
        object.type == "table" && !StartsWith(object.sql, "CREATE VIRTUAL TABLE ") &&
        (!InternalName(object.name) || SameNameIgnoringCase(object.name, "sqlite_sequence"));
    if (copied_table && ObjectExists(*database, kFreshSchema, object.name)) {
      SalvageRows(*database, object.name, losses);
    }
  }
  database->Execute((std::string("DETACH DATABASE ") + kFreshSchema).c_str());

  {
    Connection target(fresh_path, OpenMode::ReadWrite);
    for (const SchemaObject& object : schema) {
      if ((object.type == "view" || object.type == "trigger") && !object.sql.empty() &&
          !ObjectExists(target, "main", object.name)) {
        create(target, object);
      }
    }
    const std::vector<std::string> problems = IntegrityProblems(target, "integrity_check");
    if (!problems.empty()) {
      throw Failure(kDatabaseDamaged, "La copia riparata di " + Quoted(path) +
                                          " non ha superato la verifica: " + problems.front());
    }
    if (settings.write_ahead_log) {
      target.Execute("PRAGMA main.journal_mode = WAL");
    }
  }
  CopyModeAndOwner(path, fresh.Path());
  platform::SyncFile(fresh.Path());
  platform::SyncFolderOf(fresh.Path());

  // The original's lock goes with its connection. Nothing may have started writing it since; a journal
  // beside it now would belong to the original, not to the file about to take its name.
  database.reset();
  for (const char* companion : {"-journal", "-wal"}) {
    if (PathTaken(path + companion)) {
      throw Failure(kFileInUse, "Il file " + Quoted(path) + " è già in uso da parte di un altro processo.");
    }
  }
  ReportProgress(progress, Stage::Replacing);
  const std::string kept = SwapInFresh(path, fresh.Path());
  fresh.Done();
  // The repaired file is in place; what it lacks is reported, so the operator knows to look at the kept copy.
  if (!losses.Empty()) {
    throw Failure(kDatabaseDamaged, LossReport(losses, kept));
  }
}

}  // namespace

void DBEngine::RepairDatabase(const std::string& given_path, const ProgressReport& progress) {
  const std::string path = platform::LinkTarget(given_path);
  // Opening rolls back a hot journal left by a crash; a file that is not a database, or whose schema
  // cannot be read, fails here and is left exactly as it is.
  std::optional<Connection> database;
  database.emplace(path, OpenMode::ReadWrite);
  TakeExclusiveUse(*database);

  ReportProgress(progress, Stage::Checking);
  const std::vector<std::string> problems = IntegrityProblems(*database, "integrity_check");
  if (problems.empty()) {
    return;
  }
  if (sqlite3_db_readonly(database->Handle(), "main") == 1) {
    throw Failure(kReadOnly, "Impossibile riparare " + Quoted(path) +
                                 ": il file è di sola lettura o mancano le autorizzazioni.");
  }
  if (OnlyIndexesAtFault(problems)) {
    ReportProgress(progress, Stage::RebuildingIndexes);
    if (RebuildIndexes(*database)) {
      return;
    }
  }
  // The recovery's steps over the file's pages can report a share through a StageMeter of Recovering.
  ReportProgress(progress, Stage::Recovering);
  Salvage(database, path, progress);
}

}  // namespace collegamenti::engine
