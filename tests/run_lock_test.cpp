// The run lock on its own: who shares it with whom, that every name of one file (hard link, symbolic link)
// meets one lock, that a path with no file to lock lets the run go on, that it dies with its process, and
// (on POSIX) that other users meet it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/form_load.h"
#include "engine/engine.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/run_lock.h"
#include "tests/support/fake_platform.h"
#include "tests/support/sqlite_files.h"
#include "tests/support/unprivileged.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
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
  }
  // What the folder holds, name by name: the lock makes nothing beside the database.
  std::string Entries() const {
    std::string names;
    for (const auto& entry : std::filesystem::directory_iterator(platform::PathFromUtf8(folder.Path()))) {
      names += (names.empty() ? "" : " ") + platform::Utf8FromPath(entry.path().filename());
    }
    return names;
  }
  TempFolder folder;
  std::string database;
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
    // The first attach out leaves the lock to the one still at work: a compaction still finds it held.
    first = RunLock();
    EXPECT_EQ(RunLock::TryTake(database, RunLockUse::Upkeep).Outcome(), State::HeldElsewhere);
    EXPECT_EQ(Entries(), "gestione.mdb") << "nothing is made beside the database";
  }

  RunLock upkeep = RunLock::TryTake(database, RunLockUse::Upkeep);
  ASSERT_EQ(upkeep.Outcome(), State::Held);
  for (const RunLockUse use : {RunLockUse::Attach, RunLockUse::Upkeep}) {
    const RunLock other = RunLock::TryTake(database, use);
    EXPECT_EQ(other.Outcome(), State::HeldElsewhere);
    EXPECT_TRUE(other.HeldByUpkeep());
  }
  upkeep = RunLock();
  EXPECT_EQ(RunLock::TryTake(database, RunLockUse::Upkeep).Outcome(), State::Held) << "let go";
  EXPECT_EQ(Entries(), "gestione.mdb");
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

// Every name of one file meets one lock: a hard link in another folder and a symbolic link, each way
// round, for every pair of uses; another file has a lock of its own.
TEST_F(RunLockTest, EveryNameOfTheFileMeetsOneLock) {
  const TempFolder elsewhere;
  const std::string hard_link = elsewhere.File("h.db");
  std::filesystem::create_hard_link(platform::PathFromUtf8(database), platform::PathFromUtf8(hard_link));
  std::vector<std::string> names = {hard_link};
#ifndef _WIN32
  const std::string symbolic_link = elsewhere.File("s.mdb");
  std::filesystem::create_symlink(platform::PathFromUtf8(database), platform::PathFromUtf8(symbolic_link));
  names.push_back(symbolic_link);
#endif
  for (const std::string& other_name : names) {
    for (const auto& [first, second] : {std::pair{database, other_name}, std::pair{other_name, database}}) {
      SCOPED_TRACE(first + " then " + second);
      {
        const RunLock upkeep = RunLock::TryTake(first, RunLockUse::Upkeep);
        ASSERT_EQ(upkeep.Outcome(), State::Held);
        for (const RunLockUse use : {RunLockUse::Upkeep, RunLockUse::Attach}) {
          const RunLock other = RunLock::TryTake(second, use);
          EXPECT_EQ(other.Outcome(), State::HeldElsewhere);
          EXPECT_TRUE(other.HeldByUpkeep());
        }
      }
      const RunLock attach = RunLock::TryTake(first, RunLockUse::Attach);
      ASSERT_EQ(attach.Outcome(), State::Held);
      EXPECT_EQ(RunLock::TryTake(second, RunLockUse::Attach).Outcome(), State::Held);
      const RunLock upkeep = RunLock::TryTake(second, RunLockUse::Upkeep);
      EXPECT_EQ(upkeep.Outcome(), State::HeldElsewhere);
      EXPECT_FALSE(upkeep.HeldByUpkeep());
    }
  }
  const std::string another = folder.File("altro.mdb");
  testing::RunSql(another, "CREATE TABLE t(x);");
  const RunLock held = RunLock::TryTake(database, RunLockUse::Upkeep);
  ASSERT_EQ(held.Outcome(), State::Held);
  EXPECT_EQ(RunLock::TryTake(another, RunLockUse::Upkeep).Outcome(), State::Held);
}

// A path with no file to lock (nothing there, a folder, a pipe) leaves the lock Unavailable for either
// use, at once, and nothing is made or changed there.
TEST_F(RunLockTest, APathWithNoFileToLockLetsTheRunGoOn) {
  struct Case {
    const char* what;
    void (*make)(const std::string& path);
  };
  const Case cases[] = {
      {"nothing", [](const std::string&) {}},
      {"a folder",
       [](const std::string& path) { std::filesystem::create_directory(platform::PathFromUtf8(path)); }},
#ifndef _WIN32
      {"a named pipe", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }},
      {"a symbolic link to nothing",
       [](const std::string& path) { std::filesystem::create_symlink("/nessuno/qui", path); }},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = folder.File("d.mdb");
    c.make(path);
    const auto kind = std::filesystem::symlink_status(platform::PathFromUtf8(path)).type();
    for (const RunLockUse use : {RunLockUse::Upkeep, RunLockUse::Attach}) {
      EXPECT_EQ(RunLock::Take(path, use).Outcome(), State::Unavailable);
    }
    EXPECT_EQ(std::filesystem::symlink_status(platform::PathFromUtf8(path)).type(), kind);
    std::filesystem::remove_all(platform::PathFromUtf8(path));
    EXPECT_EQ(Entries(), "gestione.mdb");
  }
}

#ifndef _WIN32
// A run that is killed while it holds the lock blocks nobody: the next one takes it.
TEST_F(RunLockTest, ItDiesWithAKilledProcess) {
  for (const RunLockUse use : {RunLockUse::Upkeep, RunLockUse::Attach}) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const RunLock held = RunLock::TryTake(database, use);
      const char outcome = held.Outcome() == State::Held ? 'h' : 'n';
      (void)::write(ready[1], &outcome, 1);
      for (;;) {
        ::pause();
      }
    }
    ::close(ready[1]);
    char outcome = 0;
    ASSERT_EQ(::read(ready[0], &outcome, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(outcome, 'h');
    EXPECT_EQ(RunLock::TryTake(database, RunLockUse::Upkeep).Outcome(), State::HeldElsewhere);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(RunLock::TryTake(database, RunLockUse::Upkeep).Outcome(), State::Held);
  }
}
#endif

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
  // Lets `holder` go after 300 ms while an attach runs: the attach waits for it, then links every table
  // and says nothing.
  void ExpectAnAttachToWaitForThenLink(RunLock& holder) {
    std::thread letting_go([&holder] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      holder = RunLock();
    });
    testing::FakePlatform platform;
    EXPECT_EQ(Run("ALLEGALOCALE", platform), app::kExitDone);
    letting_go.join();
    EXPECT_TRUE(platform.messages.empty());
    EXPECT_EQ(Links(), "Clienti,Ordini");
  }
  std::string source;
};

TEST_F(RunLockOfTheProgram, AnAttachWaitsForACompactionThatEndsThenLinks) {
  MakeSource();
  RunLock compaction = RunLock::TryTake(database, RunLockUse::Upkeep);
  ASSERT_EQ(compaction.Outcome(), State::Held);
  ExpectAnAttachToWaitForThenLink(compaction);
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

// Another name of the file (a hard link in another folder) is the same lock for every action: a
// compaction or a repair of one name while another run's compaction holds the other refuses and changes
// nothing, and an attach waits for it to end, then links.
TEST_F(RunLockOfTheProgram, AHardLinkInAnotherFolderIsTheSameLockForEveryAction) {
  MakeSource();
  const TempFolder elsewhere;
  const std::string hard_link = elsewhere.File("h.db");
  std::filesystem::create_hard_link(platform::PathFromUtf8(database), platform::PathFromUtf8(hard_link));
  const std::string before = ReadFileBytes(database);
  RunLock compaction = RunLock::TryTake(hard_link, RunLockUse::Upkeep);
  ASSERT_EQ(compaction.Outcome(), State::Held);
  for (const char* word : {"COMPATTA", "RIPARA"}) {
    SCOPED_TRACE(word);
    testing::FakePlatform platform;
    EXPECT_EQ(Run(word, platform), app::kExitFailure);
    ASSERT_EQ(platform.messages.size(), 1u);
    EXPECT_EQ(platform.messages[0].rfind("Errore 3045\r", 0), 0u) << platform.messages[0];
    EXPECT_NE(platform.messages[0].find("in corso di compattazione o di riparazione"), std::string::npos);
    EXPECT_EQ(ReadFileBytes(database), before);
    EXPECT_FALSE(FileExists(database + "~"));
  }
  ExpectAnAttachToWaitForThenLink(compaction);
}

// The lock no longer lives in a file beside the database: whatever stands at that old path (a folder, a
// file with content) refuses no run and is left as it was.
TEST_F(RunLockOfTheProgram, WhatStandsWhereALockFileUsedToBeRefusesNoRun) {
  MakeSource();
  const std::string old_lock = database + ".collegamenti-lock";
  for (const bool folder_there : {true, false}) {
    SCOPED_TRACE(folder_there ? "a folder" : "a file with content");
    if (folder_there) {
      std::filesystem::create_directory(platform::PathFromUtf8(old_lock));
    } else {
      WriteFileBytes(old_lock, "dati di qualcuno");
    }
    for (const char* word : {"ALLEGALOCALE", "COMPATTA", "RIPARA"}) {
      SCOPED_TRACE(word);
      testing::FakePlatform platform;
      EXPECT_EQ(Run(word, platform), app::kExitDone);
      EXPECT_TRUE(platform.messages.empty()) << platform.messages[0];
    }
    EXPECT_EQ(Links(), "Clienti,Ordini");
    EXPECT_EQ(std::filesystem::is_directory(platform::PathFromUtf8(old_lock)), folder_there);
    if (!folder_there) {
      EXPECT_EQ(ReadFileBytes(old_lock), "dati di qualcuno");
    }
    std::filesystem::remove_all(platform::PathFromUtf8(old_lock));
  }
}

#ifndef _WIN32
// Another user meets the lock on the same file: one who may write the database takes it as this one does;
// one who may only read it takes it shared (a compaction or a repair of theirs cannot change the file, but
// still meets one at work); one who may not open it has nothing to lock and goes on (to be refused by the
// file itself).
TEST_F(RunLockTest, AnotherUserMeetsTheSameLock) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs a second user: run as the superuser";
  }
  ASSERT_EQ(::chmod(folder.Path().c_str(), 0755), 0);
  const auto take_as_nobody = [this](RunLockUse use) {
    return testing::FailureNumberWithoutPrivileges([this, use] {
      const RunLock lock = RunLock::TryTake(database, use);
      const int upkeep = lock.Outcome() == State::HeldElsewhere && lock.HeldByUpkeep() ? 10 : 0;
      throw Failure(static_cast<std::int32_t>(lock.Outcome()) + 1 + upkeep, lock.Trouble());
    });
  };
  const int held = static_cast<int>(State::Held) + 1;
  const int by_attaches = static_cast<int>(State::HeldElsewhere) + 1;
  const int by_upkeep = by_attaches + 10;
  const int unavailable = static_cast<int>(State::Unavailable) + 1;
  for (const mode_t mode : {mode_t{0666}, mode_t{0644}}) {
    SCOPED_TRACE(mode == 0666 ? "writable by all" : "readable by all");
    ASSERT_EQ(::chmod(database.c_str(), mode), 0);
    {
      const RunLock mine = RunLock::TryTake(database, RunLockUse::Attach);
      ASSERT_EQ(mine.Outcome(), State::Held);
      EXPECT_EQ(take_as_nobody(RunLockUse::Attach), held) << "a second attach shares it";
      EXPECT_EQ(take_as_nobody(RunLockUse::Upkeep), mode == 0666 ? by_attaches : held);
    }
    {
      const RunLock mine = RunLock::TryTake(database, RunLockUse::Upkeep);
      ASSERT_EQ(mine.Outcome(), State::Held);
      EXPECT_EQ(take_as_nobody(RunLockUse::Attach), by_upkeep);
      EXPECT_EQ(take_as_nobody(RunLockUse::Upkeep), by_upkeep);
    }
    EXPECT_EQ(take_as_nobody(RunLockUse::Upkeep), held);
  }
  ASSERT_EQ(::chmod(database.c_str(), 0600), 0);
  EXPECT_EQ(take_as_nobody(RunLockUse::Upkeep), unavailable);
  EXPECT_EQ(take_as_nobody(RunLockUse::Attach), unavailable);
  EXPECT_EQ(Entries(), "gestione.mdb");
}
#endif

}  // namespace
}  // namespace collegamenti
