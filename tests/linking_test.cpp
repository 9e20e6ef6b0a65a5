// The attach commands: the picker's settings, continue-on-error at every step, and real links between real
// SQLite files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/form_load.h"
#include "base/stop_request.h"
#include "engine/engine.h"
#include "linking/attach.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/text.h"
#include "tests/support/fake_platform.h"
#include "tests/support/sqlite_files.h"

namespace collegamenti {
namespace {

using testing::FakePlatform;
using testing::QuerySql;
using testing::QueryValue;
using testing::ReadFileBytes;
using testing::RunSql;
using testing::TempFolder;
using Rows = std::vector<std::vector<std::string>>;

// A source with local tables (one hidden), a link to a third file, an AUTOINCREMENT table (which makes the
// system table sqlite_sequence) and names that would break naive SQL; a management database that already
// has a local table and a link under names the source uses, and a table of its own.
class AttachFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    third = folder.File("terzo.IDL");
    RunSql(third, "CREATE TABLE Remota(x TEXT); INSERT INTO Remota VALUES ('r1'), ('r2');");
    source = folder.File("locale.IDL");
    RunSql(source,
           "CREATE TABLE Clienti(id INTEGER PRIMARY KEY, nome TEXT);"
           "INSERT INTO Clienti VALUES (1, 'Rossi'), (2, 'Bianchi'), (3, 'Verdi');"
           "CREATE TABLE Contatori(id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT);"
           "INSERT INTO Contatori(v) VALUES ('uno');"
           "CREATE TABLE Nascosta(x TEXT); INSERT INTO Nascosta VALUES ('n');"
           "CREATE TABLE \"Quote\"\"s\"(x TEXT); INSERT INTO \"Quote\"\"s\" VALUES ('q');"
           "CREATE TABLE \"[Parentesi]\"(x TEXT);"
           "CREATE TABLE \"x'; DROP TABLE Intatta; --\"(x TEXT);"
           "CREATE TABLE \"Città àè\"(x TEXT);" +
               testing::kCatalogDdl +
               "INSERT INTO sys_tabledefs VALUES ('Nascosta', 1, NULL, NULL);"
               "INSERT INTO sys_tabledefs VALUES ('Remota', 0, ';DATABASE=" +
               third + "', 'Remota');");
    management = folder.File("gestione.mdb");
    RunSql(management,
           "CREATE TABLE Clienti(vecchio TEXT); INSERT INTO Clienti VALUES ('da sostituire');"
           "CREATE TABLE Intatta(x TEXT); INSERT INTO Intatta VALUES ('resta');" +
               testing::kCatalogDdl +
               "INSERT INTO sys_tabledefs VALUES ('Remota', 0, ';DATABASE=/altrove/vecchio.IDL', 'Remota');");
  }

  // Runs "<management> <word>" with the picker answering `answer` (nullopt = cancel).
  int RunAttach(std::optional<std::string> answer) { return RunAttach(platform, std::move(answer)); }
  int RunAttach(FakePlatform& on, std::optional<std::string> answer,
                platform::FileSystem& files = platform::SystemFileSystem()) {
    on.command_line = management + " ALLEGALOCALE";
    on.dialog_answers.push_back(std::move(answer));
    engine::DBEngine engine(files);
    return app::FormLoad(on, engine);
  }

  // Makes the files again and runs the attach until the stop requested at the engine's `nth` look at the
  // management database (StopOnNthLook): the stop must come, and the run end with 128 + the signal. The
  // request is cleared again.
  void RunStoppedAtLook(FakePlatform& on, int nth);

  // The three files made again as SetUp makes them, with no stop requested.
  void StartAgain() {
    for (const std::string& path : {third, source, management}) {
      std::filesystem::remove(platform::PathFromUtf8(path));
    }
    SetUp();
    ClearStopRequest();
  }

  Rows Links() const {
    return QuerySql(
        management,
        "SELECT name, connect, source_table FROM sys_tabledefs WHERE connect IS NOT NULL ORDER BY rowid");
  }

  Rows RowsThroughEngine(const std::string& table) const {
    engine::DBEngine engine(platform::SystemFileSystem());
    return engine.OpenDatabase(management).ReadRows(table);
  }

  TempFolder folder;
  FakePlatform platform;
  std::string third, source, management;
};

const std::vector<std::string> kUserTables = {
    "[Parentesi]", "Città àè", "Clienti", "Contatori",
    "Nascosta",    "Quote\"s", "Remota",  "x'; DROP TABLE Intatta; --"};

TEST_F(AttachFixture, LinksEveryUserTableInNameOrderAndReplacesSameNamedDefinitions) {
  EXPECT_EQ(RunAttach(source), app::kExitDone);
  EXPECT_TRUE(platform.messages.empty());

  Rows expected;
  for (const std::string& name : kUserTables) {
    expected.push_back({name, ";DATABASE=" + source, name});
  }
  Rows links = Links();
  // The old link to Remota kept its catalog row position; compare as sets, then check the order of the rest.
  std::sort(links.begin(), links.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(links, expected);

  EXPECT_EQ(QueryValue(management, "SELECT count(*) FROM sqlite_schema WHERE name = 'Clienti'"), "0")
      << "the local table was replaced by the link";
  EXPECT_EQ(RowsThroughEngine("Clienti"), (Rows{{"1", "Rossi"}, {"2", "Bianchi"}, {"3", "Verdi"}}));
  EXPECT_EQ(RowsThroughEngine("Remota"), (Rows{{"r1"}, {"r2"}})) << "a link to a link reaches the third file";
  EXPECT_EQ(RowsThroughEngine("Quote\"s"), (Rows{{"q"}}));
  EXPECT_EQ(QueryValue(management, "SELECT x FROM Intatta"), "resta");
  EXPECT_EQ(QueryValue(management, "SELECT count(*) FROM sys_tabledefs WHERE name LIKE 'sqlite%'"), "0")
      << "system tables are not linked";
  EXPECT_EQ(platform.log.back(), "SetMousePointer 0");
  EXPECT_NE(std::find(platform.log.begin(), platform.log.end(), "SetMousePointer 11"), platform.log.end());
}

TEST_F(AttachFixture, LinksInTheSourcesIndexOrder) {
  const std::string fresh = folder.File("vuoto.mdb");
  RunSql(fresh, "CREATE TABLE segnaposto(x); DROP TABLE segnaposto;");
  management = fresh;
  RunAttach(source);
  std::vector<std::string> order;
  for (const auto& row : Links()) {
    order.push_back(row[0]);
  }
  EXPECT_EQ(order, kUserTables);
}

TEST_F(AttachFixture, PickerSetsTheKindsSettingsInOrderThenOpens) {
  struct Case {
    const char* word;
    const char* extension;
    const char* filter;
  };
  const Case cases[] = {{"ALLEGAEFFETTIVO", "IDC", "Archivi|*.IDC"},
                        {"ALLEGALOCALE", "IDL", "Archivi|*.IDL"},
                        {"ALLEGAEXPORT", "IDE", "Database esportazione|*.IDE"}};
  for (const Case& c : cases) {
    FakePlatform fresh;
    fresh.command_line = management + " " + c.word;
    engine::DBEngine engine(fresh.Files());
    EXPECT_EQ(app::FormLoad(fresh, engine), app::kExitDone);
    const std::vector<std::string> expected = {"RawCommandLine",
                                               std::string("SetDefaultExt ") + c.extension,
                                               "SetDialogTitle Selezionare il database da utilizzare.",
                                               std::string("SetFilter ") + c.filter,
                                               "SetFlags 4100",
                                               "SetFileName",
                                               "ShowOpen",
                                               "FileName"};
    EXPECT_EQ(fresh.log, expected) << c.word << ": a cancel changes no cursor and shows nothing";
  }
}

TEST_F(AttachFixture, FailuresReachTheFinalReportOnlyFromUnarmedStretchesAndTheCursorReset) {
  struct Case {
    const char* call;
    int occurrence;
    bool linked;
    bool reported;  // in the final report's form, or (ShowOpen) in the attach's own
    int status;
  };
  const Case cases[] = {
      {.call = "SetDefaultExt",
       .occurrence = 1,
       .linked = false,
       .reported = true,
       .status = app::kExitFailure},
      {.call = "SetDialogTitle",
       .occurrence = 1,
       .linked = false,
       .reported = true,
       .status = app::kExitFailure},
      {.call = "SetFilter", .occurrence = 1, .linked = false, .reported = true, .status = app::kExitFailure},
      {.call = "SetFlags", .occurrence = 1, .linked = false, .reported = true, .status = app::kExitFailure},
      {.call = "SetFileName",
       .occurrence = 1,
       .linked = false,
       .reported = true,
       .status = app::kExitFailure},
      {.call = "ShowOpen",
       .occurrence = 1,
       .linked = false,
       .reported = true,
       .status = app::kExitFailure},  // no cancel: the attach's own message says why nothing happened
      {.call = "FileName", .occurrence = 1, .linked = false, .reported = true, .status = app::kExitFailure},
      {.call = "SetMousePointer",
       .occurrence = 1,
       .linked = true,
       .reported = false,
       .status = app::kExitDone},
      {.call = "SetMousePointer",
       .occurrence = 2,
       .linked = true,
       .reported = true,
       .status = app::kExitFailure},
  };
  const std::string pristine = ReadFileBytes(management);
  for (const Case& c : cases) {
    testing::WriteFileBytes(management, pristine);
    FakePlatform failing;
    failing.FailAt(c.call, 4242, "guasto simulato", c.occurrence);
    const int status = RunAttach(failing, source);
    const std::string where = std::string(c.call) + " #" + std::to_string(c.occurrence);
    EXPECT_EQ(!Links().empty() && Links().size() == kUserTables.size(), c.linked) << where;
    EXPECT_EQ(status, c.status) << where;
    if (c.reported) {
      const std::string expected =
          c.call == std::string("ShowOpen") ? "Errore 4242: guasto simulato" : "Errore 4242\rguasto simulato";
      EXPECT_EQ(failing.messages, std::vector<std::string>{expected}) << where;
    } else {
      EXPECT_TRUE(failing.messages.empty()) << where;
    }
  }
}

TEST_F(AttachFixture, SourceThatCannotBeOpenedIsShownAndChangesNothing) {
  const std::string text_file = folder.File("appunti.IDL");
  testing::WriteFileBytes(text_file, "non sono un database\n");
  const std::string pristine = ReadFileBytes(management);
  EXPECT_EQ(RunAttach(text_file), app::kExitFailure);
  ASSERT_EQ(platform.messages.size(), 1u);
  EXPECT_EQ(platform.messages[0].rfind("Errore 3343: ", 0), 0u) << platform.messages[0];
  EXPECT_EQ(ReadFileBytes(management), pristine);
  EXPECT_EQ(platform.log.back(), "SetMousePointer 0");
}

TEST_F(AttachFixture, MissingManagementDatabaseFailsEveryTableAndSaysSoOnceWithTheNames) {
  management = folder.File("nessuno.mdb");
  EXPECT_EQ(RunAttach(source), app::kExitTablesNotLinked);
  std::string names;
  for (const std::string& name : kUserTables) {
    names += (names.empty() ? "" : ", ") + platform::Quoted(name);
  }
  EXPECT_EQ(platform.messages, std::vector<std::string>{"Errore 3024: Impossibile trovare il file " +
                                                        platform::Quoted(management) +
                                                        ".\rTabelle non collegate (8 su 8): " + names + "."});
  EXPECT_FALSE(testing::FileExists(management)) << "opening never creates a file";
  ASSERT_GE(platform.log.size(), 2u);
  EXPECT_EQ(platform.log[platform.log.size() - 2], "SetMousePointer 0")
      << "the message comes last, after the cursor is reset";
}

TEST_F(AttachFixture, PickingTheManagementDatabaseItselfKeepsEveryTableAndRow) {
  // Linking a file into itself would replace each local table with a link to its own deleted rows: each
  // table's transaction rolls back instead.
  const std::string before = testing::ReadFileBytes(management);
  EXPECT_EQ(RunAttach(management), app::kExitTablesNotLinked);
  EXPECT_EQ(QuerySql(management, "SELECT vecchio FROM Clienti"), (Rows{{"da sostituire"}}));
  EXPECT_EQ(QuerySql(management, "SELECT x FROM Intatta"), (Rows{{"resta"}}));
  EXPECT_EQ(Links(), (Rows{{"Remota", ";DATABASE=/altrove/vecchio.IDL", "Remota"}}));
  ASSERT_EQ(platform.messages.size(), 1u);
  EXPECT_EQ(platform.messages[0].rfind("Errore 3078: ", 0), 0u) << platform.messages[0];
  EXPECT_NE(platform.messages[0].find("\rTabelle non collegate (3 su 3): 'Clienti', 'Intatta', 'Remota'."),
            std::string::npos)
      << platform.messages[0];
}

class CollegaTabellaTest : public AttachFixture {
 protected:
  bool Link(const std::string& table, const std::string& destination, const std::string& origin) {
    record.Number = 77;  // arming clears whatever was there
    record.Description = "precedente";
    const bool linked = attacher.CollegaTabella(table, destination, origin);
    EXPECT_FALSE(record.IsSet()) << "the record is cleared on return";
    return linked;
  }
  engine::DBEngine engine{platform.Files()};
  ErrorState record;
  linking::Attacher attacher{engine, platform, record};
};

TEST_F(CollegaTabellaTest, ReplacesOrCreatesAndRollsBackEachFailedTable) {
  EXPECT_TRUE(Link("Clienti", management, source)) << "an existing local table is replaced";
  EXPECT_TRUE(Link("Contatori", management, source)) << "3265 from the delete is not a failure";
  EXPECT_TRUE(Link("Remota", management, source)) << "an existing link is replaced";
  EXPECT_FALSE(Link("Intatta", management, source)) << "no such table in the source";
  EXPECT_EQ(QueryValue(management, "SELECT x FROM Intatta"), "resta") << "the failed table was rolled back";
  EXPECT_FALSE(Link("Clienti", folder.File("manca.mdb"), source)) << "destination cannot be opened";
  EXPECT_FALSE(Link("Intatta", management, management)) << "a table linked to itself";
  EXPECT_EQ(QueryValue(management, "SELECT x FROM Intatta"), "resta");
  EXPECT_EQ(Links().size(), 3u);
  EXPECT_EQ(attacher.UnlinkedTables(), 0) << "only AllegaTabelleDatabase counts tables";
  EXPECT_TRUE(Link("Nascosta", management, source)) << "the workspace is usable after every rollback";
}

TEST_F(CollegaTabellaTest, LinkStringIsThePathExactlyAsPicked) {
#ifdef _WIN32
  const std::string odd_folder = folder.File("con spazi; e $(virgolette) 'àè'");  // no '"' in Windows names
#else
  const std::string odd_folder = folder.File("con spazi; e $(virgolette) \"àè\"");
#endif
  ASSERT_TRUE(std::filesystem::create_directory(platform::PathFromUtf8(odd_folder)));
  const std::string odd_source = odd_folder + "/Fonte.IDL";
  RunSql(odd_source, "CREATE TABLE Clienti(x); INSERT INTO Clienti VALUES (1);");
  EXPECT_TRUE(Link("Clienti", management, odd_source));
  EXPECT_EQ(QueryValue(management, "SELECT connect FROM sys_tabledefs WHERE name = 'Clienti'"),
            ";DATABASE=" + odd_source);
  EXPECT_EQ(RowsThroughEngine("Clienti"), (Rows{{"1"}}));
}

}  // namespace
}  // namespace collegamenti

namespace collegamenti {
namespace {

TEST_F(CollegaTabellaTest, AFailedBeginTransRollsTheTableBack) {
  engine.BeginTrans();  // the table's own BeginTrans then fails: the record is set from the first step on
  EXPECT_FALSE(Link("Clienti", management, source));
  EXPECT_EQ(QuerySql(management, "SELECT vecchio FROM Clienti"), (Rows{{"da sostituire"}}));
  EXPECT_TRUE(Link("Clienti", management, source)) << "the rollback ended the workspace transaction";
}

TEST_F(AttachFixture, ATableThatFailsDoesNotStopTheOnesAfterIt) {
  const std::string odd = folder.File("strana.IDL");
  // A control character is a valid SQLite name but not a name the engine can hold for a definition.
  RunSql(odd, "CREATE TABLE A(x); CREATE TABLE \"B\x01\"(x); CREATE TABLE C(x);");
  FakePlatform on;
  EXPECT_EQ(RunAttach(on, odd), app::kExitTablesNotLinked);
  ASSERT_EQ(on.messages.size(), 1u);
  EXPECT_EQ(on.messages[0].rfind("Errore 3125: ", 0), 0u) << on.messages[0];
  EXPECT_NE(on.messages[0].find("\rTabelle non collegate (1 su 3): 'B?'."), std::string::npos)
      << "the control character is not written into the message: " << on.messages[0];
  EXPECT_EQ(
      QuerySql(management, "SELECT name FROM sys_tabledefs WHERE connect LIKE '%strana.IDL' ORDER BY rowid"),
      (Rows{{"A"}, {"C"}}));
}

TEST(TablesLeftOutText, ShowsTheFirstNamesCutToWidthAndHowManyMore) {
  linking::TablesLeftOut left_out;
  left_out.last_failure.Record(Failure(3045, "In uso."));
  left_out.unlinked = 70000;
  left_out.tried = 70002;
  for (std::size_t i = 0; i < linking::kUnlinkedNamesShown; ++i) {
    left_out.names.push_back("t" + std::to_string(i));
  }
  left_out.names[1] = std::string(58, 'a') + "àèì";  // cut after the 60th character, not inside 'ì'
  const std::string text = linking::TablesLeftOutText(left_out);
  EXPECT_EQ(text.rfind("Errore 3045: In uso.\rTabelle non collegate (70000 su 70002): 't0', '", 0), 0u)
      << text;
  EXPECT_NE(text.find("'" + std::string(58, 'a') + "àè...'"), std::string::npos) << text;
  EXPECT_NE(text.find("'t9' e altre 69990."), std::string::npos) << text;

  left_out.unlinked = 11;
  EXPECT_NE(linking::TablesLeftOutText(left_out).find("'t9' e un'altra."), std::string::npos);
}

}  // namespace
}  // namespace collegamenti

namespace collegamenti {
namespace {

TEST_F(AttachFixture, SkipsADefinitionWithEitherSystemBitAndLinksOneWithOnlyTheHiddenBit) {
  const std::string bits = folder.File("bit.IDL");
  RunSql(bits,
         "CREATE TABLE Bit0(x); CREATE TABLE Bit1(x); CREATE TABLE Bit31(x); CREATE TABLE Entrambi(x);" +
             testing::kCatalogDdl +
             "INSERT INTO sys_tabledefs VALUES ('Bit0', 1, NULL, NULL), ('Bit1', 2, NULL, NULL),"
             "  ('Bit31', -2147483648, NULL, NULL), ('Entrambi', -2147483646, NULL, NULL);");
  FakePlatform on;
  EXPECT_EQ(RunAttach(on, bits), app::kExitDone);
  EXPECT_EQ(QuerySql(management, "SELECT name FROM sys_tabledefs WHERE connect LIKE '%bit.IDL'"),
            (Rows{{"Bit0"}}));
}

TEST_F(AttachFixture, ExitStatusTellsAFailureThatWasNotShown) {
  {
    // The source cannot be opened and its message box cannot be shown either.
    const std::string text_file = folder.File("appunti.IDL");
    testing::WriteFileBytes(text_file, "testo\n");
    FakePlatform on;
    on.FailAt("ShowMessage", 5, "nessuno schermo", 0);
    EXPECT_EQ(RunAttach(on, text_file), app::kExitFailure);
  }
  {
    // The source opens but its list of tables cannot be read (a catalog of the wrong shape).
    const std::string odd = folder.File("catalogo.IDL");
    RunSql(odd, "CREATE TABLE A(x); CREATE TABLE sys_tabledefs(altro);");
    FakePlatform on;
    EXPECT_EQ(RunAttach(on, odd), app::kExitTablesNotLinked);
    ASSERT_EQ(on.messages.size(), 1u);
    EXPECT_EQ(on.messages[0].rfind("Errore 3000: ", 0), 0u) << on.messages[0];
    EXPECT_NE(on.messages[0].find("\rNessuna tabella collegata"), std::string::npos) << on.messages[0];
  }
  {
    // The tables were left out and their message cannot be shown: the status still says so.
    FakePlatform on;
    on.FailAt("ShowMessage", 5, "nessuno schermo", 0);
    management = folder.File("nessuno.mdb");
    EXPECT_EQ(RunAttach(on, source), app::kExitFailure) << "the message's own failure is the final report's";
  }
}

// Requests a stop (as Ctrl-C does) when the engine looks at the management database for the Nth time: each
// table's link opens it afresh, so the request comes while a table is at work.
class StopOnNthLook : public platform::ForwardingFileSystem {
 public:
  StopOnNthLook(std::string watched, int nth)
      : ForwardingFileSystem(platform::SystemFileSystem()), watched_(std::move(watched)), nth_(nth) {}
  platform::PathKind TargetKindOf(const std::string& path) noexcept override {
    if (path == watched_ && ++looks_ == nth_) {
      RequestStop(2);
    }
    return ForwardingFileSystem::TargetKindOf(path);
  }
  int Looks() const noexcept { return looks_; }

 private:
  std::string watched_;
  int nth_;
  int looks_ = 0;
};

void AttachFixture::RunStoppedAtLook(FakePlatform& on, int nth) {
  StartAgain();
  StopOnNthLook files(management, nth);
  const int status = RunAttach(on, source, files);
  const bool stopped = StopRequested();
  ClearStopRequest();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(status, app::kExitStoppedBase + 2);
}

TEST_F(AttachFixture, AStopEndsTheLinkingBetweenTablesAndLeavesTheRestAsItWas) {
  for (const int nth : {1, 2, 5, 7}) {
    SCOPED_TRACE("stop at look " + std::to_string(nth));
    FakePlatform on;
    ASSERT_NO_FATAL_FAILURE(RunStoppedAtLook(on, nth));

    // The tables linked are the first ones in the source's order, each whole; the others were not touched.
    std::vector<std::string> linked;
    for (const auto& row : QuerySql(management,
                                    "SELECT name, connect FROM sys_tabledefs WHERE connect LIKE "
                                    "'%locale.IDL' ORDER BY rowid")) {
      linked.push_back(row[0]);
    }
    ASSERT_LT(linked.size(), kUserTables.size());
    EXPECT_TRUE(std::equal(linked.begin(), linked.end(), kUserTables.begin()));
    const bool clienti_linked = std::find(linked.begin(), linked.end(), "Clienti") != linked.end();
    EXPECT_EQ(QueryValue(management, "SELECT count(*) FROM sqlite_schema WHERE name = 'Clienti'"),
              clienti_linked ? "0" : "1");
    if (!clienti_linked) {
      EXPECT_EQ(QueryValue(management, "SELECT vecchio FROM Clienti"), "da sostituire");
    }
    EXPECT_EQ(QueryValue(management, "SELECT x FROM Intatta"), "resta");
    EXPECT_EQ(QueryValue(management, "PRAGMA integrity_check"), "ok");
    EXPECT_FALSE(std::filesystem::exists(management + "-journal"));

    // One message, the attach's own, saying how far it came; the cursor is back to default.
    ASSERT_EQ(on.messages.size(), 1u);
    EXPECT_EQ(on.messages[0],
              linking::StoppedAttachText(static_cast<std::int32_t>(linked.size()), management));
    EXPECT_EQ(on.messages[0].rfind("Errore 18: Operazione interrotta: ", 0), 0u) << on.messages[0];
    EXPECT_NE(std::find(on.log.begin(), on.log.end(), "SetMousePointer 0"), on.log.end());
  }
}

// A stop that comes while the last table is at work ends the run with 128 + the signal as any other, but
// every table is linked, and the one message says that the work was finished.
TEST_F(AttachFixture, AStopDuringTheLastTableSaysTheLinkingWasFinished) {
  int looks = 0;
  {
    StopOnNthLook counting(management, -1);
    FakePlatform on;
    ASSERT_EQ(RunAttach(on, source, counting), 0);
    looks = counting.Looks();
  }
  FakePlatform on;
  ASSERT_NO_FATAL_FAILURE(RunStoppedAtLook(on, looks));
  EXPECT_EQ(QueryValue(management, "SELECT count(*) FROM sys_tabledefs WHERE connect LIKE '%locale.IDL'"),
            std::to_string(kUserTables.size()));
  ASSERT_EQ(on.messages.size(), 1u);
  EXPECT_EQ(on.messages[0], linking::FinishedDespiteStopText(management));
}

}  // namespace
}  // namespace collegamenti
