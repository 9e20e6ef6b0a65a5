// The Win32 backend on a real Windows system (under Wine in CI): the file primitives with the runtime's
// number for each failure and the path in the text, durable copies, file identity, the text conversions at
// the Win32 boundary, and an open dialog that refuses what it cannot hold.
#include <gtest/gtest.h>

#ifdef _WIN32

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

#include "base/error_state.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/win32/unicode.h"
#include "platform/win32/win32_platform.h"
#include "tests/support/sqlite_files.h"

namespace collegamenti {
namespace {

using testing::TempFolder;

// Uses the conversion the backend itself exports, so the direct Win32 calls in these tests reach
// non-ASCII names and paths past MAX_PATH too. A path it refuses throws Failure here as well.
std::wstring Wide(const std::string& path) {
  return platform::win32::WidePath(path);
}

// File contents by UTF-8 path (the names here are not all in the system's narrow code page).
void WriteFileBytes(const std::string& path, const std::string& bytes) {
  // The stream is a temporary: it is flushed and closed at the end of this statement, so no handle
  // of ours is left open when a test goes on to hold, copy or remove the file.
  std::ofstream(platform::PathFromUtf8(path), std::ios::binary | std::ios::trunc) << bytes;
}
std::string ReadFileBytes(const std::string& path) {
  // Binary mode keeps line ends as they are. A file that cannot be opened reads as an empty
  // string, the same result as an empty file.
  std::ifstream in(platform::PathFromUtf8(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
bool FileExists(const std::string& path) {
  // A folder counts as existing too, and whatever makes the attributes unreadable counts as
  // absent.
  return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A file held open with no sharing at all, as another program holding it would.
class Holder {
 public:
  // The share mode of 0 makes other opens of the file fail until the handle is closed.
  // OPEN_EXISTING creates nothing, so the file must be written first; Held() tells whether the
  // open succeeded.
  explicit Holder(const std::string& path)
      : handle_(CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~Holder() {
    if (handle_ != INVALID_HANDLE_VALUE) {
      CloseHandle(handle_);
    }
  }
  // A copy would close the same handle a second time.
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  bool Held() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

TEST(Win32Files, FailuresCarryTheRuntimeNumberAndThePath) {
  TempFolder folder;
  const std::string present = folder.File("presente.mdb");
  const std::string held = folder.File("in uso.mdb");
  WriteFileBytes(present, "dati");
  WriteFileBytes(held, "dati");
  // Declared after the folder, so it is destroyed first: the handle is closed before the folder's
  // own destructor runs.
  Holder holder(held);
  ASSERT_TRUE(holder.Held());
  const std::string missing = folder.File("assente.mdb");
  const std::string no_folder = folder.File("nessuna cartella/x.mdb");
  const struct {
    const char* what;
    // The steps capture the paths by reference and run only in the loop below, while those locals
    // are still alive.
    std::function<void()> step;
    std::int32_t number;
    // The path the message must contain is the one at fault, not simply the first argument: the
    // missing source of a copy, but the destination when that is in use. For SyncFolderOf it is
    // the folder, not the file named in the call.
    std::string path;
  } cases[] = {
      {"delete a missing file", [&] { platform::SystemFileSystem().Remove(missing); },
       platform::kFileNotFound, missing},
      {"delete in a missing folder", [&] { platform::SystemFileSystem().Remove(no_folder); },
       platform::kPathNotFound, no_folder},
      {"delete a file in use", [&] { platform::SystemFileSystem().Remove(held); },
       platform::kPermissionDenied, held},
      {"delete a folder", [&] { platform::SystemFileSystem().Remove(folder.Path()); },
       platform::kPathFileAccessError, folder.Path()},
      {"copy a missing source", [&] { platform::SystemFileSystem().CopyDurably(missing, present); },
       platform::kFileNotFound, missing},
      {"copy into a missing folder", [&] { platform::SystemFileSystem().CopyDurably(present, no_folder); },
       platform::kPathNotFound, no_folder},
      {"copy over a file in use", [&] { platform::SystemFileSystem().CopyDurably(present, held); },
       platform::kPermissionDenied, held},
      {"copy a file in use", [&] { platform::SystemFileSystem().CopyDurably(held, missing); },
       platform::kPermissionDenied, held},
      {"sync a missing file", [&] { platform::SystemFileSystem().SyncFile(missing); },
       platform::kFileNotFound, missing},
      {"sync in a missing folder", [&] { platform::SystemFileSystem().SyncFolderOf(no_folder); },
       platform::kPathNotFound, folder.File("nessuna cartella")},
  };
  for (const auto& c : cases) {
    try {
      c.step();
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.Number(), c.number) << c.what << ": " << failure.Description();
      EXPECT_NE(failure.Description().find(c.path), std::string::npos)
          << c.what << ": " << failure.Description();
    }
  }
  // Nothing that failed touched the files, and no half-made copy was left behind.
  EXPECT_EQ(ReadFileBytes(present), "dati");
  EXPECT_EQ(ReadFileBytes(held), "");  // unreadable while held
  // This was also the destination of the copy from the held file, so that failed copy must not
  // have created it.
  EXPECT_FALSE(FileExists(missing));
  // The whole folder is listed, so a leftover under an unexpected name shows up as well.
  std::set<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(platform::PathFromUtf8(folder.Path()))) {
    // Taken as UTF-8 and copied unit by unit, because a narrow string() would go through the
    // system's code page.
    const std::u8string name = entry.path().filename().u8string();
    entries.emplace(name.begin(), name.end());
  }
  EXPECT_EQ(entries, (std::set<std::string>{"presente.mdb", "in uso.mdb"}));
}

TEST(Win32Files, CopyReplacesTheDestinationAndKeepsNonAsciiNames) {
  TempFolder folder;
  const std::string source = folder.File("contabilità.mdb~");
  const std::string destination = folder.File("contabilità.mdb");
  // The length is given because the text holds a null: 5 characters, the null and 9 more make 15.
  // Without it the string would stop at "nuovo".
  WriteFileBytes(source, std::string("nuovo\0contenuto", 15));
  // Longer than the new content, so a copy that wrote over the old bytes without cutting the file
  // would leave a tail and fail the comparison.
  WriteFileBytes(destination, "un contenuto vecchio e più lungo");
  platform::SystemFileSystem().CopyDurably(source, destination);
  EXPECT_EQ(ReadFileBytes(destination), std::string("nuovo\0contenuto", 15));
  EXPECT_EQ(ReadFileBytes(source), std::string("nuovo\0contenuto", 15));
  platform::SystemFileSystem().Remove(source);
  EXPECT_FALSE(FileExists(source));
  EXPECT_TRUE(FileExists(destination));
}

TEST(Win32Files, CopyOfAReadOnlyFileIsFlushedAndStaysReadOnly) {
  TempFolder folder;
  const std::string source = folder.File("sola lettura.mdb");
  const std::string destination = folder.File("copia.mdb");
  WriteFileBytes(source, "dati");
  // Set only after the content is written, since a read-only file cannot be opened for writing.
  // That is also the difficulty for the copy: FlushFileBuffers needs a handle with write access.
  ASSERT_TRUE(SetFileAttributesW(Wide(source).c_str(), FILE_ATTRIBUTE_READONLY));
  platform::SystemFileSystem().CopyDurably(source, destination);
  EXPECT_EQ(ReadFileBytes(destination), "dati");
  EXPECT_TRUE(GetFileAttributesW(Wide(destination).c_str()) & FILE_ATTRIBUTE_READONLY);
  // Windows refuses to delete a read-only file, so both attributes are cleared before the folder
  // goes.
  SetFileAttributesW(Wide(source).c_str(), FILE_ATTRIBUTE_NORMAL);
  SetFileAttributesW(Wide(destination).c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(Win32Files, SameFileByVolumeAndIndex) {
  TempFolder folder;
  const std::string file = folder.File("gestione.mdb");
  const std::string twin = folder.File("gemello.mdb");
  WriteFileBytes(file, "dati");
  // The same bytes as the other file, so a comparison by content would wrongly call them one file.
  WriteFileBytes(twin, "dati");
  std::string backslashed = file;
  for (char& c : backslashed) {
    if (c == '/') {
      c = '\\';
    }
  }
  EXPECT_TRUE(platform::SystemFileSystem().SameFile(file, file));
  EXPECT_TRUE(platform::SystemFileSystem().SameFile(file, backslashed));
  EXPECT_TRUE(platform::SystemFileSystem().SameFile(file, folder.Path() + "\\.\\gestione.mdb"));
  EXPECT_FALSE(platform::SystemFileSystem().SameFile(file, twin));
  // A file that is not there gives false, not a Failure.
  EXPECT_FALSE(platform::SystemFileSystem().SameFile(file, folder.File("assente.mdb")));
  // The length of 3 keeps the null inside the path. WidePath throws for such a path, as the next
  // test shows, yet the comparison just answers false.
  EXPECT_FALSE(platform::SystemFileSystem().SameFile(std::string("a\0b", 3), file));
}

TEST(Win32Text, ConvertsAtTheBoundary) {
  EXPECT_EQ(platform::win32::Utf8FromWide(L"contabilit\u00e0 \u20ac"), "contabilità €");
  // A lone surrogate has no UTF-8 form, so it becomes U+FFFD, whose bytes are EF BF BD.
  EXPECT_EQ(platform::win32::Utf8FromWide(std::wstring(1, wchar_t(0xD800))), "\xEF\xBF\xBD");
  EXPECT_EQ(platform::win32::WidePath("C:\\dati\\contabilità.mdb"), L"C:\\dati\\contabilit\u00e0.mdb");
  // Display text is lenient where paths are strict: the stray byte 0xFF turns into U+FFFD and the
  // carriage return stays.
  EXPECT_EQ(platform::win32::WideForDisplay("Errore 3024\r\xff"), L"Errore 3024\r\uFFFD");
  // A path that is not valid UTF-8, or that hides a null, names no file at all.
  for (const std::string& bad : {std::string("C:\\dati\\\xff.mdb"), std::string("C:\\a.mdb\0b", 10)}) {
    // The second path is built with length 10, which is 8 characters, the null and "b", so the
    // null really reaches WidePath.
    try {
      platform::win32::WidePath(bad);
      ADD_FAILURE() << "accepted a bad path";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.Number(), platform::kPathFileAccessError);
    }
  }
}

TEST(Win32Text, ANameWithAnUnpairedSurrogateIsRefusedAndSaysWhere) {
  const struct {
    std::wstring name;
    // Counted in characters, not UTF-16 units. In the last row the emoji takes two units but
    // counts as one, "x" is 2 and the lone surrogate is 3, though it is the fourth unit. The
    // reversed pair reports its first half, at 3.
    int character;  // the character the message names, from 1
    const char* code;
  } cases[] = {
      {std::wstring(L"a") + wchar_t(0xD800) + L"b.mdb", 2, "0xD800"},          // a high one alone
      {std::wstring(1, wchar_t(0xDC00)) + L".mdb", 1, "0xDC00"},               // a low one alone
      {std::wstring(L"ab") + wchar_t(0xDC00) + wchar_t(0xD800), 3, "0xDC00"},  // a pair the wrong way round
      {std::wstring(L"\U0001F600x") + wchar_t(0xD83D), 3, "0xD83D"},           // a high one at the end
  };
  for (const auto& c : cases) {
    try {
      // The caller chooses the error number and the words that open the message; both are checked
      // below.
      platform::win32::Utf8FromSystemName(c.name, platform::kDialogFailure, "Il nome del file scelto");
      ADD_FAILURE() << "accepted a name with an unpaired surrogate at " << c.character;
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.Number(), platform::kDialogFailure);
      // rfind with position 0 can match only at the start, so this is a "begins with" test.
      EXPECT_EQ(failure.Description().rfind("Il nome del file scelto '", 0), 0u) << failure.Description();
      EXPECT_NE(failure.Description().find("al carattere " + std::to_string(c.character) +
                                           " un surrogato UTF-16 spaiato (" + c.code + ")"),
                std::string::npos)
          << failure.Description();
    }
  }
  // A surrogate pair is one character, and passes as it is.
  EXPECT_EQ(platform::win32::Utf8FromSystemName(L"C:\\dati\\\U0001F600.mdb", 75, "x"),
            "C:\\dati\\\xF0\x9F\x98\x80.mdb");
}

TEST(Win32Files, APathPastTheClassicLimitTakesTheLongFormAndReachesItsFile) {
  TempFolder folder;
  std::string deep = folder.Path();
  // Each level adds a backslash and 100 letters, 303 characters in all, which passes MAX_PATH
  // (260) however short the temporary folder's path is. CreateDirectoryW makes one level at a
  // time, so each parent is made first.
  for (int level = 0; level < 3; ++level) {
    deep += "\\" + std::string(100, static_cast<char>('a' + level));
    ASSERT_TRUE(CreateDirectoryW(Wide(deep).c_str(), nullptr)) << GetLastError();
  }
  const std::string long_file = deep + "\\gestione.mdb";
  ASSERT_GT(long_file.size(), std::size_t{MAX_PATH});
  const std::wstring wide = Wide(long_file);
  EXPECT_EQ(wide.rfind(L"\\\\?\\", 0), 0u);
  EXPECT_EQ(wide.find(L'/'), std::wstring::npos) << "the long form takes backslashes only";
  EXPECT_EQ(Wide(folder.File("corto.mdb")).rfind(L"\\\\?\\", 0), std::wstring::npos)
      << "a short path is handed over as it is";

  const std::string source = folder.File("fonte.mdb");
  WriteFileBytes(source, "dati");
  platform::FileSystem& files = platform::SystemFileSystem();
  // The copy goes from a short path to a long one, and the calls after it read, compare, measure
  // and remove the file by its long path.
  files.CopyDurably(source, long_file);
  EXPECT_EQ(files.ReadBytes(long_file, 0, 4), "dati");
  EXPECT_TRUE(files.SameFile(long_file, long_file));
  EXPECT_EQ(files.SizeOf(long_file), 4);
  files.Remove(long_file);
  // Asks Windows directly, with the long form obtained earlier, instead of relying on the backend
  // under test.
  EXPECT_EQ(GetFileAttributesW(wide.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(Win32Dialog, APresetLongerThanTheBufferIsRefusedNotCut) {
  // Refused before any window is made, so this needs no display.
  platform::win32::Win32Dialog dialog;
  // 8 characters, 32768 and 4 more: 32780 in all.
  const std::string preset = "C:\\dati\\" + std::string(32768, 'x') + ".IDL";
  // Outside the try block: setting the name must succeed, and the refusal must come from ShowOpen.
  dialog.SetFileName(preset);
  try {
    dialog.ShowOpen();
    ADD_FAILURE() << "a preset longer than the buffer was accepted";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.Number(), platform::kDialogFailure);
  }
  // The refusal leaves the preset whole, neither cut nor cleared.
  EXPECT_EQ(dialog.FileName(), preset);
}

}  // namespace
}  // namespace collegamenti

#endif  // _WIN32
