#include "engine/repair/fresh_writer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/sqlite/sqlite.h"
#include "platform/file_system.h"
#include "platform/text.h"

namespace collegamenti::engine::repair {
namespace {

// The fresh file's size is looked at every so many statements.
constexpr std::int64_t kStatementsBetweenSizeChecks = 256;
// At most this many statements that write rows are kept prepared (one per table and column list).
constexpr std::size_t kMostPlainStatements = 256;

// Binds a plain value (nothing binds NULL) to parameter `parameter`; the value must outlive the step.
void BindPlain(Statement& statement, int parameter, const PlainValue* value) {
  switch (value != nullptr ? value->type : SQLITE_NULL) {
    case SQLITE_INTEGER:
      statement.Bind(parameter, value->integer);
      break;
    case SQLITE_TEXT:
      statement.BindUnowned(parameter, value->bytes);
      break;
    case SQLITE_BLOB:
      statement.BindBlobUnowned(parameter, value->bytes);
      break;
    default:
      statement.BindNull(parameter);
      break;
  }
}

}  // namespace

std::int64_t SizeOf(platform::FileSystem& files, const std::string& path) {
  return std::max<std::int64_t>(files.SizeOf(path), 0);
}

Failure FreshFileFailure(sqlite3* handle, int code, const std::string& fresh) {
  return FailureFor(code, fresh, handle);
}

bool IsFreshFileFailure(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_FULL || primary == SQLITE_IOERR || primary == SQLITE_NOMEM ||
         primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN || primary == SQLITE_BUSY ||
         primary == SQLITE_PERM;
}

int ReservedBytesOf(const Connection& held) noexcept {
  // A negative value reads the setting and changes nothing.
  int reserved = -1;
  if (sqlite3_file_control(held.Handle(), "main", SQLITE_FCNTL_RESERVE_BYTES, &reserved) != SQLITE_OK) {
    return 0;
  }
  std::int64_t page_size = 0;
  try {
    Statement size(held, "PRAGMA main.page_size");
    page_size = size.Step() ? size.Integer(0) : 0;
  } catch (const Failure&) {
    return 0;
  }
  return reserved > 0 && reserved <= 255 && page_size - reserved >= 480 ? reserved : 0;
}

FreshWriter::FreshWriter(platform::FileSystem& files, std::string path, std::string original,
                         const std::vector<SchemaObject>& schema, std::int64_t size_limit, int reserved_bytes,
                         const char* vfs)
    : files_(files),
      path_(std::move(path)),
      original_(std::move(original)),
      schema_(schema),
      size_limit_(size_limit),
      connection_(files_, path_, OpenMode::Scratch, vfs),
      pipeline_([this](const char* sql) { Apply(sql); }) {
  // No trigger of the damaged file may fire on the rows as they are written or moved aside.
  sqlite3_db_config(Handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  // The reserved bytes, set while the file is still empty: the page size the recovery sets next keeps
  // them (SQLite never lowers the reserve when only the page size is asked for), and its first page is
  // written with both.
  int reserve = reserved_bytes;
  const int reserved = sqlite3_file_control(Handle(), "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
  if (reserved != SQLITE_OK) {
    throw FreshFileFailure(Handle(), reserved, path_);
  }
  // The file is not in place yet: a crash loses only the fresh copy, which the next repair removes.
  Run("PRAGMA journal_mode = MEMORY");
  Run("PRAGMA synchronous = OFF");
  pipeline_.Start();
}

FreshWriter::~FreshWriter() {
  pipeline_.Abandon();
  plain_statements_.clear();
  put_back_.reset();
}

void FreshWriter::Run(const std::string& sql) {
  const int result = Execute(sql);
  if (result != SQLITE_OK) {
    throw FreshFileFailure(Handle(), result, path_);
  }
}

int FreshWriter::Execute(const std::string& sql) {
  return sqlite3_exec(Handle(), sql.c_str(), nullptr, nullptr, nullptr);
}

bool FreshWriter::ChangedOneRow() const {
  return sqlite3_changes(Handle()) == 1;
}

// Which of the rows that claim a row id is the damaged cell's: its table's row, or a row its table refused
// on arrival and that went to the side table, are told from each other by the cell's own stored values.
// The rule: a row whose values are not the damaged cell's came from another cell that claims the same row
// id, and that cell the check does not blame, so it is the whole row; it stays in the table (or goes back
// into it, when the damaged cell came first and took its place), and only the damaged cell's row is set
// aside. A row that matches the damaged cell is the damaged one.
void FreshWriter::MoveAside(const SuspectRow& row) {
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
  const std::string aside = "main." + QuoteIdentifier(side->second);
  // The row id of a row in the side table: its column "_rowid_", which a row its table refused on arrival
  // leaves empty when the table's INTEGER PRIMARY KEY column holds it. A row goes back into its table
  // through its stored columns, which hold its row id then.
  std::string aside_key = " WHERE _rowid_ = ?1";
  std::string back_columns = columns;
  std::string damaged_values;
  std::vector<std::size_t> compared;  // the fields bound, field i as parameter i + 2
  if (const std::optional<PutBackColumns> stored = ColumnsForPutBack(row.table)) {
    if (stored->row_id_column >= 0) {
      aside_key =
          " WHERE coalesce(_rowid_, " + QuoteIdentifier(stored->names[stored->row_id_column]) + ") = ?1";
      back_columns.clear();
      for (const std::string& name : stored->names) {
        back_columns += (back_columns.empty() ? "" : ", ") + QuoteIdentifier(name);
      }
    }
    // A column past the cell's last field came back empty.
    for (std::size_t i = 0; i < stored->names.size(); ++i) {
      if (static_cast<int>(i) == stored->row_id_column) {
        continue;
      }
      damaged_values += (damaged_values.empty() ? "" : " AND ") + QuoteIdentifier(stored->names[i]) + " IS ";
      if (i < row.fields.size()) {
        damaged_values += "?" + std::to_string(i + 2);
        compared.push_back(i);
      } else {
        damaged_values += "NULL";
      }
    }
  }
  const auto prepare = [&](const std::string& sql) {
    std::optional<Statement> statement = Statement::TryPrepare(connection_, sql);
    if (statement) {
      statement->Bind(1, row.row_id);
      for (std::size_t i = 0; !damaged_values.empty() && i < compared.size(); ++i) {
        statement->Bind(static_cast<int>(compared[i]) + 2, row.fields[compared[i]].get());
      }
    }
    return statement;
  };
  const auto count = [&](const std::string& table, const std::string& condition) -> std::int64_t {
    std::optional<Statement> rows = prepare("SELECT count(*) FROM " + table +
                                            (table == aside ? aside_key : " WHERE _rowid_ = ?1") + condition);
    return rows && rows->StepResult() == SQLITE_ROW ? rows->Integer(0) : -1;
  };
  const std::string damaged = damaged_values.empty() ? "" : " AND " + damaged_values;
  const std::string whole = damaged_values.empty() ? "" : " AND NOT (" + damaged_values + ")";
  Run("SAVEPOINT spostamento");
  bool done = false;
  if (!damaged.empty() && count(source, whole) == 1) {
    // The table holds another cell's row: the damaged cell's row was refused on arrival and waits in the
    // side table as a refused row; it is counted as damaged instead.
    if (count(aside, damaged) >= 1 && outcome_.set_aside[side->second] > 0) {
      --outcome_.set_aside[side->second];
      ++outcome_.damaged_aside[side->second];
      // Its row id, as every damaged row in the side table has it.
      if (std::optional<Statement> number = prepare("UPDATE " + aside + " SET _rowid_ = ?1" + aside_key +
                                                    damaged + " AND _rowid_ IS NULL")) {
        number->StepResult();
      }
    }
    done = true;
  } else {
    std::optional<Statement> copy = prepare("INSERT INTO " + aside + " (" + columns + ") SELECT " + columns +
                                            " FROM " + source + " WHERE _rowid_ = ?1" + damaged);
    std::optional<Statement> remove = prepare("DELETE FROM " + source + " WHERE _rowid_ = ?1" + damaged);
    done = copy && remove && copy->StepResult() == SQLITE_DONE && ChangedOneRow() &&
           remove->StepResult() == SQLITE_DONE && ChangedOneRow();
    if (done) {
      ++outcome_.damaged_aside[side->second];
      // The whole row of another cell that claims the same row id, refused on arrival because the damaged
      // one came first, takes its place.
      if (!damaged.empty() && count(aside, whole) == 1) {
        std::optional<Statement> back = prepare("INSERT INTO " + source + " (" + back_columns + ") SELECT " +
                                                back_columns + " FROM " + aside + aside_key + whole);
        std::optional<Statement> gone = prepare("DELETE FROM " + aside + aside_key + whole);
        if (back && gone && back->StepResult() == SQLITE_DONE && ChangedOneRow() &&
            gone->StepResult() == SQLITE_DONE && ChangedOneRow()) {
          if (--outcome_.set_aside[side->second] <= 0) {
            outcome_.set_aside.erase(side->second);
          }
        }
      }
    }
  }
  if (outcome_.set_aside.count(side->second) != 0 && outcome_.set_aside[side->second] <= 0) {
    outcome_.set_aside.erase(side->second);
  }
  Run(done ? "RELEASE spostamento" : "ROLLBACK TO spostamento");
  if (!done) {
    Run("RELEASE spostamento");
  }
}

void FreshWriter::DropEmptySideTables() {
  for (auto side = side_names_.begin(); side != side_names_.end();) {
    const std::string table = "main." + QuoteIdentifier(side->second);
    if (!HoldsNoRow(table)) {
      ++side;  // it holds a row, or cannot be read: it stays
      continue;
    }
    Run("DROP TABLE " + table);
    side_columns_.erase(side->first);
    side = side_names_.erase(side);
  }
}

bool FreshWriter::HoldsNoRow(const std::string& table) {
  std::optional<Statement> any = Statement::TryPrepare(connection_, "SELECT 1 FROM " + table + " LIMIT 1");
  return any && any->StepResult() == SQLITE_DONE;
}
void FreshWriter::PutBackOrphans(const Blame& blame, const std::vector<SchemaObject>& schema) {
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
  const std::vector<std::string> rowid_tables = RowIdTables(blame.damaged_tables);
  if (rowid_tables.size() != 1 || blame.schema_damaged) {
    if (outcome_.lost_and_found_rows == 0) {
      Run("DROP TABLE " + found);
    }
    return;
  }
  const std::optional<PutBackColumns> columns = ColumnsForPutBack(rowid_tables.front());
  if (!columns) {
    return;
  }
  Run("SAVEPOINT ritorno");
  const std::optional<std::vector<std::int64_t>> put_back =
      MoveFoundRows(found, rowid_tables.front(), *columns);
  if (!put_back) {
    // A column the lost-and-found table lacks: nothing fits, and everything stays where it was found.
    Run("ROLLBACK TO ritorno");
    Run("RELEASE ritorno");
    return;
  }
  // What went back leaves the lost-and-found table; when nothing else is left there, the whole table
  // goes below instead.
  if (outcome_.lost_and_found_rows > 0) {
    RemoveFoundRows(found, *put_back);
  }
  Run("RELEASE ritorno");
  if (outcome_.lost_and_found_rows == 0) {
    Run("DROP TABLE " + found);
  }
}

std::optional<std::vector<std::int64_t>> FreshWriter::MoveFoundRows(const std::string& found,
                                                                    const std::string& table,
                                                                    const PutBackColumns& columns) {
  std::string targets = "_rowid_";
  std::string values = "id";
  for (std::size_t i = 0; i < columns.names.size(); ++i) {
    if (static_cast<int>(i) != columns.row_id_column) {
      targets += ", " + QuoteIdentifier(columns.names[i]);
      values += ", " + ColumnOfFound(i);
    }
  }
  std::optional<Statement> rows = Statement::TryPrepare(
      connection_, "SELECT rowid FROM " + found + " WHERE id IS NOT NULL AND nfield <= " +
                       std::to_string(columns.names.size()) + " ORDER BY rowid");
  std::optional<Statement> put = Statement::TryPrepare(
      connection_, "INSERT OR IGNORE INTO main." + QuoteIdentifier(table) + " (" + targets + ") SELECT " +
                       values + " FROM " + found + " WHERE rowid = ?1");
  if (!rows || !put) {
    return std::nullopt;
  }
  std::vector<std::int64_t> candidates;
  while (rows->StepResult() == SQLITE_ROW) {
    candidates.push_back(rows->Integer(0));
  }
  std::vector<std::int64_t> put_back;
  for (const std::int64_t candidate : candidates) {
    put->Bind(1, candidate);
    const int result = put->StepResult();
    put->Reset();
    if (result != SQLITE_DONE) {
      if (IsFreshFileFailure(result)) {
        throw FreshFileFailure(Handle(), result, path_);
      }
      continue;
    }
    if (ChangedOneRow()) {
      put_back.push_back(candidate);
      --outcome_.lost_and_found_rows;
    }
  }
  return put_back;
}

void FreshWriter::RemoveFoundRows(const std::string& found, const std::vector<std::int64_t>& rows) {
  Statement deletion(connection_, "DELETE FROM " + found + " WHERE rowid = ?1");
  for (const std::int64_t row : rows) {
    deletion.Bind(1, row).Run();
    deletion.Reset();
  }
}

bool FreshWriter::Holds(const std::string& name) {
  Statement lookup(connection_, "SELECT 1 FROM main.sqlite_schema WHERE name = ?1");
  return lookup.Bind(1, name).Step();
}

void FreshWriter::PutFound(std::int64_t root, std::int64_t page, sqlite3_value* row_id,
                           const std::vector<sqlite3_value*>& fields) {
  if (outcome_.lost_and_found.empty()) {
    CreateLostAndFound();
  }
  const std::string table = "main." + QuoteIdentifier(outcome_.lost_and_found);
  if (found_columns_ < 0) {
    Statement count(connection_, "SELECT count(*) - 4 FROM pragma_table_info(?1, 'main')");
    if (!count.Bind(1, outcome_.lost_and_found).Step()) {
      throw FreshFileFailure(Handle(), sqlite3_errcode(Handle()), path_);
    }
    found_columns_ = count.Integer(0);
  }
  for (; found_columns_ < static_cast<std::int64_t>(fields.size()); ++found_columns_) {
    Run("ALTER TABLE " + table + " ADD COLUMN " + ColumnOfFound(static_cast<std::size_t>(found_columns_)));
  }
  std::string columns = "rootpgno, pgno, nfield, id";
  std::string values = "?1, ?2, ?3, ?4";
  for (std::size_t field = 0; field < fields.size(); ++field) {
    columns += ", " + ColumnOfFound(field);
    values += ", ?" + std::to_string(field + 5);
  }
  Statement insert(connection_, "INSERT INTO " + table + "(" + columns + ") VALUES (" + values + ")");
  insert.Bind(1, root).Bind(2, page).Bind(3, static_cast<std::int64_t>(fields.size())).Bind(4, row_id);
  for (std::size_t field = 0; field < fields.size(); ++field) {
    insert.Bind(static_cast<int>(field) + 5, fields[field]);
  }
  insert.Run();
  ++outcome_.lost_and_found_rows;
}

void FreshWriter::CreateLostAndFound() {
  std::string name = kLostAndFound;
  for (int number = 1; NameTaken(name); ++number) {
    name = std::string(kLostAndFound) + "_" + std::to_string(number);
  }
  Run("CREATE TABLE main." + QuoteIdentifier(name) +
      "(rootpgno INTEGER, pgno INTEGER, nfield INTEGER, id INTEGER)");
  outcome_.lost_and_found = name;
  found_columns_ = 0;
}

std::int64_t FreshWriter::CountObjects() {
  Statement count(connection_, "SELECT count(*) FROM main.sqlite_schema WHERE name IS NOT ?1");
  if (!count.Bind(1, outcome_.lost_and_found).Step()) {
    throw FreshFileFailure(Handle(), sqlite3_errcode(Handle()), path_);
  }
  return count.Integer(0);
}
namespace {

bool IdentifierByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c >= 0x80;
}

// True when `sql` names `name` (in any case) as an identifier, bare or quoted; string literals are passed
// over.
bool NamesIdentifier(std::string_view sql, std::string_view name) {
  for (std::size_t at = 0; at < sql.size();) {
    const char c = sql[at];
    if (c == '\'') {
      const std::size_t end = sql.find('\'', at + 1);
      at = end == std::string_view::npos ? sql.size() : end + 1;
      continue;
    }
    std::string token;
    if (c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      std::size_t end = at + 1;
      for (; end < sql.size(); ++end) {
        if (sql[end] == close) {
          if (close != ']' && end + 1 < sql.size() && sql[end + 1] == close) {
            token.push_back(close);
            ++end;
            continue;
          }
          break;
        }
        token.push_back(sql[end]);
      }
      at = end + 1;
    } else if (IdentifierByte(static_cast<unsigned char>(c))) {
      std::size_t end = at;
      while (end < sql.size() && IdentifierByte(static_cast<unsigned char>(sql[end]))) {
        ++end;
      }
      token = std::string(sql.substr(at, end - at));
      at = end;
    } else {
      ++at;
      continue;
    }
    if (token.size() == name.size() && platform::LowerCaseAscii(token) == platform::LowerCaseAscii(name)) {
      return true;
    }
  }
  return false;
}

}  // namespace

void FreshWriter::KeepVirtualTables() {
  // The recovery wrote each virtual table's definition straight into the schema table: the connection
  // reads its schema again before it can see them.
  Run("PRAGMA writable_schema = RESET");
  std::vector<std::pair<std::string, std::string>> tables;  // name, definition
  {
    Statement list(
        connection_,
        "SELECT name, sql FROM main.sqlite_schema WHERE type = 'table' AND rootpage = 0 AND sql IS NOT "
        "NULL ORDER BY rowid");
    while (list.StepResult() == SQLITE_ROW) {
      tables.emplace_back(list.Text(0), list.Text(1));
    }
  }
  std::vector<std::string> dropped;
  for (const auto& [name, definition] : tables) {
    if (!VirtualTableUsable(name)) {
      dropped.push_back(name);
      continue;
    }
    if (VirtualTableSound(name)) {
      continue;
    }
    if (RebuildVirtualTable(name, definition) && VirtualTableSound(name)) {
      outcome_.rebuilt.push_back(name);
      continue;
    }
    outcome_.not_recreated.push_back({name, "il suo indice non si è potuto ricostruire"});
    dropped.push_back(name);
  }
  DropWithDependents(dropped);
}

bool FreshWriter::VirtualTableUsable(const std::string& name) {
  int prepared = SQLITE_OK;
  if (Statement::TryPrepare(connection_, "SELECT * FROM main." + QuoteIdentifier(name) + " LIMIT 0",
                            Lifetime::Once, &prepared)) {
    return true;
  }
  if (IsFreshFileFailure(prepared)) {
    throw FreshFileFailure(Handle(), prepared, path_);
  }
  outcome_.not_recreated.push_back(
      {name, std::string("tabella virtuale non utilizzabile: ") + sqlite3_errmsg(Handle())});
  return false;
}

bool FreshWriter::VirtualTableSound(const std::string& name) {
  std::optional<Statement> check = Statement::TryPrepare(
      connection_, "PRAGMA main.integrity_check(" + QuoteIdentifier(name) + ")", Lifetime::Once);
  if (!check) {
    return false;
  }
  const int stepped = check->StepResult();
  if (stepped != SQLITE_ROW && IsFreshFileFailure(stepped)) {
    throw FreshFileFailure(Handle(), stepped, path_);
  }
  return stepped == SQLITE_ROW && check->ColumnType(0) == SQLITE_TEXT && check->Text(0) == "ok" &&
         check->StepResult() == SQLITE_DONE;
}

bool FreshWriter::RebuildVirtualTable(const std::string& name, const std::string& definition) {
  Run("SAVEPOINT ricostruzione");
  if (RebuildFromContent(name)) {
    Run("RELEASE ricostruzione");
    return true;
  }
  Run("ROLLBACK TO ricostruzione");
  const bool remade = RemakeVirtualTable(name, definition);
  if (!remade) {
    Run("ROLLBACK TO ricostruzione");
  }
  Run("RELEASE ricostruzione");
  return remade;
}

bool FreshWriter::RebuildFromContent(const std::string& name) {
  // Full-text tables rebuild their index from the content they keep.
  const int rebuilt = Execute("INSERT INTO main." + QuoteIdentifier(name) + "(" + QuoteIdentifier(name) +
                              ") VALUES ('rebuild')");
  if (rebuilt != SQLITE_OK && IsFreshFileFailure(rebuilt)) {
    throw FreshFileFailure(Handle(), rebuilt, path_);
  }
  return rebuilt == SQLITE_OK && VirtualTableSound(name);
}

std::vector<std::string> FreshWriter::ColumnNames(const std::string& table) {
  std::vector<std::string> columns;
  std::optional<Statement> list =
      Statement::TryPrepare(connection_, "SELECT name FROM pragma_table_xinfo(?1, 'main') ORDER BY cid");
  if (list) {
    list->Bind(1, table);
    while (list->StepResult() == SQLITE_ROW) {
      columns.push_back(list->Text(0));
    }
  }
  return columns;
}

std::optional<std::vector<std::vector<std::string>>> FreshWriter::ReadQuoted(
    const std::string& table, const std::vector<std::string>& columns) {
  std::string quoted = "quote(rowid)";
  for (const std::string& column : columns) {
    quoted += ", quote(" + QuoteIdentifier(column) + ")";
  }
  std::optional<Statement> read = Statement::TryPrepare(
      connection_, "SELECT " + quoted + " FROM main." + QuoteIdentifier(table), Lifetime::Once);
  if (!read) {
    return std::nullopt;
  }
  std::vector<std::vector<std::string>> rows;
  // What the damaged index still gives, up to the first entry it cannot read.
  while (read->StepResult() == SQLITE_ROW) {
    std::vector<std::string>& row = rows.emplace_back();
    for (int column = 0; column < read->ColumnCount(); ++column) {
      row.push_back(read->IsNull(column) ? "NULL" : read->Text(column));
    }
  }
  return rows;
}

bool FreshWriter::RemakeVirtualTable(const std::string& name, const std::string& definition) {
  // Others (R-tree, geopoly) are made again, empty, from their definition, and the rows that can still be
  // read from them are put back.
  const std::vector<std::string> columns = ColumnNames(name);
  if (columns.empty()) {
    return false;
  }
  const std::optional<std::vector<std::vector<std::string>>> rows = ReadQuoted(name, columns);
  const std::string table = "main." + QuoteIdentifier(name);
  if (!rows || Execute("DROP TABLE " + table) != SQLITE_OK || Execute(definition) != SQLITE_OK) {
    return false;
  }
  std::string names = "rowid";
  for (const std::string& column : columns) {
    names += ", " + QuoteIdentifier(column);
  }
  for (const std::vector<std::string>& row : *rows) {
    std::string values;
    for (const std::string& value : row) {
      values += (values.empty() ? "" : ", ") + value;
    }
    const int put = Execute("INSERT INTO " + table + "(" + names + ") VALUES (" + values + ")");
    if (put != SQLITE_OK && IsFreshFileFailure(put)) {
      throw FreshFileFailure(Handle(), put, path_);
    }
    if (put != SQLITE_OK) {
      return false;
    }
  }
  return true;
}

void FreshWriter::DropWithDependents(const std::vector<std::string>& tables) {
  if (tables.empty()) {
    return;
  }
  std::vector<std::string> gone = tables;
  AddDependents(gone);
  Run("PRAGMA writable_schema = ON");
  for (const std::string& name : gone) {
    std::optional<Statement> drop =
        Statement::TryPrepare(connection_,
                              "DELETE FROM main.sqlite_schema WHERE name = ?1 AND (type IN ('trigger', "
                              "'view') OR (type = 'table' AND "
                              "rootpage = 0))");
    if (!drop || drop->Bind(1, name).StepResult() != SQLITE_DONE) {
      throw FreshFileFailure(Handle(), sqlite3_errcode(Handle()), path_);
    }
  }
  Run("PRAGMA writable_schema = RESET");
}

void FreshWriter::AddDependents(std::vector<std::string>& gone) {
  // The triggers and views that name a dropped table would make the application's statements fail: they
  // go too, and so, in turn, do the views and triggers that name a view that went.
  for (bool more = true; more;) {
    more = false;
    std::optional<Statement> list =
        Statement::TryPrepare(connection_,
                              "SELECT name, type, sql FROM main.sqlite_schema WHERE type IN ('trigger', "
                              "'view') AND sql IS NOT NULL "
                              "ORDER BY rowid");
    while (list && list->StepResult() == SQLITE_ROW) {
      const std::string name = list->Text(0);
      const std::string type = list->Text(1);
      const std::string sql = list->Text(2);
      if (std::find(gone.begin(), gone.end(), name) != gone.end()) {
        continue;
      }
      for (const std::string& table : gone) {
        if (NamesIdentifier(sql, table)) {
          outcome_.not_recreated.push_back({name, std::string(type == "view" ? "la vista" : "il trigger") +
                                                      " si riferisce a " + Quoted(table) +
                                                      ", che non è stata ricreata"});
          gone.push_back(name);
          more = true;
          break;
        }
      }
    }
  }
}
void FreshWriter::Apply(const char* text) {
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
    if (InsertFound(sql,
                    std::strlen("INSERT INTO ") + outcome_.lost_and_found.size() + std::strlen(" VALUES("))) {
      ++outcome_.lost_and_found_rows;
    }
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
    const int result = sqlite3_exec(Handle(), text, nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) {
      if (IsFreshFileFailure(result)) {
        throw FreshFileFailure(Handle(), result, path_);
      }
      outcome_.not_recreated.push_back({NameOfDefinition(sql), sqlite3_errmsg(Handle())});
    }
    return;
  }
  RunHanded(sql);
}

void FreshWriter::DropKnownIndexEntries(const std::string& found, const std::vector<SchemaObject>& schema) {
  for (const SchemaObject& index : schema) {
    if (index.type != "index" || index.root_page <= 0) {
      continue;
    }
    const SchemaObject* table = FindObject(schema, index.table);
    if (table == nullptr || RowIdTables({table->name}).empty()) {
      continue;
    }
    const std::optional<std::vector<std::string>> key = PlainIndexKey(index.name);
    if (!key) {
      continue;
    }
    std::string matches = "t._rowid_ = f." + ColumnOfFound(key->size());
    for (std::size_t i = 0; i < key->size(); ++i) {
      matches += " AND t." + QuoteIdentifier((*key)[i]) + " IS f." + ColumnOfFound(i);
    }
    const int result = Execute("DELETE FROM " + found + " AS f WHERE f.id IS NULL AND f.nfield = " +
                               std::to_string(key->size() + 1) + " AND EXISTS (SELECT 1 FROM main." +
                               QuoteIdentifier(table->name) + " AS t WHERE " + matches + ")");
    if (result == SQLITE_OK) {
      outcome_.lost_and_found_rows -= sqlite3_changes64(Handle());
    } else if (IsFreshFileFailure(result)) {
      throw FreshFileFailure(Handle(), result, path_);
    }
    // Otherwise (a column the lost-and-found table lacks, say): the entries stay.
  }
}

std::optional<std::vector<std::string>> FreshWriter::PlainIndexKey(const std::string& index) {
  std::optional<Statement> columns = Statement::TryPrepare(
      connection_, "SELECT cid, name FROM pragma_index_xinfo(?1, 'main') WHERE key = 1 ORDER BY seqno");
  if (!columns) {
    return std::nullopt;
  }
  columns->Bind(1, index);
  std::vector<std::string> key;
  bool plain = true;
  while (columns->StepResult() == SQLITE_ROW) {
    plain = plain && columns->Integer(0) >= 0 && !columns->IsNull(1);
    key.push_back(columns->Text(1));
  }
  if (!plain || key.empty()) {
    return std::nullopt;
  }
  return key;
}

void FreshWriter::RunHanded(std::string_view sql) {
  Run(std::string(sql));
}

std::string FreshWriter::NameOfDefinition(std::string_view sql) const {
  for (const SchemaObject& object : schema_) {
    if (!object.sql.empty() && object.sql == sql) {
      return object.name;
    }
  }
  return std::string(sql.substr(0, 60));
}

std::optional<int> FreshWriter::RunPlain(std::string_view head, std::size_t count, bool& written) {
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
    std::optional<Statement> prepared = Statement::TryPrepare(connection_, text, Lifetime::Held);
    if (!prepared) {
      return std::nullopt;
    }
    cached = plain_statements_.emplace(std::move(key), std::move(*prepared)).first;
  }
  Statement& statement = cached->second;
  try {
    for (std::size_t index = 0; index < count; ++index) {
      BindPlain(statement, static_cast<int>(index) + 1, &plain_values_[index]);
    }
  } catch (const Failure&) {
    // A value past the length SQLite takes: this row cannot be written, the next ones can.
    const int refused = sqlite3_errcode(Handle());
    statement.Reset();
    if (refused != SQLITE_TOOBIG) {
      throw;
    }
    written = false;
    return refused;
  }
  return StepPlain(statement, written);
}

int FreshWriter::StepPlain(Statement& statement, bool& written) {
  const int result = statement.StepResult();
  written = result == SQLITE_DONE && ChangedOneRow();
  std::optional<Failure> failure;
  if (result != SQLITE_DONE && IsFreshFileFailure(result)) {
    failure = FreshFileFailure(Handle(), result, path_);
  }
  statement.Reset();
  if (failure) {
    throw *failure;
  }
  return result;
}

void FreshWriter::PutBackInto(const Blame& blame) {
  if (!blame.only_indexes && !blame.schema_damaged) {
    put_back_candidates_ = blame.damaged_tables;
  }
}

std::vector<std::string> FreshWriter::RowIdTables(const std::vector<std::string>& names) {
  std::vector<std::string> tables;
  for (const std::string& name : names) {
    std::optional<Statement> kind = Statement::TryPrepare(
        connection_, "SELECT wr FROM pragma_table_list(?1) WHERE schema = 'main' AND type = 'table'");
    if (kind && kind->Bind(1, name).StepResult() == SQLITE_ROW && kind->Integer(0) == 0) {
      tables.push_back(name);
    }
  }
  return tables;
}

bool FreshWriter::PutBackFound(std::size_t count) {
  if (!put_back_candidates_.empty()) {
    // The tables are in the fresh file by the time the rows found off them come.
    const std::vector<std::string> tables = RowIdTables(put_back_candidates_);
    put_back_candidates_.clear();
    if (tables.size() == 1) {
      put_back_table_ = tables.front();
    }
  }
  if (put_back_table_.empty() || count < 4 || plain_values_[2].type != SQLITE_INTEGER ||
      plain_values_[3].type != SQLITE_INTEGER) {
    return false;
  }
  if (!put_back_ && !PreparePutBack()) {
    put_back_table_.clear();
    return false;
  }
  const std::int64_t fields = plain_values_[2].integer;
  if (fields < 0 || fields > static_cast<std::int64_t>(put_back_columns_.names.size()) ||
      static_cast<std::size_t>(fields) + 4 > count) {
    return false;
  }
  Statement& put = *put_back_;
  BindPlain(put, 1, &plain_values_[3]);
  for (std::size_t i = 0; i < put_back_columns_.names.size(); ++i) {
    if (static_cast<int>(i) != put_back_columns_.row_id_column) {
      BindPlain(put, static_cast<int>(i) + 2,
                i < static_cast<std::size_t>(fields) ? &plain_values_[4 + i] : nullptr);
    }
  }
  bool written = false;
  StepPlain(put, written);
  return written;
}

bool FreshWriter::PreparePutBack() {
  // The table's stored columns in record order, and which of them (if any) is the row id itself.
  const std::optional<PutBackColumns> columns = ColumnsForPutBack(put_back_table_);
  if (!columns) {
    return false;
  }
  std::string targets = "_rowid_";
  std::string values = "?1";
  for (std::size_t i = 0; i < columns->names.size(); ++i) {
    if (static_cast<int>(i) != columns->row_id_column) {
      targets += ", " + QuoteIdentifier(columns->names[i]);
      values += ", ?" + std::to_string(i + 2);
    }
  }
  put_back_ = Statement::TryPrepare(connection_,
                                    "INSERT OR IGNORE INTO main." + QuoteIdentifier(put_back_table_) + " (" +
                                        targets + ") VALUES (" + values + ")",
                                    Lifetime::Held);
  if (!put_back_) {
    return false;
  }
  put_back_columns_ = *columns;
  return true;
}

std::optional<FreshWriter::PutBackColumns> FreshWriter::ColumnsForPutBack(const std::string& table) {
  std::optional<Statement> list =
      Statement::TryPrepare(connection_,
                            "SELECT name, hidden, pk, upper(type) = 'INTEGER', (SELECT count(*) FROM "
                            "pragma_table_xinfo(?1, 'main') "
                            "WHERE pk > 0) FROM pragma_table_xinfo(?1, 'main') ORDER BY cid");
  if (!list) {
    return std::nullopt;
  }
  list->Bind(1, table);
  PutBackColumns columns;
  while (list->StepResult() == SQLITE_ROW) {
    if (list->Integer(1) != 0) {
      return std::nullopt;  // hidden or generated columns: the record order is not the declared one
    }
    if (list->Integer(2) == 1 && list->Integer(3) != 0 && list->Integer(4) == 1) {
      columns.row_id_column = static_cast<int>(columns.names.size());
    }
    columns.names.push_back(list->Text(0));
  }
  if (columns.names.empty()) {
    return std::nullopt;
  }
  return columns;
}

bool FreshWriter::InsertFound(std::string_view sql, std::size_t values_at) {
  std::size_t count = 0;
  bool written = false;
  std::optional<int> result;
  if (ReadPlainValues(sql, values_at, plain_values_, count)) {
    if (PutBackFound(count)) {
      return false;
    }
    result = RunPlain(sql.substr(0, values_at), count, written);
  }
  if (!result) {
    result = Execute(std::string(sql));
    if (*result == SQLITE_OK) {
      result = SQLITE_DONE;
    }
  }
  if (*result == SQLITE_TOOBIG) {
    // A value past the length SQLite takes: the row is read but cannot be written; the rest go on.
    ++outcome_.rows_not_written;
    return false;
  }
  if (*result != SQLITE_DONE) {
    throw FreshFileFailure(Handle(), *result, path_);
  }
  return true;
}

void FreshWriter::InsertRow(std::string_view sql) {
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
      SetAside(sql);
      return;
    }
  }
  int result = SQLITE_OK;
  std::optional<Statement> insert = Statement::TryPrepare(connection_, sql, Lifetime::Once, &result);
  if (insert) {
    result = insert->StepResult();
    if (result == SQLITE_DONE && ChangedOneRow()) {
      return;
    }
  }
  if (result != SQLITE_DONE && IsFreshFileFailure(result)) {
    throw FreshFileFailure(Handle(), result, path_);
  }
  // Refused (ignored by its conflict clause, or a value the table cannot take): set it aside.
  insert.reset();
  SetAside(sql);
}

void FreshWriter::SetAside(std::string_view sql) {
  const std::optional<RowInsert> row = ParseRowInsert(sql);
  if (!row || !PutAside(*row)) {
    ++outcome_.rows_not_written;
  }
}

bool FreshWriter::PutAside(const RowInsert& row) {
  auto side = side_names_.find(row.table);
  if (side == side_names_.end()) {
    const std::optional<std::string> created = CreateSideTable(row.table);
    if (!created) {
      return false;
    }
    side = side_names_.emplace(row.table, *created).first;
  }
  const int result =
      Execute("INSERT INTO main." + QuoteIdentifier(side->second) + std::string(row.columns_and_values));
  if (result != SQLITE_OK) {
    if (IsFreshFileFailure(result)) {
      throw FreshFileFailure(Handle(), result, path_);
    }
    return false;
  }
  ++outcome_.set_aside[side->second];
  return true;
}

bool FreshWriter::NameTaken(const std::string& name) const {
  if (FindObject(schema_, name) != nullptr) {
    return true;
  }
  std::optional<Statement> lookup =
      Statement::TryPrepare(connection_, "SELECT 1 FROM main.sqlite_schema WHERE name = ?1 COLLATE NOCASE");
  return !lookup || lookup->Bind(1, name).StepResult() != SQLITE_DONE;
}

std::optional<std::string> FreshWriter::StoredColumns(const std::string& table) {
  std::optional<Statement> list = Statement::TryPrepare(
      connection_, "SELECT name, hidden FROM pragma_table_xinfo(?1, 'main') ORDER BY cid");
  if (!list) {
    return std::nullopt;
  }
  list->Bind(1, table);
  std::string columns = WithoutRowId(table) ? "" : "_rowid_";
  while (list->StepResult() == SQLITE_ROW) {
    // Generated columns (hidden 2 and 3) are computed, not stored: the extension does not write them.
    if (list->Integer(1) == 0 || list->Integer(1) == 1) {
      columns += (columns.empty() ? "" : ", ") + QuoteIdentifier(list->Text(0));
    }
  }
  return columns;
}

bool FreshWriter::WithoutRowId(const std::string& table) {
  std::optional<Statement> kind =
      Statement::TryPrepare(connection_, "SELECT wr FROM pragma_table_list(?1) WHERE schema = 'main'");
  return kind && kind->Bind(1, table).StepResult() == SQLITE_ROW && kind->Integer(0) != 0;
}

std::optional<std::string> FreshWriter::CreateSideTable(const std::string& table) {
  const std::optional<std::string> columns = StoredColumns(table);
  if (!columns || columns->empty()) {
    return std::nullopt;
  }
  side_columns_[table] = *columns;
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
  const int result = Execute("CREATE TABLE main." + QuoteIdentifier(name) + " (" + *columns + ")");
  if (result != SQLITE_OK) {
    if (IsFreshFileFailure(result)) {
      throw FreshFileFailure(Handle(), result, path_);
    }
    return std::nullopt;
  }
  return name;
}

void FreshWriter::CheckSize() const {
  const std::int64_t size = SizeOf(files_, path_) + SizeOf(files_, path_ + "-journal");
  if (size > size_limit_) {
    throw Failure(kDatabaseDamaged, "Impossibile riparare " + Quoted(original_) +
                                        ": la copia ricostruita supera " + std::to_string(size_limit_ >> 20) +
                                        " MB, troppo per il file danneggiato. Il file è rimasto com'era.");
  }
}

}  // namespace collegamenti::engine::repair
