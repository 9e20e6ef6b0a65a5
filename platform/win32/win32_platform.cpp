#include "platform/win32/win32_platform.h"

#include <windows.h>
// need windows.h before them
#include <cderr.h>
#include <commdlg.h>

#include <cstdio>
#include <string_view>

#include "platform/files.h"
#include "platform/win32/command_line.h"
#include "platform/win32/unicode.h"

namespace collegamenti::platform::win32 {
namespace {

// The runtime's "invalid procedure call or argument": what a refused platform call reports.
constexpr std::int32_t kInvalidCall = 5;

// The size of the dialog's file-name buffer, in characters, null included: the longest path Windows
// has, since the program declares itself aware of long paths.
constexpr DWORD kFileNameBufferSize = 32768;

// Puts the process's current folder back on destruction. The open dialog may move it to the folder the
// operator browsed to.
class CurrentFolderKeeper {
 public:
  CurrentFolderKeeper() {
    const DWORD needed = GetCurrentDirectoryW(0, nullptr);
    if (needed > 0) {
      folder_.resize(needed);
      const DWORD written = GetCurrentDirectoryW(needed, folder_.data());
      folder_.resize(written < needed ? written : 0);
    }
  }
  ~CurrentFolderKeeper() {
    if (!folder_.empty()) {
      SetCurrentDirectoryW(folder_.c_str());
    }
  }
  CurrentFolderKeeper(const CurrentFolderKeeper&) = delete;
  CurrentFolderKeeper& operator=(const CurrentFolderKeeper&) = delete;

 private:
  std::wstring folder_;
};

std::string Hex(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04lX", static_cast<unsigned long>(value));
  return text;
}

}  // namespace

std::optional<std::string> Win32Dialog::RunOpenDialog(const DialogSettings& settings) {
  const std::wstring filter = OpenDialogFilter<wchar_t>(WideForDisplay(settings.Filter));
  const std::wstring title = WideForDisplay(settings.DialogTitle);
  const std::wstring default_ext = WideForDisplay(settings.DefaultExt);
  const std::wstring preset = WideForDisplay(settings.FileName);
  if (preset.size() >= kFileNameBufferSize) {
    throw Failure(kDialogFailure, "Impossibile aprire la finestra di selezione del file: il nome proposto '" +
                                      settings.FileName + "' è troppo lungo.");
  }
  std::wstring buffer(kFileNameBufferSize, L'\0');
  buffer.replace(0, preset.size(), preset);

  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = nullptr;
  dialog.lpstrFilter = filter.empty() ? nullptr : filter.c_str();
  dialog.lpstrFile = buffer.data();
  dialog.nMaxFile = kFileNameBufferSize;
  dialog.lpstrTitle = title.empty() ? nullptr : title.c_str();
  dialog.lpstrDefExt = default_ext.empty() ? nullptr : default_ext.c_str();
  // The flags as given, but for those that would make the system call a hook or load a template that this
  // backend does not supply, or return several names in a form FileName cannot carry.
  dialog.Flags = static_cast<DWORD>(settings.Flags) &
                 ~DWORD{OFN_ENABLEHOOK | OFN_ENABLETEMPLATE | OFN_ENABLETEMPLATEHANDLE |
                        OFN_ALLOWMULTISELECT | OFN_ENABLEINCLUDENOTIFY};

  CurrentFolderKeeper keeper;
  if (GetOpenFileNameW(&dialog)) {
    return Utf8FromSystemName(std::wstring_view(buffer.c_str()), kDialogFailure, "Il nome del file scelto");
  }
  const DWORD error = CommDlgExtendedError();
  if (error == 0) {
    return std::nullopt;
  }
  if (error == FNERR_BUFFERTOOSMALL) {
    // The buffer's first two bytes then hold the length the name needed.
    const unsigned needed = static_cast<unsigned>(buffer[0]);
    throw Failure(kDialogFailure,
                  "Il nome del file scelto è troppo lungo" +
                      (needed > 0 ? " (" + std::to_string(needed) + " caratteri)" : std::string()) +
                      ": al massimo " + std::to_string(kFileNameBufferSize - 1) + " caratteri.");
  }
  throw Failure(
      kDialogFailure,
      "Impossibile aprire la finestra di selezione del file (errore della finestra " + Hex(error) + ").");
}

std::string Win32Platform::RawCommandLine() {
  const wchar_t* line = GetCommandLineW();
  if (line == nullptr) {
    return {};
  }
  return Utf8FromSystemName(ArgumentsAfterProgramName(std::wstring_view(line)), kPathFileAccessError,
                            "La riga di comando");
}

void Win32Platform::ShowMessage(const std::string& text) {
  const std::wstring wide = WideForDisplay(text);
  if (MessageBoxW(nullptr, wide.c_str(), WideForDisplay(kApplicationTitle).c_str(), MB_OK) == 0) {
    throw Failure(kInvalidCall, "Impossibile mostrare il messaggio (errore di sistema " +
                                    std::to_string(GetLastError()) + ").");
  }
}

void Win32Platform::SetMousePointer(MousePointer pointer) {
  HCURSOR cursor = LoadCursorW(nullptr, pointer == MousePointer::Wait ? IDC_WAIT : IDC_ARROW);
  if (cursor == nullptr) {
    throw Failure(kInvalidCall, "Impossibile cambiare il puntatore del mouse (errore di sistema " +
                                    std::to_string(GetLastError()) + ").");
  }
  SetCursor(cursor);
}

}  // namespace collegamenti::platform::win32
