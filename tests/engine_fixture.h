// Shared by the engine's tests: a fresh folder of real SQLite files per test, built with the SQLite C API
// directly, and small helpers to read what the engine reports.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error_state.h"
#include "engine/engine.h"
#include "platform/file_system.h"
#include "tests/support/sqlite_files.h"

namespace collegamenti::testing {

// A name as a SQL identifier, written out here so that the fixtures do not depend on the engine's quoting.
inline std::string Ident(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  }
  return quoted + "\"";
}

// A text as a SQL literal.
inline std::string Literal(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c == '\'' ? std::string("''") : std::string(1, c);
  }
  return quoted + "'";
}

// The Failure that `step` throws; a test failure if it throws none.
template <class Step>
Failure FailureOf(Step&& step) {
  try {
    step();
  } catch (const Failure& failure) {
    return failure;
  }
  ADD_FAILURE() << "expected a Failure";
  return Failure(0, "");
}

struct Listed {
  std::string name;
  std::int32_t attributes;
  bool operator==(const Listed&) const = default;
};

inline void PrintTo(const Listed& item, std::ostream* out) {
  *out << "{" << item.name << ", 0x" << std::hex << static_cast<std::uint32_t>(item.attributes) << std::dec
       << "}";
}

// Name and attributes of every definition, in the collection's order.
inline std::vector<Listed> List(engine::TableDefs& defs) {
  std::vector<Listed> items;
  const std::int32_t count = defs.Count();
  for (std::int32_t i = 0; i < count; ++i) {
    const engine::TableDef item = defs.Item(i);
    items.push_back({item.Name(), item.Attributes()});
  }
  return items;
}

class EngineTest : public ::testing::Test {
 protected:
  // A database file `name` in the test's folder, made by running `sql` on it.
  std::string MakeDatabase(const std::string& name, const std::string& sql) {
    const std::string path = folder_.File(name);
    RunSql(path, sql);
    return path;
  }

  // A source file with one table `table` of two rows.
  std::string MakeSource(const std::string& file, const std::string& table) {
    return MakeDatabase(file, "CREATE TABLE " + Ident(table) + "(id INTEGER PRIMARY KEY, value TEXT);" +
                                  "INSERT INTO " + Ident(table) + "(value) VALUES ('uno'), ('due');");
  }

  // A new link `name` -> `table` of `path`, appended to `database`.
  static void AppendLink(engine::Database& database, const std::string& name, const std::string& path,
                         const std::string& table) {
    engine::TableDef definition = database.CreateTableDef(name);
    definition.SetConnect(";DATABASE=" + path);
    definition.SetSourceTableName(table);
    database.TableDefs().Append(definition);
  }

  TempFolder folder_;
  engine::DBEngine engine_{platform::SystemFileSystem()};
};

}  // namespace collegamenti::testing
