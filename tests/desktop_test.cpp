// The desktop backend without a display: the exact argv each helper gets, the reading of what a helper
// answered, the DefaultExt and must-exist rules for a chosen name, the choice of helper, and real helper
// processes played by a stand-in script.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/desktop_platform.h"
#include "platform/desktop/dialog_commands.h"
#include "platform/desktop/helper_process.h"
#include "tests/support/sqlite_files.h"

namespace collegamenti::platform {
namespace {

using Argv = std::vector<std::string>;

// DefaultExt is fixed to IDL, so the chosen-name cases that start from these settings complete a
// bare name with .IDL. An empty file_name means no preset: zenity then gets no --filename
// argument, while kdialog still gets an empty argument that holds the place before its filter.
DialogSettings Picker(std::string title, std::string filter, std::string file_name = "") {
  DialogSettings settings;
  settings.DefaultExt = "IDL";
  settings.DialogTitle = std::move(title);
  settings.Filter = std::move(filter);
  settings.Flags = kFlagFileMustExist | kFlagHideReadOnly;
  settings.FileName = std::move(file_name);
  return settings;
}

// The two lists are compared whole, so a missing, extra or reordered argument fails the case. The
// name serves just to label a mismatch.
struct CommandCase {
  const char* name;
  Argv actual;
  Argv expected;
};

// Values that a shell or a markup parser would read: each must arrive as one argv element, unchanged (or,
// for kdialog, escaped exactly so that kdialog's own reading gives the text back).
TEST(DesktopCommands, EveryValueIsOneLiteralArgvElement) {
  // It starts with a dash to look like an option, and holds both kinds of quotes, two forms of
  // command substitution, markup, a backslash followed by the letter n, a real line break, shell
  // separators and non-ASCII letters.
  const std::string nasty = "-x \"q\" 'a' $(rm -rf ~) `id` <b>b</b> & \\n\n ; | città Ünïcode";
  // In zenity's filter argument spaces separate the patterns, so a semicolon becomes a space and a
  // space inside a pattern becomes the wildcard ?: "*.a b;[!x]y.Z" turns into "*.[aA]?[bB]
  // [!x][yY].[zZ]". A filter description with no pattern after it, such as "Senza schema|", yields
  // no argument. For the D-Bus calls, the service and the path are taken from the line kdialog
  // printed, with or without its line break; a line of another shape must give an empty command
  // instead of a call to some other service.
  const CommandCase cases[] = {
      {"zenity picker of the attach command",
       OpenDialogCommand(DialogHelper::Zenity,
                         Picker("Selezionare il database da utilizzare.", "Archivi|*.IDL")),
       {"zenity", "--file-selection", "--no-markup", "--title=Selezionare il database da utilizzare.",
        "--file-filter=Archivi | *.[iI][dD][lL]"}},
      {"zenity picker with a preset, several patterns and filters",
       OpenDialogCommand(DialogHelper::Zenity,
                         Picker("-t", "Database esportazione|*.IDE;*.ide2|Tutti|*.*|Senza schema|",
                                "-/dati con spazi/$(id)/città.IDE")),
       {"zenity", "--file-selection", "--no-markup", "--title=-t",
        "--file-filter=Database esportazione | *.[iI][dD][eE] *.[iI][dD][eE]2", "--file-filter=Tutti | *.*",
        "--filename=-/dati con spazi/$(id)/città.IDE"}},
      {"zenity picker: title with everything, pattern with a space and a set",
       OpenDialogCommand(DialogHelper::Zenity, Picker(nasty, "<b>A</b>|*.a b;[!x]y.Z")),
       {"zenity", "--file-selection", "--no-markup", "--title=" + nasty,
        "--file-filter=<b>A</b> | *.[aA]?[bB] [!x][yY].[zZ]"}},
      {"zenity message: CR and CR LF become line breaks, the rest is literal",
       MessageCommand(DialogHelper::Zenity, "Errore 3343\r" + nasty + "\r\nfine\n"),
       {"zenity", "--info", "--no-markup", "--icon-name=", "--title=collegamenti",
        "--text=Errore 3343\n" + nasty + "\nfine\n"}},
      {"zenity message of an empty text",
       MessageCommand(DialogHelper::Zenity, ""),
       {"zenity", "--info", "--no-markup", "--icon-name=", "--title=collegamenti", "--text="}},
      {"zenity busy indicator",
       BusyCommand(DialogHelper::Zenity),
       {"zenity", "--progress", "--pulsate", "--no-cancel", "--auto-close", "--no-markup",
        "--title=collegamenti", "--text=Attendere\u2026"}},
      {"kdialog picker",
       OpenDialogCommand(DialogHelper::KDialog, Picker(nasty, "Archivi|*.IDL")),
       {"kdialog", "--title=" + nasty, "--getopenfilename", "", "Archivi (*.[iI][dD][lL])"}},
      {"kdialog picker with a preset and two filters, backslashes doubled",
       OpenDialogCommand(DialogHelper::KDialog, Picker("t", "A\\n|*.a|B|*.b", "/dati/x y")),
       {"kdialog", "--title=t", "--getopenfilename", "/dati/x y", "A\\\\n (*.[aA]);;B (*.[bB])"}},
      {"kdialog message: always rich text, entities, spaces kept, backslashes doubled",
       MessageCommand(DialogHelper::KDialog, "Errore 3343: <b>&\"\\n\"</b>\rcittà  $(id)"),
       {"kdialog", "--title=collegamenti",
        "--msgbox=<qt><p style=\"white-space:pre-wrap\">Errore 3343: "
        "&lt;b&gt;&amp;&quot;\\\\n&quot;&lt;/b&gt;\n"
        "città  $(id)</p></qt>"}},
      {"kdialog busy indicator",
       BusyCommand(DialogHelper::KDialog),
       {"kdialog", "--title=collegamenti", "--progressbar=Attendere\u2026", "0"}},
      {"kdialog busy close",
       KDialogBusyCall("org.kde.kdialog-4242 /ProgressDialog\n", "close"),
       {"dbus-send", "--session", "--type=method_call", "--dest=org.kde.kdialog-4242", "/ProgressDialog",
        "org.kde.kdialog.ProgressDialog.close"}},
      {"kdialog busy without its cancel button",
       KDialogBusyCall("org.kde.kdialog-1.2 /ProgressDialog", "showCancelButton", {"boolean:false"}),
       {"dbus-send", "--session", "--type=method_call", "--dest=org.kde.kdialog-1.2", "/ProgressDialog",
        "org.kde.kdialog.ProgressDialog.showCancelButton", "boolean:false"}},
      {"kdialog busy reference that is not one", KDialogBusyCall("winId: 12\n", "close"), {}},
      {"kdialog busy reference of another service", KDialogBusyCall("org.evil /x", "close"), {}},
  };
  for (const CommandCase& c : cases) {
    EXPECT_EQ(c.actual, c.expected) << c.name;
  }
}

// The helpers get patterns rather than a case option, so letters are spelled out as two-letter
// sets: "db?.[0-9]" becomes "[dD][bB]?.[0-9]". Existing sets are copied unchanged, as are
// wildcards, digits and non-ASCII letters such as è. In "[]a]b" the first ] is a member of the set
// because it directly follows the opening bracket, so the set ends at the second ] and just the b
// is expanded.
TEST(DesktopCommands, CaseInsensitivePatterns) {
  const std::map<std::string, std::string> cases = {
      {"*.IDL", "*.[iI][dD][lL]"},
      {"*.idc", "*.[iI][dD][cC]"},
      {"*", "*"},
      {"db?.[0-9]", "[dD][bB]?.[0-9]"},
      {"[]a]b", "[]a][bB]"},
      {"[!a]", "[!a]"},
      {"è.X", "è.[xX]"},
  };
  for (const auto& [pattern, expected] : cases) {
    EXPECT_EQ(CaseInsensitivePattern(pattern), expected) << pattern;
  }
}

TEST(DesktopChosenName, DefaultExtensionAndMustExist) {
  // These names are the whole file system of the test. Having both "/d/solo" and "/d/solo.IDL"
  // shows which one wins, and "/d/.IDL" is what the folder name "/d/" becomes once the extension
  // is added.
  const std::set<std::string> files = {"/d/locale.IDL", "/d/solo", "/d/solo.IDL", "/d/note.txt", "/d/.IDL"};
  const auto is_file = [&](const std::string& path) { return files.count(path) != 0; };
  struct Case {
    const char* chosen;
    std::int32_t flags;
    // No value means that the name is refused, which differs from accepting it unchanged.
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/d/locale.IDL", kFlagFileMustExist, "/d/locale.IDL"},
      {"/d/locale", kFlagFileMustExist, "/d/locale.IDL"},  // typed without the extension
      {"/d/solo", kFlagFileMustExist, "/d/solo.IDL"},      // the extension wins when both exist
      {"/d/note.txt", kFlagFileMustExist, "/d/note.txt"},  // has an extension: kept as chosen
      {"/d/manca", kFlagFileMustExist, std::nullopt},      // neither exists
      {"/d/manca.IDL", kFlagFileMustExist, std::nullopt},
      {"/d/", kFlagFileMustExist, "/d/.IDL"},  // a folder is not a file
      {"/d/manca", 0, "/d/manca"},             // existence not required
  };
  for (const Case& c : cases) {
    DialogSettings settings = Picker("t", "Archivi|*.IDL");
    // Picker sets the must-exist flag, so the flags are replaced for the case that does not
    // require existence. There "/d/manca" comes back without an extension, since "/d/manca.IDL"
    // does not exist either.
    settings.Flags = c.flags;
    EXPECT_EQ(AcceptChosenName(c.chosen, settings, is_file), c.expected) << c.chosen;
  }
}

// The exit status alone does not settle the answer. Status 1 is a cancel unless standard error
// says that the display cannot be opened, and status 2 is a cancel from kdialog but a failure from
// zenity. Success with no output counts as a cancel too.
TEST(DesktopAnswers, ChoiceCancelAndFailureStayDistinct) {
  struct Case {
    const char* name;
    DialogHelper helper;
    // As the cases fill it in, the order is: error number from starting the program, whether it
    // exited by itself, exit status, signal number, standard output, standard error.
    HelperOutcome outcome;
    DialogEnd end;
    std::string text;  // the path, or a part of the failure's text
  };
  // Just the final line break is taken off the output, so "/dati/a \n" gives a path that keeps its
  // trailing space. Messages on standard error do not disturb a choice or a cancel. A failure
  // quotes the last line of standard error: "qt.qpa.xcb: ...\nAborted\n" after signal 6 gives
  // "segnale 6: Aborted".
  const Case cases[] = {
      {"a choice",
       DialogHelper::Zenity,
       {0, true, 0, 0, "/dati/a b.IDL\n", "Gtk-Message: x"},
       DialogEnd::Chosen,
       "/dati/a b.IDL"},
      {"a path ending in spaces",
       DialogHelper::KDialog,
       {0, true, 0, 0, "/dati/a \n", ""},
       DialogEnd::Chosen,
       "/dati/a "},
      {"cancel",
       DialogHelper::Zenity,
       {0, true, 1, 0, "", "dconf-WARNING **: failed to commit"},
       DialogEnd::Cancelled,
       ""},
      {"OK with nothing chosen", DialogHelper::Zenity, {0, true, 0, 0, "", ""}, DialogEnd::Cancelled, ""},
      {"kdialog closed from its frame",
       DialogHelper::KDialog,
       {0, true, 2, 0, "", ""},
       DialogEnd::Cancelled,
       ""},
      {"helper missing",
       DialogHelper::Zenity,
       {2, false, 0, 0, "", ""},
       DialogEnd::Failed,
       "impossibile avviare il programma \u00abzenity\u00bb"},
      {"no display (GTK exits 1 like a cancel)",
       DialogHelper::Zenity,
       {0, true, 1, 0, "", "(zenity:1): Gtk-WARNING **: cannot open display: :99\n"},
       DialogEnd::Failed,
       "non riesce a raggiungere il display"},
      {"killed", DialogHelper::KDialog, {0, false, 0, 9, "", ""}, DialogEnd::Failed, "segnale 9"},
      {"crashed with a message",
       DialogHelper::KDialog,
       {0, false, 0, 6, "", "qt.qpa.xcb: could not connect to display\nAborted\n"},
       DialogEnd::Failed,
       "segnale 6: Aborted"},
      {"unexpected status",
       DialogHelper::Zenity,
       {0, true, 255, 0, "", "boom\n"},
       DialogEnd::Failed,
       "stato 255: boom"},
      {"status 2 from zenity", DialogHelper::Zenity, {0, true, 2, 0, "", ""}, DialogEnd::Failed, "stato 2"},
  };
  for (const Case& c : cases) {
    const DialogAnswer answer = ReadDialogAnswer(c.helper, c.outcome);
    EXPECT_EQ(answer.end, c.end) << c.name;
    // A failure's text is matched by a fragment because the full message has more wording around
    // it. A path must match exactly, and a cancel must carry no text.
    if (c.end == DialogEnd::Failed) {
      EXPECT_NE(answer.text.find(c.text), std::string::npos) << c.name << ": " << answer.text;
    } else {
      EXPECT_EQ(answer.text, c.text) << c.name;
    }
  }
}

// A display comes first: without one no helper is chosen, whatever is installed, and a variable
// set to nothing counts as no display. A KDE session then prefers kdialog, other desktops prefer
// zenity, and the helper that is not preferred is used when it is the one installed. The desktop
// variable is a colon-separated list read without regard to case, so "ubuntu:kde" counts as KDE.
TEST(DesktopChoice, DisplayAndHelpersDecide) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::set<std::string> installed;
    std::optional<DialogHelper> expected;
  };
  const Case cases[] = {
      {{{"DISPLAY", ":0"}}, {"zenity", "kdialog"}, DialogHelper::Zenity},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, {"kdialog"}, DialogHelper::KDialog},
      {{{"DISPLAY", ":0"}, {"XDG_CURRENT_DESKTOP", "KDE"}}, {"zenity", "kdialog"}, DialogHelper::KDialog},
      {{{"DISPLAY", ":0"}, {"XDG_CURRENT_DESKTOP", "ubuntu:kde"}},
       {"zenity", "kdialog"},
       DialogHelper::KDialog},
      {{{"DISPLAY", ":0"}, {"KDE_FULL_SESSION", "true"}}, {"zenity", "kdialog"}, DialogHelper::KDialog},
      {{{"DISPLAY", ":0"}, {"XDG_CURRENT_DESKTOP", "KDE"}}, {"zenity"}, DialogHelper::Zenity},
      {{{"DISPLAY", ":0"}, {"XDG_CURRENT_DESKTOP", "GNOME"}}, {"zenity", "kdialog"}, DialogHelper::Zenity},
      {{{"DISPLAY", ":0"}}, {}, std::nullopt},
      {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, {"zenity"}, std::nullopt},
      {{}, {"zenity", "kdialog"}, std::nullopt},
  };
  for (const Case& c : cases) {
    // An unset variable gives no value while an empty one gives an empty string, so that the case
    // with both display variables empty really differs from the case with no variables.
    const auto environment = [&](const char* name) -> std::optional<std::string> {
      const auto found = c.environment.find(name);
      return found == c.environment.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    const auto on_path = [&](const char* program) { return c.installed.count(program) != 0; };
    EXPECT_EQ(ChooseDialogHelper(environment, on_path), c.expected)
        << c.environment.size() << " variables, " << c.installed.size() << " helpers";
  }
}

// A stand-in for the helper: a script that writes its arguments, one per NUL-terminated record, to
// args.bin, and then does what `body` says.
class StandIn {
 public:
  explicit StandIn(const std::string& body) : script_(folder_.File("helper")) {
    // The shell's printf repeats its format for each argument, so the records end up separated by
    // NUL, a byte that cannot occur inside an argument; line breaks in a value therefore survive.
    // The arguments are written before the body runs, so they are recorded even when the body
    // kills the script. The redirection truncates the file, which leaves the arguments of the
    // latest run.
    testing::WriteFileBytes(
        script_, "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + folder_.File("args.bin") + "'\n" + body + "\n");
    // The script is started as a program through its #! line, which needs the execute permission.
    chmod(script_.c_str(), 0755);
  }
  const std::string& Program() const { return script_; }
  std::string File(const std::string& name) const { return folder_.File(name); }
  Argv Arguments() const {
    const std::string bytes = testing::ReadFileBytes(folder_.File("args.bin"));
    Argv arguments;
    std::size_t start = 0;
    // Each record ends at its NUL, so "a\0\0b\0" gives "a", an empty argument and "b". Bytes after
    // the last NUL would be dropped.
    for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1) {
      arguments.push_back(bytes.substr(start, end - start));
    }
    return arguments;
  }

 private:
  // Must stay declared before script_: members are initialised in declaration order, and the
  // initialiser of script_ asks this folder for its path.
  testing::TempFolder folder_;
  std::string script_;
};

// Just the program is replaced; the kind of helper keeps its default, and the tests below expect
// zenity's arguments from it.
DesktopHelpers HelpersFor(const StandIn& stand_in) {
  DesktopHelpers helpers;
  helpers.program = stand_in.Program();
  return helpers;
}

TEST(DesktopProcesses, ArgvReachesTheHelperUninterpreted) {
  const StandIn stand_in("exit 0");
  const std::string text = "Errore 3343\r-n $(touch pwned) `id` \"'\\ <b>città</b>\n;|&";
  RunMessageBox(HelpersFor(stand_in), text);
  // The content of this command is checked in the tests above; here it is the reference for what a
  // real process receives.
  Argv expected = MessageCommand(DialogHelper::Zenity, text);
  // The script records "$@", which leaves out the program's own name.
  expected.erase(expected.begin());
  EXPECT_EQ(stand_in.Arguments(), expected);
  // Had a shell expanded $(touch pwned), the file would have appeared in the current folder, where
  // this relative name looks for it.
  EXPECT_FALSE(testing::FileExists("pwned"));
}

TEST(DesktopProcesses, DialogOutcomes) {
  const testing::TempFolder data;
  const std::string source = data.File("dati prova.IDL");
  testing::WriteFileBytes(source, "x");
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> chosen;
    bool fails;
  };
  // No chosen path together with fails = false is a cancel. In the last case the background sleep
  // inherits the script's standard output, so the end of that output comes five seconds after the
  // script has exited; the path printed before must still be taken as the choice.
  const Case cases[] = {
      {.name = "choice", .body = "printf '%s\\n' '" + source + "'", .chosen = source, .fails = false},
      {.name = "choice typed without the extension",
       .body = "printf '%s\\n' '" + data.File("dati prova") + "'",
       .chosen = source,
       .fails = false},
      {.name = "cancel, with noise on standard error",
       .body = "echo 'dconf-WARNING' >&2; exit 1",
       .chosen = std::nullopt,
       .fails = false},
      {.name = "no display",
       .body = "echo 'Gtk-WARNING **: cannot open display: ' >&2; exit 1",
       .chosen = std::nullopt,
       .fails = true},
      {.name = "killed", .body = "kill -9 $$", .chosen = std::nullopt, .fails = true},
      {.name = "error status", .body = "exit 255", .chosen = std::nullopt, .fails = true},
      {.name = "a background child keeps the output open",
       .body = "sleep 5 & printf '%s\\n' '" + source + "'",
       .chosen = source,
       .fails = false},
  };
  for (const Case& c : cases) {
    const StandIn stand_in(c.body);
    const DesktopHelpers helpers = HelpersFor(stand_in);
    // This dialog works on the real file system, so the must-exist rule looks for the file written
    // above; "dati prova" is accepted through the existing "dati prova.IDL".
    DesktopDialog dialog(SystemFileSystem(), helpers);
    dialog.SetDefaultExt("IDL");
    dialog.SetFlags(kFlagFileMustExist | kFlagHideReadOnly);
    // The empty name is also the expected result after a cancel, which has to leave FileName as it
    // was.
    dialog.SetFileName("");
    if (c.fails) {
      try {
        dialog.ShowOpen();
        ADD_FAILURE() << c.name << ": no failure";
      } catch (const Failure& failure) {
        EXPECT_EQ(failure.Number(), kDialogFailure) << c.name;
      }
      continue;
    }
    dialog.ShowOpen();
    EXPECT_EQ(dialog.FileName(), c.chosen.value_or("")) << c.name;
  }
}

TEST(DesktopProcesses, MissingHelperIsAFailureNotACancel) {
  DesktopHelpers helpers;
  helpers.program = "/nonexistent/zenity";
  DesktopDialog dialog(SystemFileSystem(), helpers);
  EXPECT_THROW(dialog.ShowOpen(), Failure);
  EXPECT_THROW(RunMessageBox(helpers, "x"), Failure);
  // Start itself has to throw, so the failure to run the program must be known before it returns
  // and not when the indicator is closed.
  EXPECT_THROW(BusyIndicator::Start(DialogHelper::Zenity, helpers.program), Failure);
}

// The indicator's helper reads its standard input until it ends, which the stand-in records: closing the
// indicator is the end of that input, and no other copy of the pipe keeps it open.
TEST(DesktopProcesses, BusyIndicatorClosesAtTheEndOfItsInput) {
  // cat returns when the write end of its pipe is closed everywhere. The line is appended next to
  // the script, so the file ends up with one line per helper that has run to its end.
  const StandIn recorder("cat > /dev/null; echo closed >> \"$(dirname \"$0\")/closed\"");
  {
    BusyIndicator indicator = BusyIndicator::Start(DialogHelper::Zenity, recorder.Program());
    // The move hands the helper over: the source no longer reports it as running, and leaving the
    // block must close it once.
    BusyIndicator moved = std::move(indicator);
    EXPECT_FALSE(indicator.Running());
    EXPECT_TRUE(moved.Running());
  }
  // The file is read right after the block, so this relies on the indicator's destructor waiting
  // for the helper to finish, not just closing the pipe.
  EXPECT_EQ(testing::ReadFileBytes(recorder.File("closed")), "closed\n");
  const Argv command = BusyCommand(DialogHelper::Zenity);
  EXPECT_EQ(recorder.Arguments(), Argv(command.begin() + 1, command.end()));

  char program[] = "collegamenti";
  char* argv[] = {program, nullptr};
  DesktopHelpers helpers;
  helpers.program = recorder.Program();
  DesktopPlatform platform(SystemFileSystem(), 1, argv, helpers);
  platform.SetMousePointer(MousePointer::Wait);
  platform.SetMousePointer(MousePointer::Wait);  // one indicator, not two
  // The sleep outlives its script. If it had inherited the write end of the indicator's pipe, cat
  // would not see the end of its input until the sleep was over.
  const StandIn message("sleep 5 & exit 0");     // a helper started meanwhile must not hold the pipe
  RunMessageBox(HelpersFor(message), "x");
  platform.SetMousePointer(MousePointer::Default);
  platform.SetMousePointer(MousePointer::Default);
  // One line comes from the block above and one from the platform. A second indicator for the
  // repeated Wait would have added a third.
  EXPECT_EQ(testing::ReadFileBytes(recorder.File("closed")), "closed\nclosed\n");
}

}  // namespace
}  // namespace collegamenti::platform
