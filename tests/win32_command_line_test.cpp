// The Windows command-line reader: where the program's name ends in the line GetCommandLineW gives, what is
// handed to the tokenizer, and the arguments that come out. The reader is pure text handling, so these
// cases run on every system.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "platform/win32/command_line.h"

namespace collegamenti {
namespace {

using platform::win32::ArgumentsAfterProgramName;
using platform::win32::OpenDialogFilter;

struct WindowsLineCase {
  std::string_view line;               // the whole command line, program name first
  std::string_view raw;                // the text after the program's name
  std::vector<std::string> arguments;  // what the tokenizer makes of it (elements 1..n)
};

TEST(WindowsCommandLine, SkipsTheProgramNameAsWindowsDoes) {
  const WindowsLineCase cases[] = {
      // A quoted program path with spaces ends at its closing quote.
      {R"("C:\Program Files\collegamenti\collegamenti.exe" C:\dati\gestione.mdb allegalocale)",
       R"( C:\dati\gestione.mdb allegalocale)",
       {R"(C:\dati\gestione.mdb)", "allegalocale"}},
      // Unquoted, it ends at the first space or tab.
      {R"(C:\dati\collegamenti.exe db.mdb COMPATTA)", " db.mdb COMPATTA", {"db.mdb", "COMPATTA"}},
      {"collegamenti.exe\tdb.mdb\tRIPARA", "\tdb.mdb\tRIPARA", {"db.mdb", "RIPARA"}},
      // Leading and trailing blanks of the rest are handed over as they stand.
      {"\"C:\\a b\\c.exe\" \t  db.mdb   RIPARA \t", " \t  db.mdb   RIPARA \t", {"db.mdb", "RIPARA"}},
      // Quotes in the arguments are kept, and group nothing.
      {R"(collegamenti "db.mdb" RIPARA)", R"( "db.mdb" RIPARA)", {R"("db.mdb")", "RIPARA"}},
      {R"(collegamenti "C:\Program Files\x.mdb" RIPARA)",
       R"( "C:\Program Files\x.mdb" RIPARA)",
       {R"("C:\Program)", R"(Files\x.mdb")", "RIPARA"}},
      // The closing quote ends the name even with no blank after it.
      {R"("C:\a b\c.exe"db.mdb RIPARA)", "db.mdb RIPARA", {"db.mdb", "RIPARA"}},
      // A quote inside an unquoted name does not group: the first blank still ends it.
      {R"(c"x y".exe db.mdb RIPARA)", R"( y".exe db.mdb RIPARA)", {R"(y".exe)", "db.mdb", "RIPARA"}},
      // A line that starts with a blank has an empty program name.
      {" db.mdb RIPARA", " db.mdb RIPARA", {"db.mdb", "RIPARA"}},
      // Nothing after the name, a quoted name never closed, an empty line.
      {"collegamenti.exe", "", {}},
      {R"("C:\a b\collegamenti.exe")", "", {}},
      {R"("C:\a b\collegamenti.exe db.mdb RIPARA)", "", {}},
      {"", "", {}},
      // Letters beyond ASCII pass through unchanged.
      {"\"C:\\Programmi\\collegamenti.exe\" C:\\dati\\contabilità.mdb RIPARA",
       " C:\\dati\\contabilità.mdb RIPARA",
       {"C:\\dati\\contabilità.mdb", "RIPARA"}},
  };
  for (const WindowsLineCase& c : cases) {
    const std::string_view raw = ArgumentsAfterProgramName(c.line);
    EXPECT_EQ(raw, c.raw) << "command line: [" << c.line << "]";
    std::vector<std::string> expected = {""};
    expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
    EXPECT_EQ(app::SplitCommandLine(raw).Elements, expected) << "command line: [" << c.line << "]";
    // The same rules over the system's own UTF-16 text (ASCII lines: one character a byte).
    bool ascii = true;
    for (char byte : c.line) {
      ascii = ascii && static_cast<unsigned char>(byte) < 0x80;
    }
    if (ascii) {
      const std::wstring wide(c.line.begin(), c.line.end());
      const std::wstring wide_raw(ArgumentsAfterProgramName(std::wstring_view(wide)));
      EXPECT_EQ(std::string(wide_raw.begin(), wide_raw.end()), c.raw) << "command line: [" << c.line << "]";
    }
  }
}

TEST(WindowsOpenDialog, FilterBecomesADoubleNullList) {
  using namespace std::string_literals;
  const struct {
    std::string_view filter;
    std::string list;
  } cases[] = {
      {"Archivi|*.IDL", "Archivi\0*.IDL\0\0"s},
      {"Database esportazione|*.IDE", "Database esportazione\0*.IDE\0\0"s},
      {"Archivi|*.IDC|Tutti|*.*", "Archivi\0*.IDC\0Tutti\0*.*\0\0"s},
      {"", ""s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpenDialogFilter(c.filter), c.list) << c.filter;
  }
}

}  // namespace
}  // namespace collegamenti
