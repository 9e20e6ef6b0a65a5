// The run lock on its own: who shares it with whom, that it fails closed for whatever stands at its path,
// that it is left to nobody when let go in any order, and (on POSIX) that other users can take it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app/form_load.h"
#include "engine/engine.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/run_lock.h"
#include "tests/support/fake_platform.h"
#include "tests/support/sqlite_files.h"
#include "tests/support/unprivileged.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace collegamenti {
namespace {

using platform::RunLock;
using platform::RunLockUse;
using State = RunLock::State;
using testing::FileExists;
using testing::ReadFileBytes;
using testing::TempFolder;
using testing::WriteFileBytes;

class RunLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database = folder.File("gestione.mdb");
    testing::RunSql(database, "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    lock_path = platform::RunLockPathOf(database);
  }
  TempFolder folder;
  std::string database, lock_path;
};

TEST_F(RunLockTest, AttachesShareItAndUpkeepHoldsItAlone) {
  {
    RunLock first = RunLock::TryTake(database, RunLockUse::Attach);
    RunLock second = RunLock::TryTake(database, RunLockUse::Attach);
    ASSERT_EQ(first.Outcome(), State::Held);
    ASSERT_EQ(second.Outcome(), State::Held);
    const RunLock upkeep = RunLock::TryTake(database, RunLockUse::Upkeep);
    EXPECT_EQ(upkeep.Outcome(), State::HeldElsewhere);
    EXPECT_FALSE(upkeep.HeldByUpkeep()) << "attaches hold it";
    // The first attach out leaves the file to the one still at work: a compaction still finds it held.
    first = RunLock();
    EXPECT_TRUE(FileExists(lock_path));
    EXPECT_EQ(RunLock::TryTake(database, RunLockUse::Upkeep).Outcome(), State::HeldElsewhere);
  }
  EXPECT_FALSE(FileExists(lock_path)) << "the last attach out removes it";

  RunLock upkeep = RunLock::TryTake(database, RunLockUse::Upkeep);
  ASSERT_EQ(upkeep.Outcome(), State::Held);
  for (const RunLockUse use : {RunLockUse::Attach, RunLockUse::Upkeep}) {
    const RunLock other = RunLock::TryTake(database, use);
    EXPECT_EQ(other.Outcome(), State::HeldElsewhere);
    EXPECT_TRUE(other.HeldByUpkeep());
  }
  upkeep = RunLock();
  EXPECT_FALSE(FileExists(lock_path));
}

// An attach waits for a compaction or a repair that ends within the wait; a compaction or a repair waits
// for an attach the same way, but never for another compaction or repair.
TEST_F(RunLockTest, TakeWaitsForTheOtherKindOfRunToEnd) {
  for (const RunLockUse holder_use : {RunLockUse::Upkeep, RunLockUse::Attach}) {
    const RunLockUse taker_use = holder_use == RunLockUse::Upkeep ? RunLockUse::Attach : RunLockUse::Upkeep;
    RunLock holder = RunLock::TryTake(database, holder_use);
    ASSERT_EQ(holder.Outcome(), State::Held);
    std::thread letting_go([&holder] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      holder = RunLock();
    });
    const RunLock taker = RunLock::Take(database, taker_use);
    letting_go.join();
    EXPECT_EQ(taker.Outcome(), State::Held);
  }
  const RunLock upkeep = RunLock::TryTake(database, RunLockUse::Upkeep);
  ASSERT_EQ(upkeep.Outcome(), State::Held);
  EXPECT_EQ(RunLock::Take(database, RunLockUse::Upkeep).Outcome(), State::HeldElsewhere);
}

// Whatever stands at the lock path that is not an empty ordinary file refuses the run, names the path, and
// stays exactly as it was.
TEST_F(RunLockTest, ANonLockAtTheLockPathRefusesAndIsLeftAlone) {
  struct Case {
    const char* what;
    void (*make)(const std::string& path, const std::string& database);
    const char* says;
  };
  const Case cases[] = {
      {"a file with content",
       [](const std::string& path, const std::string&) { WriteFileBytes(path, "dati di qualcuno"); },
       "non è vuoto"},
      {"a folder",
       [](const std::string& path, const std::string&) {
         std::filesystem::create_directory(platform::PathFromUtf8(path));
         WriteFileBytes(path + "/dentro", "x");
       },
       "è una cartella"},
#ifndef _WIN32
      {"a symbolic link to an empty file",
       [](const std::string& path, const std::string& database) {
         WriteFileBytes(database + ".vuoto", "");
         std::filesystem::create_symlink(database + ".vuoto", path);
       },
       "collegamento simbolico"},
      {"a symbolic link to nothing",
       [](const std::string& path, const std::string&) {
         std::filesystem::create_symlink("/nessuno/qui", path);
       },
       "collegamento simbolico"},
      {"a named pipe",
       [](const std::string& path, const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); },
       "non è un file ordinario"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make(lock_path, database);
    const auto kind = std::filesystem::symlink_status(platform::PathFromUtf8(lock_path)).type();
    const std::string content =
        kind == std::filesystem::file_type::regular ? ReadFileBytes(lock_path) : std::string();
    for (const RunLockUse use : {RunLockUse::Upkeep, RunLockUse::Attach}) {
      const RunLock lock = RunLock::Take(database, use);
      EXPECT_EQ(lock.Outcome(), State::Unusable);
      EXPECT_NE(lock.Trouble().find("'" + lock_path + "'"), std::string::npos) << lock.Trouble();
      EXPECT_NE(lock.Trouble().find(c.says), std::string::npos) << lock.Trouble();
    }
    EXPECT_EQ(std::filesystem::symlink_status(platform::PathFromUtf8(lock_path)).type(), kind);
    if (kind == std::filesystem::file_type::regular) {
      EXPECT_EQ(ReadFileBytes(lock_path), content);
    }
    std::filesystem::remove_all(platform::PathFromUtf8(lock_path));
  }
}

// A leftover empty lock file (a run that was killed) is taken over and removed, by either kind of run.
TEST_F(RunLockTest, ALeftoverEmptyLockFileIsTakenOverAndRemoved) {
  for (const RunLockUse use : {RunLockUse::Upkeep, RunLockUse::Attach}) {
    WriteFileBytes(lock_path, "");
    {
      const RunLock lock = RunLock::TryTake(database, use);
      EXPECT_EQ(lock.Outcome(), State::Held);
    }
    EXPECT_FALSE(FileExists(lock_path));
  }
}

// A name too long to take the suffix still gets a lock of its own, beside the database.
TEST_F(RunLockTest, ALongNameGetsALockOfItsOwn) {
  const std::string stem = folder.File(std::string(236, 'g'));
  const std::string first = stem + "uno.mdb";
  const std::string second = stem + "due.mdb";
  testing::RunSql(first, "CREATE TABLE t(x);");
  testing::RunSql(second, "CREATE TABLE t(x);");
  const std::string first_lock = platform::RunLockPathOf(first);
  EXPECT_NE(first_lock, platform::RunLockPathOf(second));
  EXPECT_LE(platform::PathFromUtf8(first_lock).filename().u8string().size(), 255u);
  EXPECT_EQ(platform::PathFromUtf8(first_lock).parent_path(), platform::PathFromUtf8(folder.Path()));
  const RunLock held = RunLock::TryTake(first, RunLockUse::Upkeep);
  EXPECT_EQ(held.Outcome(), State::Held);
  EXPECT_EQ(RunLock::TryTake(first, RunLockUse::Attach).Outcome(), State::HeldElsewhere);
  EXPECT_EQ(RunLock::TryTake(second, RunLockUse::Attach).Outcome(), State::Held);
}

// The program's runs: an attach waits for a compaction or a repair of the management database to end and
// then links; one that does not end in time fails the attach with 3045 and nothing is linked. A compaction
// waits out an attach the same way and, if it does not end in time, refuses and changes nothing.
class RunLockOfTheProgram : public RunLockTest {
 protected:
  int Run(const std::string& word, testing::FakePlatform& on) {
    on.command_line = database + " " + word;
    on.dialog_answers.push_back(source);
    engine::DBEngine engine(platform::SystemFileSystem());
    return app::FormLoad(on, engine);
  }
  void MakeSource() {
    source = folder.File("locale.IDL");
    testing::RunSql(source, "CREATE TABLE Clienti(id); CREATE TABLE Ordini(id);");
  }
  std::string Links() {
    return testing::QueryValue(database,
                               "SELECT group_concat(name) FROM sys_tabledefs WHERE connect IS NOT NULL");
  }
  std::string source;
};

TEST_F(RunLockOfTheProgram, AnAttachWaitsForACompactionThatEndsThenLinks) {
  MakeSource();
  RunLock compaction = RunLock::TryTake(database, RunLockUse::Upkeep);
  ASSERT_EQ(compaction.Outcome(), State::Held);
  std::thread letting_go([&compaction] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    compaction = RunLock();
  });
  testing::FakePlatform platform;
  EXPECT_EQ(Run("ALLEGALOCALE", platform), app::kExitDone);
  letting_go.join();
  EXPECT_TRUE(platform.messages.empty());
  EXPECT_EQ(Links(), "Clienti,Ordini");
  EXPECT_FALSE(FileExists(lock_path));
}

TEST_F(RunLockOfTheProgram, AnAttachThatWaitsInVainLinksNothingAndSays3045) {
  MakeSource();
  const std::string before = ReadFileBytes(database);
  const RunLock compaction = RunLock::TryTake(database, RunLockUse::Upkeep);
  ASSERT_EQ(compaction.Outcome(), State::Held);
  testing::FakePlatform platform;
  EXPECT_EQ(Run("ALLEGALOCALE", platform), app::kExitFailure);
  ASSERT_EQ(platform.messages.size(), 1u);
  EXPECT_EQ(platform.messages[0].rfind("Errore 3045: ", 0), 0u) << platform.messages[0];
  EXPECT_NE(platform.messages[0].find("compattazione o di riparazione"), std::string::npos);
  EXPECT_EQ(ReadFileBytes(database), before);
}

TEST_F(RunLockOfTheProgram, ACompactionThatWaitsInVainForAnAttachChangesNothing) {
  const std::string before = ReadFileBytes(database);
  const RunLock attach = RunLock::TryTake(database, RunLockUse::Attach);
  ASSERT_EQ(attach.Outcome(), State::Held);
  for (const char* word : {"COMPATTA", "RIPARA"}) {
    SCOPED_TRACE(word);
    testing::FakePlatform platform;
    EXPECT_EQ(Run(word, platform), app::kExitFailure);
    ASSERT_EQ(platform.messages.size(), 1u);
    EXPECT_EQ(platform.messages[0].rfind("Errore 3045\r", 0), 0u) << platform.messages[0];
    EXPECT_NE(platform.messages[0].find("collegando tabelle"), std::string::npos) << platform.messages[0];
    EXPECT_EQ(ReadFileBytes(database), before);
  }
}

TEST_F(RunLockOfTheProgram, AnUnusableLockPathRefusesEveryActionAndChangesNothing) {
  MakeSource();
  std::filesystem::create_directory(platform::PathFromUtf8(lock_path));
  const std::string before = ReadFileBytes(database);
  for (const char* word : {"COMPATTA", "RIPARA", "ALLEGALOCALE"}) {
    SCOPED_TRACE(word);
    testing::FakePlatform platform;
    EXPECT_EQ(Run(word, platform), app::kExitFailure);
    ASSERT_EQ(platform.messages.size(), 1u);
    EXPECT_EQ(platform.messages[0].find("Errore 3045"), 0u) << platform.messages[0];
    EXPECT_NE(platform.messages[0].find("'" + lock_path + "' è una cartella"), std::string::npos)
        << platform.messages[0];
    EXPECT_EQ(ReadFileBytes(database), before);
    EXPECT_FALSE(FileExists(database + "~"));
  }
}

#ifndef _WIN32
mode_t ModeOf(const std::string& path) {
  struct stat file {};
  return ::stat(path.c_str(), &file) == 0 ? (file.st_mode & 07777) : 0;
}

// The lock file carries the database's read and write bits, whatever the umask.
TEST_F(RunLockTest, TheLockFileHasTheDatabasesReadAndWriteBits) {
  const mode_t umask_before = ::umask(077);
  for (const mode_t mode : {mode_t{0666}, mode_t{0660}, mode_t{0644}, mode_t{0600}}) {
    ASSERT_EQ(::chmod(database.c_str(), mode | 0100), 0);  // an execute bit is not carried over
    const RunLock lock = RunLock::TryTake(database, RunLockUse::Attach);
    ASSERT_EQ(lock.Outcome(), State::Held);
    EXPECT_EQ(ModeOf(lock_path), mode) << std::oct << mode;
  }
  ::umask(umask_before);
}

// Another user may take a lock file this one made (the database is theirs to write too), and is refused,
// not let through, by one they may not open; a folder where no file can be made lets the run go on.
TEST_F(RunLockTest, AnotherUserTakesItOrIsRefusedNeverLetThrough) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs a second user: run as the superuser";
  }
  ASSERT_EQ(::chmod(folder.Path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(database.c_str(), 0666), 0);
  const auto take_as_nobody = [this](RunLockUse use) {
    return testing::FailureNumberWithoutPrivileges([this, use] {
      const RunLock lock = RunLock::TryTake(database, use);
      throw Failure(static_cast<std::int32_t>(lock.Outcome()) + 1, lock.Trouble());
    });
  };
  const int held = static_cast<int>(State::Held) + 1;
  const int elsewhere = static_cast<int>(State::HeldElsewhere) + 1;
  const int unusable = static_cast<int>(State::Unusable) + 1;
  const int unavailable = static_cast<int>(State::Unavailable) + 1;
  {
    const RunLock mine = RunLock::TryTake(database, RunLockUse::Attach);
    ASSERT_EQ(mine.Outcome(), State::Held);
    EXPECT_EQ(take_as_nobody(RunLockUse::Attach), held) << "a second attach shares it";
    EXPECT_EQ(take_as_nobody(RunLockUse::Upkeep), elsewhere);
  }
  {
    const RunLock mine = RunLock::TryTake(database, RunLockUse::Upkeep);
    ASSERT_EQ(mine.Outcome(), State::Held);
    EXPECT_EQ(take_as_nobody(RunLockUse::Attach), elsewhere);
  }
  // A leftover of a killed run of the superuser, made as this program makes it: taken over.
  WriteFileBytes(lock_path, "");
  ASSERT_EQ(::chmod(lock_path.c_str(), 0666), 0);
  EXPECT_EQ(take_as_nobody(RunLockUse::Upkeep), held);
  EXPECT_FALSE(FileExists(lock_path)) << "and removed when let go";
  // The superuser's leftover of an older run, readable by nobody else.
  WriteFileBytes(lock_path, "");
  ASSERT_EQ(::chmod(lock_path.c_str(), 0600), 0);
  EXPECT_EQ(take_as_nobody(RunLockUse::Upkeep), unusable);
  EXPECT_EQ(take_as_nobody(RunLockUse::Attach), unusable);
  EXPECT_TRUE(FileExists(lock_path));
  ::unlink(lock_path.c_str());

  ASSERT_EQ(::chmod(folder.Path().c_str(), 0555), 0);
  EXPECT_EQ(take_as_nobody(RunLockUse::Upkeep), unavailable);
  EXPECT_FALSE(FileExists(lock_path));
  ::chmod(folder.Path().c_str(), 0700);
}
#endif

}  // namespace
}  // namespace collegamenti
