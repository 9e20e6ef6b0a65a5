// Progress of the long steps: what the engine reports while it compacts and repairs, what the upkeep actions
// hand on to the platform, and that progress never changes what the work does or how it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/error_state.h"
#include "engine/engine.h"
#include "engine/progress.h"
#include "platform/file_system.h"
#include "tests/support/fake_platform.h"
#include "tests/support/sqlite_files.h"
#include "upkeep/upkeep.h"

namespace collegamenti {
namespace {

using testing::FakePlatform;
using testing::FileExists;
using testing::QueryValue;
using testing::RunSql;
using testing::TempFolder;
using testing::WriteFileBytes;

// What a ProgressReport heard: a stage and a percent a call.
struct Heard {
  std::vector<std::pair<engine::Stage, int>> calls;
  engine::ProgressReport Report() {
    return [this](engine::Stage stage, int percent) { calls.emplace_back(stage, percent); };
  }
  std::vector<engine::Stage> Stages() const {
    std::vector<engine::Stage> stages;
    for (const auto& [stage, percent] : calls) {
      if (stages.empty() || stages.back() != stage) {
        stages.push_back(stage);
      }
    }
    return stages;
  }
};

// 2,000 rows of 500 bytes, half of them deleted: about a megabyte with much free space.
void MakeDatabase(const std::string& path) {
  RunSql(path,
         "CREATE TABLE Clienti(id INTEGER PRIMARY KEY, nome TEXT, nota TEXT);"
         "CREATE INDEX ClientiNome ON Clienti(nome);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
         "  INSERT INTO Clienti SELECT i, 'cliente ' || i, printf('%.500c', 'x') FROM n;"
         "DELETE FROM Clienti WHERE id % 2 = 0;");
}

TEST(StageMeter, StartsAtZeroHoldsBelowAHundredUntilTheEndAndSaysEachPercentOnce) {
  Heard heard;
  const engine::ProgressReport report = heard.Report();
  engine::StageMeter meter(report, engine::Stage::Copying, 1000);
  EXPECT_FALSE(meter.Due());  // the start has just been reported
  std::this_thread::sleep_for(std::chrono::milliseconds(110));
  EXPECT_TRUE(meter.Due());
  meter.Report(250);
  EXPECT_FALSE(meter.Due());
  meter.Report(251);   // still 25 %
  meter.Report(5000);  // an estimate overrun: not yet done
  meter.Report(-3);    // a size that could not be read
  meter.Finish();
  EXPECT_EQ(heard.calls, (std::vector<std::pair<engine::Stage, int>>{{engine::Stage::Copying, 0},
                                                                     {engine::Stage::Copying, 25},
                                                                     {engine::Stage::Copying, 99},
                                                                     {engine::Stage::Copying, 0},
                                                                     {engine::Stage::Copying, 100}}));
}

TEST(StageMeter, UnknownTotalReportsMinusOneAndNothingUntilTheEnd) {
  Heard heard;
  const engine::ProgressReport report = heard.Report();
  engine::StageMeter meter(report, engine::Stage::Recovering, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(110));
  EXPECT_FALSE(meter.Due());
  meter.Report(10);
  meter.Finish();
  EXPECT_EQ(heard.calls, (std::vector<std::pair<engine::Stage, int>>{{engine::Stage::Recovering, -1},
                                                                     {engine::Stage::Recovering, 100}}));
  const engine::ProgressReport nobody;
  engine::StageMeter silent(nobody, engine::Stage::Copying, 1000);
  EXPECT_FALSE(silent.Due());
  silent.Report(500);
  silent.Finish();
}

TEST(CompactionProgress, ReportsEachStageInOrderAndTheCopyFromZeroToAHundred) {
  TempFolder folder;
  const std::string database = folder.File("gestione.mdb");
  MakeDatabase(database);
  Heard heard;
  engine::DBEngine(platform::SystemFileSystem()).CompactInPlace(database, database + "~", heard.Report());

  EXPECT_EQ(heard.Stages(),
            (std::vector<engine::Stage>{engine::Stage::Copying, engine::Stage::CheckingCopy,
                                        engine::Stage::SavingCopy, engine::Stage::Replacing}));
  ASSERT_GE(heard.calls.size(), 4u);
  EXPECT_EQ(heard.calls.front().second, 0);
  int last = -1;
  for (const auto& [stage, percent] : heard.calls) {
    if (stage == engine::Stage::Replacing) {
      EXPECT_TRUE(percent == 0 || percent == 100) << percent;  // a small file: no report in between
    } else if (stage == engine::Stage::Copying) {
      EXPECT_GE(percent, last);
      EXPECT_LE(percent, 100);
      last = percent;
    } else {
      EXPECT_EQ(percent, -1);
    }
  }
  EXPECT_EQ(last, 100);
}

// A report that throws, of any kind, is ignored: the compaction and the repair end as they would without it.
TEST(CompactionProgress, AReportThatThrowsChangesNothing) {
  TempFolder folder;
  const std::string database = folder.File("gestione.mdb");
  MakeDatabase(database);
  int calls = 0;
  const engine::ProgressReport throwing = [&calls](engine::Stage, int) {
    ++calls;
    if (calls % 2 == 0) {
      throw Failure(75, "la riga di avanzamento non si scrive");
    }
    throw std::runtime_error("qualunque");
  };
  engine::DBEngine engine(platform::SystemFileSystem());
  engine.CompactInPlace(database, database + "~", throwing);
  EXPECT_GE(calls, 4);
  EXPECT_FALSE(FileExists(database + "~"));
  EXPECT_EQ(QueryValue(database, "SELECT count(*) FROM Clienti"), "1000");

  calls = 0;
  EXPECT_NO_THROW(engine.RepairDatabase(database, throwing));
  EXPECT_GE(calls, 1);
}

TEST(CompactionProgress, AFailedCompactionStillEndsItsReports) {
  TempFolder folder;
  const std::string database = folder.File("gestione.mdb");
  MakeDatabase(database);
  WriteFileBytes(database + "~", "già qui");
  Heard heard;
  EXPECT_THROW(engine::DBEngine(platform::SystemFileSystem())
                   .CompactDatabase(database, database + "~", heard.Report()),
               Failure);
  EXPECT_TRUE(heard.calls.empty());  // refused before any work was done
}

// What the upkeep actions show on the platform, from the first step to the line's removal, however they end.
struct ShownCase {
  const char* name;
  const char* action;  // "COMPATTA" or "RIPARA"
  const char*
      prepare;  // "sound", "missing", "index" (only an index at fault), "damaged" (a page overwritten)
  const char* fail_call;           // a platform call that fails, or nullptr
  std::vector<std::string> steps;  // the steps shown, in order, each once however many percents it showed
  int recorded;
};

void PrintTo(const ShownCase& c, std::ostream* out) {
  *out << c.name;
}

class UpkeepProgress : public ::testing::TestWithParam<ShownCase> {};

TEST_P(UpkeepProgress, ShowsTheStepsAndRemovesTheLineAtTheEnd) {
  const ShownCase& c = GetParam();
  TempFolder folder;
  const std::string database = folder.File("gestione.mdb");
  const std::string prepare = c.prepare;
  if (prepare != "missing") {
    MakeDatabase(database);
  }
  if (prepare == "index") {
    RunSql(database,
           "PRAGMA writable_schema = ON;"
           "UPDATE sqlite_schema SET sql = 'CREATE INDEX ClientiNome ON Clienti(nota)' WHERE name = "
           "'ClientiNome';");
  } else if (prepare == "damaged") {
    // The header of a page in the middle of the table: no longer a b-tree page.
    std::fstream file(database, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(4096 * 40);
    file.write("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
  }
  FakePlatform platform;
  if (c.fail_call != nullptr) {
    // A removal fails the second time: the first, of a stale temporary file, may fail unheard.
    platform.FailAt(c.fail_call, 61, "fallimento simulato", std::string(c.fail_call) == "RemoveFile" ? 2 : 1);
  }
  engine::DBEngine engine(platform.Files());
  ErrorState record;
  upkeep::Upkeep upkeep(engine, platform, record);
  if (std::string(c.action) == "COMPATTA") {
    upkeep.Compact(database);
  } else {
    upkeep.Repair(database);
  }

  EXPECT_EQ(record.Number, c.recorded) << record.Description;
  ASSERT_FALSE(platform.progress.empty());
  EXPECT_EQ(platform.progress.back(), "Clear");
  std::vector<std::string> steps;
  for (std::size_t i = 0; i + 1 < platform.progress.size(); ++i) {
    const std::string& shown = platform.progress[i];
    EXPECT_NE(shown, "Clear") << "the line is removed once, at the end";
    const std::string step = shown.substr(0, shown.rfind(' '));
    if (steps.empty() || steps.back() != step) {
      steps.push_back(step);
    }
  }
  EXPECT_EQ(steps, c.steps);
  if (!c.steps.empty() && c.steps.front() == "Compattazione") {
    EXPECT_EQ(platform.progress.front(), "Compattazione 0");
    EXPECT_NE(std::find(platform.progress.begin(), platform.progress.end(), "Compattazione 100"),
              platform.progress.end());
  }
}

const std::vector<std::string> kCompactionSteps = {
    "Compattazione", "Verifica della copia", "Scrittura della copia su disco", "Sostituzione del database"};

INSTANTIATE_TEST_SUITE_P(
    Actions, UpkeepProgress,
    ::testing::Values(
        ShownCase{"CompactionThatSucceeds", "COMPATTA", "sound", nullptr, kCompactionSteps, 0},
        ShownCase{"CompactionWhoseLastRemovalFails", "COMPATTA", "sound", "RemoveFile", kCompactionSteps, 61},
        ShownCase{"CompactionOfAMissingFile", "COMPATTA", "missing", nullptr, {}, 3024},
        ShownCase{"RepairOfASoundFile", "RIPARA", "sound", nullptr, {"Verifica del database"}, 0},
        ShownCase{"RepairOfAMissingFile", "RIPARA", "missing", nullptr, {}, 3024},
        ShownCase{"RepairOfAnIndex",
                  "RIPARA",
                  "index",
                  nullptr,
                  {"Verifica del database", "Ricostruzione degli indici"},
                  0},
        ShownCase{"RepairThatRecovers",
                  "RIPARA",
                  "damaged",
                  nullptr,
                  {"Verifica del database", "Recupero dei dati", "Sostituzione del database"},
                  3049}),
    [](const ::testing::TestParamInfo<ShownCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace collegamenti
