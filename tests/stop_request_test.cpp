// A stop requested while COMPATTA or RIPARA runs, without signals: the request is made from the progress the
// action reports at each stage, and the whole run goes through FormLoad on the fake platform. Before the
// write-back the database is byte for byte as it was and nothing of the run is left; from the write-back on
// the action finishes and says so; either way the status is 128 + the signal. Then the signal seam itself.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>

#include "app/form_load.h"
#include "base/stop_request.h"
#include "platform/stop_signals.h"
#include "tests/support/fake_platform.h"
#include "tests/support/sqlite_files.h"

namespace collegamenti {
namespace {

using testing::FakePlatform;
using testing::FileExists;
using testing::QueryValue;
using testing::ReadFileBytes;
using testing::RunSql;
using testing::TempFolder;

// Requests a stop for `signal` when the action reports `step` for the `nth` time.
class StoppingPlatform : public FakePlatform {
 public:
  StoppingPlatform(std::string step, int nth, int signal)
      : step_(std::move(step)), nth_(nth), signal_(signal) {}
  void ShowProgress(const std::string& step, int percent) override {
    FakePlatform::ShowProgress(step, percent);
    if (step == step_ && ++seen_ == nth_) {
      RequestStop(signal_);
    }
  }

 private:
  std::string step_;
  int nth_;
  int signal_;
  int seen_ = 0;
};

struct StopCase {
  const char* action;
  const char* step;
  int nth;  // the how-many-th report of the step
  bool finished;
};

std::ostream& operator<<(std::ostream& out, const StopCase& c) {
  return out << c.action << " at " << c.step << " #" << c.nth;
}

class StopTable : public ::testing::TestWithParam<StopCase> {
 protected:
  void SetUp() override { ClearStopRequest(); }
  void TearDown() override { ClearStopRequest(); }
};

TEST_P(StopTable, LeavesTheDatabaseAsItWasOrFinishesAndSaysWhich) {
  const StopCase& c = GetParam();
  const bool repair = std::string(c.action) == "RIPARA";
  TempFolder folder;
  const std::string database = folder.File("gestione.mdb");
  RunSql(database,
         "CREATE TABLE Clienti(id INTEGER PRIMARY KEY, nome TEXT, nota TEXT);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
         "  INSERT INTO Clienti SELECT i, 'cliente ' || i, printf('%.300c', 'x') FROM n;"
         "DELETE FROM Clienti WHERE id % 3 = 0;");
  if (repair) {
    // A row the table's own definition refuses: the repair rebuilds the file.
    RunSql(database,
           "INSERT INTO Clienti VALUES (5000, NULL, 'senza nome'); PRAGMA writable_schema = ON;"
           "UPDATE sqlite_schema SET sql = 'CREATE TABLE Clienti(id INTEGER PRIMARY KEY, nome TEXT NOT NULL,"
           " nota TEXT)' WHERE name = 'Clienti';");
  }
  const std::string before = ReadFileBytes(database);

  StoppingPlatform platform(c.step, c.nth, SIGTERM);
  platform.command_line = database + " " + c.action;
  engine::DBEngine engine(platform.Files());
  const int status = app::FormLoad(platform, engine);

  EXPECT_EQ(status, 128 + SIGTERM);
  ASSERT_EQ(platform.messages.size(), 1u);
  const std::string& message = platform.messages.front();
  for (const char* suffix : {"~", "~-journal", ".riparazione", ".riparazione-journal",
                             ".danneggiato.parziale", ".collegamenti-lock"}) {
    EXPECT_FALSE(FileExists(database + suffix)) << suffix;
  }
  if (!c.finished) {
    EXPECT_EQ(message, "Errore 18\rOperazione interrotta: il database '" + database + "' è rimasto com'era.");
    EXPECT_EQ(ReadFileBytes(database), before);
    EXPECT_FALSE(FileExists(database + ".danneggiato"));
    return;
  }
  EXPECT_NE(message.find("Operazione interrotta dopo il completamento: la " +
                         std::string(repair ? "riparazione" : "compattazione") + " del database '" +
                         database + "' è stata portata a termine."),
            std::string::npos)
      << message;
  EXPECT_EQ(QueryValue(database, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(QueryValue(database, "SELECT count(*) FROM Clienti"), "1334");
  if (repair) {
    // The repair's own report comes first, in the same message.
    EXPECT_EQ(message.rfind("Errore 3049\r", 0), 0u) << message;
    EXPECT_EQ(ReadFileBytes(database + ".danneggiato"), before);
  } else {
    EXPECT_LT(ReadFileBytes(database).size(), before.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stages, StopTable,
    ::testing::Values(StopCase{"COMPATTA", "Compattazione", 1, false},
                      StopCase{"COMPATTA", "Verifica della copia", 1, false},
                      StopCase{"COMPATTA", "Scrittura della copia su disco", 1, false},
                      StopCase{"COMPATTA", "Sostituzione del database", 1, true},
                      StopCase{"RIPARA", "Verifica del database", 1, false},
                      StopCase{"RIPARA", "Recupero dei dati", 1, false},
                      // Reported once before the copy of the original takes its kept name...
                      StopCase{"RIPARA", "Sostituzione del database", 1, false},
                      // ... and again as the write-back begins.
                      StopCase{"RIPARA", "Sostituzione del database", 2, true}));

// A stop requested before the action starts: nothing is done at all, and a second request changes nothing.
TEST(StopRequest, TheFirstSignalIsKept) {
  ClearStopRequest();
  EXPECT_FALSE(StopRequested());
  RequestStop(SIGINT);
  RequestStop(SIGTERM);
  EXPECT_TRUE(StopRequested());
  EXPECT_EQ(StopSignal(), SIGINT);
  ClearStopRequest();
  EXPECT_EQ(StopSignal(), 0);
}

#ifndef _WIN32
// The guard turns SIGINT, SIGTERM and SIGHUP into a request, leaves an ignored signal ignored, and puts
// back each disposition when it goes.
TEST(StopOnSignals, RecordsTheSignalsAndPutsBackWhatWasThere) {
  ClearStopRequest();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved_hangup {};
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &saved_hangup), 0);
  struct sigaction interrupt_before {};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &interrupt_before), 0);
  {
    const platform::StopOnSignals guard;
    std::raise(SIGHUP);
    EXPECT_FALSE(StopRequested());
    std::raise(SIGTERM);
    EXPECT_EQ(StopSignal(), SIGTERM);
    std::raise(SIGINT);  // a second signal: recorded no more than the first, and the process goes on
    EXPECT_EQ(StopSignal(), SIGTERM);
  }
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, interrupt_before.sa_handler);
  ASSERT_EQ(sigaction(SIGHUP, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  sigaction(SIGHUP, &saved_hangup, nullptr);
  ClearStopRequest();
}
#endif

}  // namespace
}  // namespace collegamenti
