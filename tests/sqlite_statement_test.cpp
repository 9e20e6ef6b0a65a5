// The engine's statement owner: whatever it does with a statement once its owner is done (finalise it, or
// keep it prepared for the next use of the same SQL), a later statement must start afresh and a finished one
// must leave the file to others.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error_state.h"
#include "engine/sqlite/sqlite.h"
#include "tests/support/sqlite_files.h"

namespace collegamenti::testing {
namespace {

class StatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RunSql(
        path_,
        "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  }
  TempFolder folder_;
  const std::string path_ = folder_.File("data.db");
};

// The same SQL again on one connection: each use sees only its own parameters and reads from the start.
TEST_F(StatementTest, TheSameSqlAgainStartsAfreshWithItsOwnParameters) {
  engine::Connection connection(platform::SystemFileSystem(), path_, engine::OpenMode::ReadWrite);
  const char* sql = "SELECT v FROM t WHERE id = ?1 OR ?2 IS NOT NULL ORDER BY id";
  struct Case {
    std::optional<std::int64_t> id;
    bool all;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {.id = 2, .all = false, .expected = {"b"}},
      {.id = std::nullopt, .all = false, .expected = {}},  // nothing bound: both parameters are NULL, not
                                                           // what the last use bound
      {.id = 1, .all = true, .expected = {"a", "b", "c"}},
      {.id = 3, .all = false, .expected = {"c"}},
      {.id = std::nullopt, .all = true, .expected = {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    engine::Statement statement(connection, sql);
    if (c.id) {
      statement.Bind(1, *c.id);
    }
    if (c.all) {
      statement.Bind(2, std::string_view("all"));
    }
    std::vector<std::string> read;
    while (statement.Step()) {
      read.push_back(statement.Text(0));
    }
    EXPECT_EQ(read, c.expected);
  }
}

// Two live statements of the same SQL do not share their place.
TEST_F(StatementTest, TwoLiveStatementsOfTheSameSqlReadIndependently) {
  engine::Connection connection(platform::SystemFileSystem(), path_, engine::OpenMode::ReadOnly);
  const char* sql = "SELECT id FROM t ORDER BY id";
  std::vector<std::int64_t> outer;
  engine::Statement first(connection, sql);
  while (first.Step()) {
    outer.push_back(first.Integer(0));
    engine::Statement second(connection, sql);
    int inner = 0;
    while (second.Step()) {
      ++inner;
    }
    EXPECT_EQ(inner, 3);
  }
  EXPECT_EQ(outer, (std::vector<std::int64_t>{1, 2, 3}));
}

// A statement left in the middle of its rows and then released holds no lock: another connection can write.
TEST_F(StatementTest, AStatementReleasedMidwayLeavesTheFileToOthers) {
  engine::Connection connection(platform::SystemFileSystem(), path_, engine::OpenMode::ReadWrite);
  for (int round = 0; round < 2; ++round) {
    {
      engine::Statement statement(connection, "SELECT id FROM t ORDER BY id");
      ASSERT_TRUE(statement.Step());
    }
    RunSql(path_, "INSERT INTO t(v) VALUES ('written by another connection')");  // aborts the test if busy
  }
  EXPECT_EQ(QueryValue(path_, "SELECT count(*) FROM t"), "5");
}

// A table dropped after a statement read it: the same SQL now fails instead of reading what was there.
TEST_F(StatementTest, AfterTheTableIsDroppedTheSameSqlFails) {
  engine::Connection connection(platform::SystemFileSystem(), path_, engine::OpenMode::ReadWrite);
  {
    engine::Statement statement(connection, "SELECT count(*) FROM t");
    ASSERT_TRUE(statement.Step());
    EXPECT_EQ(statement.Integer(0), 3);
  }
  connection.Execute("DROP TABLE t");
  EXPECT_THROW(
      {
        engine::Statement statement(connection, "SELECT count(*) FROM t");
        statement.Step();
      },
      Failure);
}

// A statement may outlive its connection (owners are released in any order): releasing it afterwards works,
// and the file is then free for others.
TEST_F(StatementTest, AStatementThatOutlivesItsConnectionIsReleasedSafely) {
  std::optional<engine::Connection> connection;
  connection.emplace(platform::SystemFileSystem(), path_, engine::OpenMode::ReadWrite);
  std::optional<engine::Statement> statement;
  { engine::Statement used(*connection, "SELECT id FROM t"); }  // one finished use of the same SQL first
  statement.emplace(*connection, "SELECT id FROM t");
  ASSERT_TRUE(statement->Step());
  connection.reset();
  statement.reset();
  RunSql(path_, "INSERT INTO t(v) VALUES ('d')");
  EXPECT_EQ(QueryValue(path_, "SELECT count(*) FROM t"), "4");
}

}  // namespace
}  // namespace collegamenti::testing
