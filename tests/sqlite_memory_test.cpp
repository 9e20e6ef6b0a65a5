// The cap on SQLite's memory that a repair runs under: an allocation past it fails the statement with
// SQLITE_NOMEM and leaves the connection usable, lifting it lets the same work through, and the count it is
// held against does not drift, so work repeated under the cap keeps fitting in it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>

#include "engine/engine.h"
#include "engine/sqlite/sqlite_memory.h"
#include "platform/file_system.h"

namespace collegamenti::testing {
namespace {

TEST(SqliteMemory, ACapRefusesWhatWouldPassItAndTheCountDoesNotDrift) {
  // SQLite set up as the program sets it up.
  const engine::DBEngine engine(platform::SystemFileSystem());
  sqlite3* opened = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &opened), SQLITE_OK);
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> database(opened, sqlite3_close);
  const auto run = [&](const char* sql) {
    return sqlite3_exec(database.get(), sql, nullptr, nullptr, nullptr);
  };

  const std::int64_t before = engine::LimitSqliteMemory(std::int64_t{64} << 20);
  EXPECT_EQ(run("SELECT length(randomblob(200000000))"), SQLITE_NOMEM);
  EXPECT_EQ(run("SELECT length(randomblob(1000000))"), SQLITE_OK);
  // Tables of some 3 MB made and dropped again and again: growing, shrinking and freed blocks alike are
  // counted back to where they were.
  for (int round = 0; round < 40; ++round) {
    ASSERT_EQ(
        run("CREATE TABLE t(v); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
            "20000) INSERT INTO t SELECT printf('%.100c', 'x') || i FROM n; UPDATE t SET v = v || v; "
            "DROP TABLE t; VACUUM;"),
        SQLITE_OK)
        << "round " << round;
  }
  engine::LimitSqliteMemory(0);
  EXPECT_EQ(run("SELECT length(randomblob(200000000))"), SQLITE_OK);
  engine::LimitSqliteMemory(before);
}

}  // namespace
}  // namespace collegamenti::testing
