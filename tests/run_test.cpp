// The whole run through FormLoad: tokenizer, dispatch, exit status and the final report, against the fake
// platform and real files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "app/command_line.h"
#include "app/form_load.h"
#include "engine/engine.h"
#include "platform/file_system.h"
#include "platform/text.h"
#include "tests/support/fake_platform.h"
#include "tests/support/sqlite_files.h"

namespace collegamenti {
namespace {

using testing::FakePlatform;
using testing::TempFolder;

struct TokenizerCase {
  const char* raw;
  std::vector<std::string> arguments;  // elements 1..n
};

// Quotes group nothing here: a quoted path with a space breaks in two, each half keeping its own
// quote mark. With no maximum given, ten arguments are kept and the rest is dropped, so 11 and 12
// vanish, while "10x11" stays whole because the limit counts arguments, not characters.
TEST(CommandLine, SplitsOnSpacesAndTabsOnly) {
  const TokenizerCase cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"db.mdb COMPATTA", {"db.mdb", "COMPATTA"}},
      {" \tdb.mdb \t\t compatta\t ", {"db.mdb", "compatta"}},
      {"\"db.mdb\" RIPARA", {"\"db.mdb\"", "RIPARA"}},
      {"\"C:\\Program Files\\x.mdb\" RIPARA", {"\"C:\\Program", "Files\\x.mdb\"", "RIPARA"}},
      {"C:\\Program Files\\x.mdb RIPARA", {"C:\\Program", "Files\\x.mdb", "RIPARA"}},
      {"contabilità.mdb\tCOMPATTA", {"contabilità.mdb", "COMPATTA"}},
      {"a;b|c $(x) COMPATTA", {"a;b|c", "$(x)", "COMPATTA"}},
      {"1 2 3 4 5 6 7 8 9 10", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
      {"1 2 3 4 5 6 7 8 9 10 11 12", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
      {"1 2 3 4 5 6 7 8 9 10x11", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10x11"}},
  };
  for (const TokenizerCase& c : cases) {
    const app::ArgumentArray array = app::SplitCommandLine(c.raw);
    // Element 0 exists even for an empty command line and holds an empty string, so UpperBound
    // equals the number of arguments: {"", "db.mdb", "COMPATTA"} has upper bound 2.
    std::vector<std::string> expected = {""};
    expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
    EXPECT_EQ(array.Elements, expected) << "command line: [" << c.raw << "]";
    EXPECT_EQ(array.UpperBound(), static_cast<std::int32_t>(c.arguments.size())) << c.raw;
  }
}

// The maximum counts arguments and not elements: 2 keeps "a" and "b" beside element 0. A maximum
// of 0 keeps no argument at all; it does not mean unlimited.
TEST(CommandLine, HonoursAnExplicitMaximum) {
  EXPECT_EQ(app::SplitCommandLine("a b c", 2).Elements, (std::vector<std::string>{"", "a", "b"}));
  EXPECT_EQ(app::SplitCommandLine("a b", 0).Elements, (std::vector<std::string>{""}));
}

TEST(CommandLine, UpperCasesAsciiLettersOnly) {
  EXPECT_EQ(platform::UpperCaseAscii("Compatta-à1"), "COMPATTA-à1");
}

// What a run did, as seen from the outside.
struct Observed {
  int status;
  std::vector<std::string> log;
  std::vector<std::string> messages;
  // Compares whole entries, arguments included, so a call made with another path does not count.
  bool Logged(const std::string& entry) const {
    return std::find(log.begin(), log.end(), entry) != log.end();
  }
};

// Each run gets its own platform and engine, so no log entry, count or dialog answer carries over.
// The engine is given platform.Files() so that its deletions appear in the same log as the
// platform calls. Paths put in the command line must hold no space or tab, since the tokenizer
// would split them even inside quotes.
Observed RunProgram(const std::string& command_line) {
  FakePlatform platform;
  platform.command_line = command_line;
  engine::DBEngine engine(platform.Files());
  const int status = app::FormLoad(platform, engine);
  return {status, platform.log, platform.messages};
}

// The database is never created, so COMPATTA and RIPARA are expected to fail once started. No
// dialog answer is scripted either, so a dialog that opens is cancelled, and the three linking
// words are still expected to end in kExitDone.
TEST(Dispatch, RunsTheActionOfTheWordWhateverItsCase) {
  TempFolder folder;
  const std::string db = folder.File("gestione.mdb");
  struct Case {
    std::string command_line;
    std::string marker;  // a call that only the expected action makes ("" = no action at all)
    int status;
  };
  const Case cases[] = {
      {db + " COMPATTA", "RemoveFile " + db + "~", app::kExitFailure},
      {db + " compatta", "RemoveFile " + db + "~", app::kExitFailure},
      {db + " Compatta", "RemoveFile " + db + "~", app::kExitFailure},
      {db + " ALLEGAEFFETTIVO", "SetDefaultExt IDC", app::kExitDone},
      {db + " allegalocale", "SetDefaultExt IDL", app::kExitDone},
      {db + " AllegaExport", "SetDefaultExt IDE", app::kExitDone},
      {"\t" + db + "   RIPARA ", "", app::kExitFailure},
      {"COMPATTA " + db, "", app::kExitNothingRun},
      {"", "", app::kExitNothingRun},
      {db, "", app::kExitNothingRun},
      {db + " RIPARA adesso", "", app::kExitNothingRun},
      {db + " RIPARARE", "", app::kExitNothingRun},
      {db + " ALLEGA", "", app::kExitNothingRun},
  };
  for (const Case& c : cases) {
    const Observed run = RunProgram(c.command_line);
    EXPECT_EQ(run.status, c.status) << c.command_line;
    // RIPARA has no marker although its action runs; kExitFailure instead of kExitNothingRun is
    // what tells that row from the rejected ones.
    if (!c.marker.empty()) {
      EXPECT_TRUE(run.Logged(c.marker)) << c.command_line;
    }
    // A rejected command line must leave no trace beyond being read: no pointer change, dialog,
    // deletion or message.
    if (c.status == app::kExitNothingRun) {
      EXPECT_EQ(run.log, std::vector<std::string>{"RawCommandLine"}) << c.command_line;
      EXPECT_TRUE(run.messages.empty()) << c.command_line;
    }
  }
}

TEST(FinalReport, ShowsTheMostRecentFailureWithACarriageReturn) {
  TempFolder folder;
  const std::string db = folder.File("manca.mdb");
  const Observed run = RunProgram(db + " RIPARA");
  ASSERT_EQ(run.messages.size(), 1u);
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix.
  EXPECT_EQ(run.messages[0].rfind("Errore 3024\r", 0), 0u) << run.messages[0];
  EXPECT_NE(run.messages[0].find(db), std::string::npos) << "the text names the file";
}

TEST(FinalReport, WritesNegativeNumbersWithTheirSign) {
  ErrorState record;
  record.Record(Failure(-2147221504, "descrizione"));
  EXPECT_EQ(app::FinalReportText(record), "Errore -2147221504\rdescrizione");
}

TEST(FinalReport, QuotedPathIsHandedOverUnchanged) {
  // The quotes stay part of the database argument, so the engine looks for a file whose name has them.
  TempFolder folder;
  const std::string quoted = "\"" + folder.File("db.mdb") + "\"";
  const Observed run = RunProgram(quoted + " COMPATTA");
  // The tilde goes after the closing quote, so the deleted name reads "...db.mdb"~ with both
  // quotes in it.
  EXPECT_TRUE(run.Logged("RemoveFile " + quoted + "~"));
}

TEST(ExitStatus, RepairTellsARebuiltDatabaseFromAFailedRepair) {
  TempFolder folder;
  // 300 rows of 300 characters are 90000 bytes, which need at least 22 pages of 4096. The page
  // size has to be set before the first table is created, and the damage done below relies on it.
  const auto make_table = [](const std::string& path) {
    testing::RunSql(path,
                    "PRAGMA page_size = 4096; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)"
                    "  INSERT INTO t SELECT i, printf('%0300d', i) FROM n;");
  };
  struct Case {
    const char* name;
    std::string contents;  // "" = no such file
    int status;
    const char* message;  // how the one message starts, or "" for none
    bool kept;            // the damaged original is kept beside the database
  };
  const std::string sound_path = folder.File("campione.mdb");
  make_table(sound_path);
  const std::string sound = testing::ReadFileBytes(sound_path);
  std::string damaged = sound;
  // Offset 6 * 4096 = 24576 is the start of page 7, as SQLite numbers pages from 1. A leaf's
  // header takes 8 bytes, so these 12 also wipe its first two cell pointers; the file keeps its
  // length and its other pages.
  damaged.replace(6 * 4096, 12, std::string(12, '\xff'));  // the header of a leaf of t
  const Case cases[] = {
      {"sound", sound, app::kExitDone, "", false},
      {"damaged-leaf", damaged, app::kExitRepairedOriginalKept, "Errore 3049\rDatabase riparato: ", true},
      {"missing", "", app::kExitFailure, "Errore 3024\r", false},
      {"not-a-database", "testo qualsiasi\n", app::kExitFailure, "Errore 3343\r", false},
  };
  for (const Case& c : cases) {
    const std::string db = folder.File(std::string(c.name) + ".mdb");
    // Empty contents stand for a missing file, so this table cannot express a file of zero bytes.
    if (!c.contents.empty()) {
      testing::WriteFileBytes(db, c.contents);
    }
    const Observed run = RunProgram(db + " RIPARA");
    EXPECT_EQ(run.status, c.status) << c.name;
    if (*c.message == '\0') {
      EXPECT_TRUE(run.messages.empty()) << c.name;
    } else {
      // An ASSERT, because the next line reads messages[0] and must not run on an empty list.
      ASSERT_EQ(run.messages.size(), 1u) << c.name;
      EXPECT_EQ(run.messages[0].rfind(c.message, 0), 0u) << c.name << ": " << run.messages[0];
    }
    EXPECT_EQ(testing::FileExists(db + ".danneggiato"), c.kept) << c.name;
  }
}

#ifndef _WIN32
// What the real binary writes on standard output for one argument, and its exit status. Started with an
// argument array, no shell.
struct BinaryRun {
  // Stays -1 unless the child exits normally, so a failed pipe or fork, or a child killed by a
  // signal, cannot pass for exit status 0.
  int status = -1;
  std::string output;
};

// Forks, points the child's standard output at a pipe, and collects what arrives until the pipe
// closes. Standard error is not captured.
BinaryRun RunBinary(const char* argument) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipe_ends[1], STDOUT_FILENO);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    char* const arguments[] = {const_cast<char*>(COLLEGAMENTI_BINARY), const_cast<char*>(argument), nullptr};
    execv(COLLEGAMENTI_BINARY, arguments);
    // Reached only when execv fails. _exit skips the exit handlers and the buffered output that
    // the child inherited from the test process, which would otherwise run or be written twice.
    _exit(127);
  }
  // The parent must drop its own write end: while one is open, read would wait for more data
  // instead of reporting the end.
  close(pipe_ends[1]);
  BinaryRun run;
  char buffer[256];
  ssize_t count;
  // The output is drained before waitpid, since a child that fills the pipe blocks until someone
  // reads and would never exit.
  while ((count = read(pipe_ends[0], buffer, sizeof buffer)) > 0) {
    run.output.append(buffer, static_cast<std::size_t>(count));
  }
  close(pipe_ends[0]);
  int wait_status = 0;
  // After a failed fork child is -1, and waitpid would take that to mean any child process.
  if (child > 0 && waitpid(child, &wait_status, 0) == child && WIFEXITED(wait_status)) {
    run.status = WEXITSTATUS(wait_status);
  }
  return run;
}

TEST(InformationOption, VersionNamesTheProgramAndTheSqliteItCarries) {
  const BinaryRun run = RunBinary("--version");
  EXPECT_EQ(run.status, 0);
  // The binary and this test link the same SQLite, so its version is what the binary must name.
  EXPECT_EQ(run.output,
            std::string("collegamenti ") + COLLEGAMENTI_VERSION + " (SQLite " + sqlite3_libversion() + ")\n");
}
#endif

}  // namespace
}  // namespace collegamenti
