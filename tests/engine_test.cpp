// The engine over real SQLite files: opening, listing, deleting, names.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <sqlite3.h>

#include <cstdio>

#include <filesystem>
#include <functional>

#include "engine/errors.h"
#include "tests/engine_fixture.h"
#include "tests/support/unprivileged.h"

namespace collegamenti::testing {
namespace {

using engine::kAttrAttachedTable;
using engine::kAttrHidden;
using engine::kAttrSystemObject;

// ---- Opening ----

TEST_F(EngineTest, OpenReportsEachKindOfBadFileWithItsOwnNumberAndCreatesNothing) {
  // The good file serves twice more: its bytes are the base for damaged.db, and its path begins
  // the case with an embedded NUL.
  const std::string sound = MakeDatabase("sound.db", "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  std::string damaged = ReadFileBytes(sound);
  // An SQLite file opens with a 100-byte header, so offset 100 is the first byte after it. The
  // header itself stays intact, which is why this file counts as a damaged database and not as no
  // database.
  damaged[100] = '\x01';  // the type of the schema's first page: no valid b-tree page has it
  WriteFileBytes(folder_.File("damaged.db"), damaged);
  WriteFileBytes(folder_.File("empty.db"), "");
  WriteFileBytes(folder_.File("text.db"), "Questo non è un database, solo del testo qualunque.\n");
  std::filesystem::create_directory(folder_.File("cartella.db"));
#ifndef _WIN32
  // Asserted because without the pipe the case below would meet a missing path and compare the
  // wrong number.
  ASSERT_EQ(mkfifo(folder_.File("pipe.db").c_str(), 0600), 0);
#endif

  const struct {
    std::string path;
    std::int32_t number;
  } cases[] = {
      {folder_.File("missing.db"), engine::kFileNotFound},
      {folder_.File("no-such-folder/x.db"), engine::kInvalidPath},
      {folder_.File("cartella.db"), engine::kInvalidPath},
      {"", engine::kInvalidPath},
      {sound + std::string("\0x", 2), engine::kInvalidPath},  // not the sound file before the NUL
      {folder_.File("empty.db"), engine::kNotADatabase},
      {folder_.File("text.db"), engine::kNotADatabase},
      {folder_.File("damaged.db"), engine::kDatabaseDamaged},
#ifndef _WIN32
      {folder_.File("pipe.db"),
       engine::kNotADatabase},  // neither opened (it would block) nor given a journal
      {"/dev/null", engine::kNotADatabase},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Taken before the attempt, so one comparison serves both kinds of path: what was absent must
    // stay absent, and what was there must stay there.
    const bool existed = FileExists(c.path);
    const Failure failure = FailureOf([&] { engine_.OpenDatabase(c.path); });
    EXPECT_EQ(failure.Number(), c.number) << failure.Description();
    // The search goes by length, so the path with the NUL must appear whole, with the part after
    // the NUL. For the empty path this holds trivially, since an empty string is found at position
    // 0.
    EXPECT_NE(failure.Description().find(c.path), std::string::npos) << failure.Description();
    EXPECT_EQ(FileExists(c.path), existed);
    // A check that stops at the NUL would look at sound.db itself, which does exist, so the
    // journal check is left out for that path.
    if (c.path.find('\0') == std::string::npos) {
      EXPECT_FALSE(FileExists(c.path + "-journal"));
    }
  }
  // SQLite takes a file of zero bytes for a new, empty database, so an open that went on to write
  // would turn this one into a real database.
  EXPECT_EQ(ReadFileBytes(folder_.File("empty.db")), "");
}

TEST_F(EngineTest, OpenOfAFileLockedByAnotherConnectionIsFileInUse) {
  const std::string path = MakeDatabase("locked.db", "CREATE TABLE t(x);");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // EXCLUSIVE takes the lock at once and, with a rollback journal, shuts out readers too. A plain
  // BEGIN would lock nothing until its first statement, and the open below would succeed.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const Failure failure = FailureOf([&] { engine_.OpenDatabase(path); });
  EXPECT_EQ(failure.Number(), engine::kFileInUse) << failure.Description();
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // With the lock released the same path opens, so the refusal came from the lock and left nothing
  // behind that blocks a later open.
  EXPECT_NO_THROW(engine_.OpenDatabase(path));
}

TEST_F(EngineTest, WritingToAReadOnlyFileIsRefusedAndLeavesItWhole) {
  const std::string path = MakeSource("sola-lettura.db", "Clienti");
  const std::string before = ReadFileBytes(path);
#ifdef _WIN32
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  // Tries whether the read-only mark binds this user at all. The permissions are put back before
  // the skip because GTEST_SKIP returns from the test and the last line would not run.
  if (std::FILE* writable = std::fopen(path.c_str(), "r+b")) {
    std::fclose(writable);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    GTEST_SKIP() << "this user can write a read-only file";
  }
  {
    // Opening a read-only file must succeed; the open stands outside FailureOf, so a failure there
    // is not mistaken for the expected one. The block closes the database before the bytes are
    // compared.
    engine::Database database = engine_.OpenDatabase(path);
    EXPECT_EQ(FailureOf([&] { database.TableDefs().Delete("Clienti"); }).Number(), engine::kReadOnly);
  }
#else
  // Without privileges, so that the permission bits count even for the superuser; the folder alone would
  // let anyone write beside the file.
  ::chmod(path.c_str(), 0444);
  ::chmod(folder_.Path().c_str(), 0777);
  // The expected number is cut to its low eight bits, as much as a process exit status can carry:
  // 300, for example, would be compared as 44.
  EXPECT_EQ(FailureNumberWithoutPrivileges([&] {
              // The engine and the database are made inside the step and not taken from the
              // fixture, because POSIX checks permissions when a file is opened: a handle opened
              // earlier with more rights would keep them.
              engine::DBEngine engine(platform::SystemFileSystem());
              engine::Database database = engine.OpenDatabase(path);
              database.TableDefs().Delete("Clienti");
            }),
            engine::kReadOnly & 0xff);
  ::chmod(folder_.Path().c_str(), 0700);
#endif
  // Compared as a bool so that a failure does not print the binary content of the file.
  EXPECT_TRUE(ReadFileBytes(path) == before);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST_F(EngineTest, APathThatLooksLikeAUriIsStillAFileName) {
#ifdef _WIN32
  // ':' cannot appear in a Windows file name, so a name that looks like a URI names no file: opening it
  // fails and makes nothing, rather than opening what the URI would name (an empty database in memory, or
  // the real file read-only).
  const std::string real = MakeSource("dati.db", "Clienti");
  // The current folder belongs to the whole process, so it is saved here and put back before the
  // checks that follow.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(folder_.Path());
  for (const std::string& uri : {std::string("file:dati.db?mode=memory"), "file:" + real + "?mode=ro"}) {
    SCOPED_TRACE(uri);
    std::vector<std::vector<std::string>> rows;
    const Failure failure = FailureOf([&] { rows = engine_.OpenDatabase(uri).ReadRows("Clienti"); });
    EXPECT_NE(failure.Number(), 0);
    EXPECT_TRUE(rows.empty());
  }
  std::filesystem::current_path(previous);
  // Lists the whole folder instead of looking for one name, so a stray file shows up whatever it
  // is called.
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(folder_.Path())) {
    entries.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(entries, std::vector<std::string>{"dati.db"});
#else
  // Here the whole string, with its colon and question mark, is a legal file name. Read as a URI
  // it would give an empty database in memory, where Clienti does not exist.
  MakeSource("file:dati.db?mode=memory", "Clienti");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(folder_.Path());
  std::vector<std::vector<std::string>> rows;
  // The failure is caught here so that the current folder is put back even when the open fails; an
  // exception leaving the test would skip that.
  try {
    rows = engine_.OpenDatabase("file:dati.db?mode=memory").ReadRows("Clienti");
  } catch (const Failure& failure) {
    ADD_FAILURE() << failure.Number() << " " << failure.Description();
  }
  std::filesystem::current_path(previous);
  EXPECT_EQ(rows.size(), 2u);
#endif
}

// ---- Listing ----

TEST_F(EngineTest, TableDefsListsLocalLinkedAndSystemTablesInNameOrderButNoViews) {
  // The row 'ALFA' lends its hidden flag to the local table alfa, matched without regard to case,
  // and adds no second entry. The row 'orfana' has neither a local table nor a connect string, so
  // it is not listed; the view and the index are not either.
  const std::string path = MakeDatabase("gestione.mdb",
                                        "CREATE TABLE Beta(x);"
                                        "CREATE TABLE alfa(x);"
                                        "CREATE TABLE conta(id INTEGER PRIMARY KEY AUTOINCREMENT);"
                                        "INSERT INTO conta DEFAULT VALUES;"
                                        "CREATE VIEW Vista AS SELECT * FROM Beta;"
                                        "CREATE INDEX beta_x ON Beta(x);" +
                                            testing::kCatalogDdl +
                                            "INSERT INTO sys_tabledefs VALUES ('ALFA', 1, NULL, NULL),"
                                            " ('Gamma', 0, ';DATABASE=/altrove/dati.IDC', 'Gamma'),"
                                            " ('delta', 1, ';DATABASE=/altrove/dati.IDC', 'D'),"
                                            " ('orfana', 1, NULL, NULL);");
  engine::Database database = engine_.OpenDatabase(path);
  // The order ignores case: by bytes, Beta and Gamma would come before alfa. Flags combine, as on
  // delta, which is both linked and hidden.
  const std::vector<Listed> expected = {
      {"alfa", kAttrHidden},
      {"Beta", 0},
      {"conta", 0},
      {"delta", kAttrAttachedTable | kAttrHidden},
      {"Gamma", kAttrAttachedTable},
      {"sqlite_sequence", kAttrSystemObject},
      {"sys_tabledefs", kAttrSystemObject},
  };
  EXPECT_EQ(List(database.TableDefs()), expected);
  // Items count from 0, so Gamma, fifth of seven, is number 4. The valid range is 0 to 6, and the
  // two refusals below try the nearest numbers outside it.
  const engine::TableDef gamma = database.TableDefs().Item(4);
  EXPECT_EQ(gamma.Connect(), ";DATABASE=/altrove/dati.IDC");
  EXPECT_EQ(gamma.SourceTableName(), "Gamma");
  EXPECT_EQ(FailureOf([&] { database.TableDefs().Item(7); }).Number(), engine::kItemNotFound);
  EXPECT_EQ(FailureOf([&] { database.TableDefs().Item(-1); }).Number(), engine::kItemNotFound);
}

TEST_F(EngineTest, ShadowTablesOfAVirtualTableAreSystemObjects) {
  // A table of each module the program carries: FTS5, FTS4, FTS3, R-tree and geopoly.
  const std::string path = folder_.File("testi.db");
  RunSql(path,
         "CREATE VIRTUAL TABLE testi USING fts5(corpo); INSERT INTO testi VALUES ('ciao');"
         "CREATE VIRTUAL TABLE d4 USING fts4(corpo); INSERT INTO d4 VALUES ('ciao');"
         "CREATE VIRTUAL TABLE e3 USING fts3(corpo); INSERT INTO e3 VALUES ('ciao');"
         "CREATE VIRTUAL TABLE r USING rtree(id, x0, x1); INSERT INTO r VALUES (1, 2, 3);"
         "CREATE VIRTUAL TABLE g USING geopoly(); ");
  engine::Database database = engine_.OpenDatabase(path);
  // The five virtual tables are ordinary entries, and the nineteen tables their modules made to
  // store the data are system objects. The sets differ by module: d4 has _docsize and _stat, e3
  // has neither.
  const std::vector<Listed> expected = {
      {"d4", 0},
      {"d4_content", kAttrSystemObject},
      {"d4_docsize", kAttrSystemObject},
      {"d4_segdir", kAttrSystemObject},
      {"d4_segments", kAttrSystemObject},
      {"d4_stat", kAttrSystemObject},
      {"e3", 0},
      {"e3_content", kAttrSystemObject},
      {"e3_segdir", kAttrSystemObject},
      {"e3_segments", kAttrSystemObject},
      {"g", 0},
      {"g_node", kAttrSystemObject},
      {"g_parent", kAttrSystemObject},
      {"g_rowid", kAttrSystemObject},
      {"r", 0},
      {"r_node", kAttrSystemObject},
      {"r_parent", kAttrSystemObject},
      {"r_rowid", kAttrSystemObject},
      {"testi", 0},
      {"testi_config", kAttrSystemObject},
      {"testi_content", kAttrSystemObject},
      {"testi_data", kAttrSystemObject},
      {"testi_docsize", kAttrSystemObject},
      {"testi_idx", kAttrSystemObject},
  };
  EXPECT_EQ(List(database.TableDefs()), expected);
  // A shadow table exists and is listed, so the answer is a refusal and not "item not found".
  // Dropping it alone would break the virtual table that stores its data there.
  EXPECT_EQ(FailureOf([&] { database.TableDefs().Delete("testi_data"); }).Number(), engine::kObjectReadOnly);
}

TEST_F(EngineTest, ReadingTheListNeverChangesTheFile) {
  const std::string path = MakeSource("origine.IDL", "Clienti");
  const std::string before = ReadFileBytes(path);
  {
    engine::Database database = engine_.OpenDatabase(path);
    EXPECT_EQ(List(database.TableDefs()), (std::vector<Listed>{{"Clienti", 0}}));
    EXPECT_EQ(database.ReadRows("Clienti").size(), 2u);
    // A delete that finds nothing must not write either, so it belongs among the steps after which
    // the bytes have to match.
    EXPECT_EQ(FailureOf([&] { database.TableDefs().Delete("Assente"); }).Number(), engine::kItemNotFound);
  }
  EXPECT_TRUE(ReadFileBytes(path) == before);
  // Names the likeliest cause of a change: the catalog table must not be created merely because
  // the list was read.
  EXPECT_EQ(QueryValue(path, "SELECT count(*) FROM sqlite_schema WHERE name = 'sys_tabledefs'"), "0");
}

TEST_F(EngineTest, CountIsNotCutTo16Bits) {
  // 40,000 links: more than a signed 16-bit count can hold.
  std::string sql = testing::kCatalogDdl +
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000)"
                    " INSERT INTO sys_tabledefs SELECT printf('t%05d', i), 0, ';DATABASE=x.db', 't' FROM n;";
  const std::string path = MakeDatabase("molte.db", sql);
  engine::Database database = engine_.OpenDatabase(path);
  // The 40,000 links plus sys_tabledefs itself, which sorts before them because 's' precedes 't'.
  // Cut to a signed 16-bit number, 40001 would read as -25535.
  ASSERT_EQ(database.TableDefs().Count(), 40001);
  EXPECT_EQ(database.TableDefs().Item(0).Name(), "sys_tabledefs");
  EXPECT_EQ(database.TableDefs().Item(1).Name(), "t00001");
  EXPECT_EQ(database.TableDefs().Item(40000).Name(), "t40000");
}

// ---- Delete ----

TEST_F(EngineTest, DeleteOfALocalTableDropsItAndItsStoredAttributes) {
  // The table, its catalog row and the name passed to Delete are spelled in three different cases,
  // and all three must meet.
  const std::string path =
      MakeDatabase("gestione.mdb", "CREATE TABLE Clienti(x); CREATE TABLE Altra(x);" + testing::kCatalogDdl +
                                       "INSERT INTO sys_tabledefs VALUES ('clienti', 1, NULL, NULL);");
  {
    engine::Database database = engine_.OpenDatabase(path);
    engine::TableDefs& defs = database.TableDefs();
    ASSERT_EQ(defs.Count(), 3);
    defs.Delete("CLIENTI");
    // The same collection object is listed after the delete, so it must show the change without
    // the database being opened again.
    EXPECT_EQ(List(defs), (std::vector<Listed>{{"Altra", 0}, {"sys_tabledefs", kAttrSystemObject}}));
  }
  EXPECT_EQ(QueryValue(path, "SELECT count(*) FROM sqlite_schema WHERE name = 'Clienti'"), "0");
  EXPECT_EQ(QueryValue(path, "SELECT count(*) FROM sys_tabledefs"), "0");
}

TEST_F(EngineTest, DeleteOfALinkRemovesOnlyItsCatalogRow) {
  const std::string source = MakeSource("origine.IDC", "Clienti");
  // This file starts without sys_tabledefs; appending the link brings the table in, and deleting
  // the link leaves it there with no rows.
  const std::string path = MakeDatabase("gestione.mdb", "CREATE TABLE Locale(x);");
  {
    engine::Database database = engine_.OpenDatabase(path);
    AppendLink(database, "Clienti", source, "Clienti");
    database.TableDefs().Delete("clienti");
    // The first delete used another case; finding nothing now shows that it did remove the link.
    EXPECT_EQ(FailureOf([&] { database.TableDefs().Delete("Clienti"); }).Number(), engine::kItemNotFound);
  }
  EXPECT_EQ(QueryValue(path, "SELECT count(*) FROM sys_tabledefs"), "0");
  EXPECT_EQ(QueryValue(source, "SELECT count(*) FROM Clienti"), "2");
}

TEST_F(EngineTest, DeleteOfNothingOrAViewIs3265AndOfASystemObjectARefusal) {
  const std::string path = MakeDatabase("gestione.mdb",
                                        "CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT);"
                                        "INSERT INTO t DEFAULT VALUES; CREATE VIEW v AS SELECT * FROM t;" +
                                            testing::kCatalogDdl);
  engine::Database database = engine_.OpenDatabase(path);
  // Cut at its NUL, the last name would be "t", and the delete would drop a table that exists.
  for (const std::string& name :
       {std::string("Assente"), std::string("v"), std::string(), std::string("t\0x", 3)}) {
    SCOPED_TRACE(name);
    const Failure failure = FailureOf([&] { database.TableDefs().Delete(name); });
    EXPECT_EQ(failure.Number(), engine::kItemNotFound);
    EXPECT_NE(failure.Description().find("'" + name + "'"), std::string::npos) << failure.Description();
  }
  // AUTOINCREMENT on t brings in sqlite_sequence. sqlite_master is SQLite's own schema table and
  // has no row in itself, yet it is refused like the others and not reported as missing.
  for (const char* name : {"sqlite_sequence", "SYS_TABLEDEFS", "sqlite_master"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(FailureOf([&] { database.TableDefs().Delete(name); }).Number(), engine::kObjectReadOnly);
  }
  // The four that must survive are t, sqlite_sequence, v and sys_tabledefs.
  EXPECT_EQ(QueryValue(path, "SELECT count(*) FROM sqlite_schema WHERE type IN ('table', 'view')"), "4");
}

// ---- Names ----

TEST_F(EngineTest, CreateTableDefRefusesNamesTheEngineCannotHold) {
  const std::string path = MakeDatabase("gestione.mdb", "CREATE TABLE t(x);");
  engine::Database database = engine_.OpenDatabase(path);
  // The reasons in turn: empty, a leading space, one character over 64, control characters (tab,
  // NUL, DEL), bytes that are not UTF-8, and the reserved sqlite_ prefix and catalog name in
  // either case.
  const std::string refused[] = {
      "",         " spazio",    std::string(65, 'x'), "a\tb",          std::string("a\0b", 3), "a\x7f",
      "\xff\xfe", "sqlite_mia", "SQLite_Mia",         "sys_tabledefs", "Sys_TableDefs"};
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(FailureOf([&] { database.CreateTableDef(name); }).Number(), engine::kInvalidName);
  }
  // In UTF-8 this letter takes two bytes, so the name is 128 bytes long: the limit of 64 counts
  // characters, not bytes.
  std::string sixty_four_letters;
  for (int i = 0; i < 64; ++i) {
    sixty_four_letters += "è";
  }
  // Names just inside the rules: exactly 64 characters, "sqlite" without the underscore that makes
  // the prefix reserved, and a space at the end instead of the start.
  for (const std::string& name :
       {sixty_four_letters, std::string(64, 'x'), std::string("sqlite"), std::string("a ")}) {
    EXPECT_EQ(database.CreateTableDef(name).Name(), name);
  }
}

TEST_F(EngineTest, NamesWithQuotesBracketsSqlAndAccentsRoundTripSafely) {
  // vittima is the witness: if a quote in the fifth name ended the identifier early, the rest
  // would run as SQL and drop that table.
  const std::string names[] = {
      "it's",  "dq\"uote", "[parentesi]", "con spazio", "x\"; DROP TABLE vittima; --",
      "a]b;c", "Città",    "Ελληνικά",    "\"",         "1; SELECT 1"};
  std::string sql = "CREATE TABLE vittima(x);";
  for (const std::string& name : names) {
    // Each table holds its own name as its single row, so reading it back tells which table was
    // really reached.
    sql += "CREATE TABLE " + Ident(name) + "(v TEXT); INSERT INTO " + Ident(name) + " VALUES (" +
           Literal(name) + ");";
  }
  const std::string source = MakeDatabase("origine.IDL", sql);
  const std::string path = MakeDatabase("gestione.mdb", sql);
  engine::Database database = engine_.OpenDatabase(path);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // The local table has to go first to free the name for the link. The row read afterwards can
    // then come only from the source file.
    database.TableDefs().Delete(name);  // the local table of that name
    AppendLink(database, name, source, name);
    EXPECT_EQ(database.ReadRows(name), (std::vector<std::vector<std::string>>{{name}}));
  }
  std::vector<std::string> listed;
  for (const Listed& item : List(database.TableDefs())) {
    // Exact equality keeps the links alone: vittima is local and sys_tabledefs is a system object.
    if (item.attributes == kAttrAttachedTable) {
      listed.push_back(item.name);
    }
  }
  std::vector<std::string> expected(std::begin(names), std::end(names));
  // The engine lists in an order that ignores case, while std::sort goes by bytes, so both lists
  // are sorted the same way before they are compared.
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  for (const std::string& name : names) {
    database.TableDefs().Delete(name);  // now the link
  }
  // The ten local tables are gone and vittima still stands, so no name ran as SQL. sys_tabledefs
  // comes second because the first link appended created it.
  EXPECT_EQ(QueryValue(path, "SELECT group_concat(name) FROM sqlite_schema WHERE type = 'table'"),
            "vittima,sys_tabledefs");
  // The source keeps its ten named tables and vittima, eleven in all: deleting the links did not
  // reach through to it, and no catalog was added there.
  EXPECT_EQ(QueryValue(source, "SELECT count(*) FROM sqlite_schema"), std::to_string(std::size(names) + 1));
}

}  // namespace
}  // namespace collegamenti::testing
