/*
 * Builds the argument lists that start zenity, kdialog and dbus-send, and turns a finished helper
 * run back into an answer or a fault. For a file dialog the path is OpenDialogCommand, a run by
 * the process runner, ReadDialogAnswer, and then AcceptChosenName, which can reject the name so
 * that the caller opens the dialog again. HelperFault decides for both dialogs and message boxes
 * whether a run counts as answered. No state is kept between calls: the environment, the PATH
 * lookup and the file check come in as functions. The first element of each helper command is the
 * program name, which callers may replace.
 */
#include "platform/desktop/dialog_commands.h"

#include <cctype>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "platform/text.h"

namespace collegamenti::platform {
namespace {

// A variable that exists but is empty counts as unset, so an empty DISPLAY does not pass for a
// display.
bool IsSet(const std::function<std::optional<std::string>(const char*)>& environment, const char* name) {
  const std::optional<std::string> value = environment(name);
  return value && !value->empty();
}

// Looks for KDE anywhere in the value and in any case, because XDG_CURRENT_DESKTOP may hold
// several names separated by colons.
bool ContainsKde(std::string_view value) {
  return UpperCaseAscii(value).find("KDE") != std::string::npos;
}

std::string Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  // Blank or empty text ends here; without this return, substr would be given npos as its start
  // and throw.
  if (first == std::string_view::npos) {
    return {};
  }
  const std::size_t last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

struct FilterEntry {
  std::string description;
  std::vector<std::string> patterns;  // already case-insensitive, spaces as '?'
};

// "Archivi|*.IDL" or "A|*.a;*.b|B|*.c" as entries. Both helpers split patterns at spaces, so a space
// inside a pattern becomes '?', which still matches it.
std::vector<FilterEntry> ParseFilter(const std::string& filter) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Cuts at every bar and keeps empty parts, so descriptions stay at even positions and patterns
  // at odd ones. An empty filter gives one empty part, which makes no pair and so no entry.
  for (;;) {
    const std::size_t bar = filter.find('|', start);
    parts.push_back(filter.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) {
      break;
    }
    start = bar + 1;
  }
  std::vector<FilterEntry> entries;
  // A last part without a partner is ignored: "A|*.a|B" splits into three parts and gives one
  // entry.
  for (std::size_t index = 0; index + 1 < parts.size(); index += 2) {
    FilterEntry entry;
    entry.description = Trimmed(parts[index]);
    std::string_view patterns = parts[index + 1];
    std::size_t from = 0;
    // The bound includes the size so that text after the last semicolon is handled too. For "*.a;"
    // the second round starts at 4, the size, finds an empty pattern and skips it; from then
    // becomes 5 and the loop ends.
    while (from <= patterns.size()) {
      std::size_t semicolon = patterns.find(';', from);
      if (semicolon == std::string_view::npos) {
        semicolon = patterns.size();
      }
      std::string pattern = Trimmed(patterns.substr(from, semicolon - from));
      if (!pattern.empty()) {
        for (char& c : pattern) {
          if (c == ' ') {
            c = '?';
          }
        }
        // Spaces are replaced before this call, so the later join with spaces cannot be confused
        // with a space that belonged to a pattern.
        entry.patterns.push_back(CaseInsensitivePattern(pattern));
      }
      from = semicolon + 1;
    }
    // An entry without patterns is dropped, so each entry returned has at least one. A missing
    // description falls back to the pattern text as it was given, before letters are expanded into
    // brackets.
    if (!entry.patterns.empty()) {
      if (entry.description.empty()) {
        entry.description = Trimmed(parts[index + 1]);
      }
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

std::string JoinPatterns(const std::vector<std::string>& patterns) {
  std::string joined;
  for (const std::string& pattern : patterns) {
    if (!joined.empty()) {
      joined.push_back(' ');
    }
    joined += pattern;
  }
  return joined;
}

// kdialog turns "\n" into a line break and "\\" into one backslash in texts and filters; doubling every
// backslash undoes that, so the text arrives as written.
std::string KDialogEscapes(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\') {
      escaped.push_back('\\');
    }
    escaped.push_back(c);
  }
  return escaped;
}

// A message box text for kdialog: always rich text, so that a text that looks like markup is not taken for
// it; the characters that markup reads are written as entities, and spaces and line breaks are kept.
std::string KDialogRichText(std::string_view text) {
  std::string rich = "<qt><p style=\"white-space:pre-wrap\">";
  for (char c : WithLineBreaks(text)) {
    switch (c) {
      case '&':
        rich += "&amp;";
        break;
      case '<':
        rich += "&lt;";
        break;
      case '>':
        rich += "&gt;";
        break;
      case '"':
        rich += "&quot;";
        break;
      default:
        rich.push_back(c);
    }
  }
  rich += "</p></qt>";
  // Doubling comes last and covers the finished markup, which has no backslashes of its own, so
  // only those of the message change. Line breaks are real newline characters by now and pass
  // through untouched.
  return KDialogEscapes(rich);
}

std::string LastLine(std::string_view text) {
  std::string trimmed(text);
  // Trailing line ends go first, otherwise the last line of "a\nb\n" would be empty instead of
  // "b".
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) {
    trimmed.pop_back();
  }
  const std::size_t newline = trimmed.find_last_of('\n');
  return newline == std::string::npos ? trimmed : trimmed.substr(newline + 1);
}

}  // namespace

const char* HelperProgram(DialogHelper helper) noexcept {
  return helper == DialogHelper::KDialog ? "kdialog" : "zenity";
}

std::optional<DialogHelper> ChooseDialogHelper(
    const std::function<std::optional<std::string>(const char*)>& environment,
    const std::function<bool(const char*)>& on_path) {
  if (!IsSet(environment, "DISPLAY") && !IsSet(environment, "WAYLAND_DISPLAY")) {
    return std::nullopt;
  }
  const std::optional<std::string> desktop = environment("XDG_CURRENT_DESKTOP");
  const bool kde = (desktop && ContainsKde(*desktop)) || IsSet(environment, "KDE_FULL_SESSION");
  // The desktop only sets the preference: the other helper is still tried when the first is not on
  // PATH.
  const DialogHelper order[2] = {kde ? DialogHelper::KDialog : DialogHelper::Zenity,
                                 kde ? DialogHelper::Zenity : DialogHelper::KDialog};
  for (DialogHelper helper : order) {
    if (on_path(HelperProgram(helper))) {
      return helper;
    }
  }
  return std::nullopt;
}

std::string CaseInsensitivePattern(std::string_view pattern) {
  std::string result;
  bool in_brackets = false;
  for (std::size_t index = 0; index < pattern.size(); ++index) {
    const char c = pattern[index];
    const unsigned char byte = static_cast<unsigned char>(c);
    // Inside a set, characters are copied until the closing bracket, since expanding a letter
    // there would nest brackets. For example "[!]a]B" becomes "[!]a][bB]". A set that is never
    // closed leaves the rest of the pattern unexpanded.
    if (in_brackets) {
      result.push_back(c);
      if (c == ']') {
        in_brackets = false;
      }
    } else if (c == '[') {
      in_brackets = true;
      result.push_back(c);
      // A ']' right after '[' (or "[!") belongs to the set.
      if (index + 1 < pattern.size() && (pattern[index + 1] == '!' || pattern[index + 1] == '^')) {
        result.push_back(pattern[++index]);
      }
      if (index + 1 < pattern.size() && pattern[index + 1] == ']') {
        result.push_back(pattern[++index]);
      }
    } else if (byte < 0x80 && std::isalpha(byte)) {
      result.push_back('[');
      result.push_back(LowerAscii(c));
      result.push_back(UpperAscii(c));
      result.push_back(']');
    } else {
      result.push_back(c);
    }
  }
  return result;
}

std::string WithLineBreaks(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (text[index] == '\r') {
      result.push_back('\n');
      // Skips the line feed of a CR LF pair so it counts once: "a\r\nb\rc" becomes "a\nb\nc".
      if (index + 1 < text.size() && text[index + 1] == '\n') {
        ++index;
      }
    } else {
      result.push_back(text[index]);
    }
  }
  return result;
}

std::vector<std::string> OpenDialogCommand(DialogHelper helper, const DialogSettings& settings) {
  const std::vector<FilterEntry> filters = ParseFilter(settings.Filter);
  if (helper == DialogHelper::KDialog) {
    // The Qt form, "Archivi (*.[iI][dD][lL])", entries separated by ";;": kdialog hands it to the file
    // dialog of the session, which shows the description and applies the patterns.
    std::string filter;
    for (const FilterEntry& entry : filters) {
      if (!filter.empty()) {
        filter += ";;";
      }
      filter += entry.description + " (" + JoinPatterns(entry.patterns) + ")";
    }
    // The start name and the filter are told apart by position, so FileName is passed even when
    // empty; leaving it out would make kdialog read the filter as the start name.
    return {"kdialog", "--title=" + settings.DialogTitle, "--getopenfilename", settings.FileName,
            KDialogEscapes(filter)};
  }
  std::vector<std::string> command = {"zenity", "--file-selection", "--no-markup",
                                      "--title=" + settings.DialogTitle};
  // Each entry becomes its own option, with the bar separating the description from its
  // space-separated patterns.
  for (const FilterEntry& entry : filters) {
    command.push_back("--file-filter=" + entry.description + " | " + JoinPatterns(entry.patterns));
  }
  if (!settings.FileName.empty()) {
    command.push_back("--filename=" + settings.FileName);
  }
  return command;
}

std::vector<std::string> MessageCommand(DialogHelper helper, const std::string& text) {
  if (helper == DialogHelper::KDialog) {
    return {"kdialog", std::string("--title=") + kApplicationTitle, "--msgbox=" + KDialogRichText(text)};
  }
  return {"zenity",
          "--info",
          "--no-markup",
          "--icon-name=",
          std::string("--title=") + kApplicationTitle,
          "--text=" + WithLineBreaks(text)};
}

std::vector<std::string> BusyCommand(DialogHelper helper) {
  if (helper == DialogHelper::KDialog) {
    return {"kdialog", std::string("--title=") + kApplicationTitle,
            std::string("--progressbar=") + KDialogEscapes(kBusyText), "0"};
  }
  // The indicator's lifetime hangs on its standard input: the caller holds the other end of the
  // pipe and closes it to make zenity go away.
  return {"zenity",
          "--progress",
          "--pulsate",
          "--no-cancel",
          "--auto-close",
          "--no-markup",
          std::string("--title=") + kApplicationTitle,
          std::string("--text=") + kBusyText};
}

std::vector<std::string> KDialogBusyCall(std::string_view reference, const std::string& method,
                                         const std::vector<std::string>& arguments) {
  // Only the first line of the output is read; without a newline, find gives npos and the whole
  // text is taken.
  std::string line(reference.substr(0, reference.find('\n')));
  const std::size_t space = line.find(' ');
  if (space == std::string::npos) {
    return {};
  }
  const std::string service = line.substr(0, space);
  const std::string path = Trimmed(std::string_view(line).substr(space + 1));
  // The reference is text printed by another program, so it is used only if the service starts
  // with kdialog's name and the path looks like a D-Bus object path. A line such as
  // "org.kde.kdialog-12 /ProgressDialog" passes; an empty result tells the caller there is nothing
  // to call.
  if (service.rfind("org.kde.kdialog", 0) != 0 || path.empty() || path.front() != '/') {
    return {};
  }
  std::vector<std::string> command = {
      "dbus-send",         "--session", "--type=method_call",
      "--dest=" + service, path,        "org.kde.kdialog.ProgressDialog." + method};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

std::optional<std::string> HelperFault(DialogHelper helper, const HelperOutcome& outcome) {
  const std::string program = std::string("\u00ab") + HelperProgram(helper) + "\u00bb";
  // The order of these checks matters: after a failed start the other fields mean nothing, and the
  // exit status counts only once a signal has been ruled out.
  if (outcome.spawn_error != 0) {
    return "impossibile avviare il programma " + program + ": " +
           std::error_code(outcome.spawn_error, std::generic_category()).message() + ".";
  }
  const std::string detail = LastLine(outcome.diagnostics);
  const std::string with_detail = detail.empty() ? std::string(".") : ": " + detail;
  if (!outcome.exited) {
    return program + " \u00e8 terminato per il segnale " + std::to_string(outcome.signal) + with_detail;
  }
  // Tested before the status, because a helper that cannot reach the display may end with 1, which
  // would otherwise be taken for the operator's cancel.
  if (outcome.diagnostics.find("cannot open display") != std::string::npos ||
      outcome.diagnostics.find("could not connect to display") != std::string::npos) {
    return program + " non riesce a raggiungere il display" + with_detail;
  }
  // 0 and 1 are answers of both helpers; kdialog also ends a message box closed from its frame with 2.
  const bool answer =
      outcome.status == 0 || outcome.status == 1 || (helper == DialogHelper::KDialog && outcome.status == 2);
  if (!answer) {
    return program + " \u00e8 terminato con lo stato " + std::to_string(outcome.status) + with_detail;
  }
  return std::nullopt;
}

DialogAnswer ReadDialogAnswer(DialogHelper helper, const HelperOutcome& outcome) {
  if (std::optional<std::string> fault = HelperFault(helper, outcome)) {
    return {DialogEnd::Failed, std::move(*fault)};
  }
  std::string chosen = outcome.output;
  // Removes just the one newline the helper adds after the path, since a file name may itself end
  // in a newline.
  if (!chosen.empty() && chosen.back() == '\n') {
    chosen.pop_back();
  }
  // kdialog's status 2 gets past HelperFault, so it ends here as a cancel as well.
  if (outcome.status != 0 || chosen.empty()) {
    return {DialogEnd::Cancelled, {}};
  }
  return {DialogEnd::Chosen, std::move(chosen)};
}

std::optional<std::string> AcceptChosenName(const std::string& chosen, const DialogSettings& settings,
                                            const std::function<bool(const std::string&)>& is_file) {
  std::string name = chosen;
  // Only the last component is looked at, so "/a.b/rete" has no extension. With DefaultExt "IDL"
  // the name "/a.b/rete.IDL" is tried, and it wins even if "/a.b/rete" also exists. When it is not
  // a file, the name stays as chosen.
  if (!settings.DefaultExt.empty() && !PathFromUtf8(chosen).has_extension()) {
    const std::string with_extension = chosen + "." + settings.DefaultExt;
    if (is_file(with_extension)) {
      name = with_extension;
    }
  }
  // Without the flag, a name that does not exist is returned as it is; with it, nullopt makes the
  // desktop dialog report the name and open again.
  if ((settings.Flags & kFlagFileMustExist) != 0 && !is_file(name)) {
    return std::nullopt;
  }
  return name;
}

}  // namespace collegamenti::platform
