// The system FileSystem's file steps: deleting one file, the durable copy, syncing, and file identity; each
// failure with its number and the path in the text, and nothing lost on the way.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "base/error_state.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "tests/support/sqlite_files.h"
#include "tests/support/unprivileged.h"

namespace collegamenti {
namespace {

using testing::FileExists;
using testing::FolderEntries;
using testing::ReadFileBytes;
using testing::TempFolder;
using testing::WriteFileBytes;

// Runs `step` and returns the number of the Failure it throws, 0 if none; checks that the text names `path`.
template <class Step>
int NumberOf(Step&& step, const std::string& path) {
  try {
    step();
  } catch (const Failure& failure) {
    EXPECT_NE(failure.Description().find(path), std::string::npos) << failure.Description();
    return failure.Number();
  }
  return 0;
}

TEST(DeleteOneFile, DeletesAFileAndReportsEveryOtherCase) {
  TempFolder folder;
#ifdef _WIN32
  const std::string file = folder.File("gestione ' a.mdb");
#else
  const std::string file = folder.File("gestione ' à.mdb");
#endif
  WriteFileBytes(file, "dati");
  EXPECT_EQ(NumberOf([&] { platform::SystemFileSystem().Remove(file); }, file), 0);
  EXPECT_FALSE(FileExists(file));

  std::filesystem::create_directory(folder.File("cartella"));
  const struct {
    std::string path;
    int number;
  } failures[] = {
      {folder.File("manca.mdb"), platform::kFileNotFound},
      {folder.File("manca/gestione.mdb"), platform::kPathNotFound},
      {folder.File("cartella"), platform::kPathFileAccessError},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(NumberOf([&] { platform::SystemFileSystem().Remove(c.path); }, c.path), c.number);
  }
  EXPECT_TRUE(std::filesystem::is_directory(folder.File("cartella")));
}

TEST(CopyFileDurably, CopiesEveryByteOverTheDestinationAndKeepsThePermissionBits) {
  TempFolder folder;
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 random(7);
  for (char& byte : bytes) {
    byte = static_cast<char>(random());
  }
  const std::string source = folder.File("gestione.mdb~");
#ifdef _WIN32
  // No double quote in a Windows name; no letters beyond ASCII either, because the test helpers that read
  // files back take narrow (ANSI) paths there.
  const std::string destination_name = "gestione 'nuova'.mdb";
#else
  const std::string destination_name = "gestione \"nuova\" è.mdb";
#endif
  const std::string destination = folder.File(destination_name);
  WriteFileBytes(source, bytes);
  WriteFileBytes(destination, "il contenuto di prima, più lungo o più corto non importa");
#ifndef _WIN32
  ::chmod(source.c_str(), 0640);
#endif
  platform::SystemFileSystem().CopyDurably(source, destination);
  // Compared without printing three megabytes on a failure.
  EXPECT_TRUE(ReadFileBytes(destination) == bytes);
  EXPECT_TRUE(ReadFileBytes(source) == bytes);
  EXPECT_EQ(FolderEntries(folder.Path()), (std::set<std::string>{"gestione.mdb~", destination_name}));
#ifndef _WIN32
  struct stat status {};
  ASSERT_EQ(::stat(destination.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
#endif
}

#ifndef _WIN32
// Windows paths this long would pass MAX_PATH in the temp folder; the name limit is what is tried here.
TEST(CopyFileDurably, ReachesADestinationWhoseNameIsAsLongAsANameCanBe) {
  TempFolder folder;
  const std::string source = folder.File("g~");
  WriteFileBytes(source, "copia compattata");
  for (const std::size_t length : {245, 255}) {
    SCOPED_TRACE(length);
    const std::string destination = folder.File(std::string(length, 'a'));
    for (const char* before : {"", "originale"}) {
      if (*before != '\0') {
        WriteFileBytes(destination, before);
      }
      EXPECT_EQ(NumberOf([&] { platform::SystemFileSystem().CopyDurably(source, destination); }, destination),
                0);
      EXPECT_EQ(ReadFileBytes(destination), "copia compattata");
      EXPECT_EQ(FolderEntries(folder.Path()), (std::set<std::string>{"g~", std::string(length, 'a')}));
    }
    std::filesystem::remove(destination);
  }
}
#endif

// The two ways of putting a file's data at another path, for the checks they share.
const struct {
  const char* name;
  void (*place)(const std::string&, const std::string&);
} kPlacements[] = {
    {"CopyFileDurably",
     [](const std::string& source, const std::string& destination) {
       platform::SystemFileSystem().CopyDurably(source, destination);
     }},
    {"LinkOrCopyFileDurably",
     [](const std::string& source, const std::string& destination) {
       platform::SystemFileSystem().LinkOrCopyDurably(source, destination);
     }},
};

TEST(CopyFileDurably, FailuresLeaveTheDestinationAsItWas) {
  TempFolder folder;
  const std::string source = folder.File("gestione.mdb~");
  const std::string destination = folder.File("gestione.mdb");
  WriteFileBytes(source, "copia compattata");
  WriteFileBytes(destination, "originale");
  std::filesystem::create_directory(folder.File("cartella"));
  std::filesystem::create_hard_link(destination, folder.File("altro nome.mdb"));
  const struct {
    const char* name;
    std::string from;
    std::string to;
    std::string named;  // the path the text must name
    int number;
  } failures[] = {
      {"source missing", folder.File("manca.mdb~"), destination, folder.File("manca.mdb~"),
       platform::kFileNotFound},
      {"source folder missing", folder.File("manca/x~"), destination, folder.File("manca/x~"),
       platform::kPathNotFound},
      {"source is a folder", folder.File("cartella"), destination, folder.File("cartella"),
       platform::kPathFileAccessError},
      {"destination folder missing", source, folder.File("manca/gestione.mdb"),
       folder.File("manca/gestione.mdb"), platform::kPathNotFound},
      {"destination is a folder", source, folder.File("cartella"), folder.File("cartella"),
       platform::kPathFileAccessError},
      // Copying a file over itself would empty it first.
      {"the same file", destination, destination, destination, platform::kPathFileAccessError},
      {"the same file by another name", destination, folder.File("altro nome.mdb"), destination,
       platform::kPathFileAccessError},
  };
  const std::set<std::string> entries = FolderEntries(folder.Path());
  // The link-or-copy fails where the copy fails, with the same numbers, and leaves no link behind.
  for (const auto& [function, place] : kPlacements) {
    for (const auto& c : failures) {
      SCOPED_TRACE(std::string(function) + ": " + c.name);
      EXPECT_EQ(NumberOf([&] { place(c.from, c.to); }, c.named), c.number);
      EXPECT_EQ(ReadFileBytes(destination), "originale");
      EXPECT_EQ(ReadFileBytes(source), "copia compattata");
      EXPECT_EQ(FolderEntries(folder.Path()), entries);  // no half-made copy left behind
      EXPECT_TRUE(std::filesystem::is_empty(folder.File("cartella")));
    }
  }
}

#ifndef _WIN32
TEST(FilesWithoutPermission, AreReportedAsPermissionDenied) {
  TempFolder folder;
  const std::string locked = folder.File("segreto.mdb");
  WriteFileBytes(locked, "dati");
  ::chmod(locked.c_str(), 0);
  const std::string readable = folder.File("leggibile.mdb");
  WriteFileBytes(readable, "dati");
  ::chmod(readable.c_str(), 0644);
  ::chmod(folder.Path().c_str(), 0555);

  // The folder is not the child's to change: it can neither delete in it nor write a copy into it.
  EXPECT_EQ(testing::FailureNumberWithoutPrivileges([&] { platform::SystemFileSystem().Remove(readable); }),
            platform::kPermissionDenied);
  EXPECT_EQ(testing::FailureNumberWithoutPrivileges(
                [&] { platform::SystemFileSystem().CopyDurably(locked, "/tmp/non-arriva"); }),
            platform::kPermissionDenied);
  EXPECT_EQ(testing::FailureNumberWithoutPrivileges(
                [&] { platform::SystemFileSystem().CopyDurably(readable, folder.File("copia.mdb")); }),
            platform::kPermissionDenied);
  EXPECT_EQ(testing::FailureNumberWithoutPrivileges(
                [&] { platform::SystemFileSystem().LinkOrCopyDurably(readable, folder.File("copia.mdb")); }),
            platform::kPermissionDenied);
  EXPECT_EQ(FolderEntries(folder.Path()), (std::set<std::string>{"leggibile.mdb", "segreto.mdb"}));
  ::chmod(folder.Path().c_str(), 0700);
}

TEST(FilesWithoutPermission, AWriteProtectedFileIsNeitherDeletedNorReplaced) {
  TempFolder folder;
  const std::string source = folder.File("gestione.mdb~");
  const std::string destination = folder.File("gestione.mdb");
  WriteFileBytes(source, "copia");
  WriteFileBytes(destination, "protetto");
  ::chmod(source.c_str(), 0644);
  ::chmod(destination.c_str(), 0444);
  ::chmod(folder.Path().c_str(), 0777);  // the folder alone would let anyone delete or replace it

  EXPECT_EQ(
      testing::FailureNumberWithoutPrivileges([&] { platform::SystemFileSystem().Remove(destination); }),
      platform::kPermissionDenied);
  EXPECT_EQ(testing::FailureNumberWithoutPrivileges(
                [&] { platform::SystemFileSystem().CopyDurably(source, destination); }),
            platform::kPermissionDenied);
  // Nor by this process, even when it is the superuser, whom the access check lets write anything.
  EXPECT_EQ(NumberOf([&] { platform::SystemFileSystem().Remove(destination); }, destination),
            platform::kPermissionDenied);
  EXPECT_EQ(NumberOf([&] { platform::SystemFileSystem().CopyDurably(source, destination); }, destination),
            platform::kPermissionDenied);
  EXPECT_EQ(
      NumberOf([&] { platform::SystemFileSystem().LinkOrCopyDurably(source, destination); }, destination),
      platform::kPermissionDenied);
  EXPECT_EQ(ReadFileBytes(destination), "protetto");
  EXPECT_EQ(FolderEntries(folder.Path()), (std::set<std::string>{"gestione.mdb", "gestione.mdb~"}));
  ::chmod(folder.Path().c_str(), 0700);
}
#endif

// A few megabytes of random bytes, for a source whose every byte is checked at the destination.
std::string SampleBytes() {
  std::string bytes(2 * 1024 * 1024 + 5, '\0');
  std::mt19937 random(11);
  for (char& byte : bytes) {
    byte = static_cast<char>(random());
  }
  return bytes;
}

#ifndef _WIN32
// The device that holds `path`, or 0 when it cannot be examined.
dev_t DeviceOf(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_dev : 0;
}
#endif

TEST(LinkOrCopyFileDurably, LinksBesideTheSourceAndCopiesWhereNoLinkCanBeMade) {
  TempFolder folder;
  const std::string bytes = SampleBytes();
#ifdef _WIN32
  const std::string destination_name = "gestione 'nuova'.mdb";
#else
  const std::string destination_name = "gestione \"nuova\" è.mdb";
#endif
  struct Case {
    const char* name;
    std::string source;
    bool destination_exists;
    bool linked;
  };
  std::vector<Case> cases = {
      {"destination absent: a link", folder.File("gestione.mdb~"), false, true},
      // A link never replaces a file: over an existing destination the data is copied.
      {"destination present: a copy", folder.File("gestione.mdb~"), true, false},
  };
#ifndef _WIN32
  // A source on another volume (tmpfs where the system has one) cannot be linked: the data is copied.
  const std::string shared_memory = "/dev/shm/collegamenti-" + std::to_string(::getpid()) + ".mdb~";
  if (DeviceOf("/dev/shm") != 0 && DeviceOf("/dev/shm") != DeviceOf(folder.Path())) {
    cases.push_back({"source on another volume: a copy", shared_memory, false, false});
  } else {
    std::cout << "no second volume here (/dev/shm): the cross-volume copy is not tried\n";
  }
#endif
  const std::string destination = folder.File(destination_name);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(destination);
    WriteFileBytes(c.source, bytes);
#ifndef _WIN32
    ::chmod(c.source.c_str(), 0640);
#endif
    if (c.destination_exists) {
      WriteFileBytes(destination, "il contenuto di prima");
    }
    EXPECT_EQ(
        NumberOf([&] { platform::SystemFileSystem().LinkOrCopyDurably(c.source, destination); }, destination),
        0);
    EXPECT_TRUE(ReadFileBytes(destination) == bytes);
    EXPECT_TRUE(ReadFileBytes(c.source) == bytes);
    EXPECT_EQ(platform::SystemFileSystem().SameFile(c.source, destination), c.linked);
#ifndef _WIN32
    struct stat status {};
    ASSERT_EQ(::stat(destination.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(status.st_nlink, c.linked ? 2u : 1u);
#endif
    // Deleting the source, as the caller does next, leaves the destination whole.
    std::filesystem::remove(platform::PathFromUtf8(c.source));
    EXPECT_TRUE(ReadFileBytes(destination) == bytes);
    EXPECT_EQ(FolderEntries(folder.Path()), std::set<std::string>{destination_name});
  }
}

#ifndef _WIN32
// A file system that refuses the link (here the kernel's rule that nobody links a file they neither own
// nor may write, as the superuser's file is to "nobody") gets a copy.
TEST(LinkOrCopyFileDurably, CopiesWhenTheFileSystemRefusesTheLink) {
  std::ifstream rule("/proc/sys/fs/protected_hardlinks");
  int protected_links = 0;
  if (::geteuid() != 0 || !(rule >> protected_links) || protected_links != 1) {
    GTEST_SKIP() << "needs the superuser and fs.protected_hardlinks = 1";
  }
  TempFolder folder;
  const std::string source = folder.File("gestione.mdb~");
  const std::string destination = folder.File("gestione.mdb");
  WriteFileBytes(source, "copia compattata");
  ::chmod(source.c_str(), 0644);
  ::chmod(folder.Path().c_str(), 0777);
  EXPECT_EQ(testing::FailureNumberWithoutPrivileges([&] {
              if (::link(source.c_str(), (destination + ".prova").c_str()) == 0 || errno != EPERM) {
                throw Failure(99, "il collegamento non è stato rifiutato");
              }
              platform::SystemFileSystem().LinkOrCopyDurably(source, destination);
            }),
            0);
  EXPECT_EQ(ReadFileBytes(destination), "copia compattata");
  EXPECT_FALSE(platform::SystemFileSystem().SameFile(source, destination));
  EXPECT_EQ(FolderEntries(folder.Path()), (std::set<std::string>{"gestione.mdb", "gestione.mdb~"}));
  ::chmod(folder.Path().c_str(), 0700);
}
#endif

TEST(SyncAndSameFile, SyncReportsMissingPathsAndSameFileComparesIdentity) {
  TempFolder folder;
  const std::string file = folder.File("gestione.mdb");
  WriteFileBytes(file, "dati");
  EXPECT_EQ(NumberOf([&] { platform::SystemFileSystem().SyncFile(file); }, file), 0);
  EXPECT_EQ(NumberOf([&] { platform::SystemFileSystem().SyncFolderOf(file); }, folder.Path()), 0);
  EXPECT_EQ(NumberOf([&] { platform::SystemFileSystem().SyncFile(folder.File("manca.mdb")); },
                     folder.File("manca.mdb")),
            platform::kFileNotFound);
  EXPECT_EQ(NumberOf([&] { platform::SystemFileSystem().SyncFolderOf(folder.File("manca/x.mdb")); },
                     folder.File("manca")),
            platform::kPathNotFound);

  std::filesystem::create_hard_link(file, folder.File("collegato.mdb"));
  WriteFileBytes(folder.File("altro.mdb"), "dati");
  EXPECT_TRUE(platform::SystemFileSystem().SameFile(file, file));
  EXPECT_TRUE(platform::SystemFileSystem().SameFile(file, folder.File("collegato.mdb")));
  EXPECT_TRUE(platform::SystemFileSystem().SameFile(file, folder.Path() + "/./gestione.mdb"));
  EXPECT_FALSE(platform::SystemFileSystem().SameFile(file, folder.File("altro.mdb")));
  EXPECT_FALSE(platform::SystemFileSystem().SameFile(file, folder.File("manca.mdb")));
  EXPECT_FALSE(platform::SystemFileSystem().SameFile(folder.File("manca.mdb"), folder.File("manca.mdb")));

  // A sync beside other work reports what SyncFile reports, once it is waited for.
  platform::SyncInBackground present(platform::SystemFileSystem(), file);
  platform::SyncInBackground missing(platform::SystemFileSystem(), folder.File("manca.mdb"));
  platform::SyncInBackground never_waited_for(platform::SystemFileSystem(), folder.File("manca.mdb"));
  EXPECT_EQ(NumberOf([&] { present.Finish(); }, file), 0);
  EXPECT_EQ(NumberOf([&] { missing.Finish(); }, folder.File("manca.mdb")), platform::kFileNotFound);
  EXPECT_EQ(NumberOf([&] { missing.Finish(); }, folder.File("manca.mdb")), 0);  // reported once

  EXPECT_FALSE(platform::SystemFileSystem().Stamp(file).empty());
  EXPECT_EQ(platform::SystemFileSystem().Stamp(file),
            platform::SystemFileSystem().Stamp(folder.File("collegato.mdb")));
  EXPECT_NE(platform::SystemFileSystem().Stamp(file),
            platform::SystemFileSystem().Stamp(folder.File("altro.mdb")));
  EXPECT_EQ(platform::SystemFileSystem().Stamp(folder.File("manca.mdb")), "");
}

}  // namespace
}  // namespace collegamenti
