// Links between files and the workspace transaction, over real SQLite files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "engine/errors.h"
#include "tests/engine_fixture.h"

namespace collegamenti::testing {
namespace {

using engine::kAttrAttachedTable;

using Rows = std::vector<std::vector<std::string>>;
// The rows that MakeSource inserts, as text: the ids 1 and 2 are assigned by SQLite because the
// insert names just the value column.
const Rows kTwoRows = {{"1", "uno"}, {"2", "due"}};

// Lists the real tables in name order, joined by commas, and leaves out the link catalog. The
// query goes to the file by its path and not through an engine Database, so it sees what has been
// committed.
std::string TablesOf(const std::string& path) {
  return QueryValue(
      path,
      "SELECT coalesce(group_concat(name, ','), '') FROM (SELECT name FROM sqlite_schema WHERE type = 'table'"
      " AND name <> 'sys_tabledefs' ORDER BY name)");
}

// Gives each link as name>source table, for example "Clienti>Clienti". The catalog table need not
// exist in a file that never had a link, and selecting from it would then be an error, so its
// presence is checked first. Rows without a connect string are not links.
std::string LinksOf(const std::string& path) {
  if (QueryValue(path, "SELECT count(*) FROM sqlite_schema WHERE name = 'sys_tabledefs'") == "0") {
    return "";
  }
  return QueryValue(
      path,
      "SELECT coalesce(group_concat(name || '>' || source_table, ','), '') FROM (SELECT * FROM sys_tabledefs"
      " WHERE connect IS NOT NULL ORDER BY name)");
}

// ---- Append ----

TEST_F(EngineTest, AppendOfALinkWritesTheCatalogAndReachesTheSourceRows) {
  const std::string source = MakeSource("origine.IDC", "Clienti");
  const std::string path = MakeDatabase("gestione.mdb", "CREATE TABLE Locale(x);");
  // Linking must not write to the source, so its bytes are kept for comparison after the database
  // has been closed.
  const std::string source_before = ReadFileBytes(source);
  {
    engine::Database database = engine_.OpenDatabase(path);
    engine::TableDefs& defs = database.TableDefs();
    ASSERT_EQ(defs.Count(), 1);
    engine::TableDef definition = database.CreateTableDef("Clienti");
    definition.SetConnect(";database=" + source);  // the key in any case
    definition.SetSourceTableName("Clienti");
    defs.Append(definition);
    // From one to three: the table Locale, the new link, and the catalog sys_tabledefs, which the
    // first link brings into being.
    ASSERT_EQ(defs.Count(), 3);  // the collection sees its own change
    const engine::TableDef added = defs.Item(0);
    EXPECT_EQ(added.Name(), "Clienti");
    EXPECT_EQ(added.Attributes(), kAttrAttachedTable);
    EXPECT_EQ(added.Connect(), ";database=" + source);
    EXPECT_EQ(added.SourceTableName(), "Clienti");
    // The name is looked up without regard to case, and the rows come from the source file through
    // the link.
    EXPECT_EQ(database.ReadRows("clienti"), kTwoRows);
  }
  EXPECT_EQ(LinksOf(path), "Clienti>Clienti");
  EXPECT_TRUE(ReadFileBytes(source) == source_before);
  // A fresh Database has to build the collection from the file, which shows that the link was
  // stored and not just remembered by the first one.
  engine::Database reopened = engine_.OpenDatabase(path);
  EXPECT_EQ(List(reopened.TableDefs()), (std::vector<Listed>{{"Clienti", kAttrAttachedTable},
                                                             {"Locale", 0},
                                                             {"sys_tabledefs", engine::kAttrSystemObject}}));
}

TEST_F(EngineTest, AppendRefusesWhatCannotBeLinkedAndChangesNothing) {
  const std::string source = MakeSource("origine.IDC", "Clienti");
  WriteFileBytes(folder_.File("testo.IDC"), "non un database\n");
  const std::string path =
      MakeDatabase("gestione.mdb", "CREATE TABLE Locale(x); CREATE VIEW Vista AS SELECT 1;");
  {
    engine::Database database = engine_.OpenDatabase(path);
    // This first link creates the catalog before the snapshot is taken; otherwise the catalog
    // might be mistaken for a change left by a refused Append.
    AppendLink(database, "Collegata", source, "Clienti");
  }
  const std::string before = ReadFileBytes(path);
  // Names clash without regard to case and across kinds: a table, a link and a view each block a
  // new link of the same name. The connect string must start with ;DATABASE=, so a missing
  // semicolon, another key before it or another product's prefix is refused although the file
  // exists. A missing file and a missing folder have different error numbers.
  const struct {
    std::string name;
    std::string connect;
    std::string source_table;
    std::int32_t number;
  } cases[] = {
      {"Locale", ";DATABASE=" + source, "Clienti", engine::kTableExists},
      {"LOCALE", ";DATABASE=" + source, "Clienti", engine::kTableExists},
      {"collegata", ";DATABASE=" + source, "Clienti", engine::kTableExists},
      {"Vista", ";DATABASE=" + source, "Clienti", engine::kTableExists},
      {"Nuova", "ODBC;DSN=dati", "Clienti", engine::kUnsupportedConnect},
      {"Nuova", "DATABASE=" + source, "Clienti", engine::kUnsupportedConnect},
      {"Nuova", ";PWD=segreta;DATABASE=" + source, "Clienti", engine::kUnsupportedConnect},
      {"Nuova", "Excel 8.0;DATABASE=" + source, "Clienti", engine::kUnsupportedConnect},
      {"Nuova", "", "Clienti", engine::kNoFields},
      {"Nuova", ";DATABASE=" + folder_.File("assente.IDC"), "Clienti", engine::kFileNotFound},
      {"Nuova", ";DATABASE=" + folder_.File("assente/x.IDC"), "Clienti", engine::kInvalidPath},
      {"Nuova", ";DATABASE=", "Clienti", engine::kInvalidPath},
      {"Nuova", ";DATABASE=" + folder_.File("testo.IDC"), "Clienti", engine::kNotADatabase},
      {"Nuova", ";DATABASE=" + source, "Fornitori", engine::kSourceTableNotFound},
      {"Nuova", ";DATABASE=" + source, "", engine::kSourceTableNotFound},
      {"", ";DATABASE=" + source, "Clienti", engine::kInvalidName},
      {"sqlite_x", ";DATABASE=" + source, "Clienti", engine::kInvalidName},
  };
  engine::Database database = engine_.OpenDatabase(path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.connect + " / " + c.source_table);
    // The definition is built directly with its four values, outside the checked step, so the
    // expected failure has to come from Append.
    const engine::TableDef definition(c.name, 0, c.connect, c.source_table);
    const Failure failure = FailureOf([&] { database.TableDefs().Append(definition); });
    EXPECT_EQ(failure.Number(), c.number) << failure.Description();
  }
  // Locale, Collegata and the catalog; the view is not counted as a table definition.
  EXPECT_EQ(database.TableDefs().Count(), 3);
  EXPECT_TRUE(ReadFileBytes(path) == before);
}

TEST_F(EngineTest, AConnectPathIsEverythingAfterTheFirstEqualsSignAndMayBeRelative) {
  // The folder name holds both a semicolon and an equals sign, so a reader that split the connect
  // string at either of them would cut the path short.
  std::filesystem::create_directory(folder_.File("a;b=c"));
  const std::string odd = MakeSource("a;b=c/origine con spazi.IDL", "Clienti");
  MakeSource("relativa.IDL", "Fornitori");
  const std::string path = MakeDatabase("gestione.mdb", "CREATE TABLE Locale(x);");
  const auto previous = std::filesystem::current_path();
  // The current folder belongs to the whole process, so it is put back at the end. A Failure is
  // caught and reported inside the test to make sure that the restoring line is still reached.
  std::filesystem::current_path(folder_.Path());
  try {
    engine::Database database = engine_.OpenDatabase(path);
    AppendLink(database, "Clienti", odd, "Clienti");
    AppendLink(database, "Fornitori", "relativa.IDL", "Fornitori");
    EXPECT_EQ(database.ReadRows("Clienti"), kTwoRows);
    EXPECT_EQ(database.ReadRows("Fornitori"), kTwoRows);
    // Fornitori comes second in name order. Its connect string is kept as it was given, not turned
    // into an absolute path.
    EXPECT_EQ(database.TableDefs().Item(1).Connect(), ";DATABASE=relativa.IDL");
  } catch (const Failure& failure) {
    ADD_FAILURE() << failure.Number() << " " << failure.Description();
  }
  std::filesystem::current_path(previous);
}

TEST_F(EngineTest, ALinkBackToItselfIsRefusedDirectlyAndThroughAChain) {
  const std::string path = MakeSource("gestione.mdb", "T");
  const std::string other = MakeDatabase("altro.IDL", "CREATE TABLE x(y);");
  {
    engine::Database middle = engine_.OpenDatabase(other);
    // These links are made while gestione.mdb still has its table T, because Append refuses a
    // source table that it cannot find.
    AppendLink(middle, "U", path, "T");   // altro.U -> gestione.T
    AppendLink(middle, "V", other, "U");  // altro.V -> altro.U -> gestione.T
  }
  engine::Database database = engine_.OpenDatabase(path);
  // With T gone its name is free again, so the refusals below come from the source and not from a
  // name clash.
  database.TableDefs().Delete("T");
  // Both spellings lead to the same file, so comparing the path texts alone would not reveal the
  // second as a link to itself.
  const std::string spellings[] = {path, folder_.Path() + "/./gestione.mdb"};
  for (const std::string& spelling : spellings) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(FailureOf([&] { AppendLink(database, "T", spelling, "t"); }).Number(),
              engine::kSourceTableNotFound);
  }
  for (const char* chained : {"U", "V"}) {
    SCOPED_TRACE(chained);
    // The new T would lead to altro.U and from there back to gestione.T, which is T itself; by way
    // of V the chain is one step longer. The message has to name the table at which the chain
    // fails.
    const Failure failure = FailureOf([&] { AppendLink(database, "T", other, chained); });
    EXPECT_EQ(failure.Number(), engine::kSourceTableNotFound);
    EXPECT_NE(failure.Description().find("'T'"), std::string::npos) << failure.Description();
  }
  EXPECT_EQ(LinksOf(path), "");
  // A link from the file to another table of its own is no loop.
  MakeSource("gestione2.mdb", "A");
  engine::Database second = engine_.OpenDatabase(folder_.File("gestione2.mdb"));
  EXPECT_NO_THROW(AppendLink(second, "B", folder_.File("gestione2.mdb"), "A"));
}

// What happens when the operator picks the management database itself as the source: its table T is
// deleted inside the transaction, the link T -> itself is refused, and the rollback brings T back whole.
TEST_F(EngineTest, LinkingATableToItselfInsideATransactionFailsAndTheRollbackRestoresIt) {
  const std::string path = MakeSource("gestione.mdb", "T");
  // The transaction begins before the database is opened, since a database opened earlier would
  // not take part in it and the deletion of T could not be undone.
  engine_.BeginTrans();
  {
    engine::Database database = engine_.OpenDatabase(path);
    database.TableDefs().Delete("T");
    EXPECT_EQ(FailureOf([&] { AppendLink(database, "T", path, "T"); }).Number(),
              engine::kSourceTableNotFound);
  }
  engine_.Rollback();
  EXPECT_EQ(QuerySql(path, "SELECT id, value FROM T ORDER BY id"), kTwoRows);
  EXPECT_EQ(LinksOf(path), "");
}

TEST_F(EngineTest, ReadRowsFollowsAChainAndRefusesAnEndlessOne) {
  const std::string c = MakeSource("c.IDC", "Dati");
  const std::string b = MakeDatabase("b.IDL", "CREATE TABLE x(y);");
  const std::string a = MakeDatabase("a.mdb", "CREATE TABLE x(y);");
  {
    engine::Database middle = engine_.OpenDatabase(b);
    AppendLink(middle, "Ponte", c, "Dati");
  }
  engine::Database database = engine_.OpenDatabase(a);
  // Reading Finale takes two steps: a.Finale leads to b.Ponte, and that leads to the real table
  // c.Dati.
  AppendLink(database, "Finale", b, "Ponte");
  EXPECT_EQ(database.ReadRows("Finale"), kTwoRows);
  // A name that is not in the database at all is reported differently from a link whose source is
  // missing.
  EXPECT_EQ(FailureOf([&] { database.ReadRows("Nessuna"); }).Number(), engine::kItemNotFound);

  // Two files whose links point at each other: a loop the files were given by another tool.
  const std::string sql = testing::kCatalogDdl;
  const std::string p = MakeDatabase("p.db", sql);
  const std::string q = MakeDatabase("q.db", sql);
  // The catalog rows are inserted with plain SQL because Append looks for the source table and
  // would refuse the first link of such a pair.
  RunSql(p, "INSERT INTO sys_tabledefs VALUES ('Giro', 0, " + Literal(";DATABASE=" + q) + ", 'Giro')");
  RunSql(q, "INSERT INTO sys_tabledefs VALUES ('Giro', 0, " + Literal(";DATABASE=" + p) + ", 'Giro')");
  engine::Database looped = engine_.OpenDatabase(p);
  // p.Giro leads to q.Giro and back to p.Giro, so following the links has to stop with an error
  // instead of going round for ever. The link added next is refused for the same reason, although
  // its own file is not part of the loop.
  EXPECT_EQ(FailureOf([&] { looped.ReadRows("Giro"); }).Number(), engine::kSourceTableNotFound);
  EXPECT_EQ(FailureOf([&] { AppendLink(database, "Giro", p, "Giro"); }).Number(),
            engine::kSourceTableNotFound);

  // The links stay in the catalogs when their source file disappears. The earlier successful read
  // does not help: the next one has to report the missing file.
  std::filesystem::remove(c);
  EXPECT_EQ(FailureOf([&] { database.ReadRows("Finale"); }).Number(), engine::kFileNotFound);
}

TEST_F(EngineTest, LinksFromASourceHeldOpenSeeTheTablesOthersAddOrDropThere) {
  const std::string source = MakeSource("origine.IDC", "Prima");
  const std::string path = MakeDatabase("gestione.mdb", "CREATE TABLE Locale(x);");
  engine::Database held = engine_.OpenDatabase(source);
  // Counting the tables here makes the engine look at the source before it is changed from
  // outside, so that an outdated table list would show in the steps below.
  ASSERT_EQ(held.TableDefs().Count(), 1);
  engine::Database database = engine_.OpenDatabase(path);
  AppendLink(database, "Prima", source, "Prima");
  RunSql(source, "CREATE TABLE Seconda(x); INSERT INTO Seconda VALUES ('s'); DROP TABLE Prima;");
  AppendLink(database, "Seconda", source, "Seconda");
  EXPECT_EQ(database.ReadRows("Seconda"), (Rows{{"s"}}));
  EXPECT_EQ(FailureOf([&] { AppendLink(database, "Terza", source, "Prima"); }).Number(),
            engine::kSourceTableNotFound);
  // The link Prima is still in the catalog, so the error speaks of the missing source table and
  // not of an unknown item.
  EXPECT_EQ(FailureOf([&] { database.ReadRows("Prima"); }).Number(), engine::kSourceTableNotFound);
}

// ---- Transactions ----

TEST_F(EngineTest, CommitKeepsAndRollbackDiscardsTheChangesOfEveryJoinedDatabase) {
  const std::string source = MakeSource("origine.IDC", "Clienti");
  const std::string first =
      MakeDatabase("prima.mdb", "CREATE TABLE Clienti(x); INSERT INTO Clienti VALUES (7);");
  const std::string second = MakeDatabase("seconda.mdb", "CREATE TABLE Clienti(x);");
  // The old table is deleted first because Append refuses a name already in use. Returning the
  // Database lets the caller choose between keeping it open and releasing it at once.
  const auto relink = [&](const std::string& path) {
    engine::Database database = engine_.OpenDatabase(path);
    database.TableDefs().Delete("Clienti");
    AppendLink(database, "Clienti", source, "Clienti");
    return database;
  };

  engine_.BeginTrans();
  {
    engine::Database kept_open = relink(first);
    relink(second);  // released before the rollback: the transaction still ends on it
    engine_.Rollback();
  }
  for (const std::string& path : {first, second}) {
    EXPECT_EQ(TablesOf(path), "Clienti");
    EXPECT_EQ(LinksOf(path), "");
  }
  // The value 7 shows that the original table came back with its data, not merely a table of the
  // same name.
  EXPECT_EQ(QueryValue(first, "SELECT x FROM Clienti"), "7");

  engine_.BeginTrans();
  relink(first);
  relink(second);
  // Both databases were released before this point, so the transaction itself has to keep what it
  // needs to commit them. Afterwards Clienti is no longer a real table but an entry in the
  // catalog.
  engine_.CommitTrans(0);
  for (const std::string& path : {first, second}) {
    EXPECT_EQ(TablesOf(path), "");
    EXPECT_EQ(LinksOf(path), "Clienti>Clienti");
  }
}

TEST_F(EngineTest, TransactionMisuseIsReportedAndLeavesTheOpenOneUsable) {
  const std::string path = MakeDatabase("gestione.mdb", "CREATE TABLE t(x);");
  EXPECT_EQ(FailureOf([&] { engine_.CommitTrans(0); }).Number(), engine::kNoTransaction);
  EXPECT_EQ(FailureOf([&] { engine_.Rollback(); }).Number(), engine::kNoTransaction);
  engine_.BeginTrans();
  // Transactions do not nest. The refused call must leave the first one open, which the deletion
  // and the commit below go on to use.
  EXPECT_EQ(FailureOf([&] { engine_.BeginTrans(); }).Number(), engine::kTooManyTransactions);
  // The Database is a temporary that is gone at the end of this statement, yet its change stays
  // pending in the transaction.
  engine_.OpenDatabase(path).TableDefs().Delete("t");
  EXPECT_EQ(TablesOf(path), "t");  // not yet committed
  engine_.CommitTrans(0);
  EXPECT_EQ(TablesOf(path), "");
  EXPECT_EQ(FailureOf([&] { engine_.CommitTrans(0); }).Number(), engine::kNoTransaction);
}

TEST_F(EngineTest, ADatabaseOpenedOutsideATransactionDoesNotJoinIt) {
  const std::string path = MakeDatabase("gestione.mdb", "CREATE TABLE t(x); CREATE TABLE u(x);");
  // Joining is decided when a database is opened. This one was opened before BeginTrans, so its
  // deletion of t takes effect by itself, although a transaction is open at that moment, and the
  // rollback does not bring t back.
  engine::Database outside = engine_.OpenDatabase(path);
  engine_.BeginTrans();
  outside.TableDefs().Delete("t");
  engine_.Rollback();
  EXPECT_EQ(TablesOf(path), "u");
}

TEST_F(EngineTest, AFailedCommitRollsBackEveryJoinedDatabaseAndEndsTheTransaction) {
  const std::string busy = MakeDatabase("occupata.mdb", "CREATE TABLE t(x);");
  const std::string other = MakeDatabase("altra.mdb", "CREATE TABLE t(x);");
  engine_.BeginTrans();
  engine_.OpenDatabase(busy).TableDefs().Delete("t");
  engine_.OpenDatabase(other).TableDefs().Delete("t");
  // A reader of another process keeps the first file from being written.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(busy.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // A plain BEGIN takes no lock yet; it is the SELECT that takes the shared lock, and the open
  // transaction holds it until the COMMIT below.
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM sqlite_schema;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  const Failure failure = FailureOf([&] { engine_.CommitTrans(0); });
  EXPECT_EQ(failure.Number(), engine::kFileInUse) << failure.Description();
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  EXPECT_EQ(TablesOf(busy), "t");
  // Nothing blocked this second file, but it must not keep its deletion when the other file cannot
  // be committed.
  EXPECT_EQ(TablesOf(other), "t");
  // The failed commit has already ended the transaction, so a caller that rolls back after the
  // error gets this second failure.
  EXPECT_EQ(FailureOf([&] { engine_.Rollback(); }).Number(), engine::kNoTransaction);
}

}  // namespace
}  // namespace collegamenti::testing
