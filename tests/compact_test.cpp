// DBEngine::CompactDatabase on real files: what the copy keeps, the failures it reports, and that it never
// copies a file somebody else is using.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "base/error_state.h"
#include "engine/engine.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "tests/support/sqlite_files.h"
#include "tests/support/unprivileged.h"

namespace collegamenti {
namespace {

using testing::FileExists;
using testing::QuerySql;
using testing::QueryValue;
using testing::ReadFileBytes;
using testing::RunSql;
using testing::TempFolder;
using testing::WriteFileBytes;

#ifdef _WIN32
// No double quote in a Windows file name; letters beyond ASCII are left to the POSIX runs, because the
// test helpers that read files back take narrow (ANSI) paths there.
constexpr const char* kOddName = "gestione ' ; ";
#else
constexpr const char* kOddName = "gestione ' \"; à ";
#endif

// Every row of every table and the whole schema, as text: equal for two files that hold the same data.
std::string Contents(const std::string& path) {
  std::string text;
  for (const auto& row : QuerySql(path, "SELECT type, name, sql FROM sqlite_schema ORDER BY name")) {
    for (const std::string& value : row) {
      text += value + "|";
    }
    text += "\n";
  }
  for (const char* table : {"Clienti", "sys_tabledefs"}) {
    for (const auto& row : QuerySql(path, std::string("SELECT * FROM \"") + table + "\" ORDER BY 1")) {
      for (const std::string& value : row) {
        text += value + "|";
      }
      text += "\n";
    }
  }
  return text;
}

// A database with deleted rows, an index, a view, the engine's catalog, and settings of its own.
void MakeDatabase(const std::string& path, const char* journal_mode = "DELETE") {
  RunSql(path,
         std::string("PRAGMA page_size = 1024; PRAGMA auto_vacuum = INCREMENTAL; PRAGMA journal_mode = ") +
             journal_mode +
             ";"
             "PRAGMA user_version = 7;"
             "CREATE TABLE Clienti(id INTEGER PRIMARY KEY, nome TEXT, dati BLOB, importo REAL);"
             "CREATE UNIQUE INDEX ClientiNome ON Clienti(nome);"
             "CREATE VIEW Nomi AS SELECT nome FROM Clienti;" +
             testing::kCatalogDdl +
             "INSERT INTO sys_tabledefs VALUES ('Remota', 0, ';DATABASE=/dati/remoto.IDL', 'Remota');"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600)"
             "  INSERT INTO Clienti SELECT i, 'cliente ' || i, randomblob(300), i / 3.0 FROM n;"
             "DELETE FROM Clienti WHERE id % 3 <> 0;");
}

TEST(CompactDatabase, ShrinksAndKeepsEveryRowIndexAndSetting) {
  TempFolder folder;
  for (const char* journal_mode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(journal_mode);
    // Spaces, quotes, a semicolon and non-ASCII letters: the path is data, never SQL.
    const std::string source = folder.File(std::string(kOddName) + journal_mode + ".mdb");
    const std::string destination = source + "~";
    MakeDatabase(source, journal_mode);
#ifndef _WIN32
    ::chmod(source.c_str(), 0640);
#endif
    const std::string before = Contents(source);
    const std::string bytes_before = ReadFileBytes(source);

    engine::DBEngine engine(platform::SystemFileSystem());
    engine.CompactDatabase(source, destination);

    EXPECT_LT(ReadFileBytes(destination).size(), bytes_before.size());
    EXPECT_EQ(Contents(destination), before);
    EXPECT_EQ(QueryValue(destination, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(QueryValue(destination, "PRAGMA page_size"), "1024");
    EXPECT_EQ(QueryValue(destination, "PRAGMA auto_vacuum"), "2");
    EXPECT_EQ(QueryValue(destination, "PRAGMA user_version"), "7");
    EXPECT_EQ(QueryValue(destination, "PRAGMA journal_mode"),
              journal_mode == std::string("WAL") ? "wal" : "delete");
    EXPECT_EQ(ReadFileBytes(source), bytes_before);
#ifndef _WIN32
    struct stat status {};
    ASSERT_EQ(::stat(destination.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
#endif
    for (const std::string& path : {source, destination}) {
      for (const char* companion : {"-journal", "-wal", "-shm"}) {
        EXPECT_FALSE(FileExists(path + companion)) << path << companion;
      }
    }
  }
}

struct CompactionFailure {
  const char* name;
  const char* source;       // inside the temp folder; "<folder>" is the folder itself
  const char* destination;  // inside the temp folder
  int number;
};

// gtest prints a case by its name (and names the test after it), never as a dump of its bytes.
void PrintTo(const CompactionFailure& c, std::ostream* out) {
  *out << c.name;
}

class CompactionFailures : public ::testing::TestWithParam<CompactionFailure> {};

TEST_P(CompactionFailures, ReportTheNumberAndTouchNothing) {
  const CompactionFailure& c = GetParam();
  TempFolder folder;
  MakeDatabase(folder.File("gestione.mdb"));
  WriteFileBytes(folder.File("testo.mdb"), "non è un database");
  WriteFileBytes(folder.File("occupato~"), "c'era già");
  const std::string whole = ReadFileBytes(folder.File("gestione.mdb"));
  WriteFileBytes(folder.File("troncato.mdb"), whole.substr(0, whole.size() / 2));
  const std::string source = c.source == std::string("<folder>") ? folder.Path() : folder.File(c.source);
  const std::string destination = folder.File(c.destination);
  const auto bytes_of = [](const std::string& path) {
    return std::filesystem::is_regular_file(path) ? ReadFileBytes(path) : std::string("<not a file>");
  };
  if (c.source == std::string("protetto.mdb")) {
    MakeDatabase(source);
    std::filesystem::permissions(source,
                                 std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                     std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove);
  }
  const std::string source_bytes = bytes_of(source);
  const std::string destination_bytes = ReadFileBytes(destination);
  const bool destination_existed = FileExists(destination);

  engine::DBEngine engine(platform::SystemFileSystem());
  try {
    engine.CompactDatabase(source, destination);
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.Number(), c.number) << failure.Description();
    EXPECT_FALSE(failure.Description().empty());
  }
  EXPECT_EQ(bytes_of(source), source_bytes);
  EXPECT_EQ(FileExists(destination), destination_existed);
  EXPECT_EQ(ReadFileBytes(destination), destination_bytes);
  std::error_code ignored;
  std::filesystem::permissions(source, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add, ignored);
}

INSTANTIATE_TEST_SUITE_P(
    CompactionCases, CompactionFailures,
    ::testing::Values(CompactionFailure{"SourceMissing", "manca.mdb", "manca.mdb~", 3024},
                      CompactionFailure{"SourceFolderMissing", "cartella/manca.mdb", "x~", 3044},
                      CompactionFailure{"SourceIsAFolder", "<folder>", "x~", 3044},
                      CompactionFailure{"SourceNotADatabase", "testo.mdb", "testo.mdb~", 3343},
                      CompactionFailure{"SourceDamaged", "troncato.mdb", "troncato.mdb~", 3049},
                      // Write-protected, even for the superuser: its copy could never replace it.
                      CompactionFailure{"SourceWriteProtected", "protetto.mdb", "protetto.mdb~", 3051},
                      CompactionFailure{"DestinationExists", "gestione.mdb", "occupato~", 3204},
                      CompactionFailure{"DestinationIsTheSource", "gestione.mdb", "gestione.mdb", 3204},
                      CompactionFailure{"DestinationFolderMissing", "gestione.mdb", "cartella/g.mdb~", 3044}),
    [](const ::testing::TestParamInfo<CompactionFailure>& info) { return std::string(info.param.name); });

// The change counter of a database header (bytes 24 to 27).
std::uint32_t ChangeCounter(const std::string& path) {
  const std::string bytes = ReadFileBytes(path);
  std::uint32_t counter = 0;
  for (int i = 24; i < 28; ++i) {
    counter = (counter << 8) | static_cast<unsigned char>(bytes.at(static_cast<std::size_t>(i)));
  }
  return counter;
}

// In place, the compacted copy is written back into the database's own file, in every journal mode: the
// same file (a second name made before still names it), smaller, with every row, its journal mode, a new
// change counter and schema cookie (so every other connection drops what it cached), and no log left.
TEST(CompactInPlace, WritesTheCopyBackIntoTheDatabasesOwnFile) {
  TempFolder folder;
  const struct {
    const char* journal_mode;
    bool pages_left_in_the_log;
  } cases[] = {{"DELETE", false}, {"WAL", false}, {"WAL", true}, {"PERSIST", false}, {"TRUNCATE", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.journal_mode) + (c.pages_left_in_the_log ? " with a log" : ""));
    const std::string database = folder.File(std::string(kOddName) + c.journal_mode +
                                             (c.pages_left_in_the_log ? "-log" : "") + ".mdb");
    MakeDatabase(database, c.journal_mode);
    if (c.pages_left_in_the_log) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
      sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      sqlite3_exec(db, "UPDATE Clienti SET importo = 0 WHERE id = 6;", nullptr, nullptr, nullptr);
      sqlite3_close(db);
      ASSERT_TRUE(FileExists(database + "-wal"));
    }
    const std::string contents = Contents(database);
    const std::string cookie = QueryValue(database, "PRAGMA schema_version");
    const std::uint32_t counter = ChangeCounter(database);
    const auto size_before = std::filesystem::file_size(database);
    const std::string witness = database + ".testimone";
    std::filesystem::create_hard_link(database, witness);

    engine::DBEngine engine(platform::SystemFileSystem());
    engine.CompactInPlace(database, database + "~");

    EXPECT_TRUE(std::filesystem::equivalent(database, witness));
    EXPECT_LT(std::filesystem::file_size(database), size_before);
    EXPECT_EQ(ChangeCounter(database), counter + 1);
    EXPECT_NE(QueryValue(database, "PRAGMA schema_version"), cookie);
    EXPECT_EQ(QueryValue(database, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(Contents(database), contents);
    EXPECT_EQ(QueryValue(database, "PRAGMA journal_mode"),
              std::string(c.journal_mode) == "WAL" ? "wal" : "delete");
    EXPECT_EQ(QueryValue(database, "PRAGMA user_version"), "7");
    EXPECT_FALSE(FileExists(database + "-wal"));
    EXPECT_FALSE(FileExists(database + "~"));  // removed once the database is whole
  }
}

// A database whose path is longer than Windows' classic limit of 260 characters is opened, copied and
// written back like any other: on Windows the engine hands such a path to SQLite in its "\\?\" form.
TEST(CompactInPlace, TakesADatabaseWhosePathPassesTheClassicWindowsLimit) {
  TempFolder folder;
  const std::string made = folder.File("gestione.mdb");
  MakeDatabase(made, "DELETE");
  const std::string contents = Contents(made);
  std::string nested = folder.File("");
  while (nested.size() < 300) {
    nested += "cartella-dei-dati-di-gestione/";
    std::filesystem::create_directory(platform::PathFromUtf8(nested));
  }
  const std::string database = nested + "gestione.mdb";
  // The test's own helpers open short paths only: the file is made there and moved in and out.
  std::filesystem::rename(platform::PathFromUtf8(made), platform::PathFromUtf8(database));

  engine::DBEngine engine(platform::SystemFileSystem());
  engine.CompactInPlace(database, database + "~");

  EXPECT_FALSE(std::filesystem::exists(platform::PathFromUtf8(database + "~")));
  std::filesystem::rename(platform::PathFromUtf8(database), platform::PathFromUtf8(made));
  EXPECT_EQ(QueryValue(made, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(Contents(made), contents);
}

// A connection that opened the database before the compaction, idle or not yet used, reads and writes the
// compacted file afterwards as if it had been opened after it: nothing it cached, and nothing it writes,
// can reach the old layout.
TEST(CompactInPlace, AConnectionOpenedBeforeWorksOnTheCompactedFile) {
  TempFolder folder;
  for (const char* journal_mode : {"DELETE", "WAL"}) {
    for (const bool read_before : {false, true}) {
      if (read_before && std::string(journal_mode) == "WAL") {
        continue;  // a reader of a log-mode file keeps a lock until it closes: the compaction is refused
      }
      SCOPED_TRACE(std::string(journal_mode) + (read_before ? ", read before" : ", not used before"));
      const std::string database =
          folder.File(std::string("aperto ") + journal_mode + (read_before ? " letto" : "") + ".mdb");
      MakeDatabase(database, journal_mode);
      sqlite3* other = nullptr;
      ASSERT_EQ(sqlite3_open(database.c_str(), &other), SQLITE_OK);
      if (read_before) {
        ASSERT_EQ(sqlite3_exec(other, "SELECT sum(length(dati)) FROM Clienti", nullptr, nullptr, nullptr),
                  SQLITE_OK);
      }
      engine::DBEngine engine(platform::SystemFileSystem());
      engine.CompactInPlace(database, database + "~");
      EXPECT_EQ(sqlite3_exec(other,
                             "INSERT INTO Clienti(nome, dati) VALUES ('dopo', randomblob(3000));"
                             "UPDATE Clienti SET importo = -1 WHERE id % 2 = 0;",
                             nullptr, nullptr, nullptr),
                SQLITE_OK)
          << sqlite3_errmsg(other);
      sqlite3_close(other);
      EXPECT_EQ(QueryValue(database, "PRAGMA integrity_check"), "ok");
      EXPECT_EQ(QueryValue(database, "SELECT count(*) FROM Clienti"), "201");
      EXPECT_EQ(QueryValue(database, "SELECT count(*) FROM Clienti WHERE nome = 'dopo'"), "1");
    }
  }
}

// A journal or log that a finished transaction left beside the database (empty, or with its header
// zeroed, as the TRUNCATE and PERSIST modes keep it) is no write under way: the compaction goes ahead.
TEST(CompactInPlace, AJournalLeftByAFinishedTransactionIsNoWriteUnderWay) {
  const struct {
    const char* name;
    const char* suffix;
    std::string bytes;
  } cases[] = {
      {"empty journal", "-journal", ""},
      {"zeroed journal", "-journal", std::string(512, '\0')},
      {"empty log", "-wal", ""},
  };
  TempFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string database = folder.File(std::string("compagno ") + c.name + ".mdb");
    MakeDatabase(database, "DELETE");
    const std::string contents = Contents(database);
    WriteFileBytes(database + c.suffix, c.bytes);
    engine::DBEngine engine(platform::SystemFileSystem());
    EXPECT_NO_THROW(engine.CompactInPlace(database, database + "~"));
    EXPECT_EQ(Contents(database), contents);
    EXPECT_EQ(QueryValue(database, "PRAGMA integrity_check"), "ok");
  }
}

#ifndef _WIN32
TEST(CompactDatabase, RefusesASourceThisProcessMayNotWrite) {
  TempFolder folder;
  const std::string source = folder.File("gestione.mdb");
  MakeDatabase(source);
  ::chmod(source.c_str(), 0644);
  ::chmod(folder.Path().c_str(), 0777);  // the folder would take the copy
  EXPECT_EQ(testing::FailureNumberWithoutPrivileges([&] {
              engine::DBEngine engine(platform::SystemFileSystem());
              engine.CompactDatabase(source, source + "~");
            }),
            3051 & 0xff);
  EXPECT_FALSE(FileExists(source + "~"));
  ::chmod(folder.Path().c_str(), 0700);
}

TEST(CompactDatabase, CopiesWhatWasCommittedWhenACrashLeftAHotJournal) {
  TempFolder folder;
  const std::string source = folder.File("gestione.mdb");
  const std::string destination = source + "~";
  MakeDatabase(source);
  const std::string committed = Contents(source);
  // A writer that dies mid-transaction, after its changes have spilled into the file.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* db = nullptr;
    sqlite3_open(source.c_str(), &db);
    sqlite3_exec(db, "PRAGMA cache_size = 2; BEGIN; UPDATE Clienti SET nome = 'perso ' || id;", nullptr,
                 nullptr, nullptr);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(FileExists(source + "-journal"));

  engine::DBEngine engine(platform::SystemFileSystem());
  engine.CompactDatabase(source, destination);
  EXPECT_EQ(Contents(destination), committed);
  EXPECT_EQ(QueryValue(destination, "PRAGMA integrity_check"), "ok");
  EXPECT_FALSE(FileExists(source + "-journal"));
}

// Another process holds the file: a writer with its write transaction open, or a reader in the middle of
// a read. The child signals once it holds the lock and keeps it until the parent closes the pipe.
TEST(CompactDatabase, RefusesAFileAnotherProcessIsUsing) {
  for (const char* hold : {"BEGIN IMMEDIATE; UPDATE Clienti SET nome = nome || '!' WHERE id = 3;",
                           "BEGIN; SELECT count(*) FROM Clienti;"}) {
    SCOPED_TRACE(hold);
    TempFolder folder;
    const std::string source = folder.File("gestione.mdb");
    const std::string destination = source + "~";
    MakeDatabase(source);
    // Written as an old SQLite leaves a header: a write transaction would rewrite it.
    testing::MakeOldFormatHeader(source);
    const std::string before = ReadFileBytes(source);

    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      sqlite3* db = nullptr;
      if (sqlite3_open(source.c_str(), &db) != SQLITE_OK) {
        ::_exit(2);
      }
      sqlite3_stmt* statement = nullptr;
      const char* tail = hold;
      while (*tail != '\0') {
        if (sqlite3_prepare_v2(db, tail, -1, &statement, &tail) != SQLITE_OK) {
          ::_exit(3);
        }
        if (statement == nullptr) {
          break;
        }
        sqlite3_step(statement);  // a SELECT keeps its read open while the statement is not reset
      }
      char byte = 'x';
      if (::write(ready[1], &byte, 1) != 1 || ::read(release[0], &byte, 1) < 0) {
        ::_exit(4);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    engine::DBEngine engine(platform::SystemFileSystem());
    try {
      engine.CompactInPlace(source, destination);
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.Number(), 3045) << failure.Description();
      EXPECT_NE(failure.Description().find(source), std::string::npos);
    }
    EXPECT_FALSE(FileExists(destination));

    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(ready[0]);
    // The writer ended without committing, and the refused compaction wrote nothing: every byte of the
    // source is as it was.
    EXPECT_EQ(ReadFileBytes(source), before);
  }
}
#endif

}  // namespace
}  // namespace collegamenti
