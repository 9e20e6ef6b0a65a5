// The content of a virtual table the repair cannot make again (a full-text table whose index does not
// rebuild, an R-tree whose nodes no longer read, a table whose module refuses it): the table goes, but
// what it holds is the user's data, not an index, and stays in the repaired file in plain tables. The rows
// that still read through the table go to a table of their own beside it, `<table>_contenuto`; when they
// read to the end, the virtual table's own tables (its index, and its content that those rows repeat) go
// with it; otherwise they stay, as plain tables, with whatever of the content they hold (a full-text
// table's text in `<table>_content`, an R-tree's coordinates in `<table>_node`).
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine/repair/fresh_writer.h"

namespace collegamenti::engine::repair {
namespace {

// The endings of the names of the tables FTS3, FTS4, FTS5, R-tree and geopoly tables keep their content
// and index in.
constexpr const char* kShadowEndings[] = {"_content", "_segments", "_segdir", "_docsize", "_stat",  "_data",
                                          "_idx",     "_config",   "_rowid",  "_node",    "_parent"};

}  // namespace

std::vector<std::string> FreshWriter::ShadowTablesOf(const std::string& name) {
  std::vector<std::string> tables;
  for (const char* ending : kShadowEndings) {
    std::optional<Statement> lookup = Statement::TryPrepare(
        connection_,
        "SELECT name FROM main.sqlite_schema WHERE type = 'table' AND rootpage > 0 AND name = ?1");
    if (lookup && lookup->Bind(1, name + ending).StepResult() == SQLITE_ROW) {
      tables.push_back(lookup->Text(0));
    }
  }
  return tables;
}

void FreshWriter::KeepContentOf(const std::string& name, bool readable) {
  Outcome::ContentKept kept{name, {}, -1};
  const std::vector<std::string> shadows = ShadowTablesOf(name);
  bool whole = false;
  const std::vector<std::string> columns = readable ? ColumnNames(name) : std::vector<std::string>{};
  std::optional<std::vector<std::vector<std::string>>> rows;
  if (!columns.empty()) {
    rows = ReadQuoted(name, columns, &whole);
  }
  if (rows && !rows->empty()) {
    std::string table;
    for (int number = 1; number < 1000; ++number) {
      const std::string candidate =
          name + "_contenuto" + (number == 1 ? std::string() : "_" + std::to_string(number));
      if (!NameTaken(candidate)) {
        table = candidate;
        break;
      }
    }
    std::string names;
    for (const std::string& column : columns) {
      names += (names.empty() ? "" : ", ") + QuoteIdentifier(column);
    }
    if (!table.empty()) {
      // The row id goes in as the plain table's own, as the virtual table had it.
      Run("SAVEPOINT contenuto");
      Run("CREATE TABLE main." + QuoteIdentifier(table) + "(" + names + ")");
      for (const std::vector<std::string>& row : *rows) {
        std::string values;
        for (const std::string& value : row) {
          values += (values.empty() ? "" : ", ") + value;
        }
        Run("INSERT INTO main." + QuoteIdentifier(table) + "(rowid, " + names + ") VALUES (" + values + ")");
      }
      Run("RELEASE contenuto");
      kept.tables.push_back(table);
      kept.rows = static_cast<std::int64_t>(rows->size());
    } else {
      whole = false;
    }
  }
  if (whole) {
    // Every row read through the table: its own tables hold nothing more than its index.
    shadows_to_drop_.insert(shadows_to_drop_.end(), shadows.begin(), shadows.end());
  } else {
    kept.rows = -1;
    kept.tables.insert(kept.tables.end(), shadows.begin(), shadows.end());
  }
  if (!kept.tables.empty()) {
    outcome_.content_kept.push_back(kept);
  }
}

void FreshWriter::DropShadowsOfContentKept() {
  for (const std::string& table : shadows_to_drop_) {
    Run("DROP TABLE IF EXISTS main." + QuoteIdentifier(table));
  }
  shadows_to_drop_.clear();
}

}  // namespace collegamenti::engine::repair
