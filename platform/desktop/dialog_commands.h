// The command lines of the desktop's dialog helpers (zenity, kdialog) and the reading of what they answer.
// Everything here is a pure function of its inputs, so that what reaches a helper can be checked without a
// display: every value travels as one argv element, joined to its flag (`--title=...`) so a value that
// starts with '-' stays a value, and zenity gets `--no-markup` so no text is read as Pango markup. kdialog
// reads backslash escapes and rich text in some values; those values are escaped so they show literally.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace collegamenti::platform {

enum class DialogHelper { Zenity, KDialog };

// The program name looked up on PATH: "zenity" or "kdialog".
const char* HelperProgram(DialogHelper helper) noexcept;

// The helper for the dialogs of this session, or none (then the console serves): a display must be there
// (DISPLAY or WAYLAND_DISPLAY not empty); under KDE (XDG_CURRENT_DESKTOP names KDE, or KDE_FULL_SESSION is
// set) kdialog comes first, elsewhere zenity. `environment` returns a variable's value or nullopt;
// `on_path` says whether a program can be found on PATH.
std::optional<DialogHelper> ChooseDialogHelper(
    const std::function<std::optional<std::string>(const char*)>& environment,
    const std::function<bool(const char*)>& on_path);

// A file-name pattern that matches whatever the case of its ASCII letters: "*.IDL" -> "*.[iI][dD][lL]".
// Bracket expressions already in the pattern are copied as they are.
std::string CaseInsensitivePattern(std::string_view pattern);

// A message text with every carriage return (alone or before a line feed) as one line feed.
std::string WithLineBreaks(std::string_view text);

// argv of the modal file-open dialog for `settings`: its title, one file filter per "description|pattern"
// pair of Filter (patterns separated by ';', each matching in any case), and FileName as the preset when
// it is not empty (an empty preset sets no initial folder).
std::vector<std::string> OpenDialogCommand(DialogHelper helper, const DialogSettings& settings);

// argv of the modal message box: OK only, no icon (where the helper allows it), kApplicationTitle as title,
// `text` shown literally with its carriage returns as line breaks.
std::vector<std::string> MessageCommand(DialogHelper helper, const std::string& text);

// The text of the busy indicator.
inline constexpr const char* kBusyText = "Attendere\u2026";

// argv of the busy indicator: a pulsating bar without buttons. zenity's reads its standard input and closes
// itself when that input ends; kdialog's prints a D-Bus reference and runs on in the background.
std::vector<std::string> BusyCommand(DialogHelper helper);

// argv that calls `method` with `arguments` (D-Bus typed, e.g. "boolean:false") on the kdialog busy
// indicator whose reference it printed ("service /path"), or an empty vector when the reference is not
// one of kdialog's.
std::vector<std::string> KDialogBusyCall(std::string_view reference, const std::string& method,
                                         const std::vector<std::string>& arguments = {});

// How a helper run ended, as the process runner saw it.
struct HelperOutcome {
  int spawn_error = 0;      // errno of a failed start (then nothing else is meaningful)
  bool exited = false;      // ended by exit (else by a signal)
  int status = 0;           // exit status, when exited
  int signal = 0;           // the signal that ended it, when not exited
  std::string output;       // standard output
  std::string diagnostics;  // the end of standard error
};

// A helper's fault, or nullopt when it ran and answered: it could not be started, it was killed, it ended
// with a status that is not an answer (0 or 1; kdialog also 2), or it could not reach the display. The text
// names the program and the cause, in Italian.
std::optional<std::string> HelperFault(DialogHelper helper, const HelperOutcome& outcome);

enum class DialogEnd { Chosen, Cancelled, Failed };

struct DialogAnswer {
  DialogEnd end = DialogEnd::Cancelled;
  std::string text;  // the chosen path (Chosen) or the cause (Failed)
};

// What a finished file-open dialog answered: status 0 with a path is a choice; status 1, or 0 with no path,
// is the operator's cancel; anything HelperFault reports is a failure.
DialogAnswer ReadDialogAnswer(DialogHelper helper, const HelperOutcome& outcome);

// The name the dialog hands back for `chosen`: with "." + DefaultExt appended when `chosen` has no extension
// and that file exists; nullopt when the settings require an existing file and the result is not one.
std::optional<std::string> AcceptChosenName(const std::string& chosen, const DialogSettings& settings,
                                            const std::function<bool(const std::string&)>& is_file);

}  // namespace collegamenti::platform
