// FreshWriter's virtual tables: each one the recovery wrote into the fresh schema is kept when its module
// can serve it, its index rebuilt from its content where the check blames it, and dropped otherwise with
// the triggers and views that name it, each reported.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/repair/fresh_writer.h"
#include "engine/sqlite/sqlite.h"
#include "platform/text.h"

namespace collegamenti::engine::repair {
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
      KeepContentOf(name, false);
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
    KeepContentOf(name, true);
    dropped.push_back(name);
  }
  DropWithDependents(dropped);
  DropShadowsOfContentKept();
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
    const std::string& table, const std::vector<std::string>& columns, bool* whole) {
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
  int stepped = SQLITE_ROW;
  while ((stepped = read->StepResult()) == SQLITE_ROW) {
    std::vector<std::string>& row = rows.emplace_back();
    for (int column = 0; column < read->ColumnCount(); ++column) {
      row.push_back(read->IsNull(column) ? "NULL" : read->Text(column));
    }
  }
  if (whole != nullptr) {
    *whole = stepped == SQLITE_DONE;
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
  // Only a table read to its end is made again: one remade from part of its rows would lose the rest.
  bool whole = false;
  const std::optional<std::vector<std::vector<std::string>>> rows = ReadQuoted(name, columns, &whole);
  const std::string table = "main." + QuoteIdentifier(name);
  if (!rows || !whole || Execute("DROP TABLE " + table) != SQLITE_OK || Execute(definition) != SQLITE_OK) {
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

}  // namespace collegamenti::engine::repair
