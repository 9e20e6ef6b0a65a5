// The least work that linking every table of a source file into a management database needs, on the same
// SQLite library as the program: the baseline of the attach benchmark.
//
//   attach_baseline MANAGEMENT SOURCE
//
// Reads the user table names of SOURCE once, then for each table: opens MANAGEMENT afresh, begins a
// transaction, writes the table's one catalog row, commits and closes. No checks beyond what SQLite does
// itself. Prints the number of tables linked. Exits 1 with a message on any SQLite failure.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Die(sqlite3* db, const char* what) {
  std::fprintf(stderr, "attach_baseline: %s: %s\n", what, db != nullptr ? sqlite3_errmsg(db) : "");
  std::exit(1);
}

sqlite3* Open(const char* path, int flags) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path, &db, flags, nullptr) != SQLITE_OK) {
    Die(db, path);
  }
  return db;
}

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    Die(db, sql);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: attach_baseline MANAGEMENT SOURCE\n");
    return 2;
  }
  const char* management = argv[1];
  const std::string connect = std::string(";DATABASE=") + argv[2];

  std::vector<std::string> names;
  {
    sqlite3* source = Open(argv[2], SQLITE_OPEN_READONLY);
    sqlite3_stmt* list = nullptr;
    if (sqlite3_prepare_v2(
            source,
            "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
            "ESCAPE '\\' ORDER BY name COLLATE NOCASE",
            -1, &list, nullptr) != SQLITE_OK) {
      Die(source, "list tables");
    }
    while (sqlite3_step(list) == SQLITE_ROW) {
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)));
    }
    sqlite3_finalize(list);
    sqlite3_close(source);
  }

  {
    sqlite3* db = Open(management, SQLITE_OPEN_READWRITE);
    Exec(db,
         "CREATE TABLE IF NOT EXISTS sys_tabledefs(name TEXT PRIMARY KEY COLLATE NOCASE, attributes INTEGER "
         "NOT "
         "NULL, connect TEXT, source_table TEXT)");
    sqlite3_close(db);
  }

  for (const std::string& name : names) {
    sqlite3* db = Open(management, SQLITE_OPEN_READWRITE);
    Exec(db, "BEGIN");
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db,
                           "INSERT OR REPLACE INTO sys_tabledefs(name, attributes, connect, source_table) "
                           "VALUES (?1, 0, ?2, ?1)",
                           -1, &insert, nullptr) != SQLITE_OK) {
      Die(db, "prepare");
    }
    sqlite3_bind_text(insert, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, connect.data(), static_cast<int>(connect.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      Die(db, "insert");
    }
    sqlite3_finalize(insert);
    Exec(db, "COMMIT");
    sqlite3_close(db);
  }
  std::printf("%zu\n", names.size());
  return 0;
}
