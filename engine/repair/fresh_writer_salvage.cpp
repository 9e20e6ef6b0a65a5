// FreshWriter's salvage tables: the side table beside a table (`<table>_righe_scartate`) for the rows it
// refuses and for the rows of damaged cells, and the lost-and-found table for the rows found off every
// table, with the rows put back from there into the one table they can only have come from.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/repair/fresh_writer.h"
#include "engine/sqlite/sqlite.h"

namespace collegamenti::engine::repair {

// Which of the rows that claim a row id is the damaged cell's: its table's row, or a row its table refused
// on arrival and that went to the side table, are told from each other by the cell's own stored values.
// The rule: a row whose values are not the damaged cell's came from another cell that claims the same row
// id, and that cell the check does not blame, so it is the whole row; it stays in the table (or goes back
// into it, when the damaged cell came first and took its place), and only the damaged cell's row is set
// aside. A row that matches the damaged cell is the damaged one. In a table without row ids the rows are
// told by the primary key (the cell's leading fields) in place of the row id, by the same rule.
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
  const bool keyed = row.key_fields > 0;
  std::string source_key = " WHERE _rowid_ = ?1";
  std::string aside_key = " WHERE _rowid_ = ?1";
  std::string back_columns = columns;
  std::string damaged_values;
  std::vector<std::size_t> compared;  // the fields bound, field i as parameter i + 2
  if (keyed) {
    // The fields of a table without row ids stand in the order of its primary key's b-tree: the key's
    // columns first, then the others.
    const std::vector<std::string> names =
        WithoutRowId(row.table) ? RecordColumnsWithoutRowId(row.table) : std::vector<std::string>();
    if (names.empty() || names.size() < row.key_fields) {
      return;  // its columns cannot be told: the row stays
    }
    source_key.clear();
    aside_key.clear();
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string parameter = i < row.fields.size() ? "?" + std::to_string(i + 2) : "NULL";
      if (i < row.key_fields) {
        source_key += (i == 0 ? " WHERE " : " AND ") + QuoteIdentifier(names[i]) + " = " + parameter;
        aside_key += (i == 0 ? " WHERE " : " AND ") + QuoteIdentifier(names[i]) + " IS " + parameter;
      }
      damaged_values +=
          (damaged_values.empty() ? "" : " AND ") + QuoteIdentifier(names[i]) + " IS " + parameter;
      if (i < row.fields.size()) {
        compared.push_back(i);
      }
    }
  } else if (const std::optional<PutBackColumns> stored = ColumnsForPutBack(row.table)) {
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
      if (!keyed) {
        statement->Bind(1, row.row_id);
      }
      for (std::size_t i = 0; !damaged_values.empty() && i < compared.size(); ++i) {
        statement->Bind(static_cast<int>(compared[i]) + 2, row.fields[compared[i]].get());
      }
    }
    return statement;
  };
  const auto count = [&](const std::string& table, const std::string& condition) -> std::int64_t {
    std::optional<Statement> rows =
        prepare("SELECT count(*) FROM " + table + (table == aside ? aside_key : source_key) + condition);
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
      // Its row id, as every damaged row of a table with row ids in the side table has it.
      if (!keyed) {
        if (std::optional<Statement> number = prepare("UPDATE " + aside + " SET _rowid_ = ?1" + aside_key +
                                                      damaged + " AND _rowid_ IS NULL")) {
          number->StepResult();
        }
      }
    }
    done = true;
  } else {
    std::optional<Statement> copy = prepare("INSERT INTO " + aside + " (" + columns + ") SELECT " + columns +
                                            " FROM " + source + source_key + damaged);
    std::optional<Statement> remove = prepare("DELETE FROM " + source + source_key + damaged);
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
  if (!lost_and_found_definition_.empty()) {
    // Every row found off every table went straight back: the lost-and-found table was never made.
    outcome_.lost_and_found.clear();
    lost_and_found_definition_.clear();
  }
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

std::vector<std::string> FreshWriter::RecordColumnsWithoutRowId(const std::string& table) {
  std::vector<std::string> names;
  std::optional<Statement> list = Statement::TryPrepare(
      connection_,
      "SELECT name FROM pragma_index_xinfo((SELECT name FROM pragma_index_list(?1, 'main') WHERE origin = "
      "'pk'), 'main') WHERE cid >= 0 ORDER BY seqno");
  if (!list) {
    return names;
  }
  list->Bind(1, table);
  while (list->StepResult() == SQLITE_ROW) {
    names.push_back(list->Text(0));
  }
  return names;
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

}  // namespace collegamenti::engine::repair
