// --help and --version of a GUI program: it has no console of its own, so the text goes to a redirected
// standard output (a file or a pipe), else to the console of its parent (a prompt), else into a box.
#include <windows.h>

#include <string>

#include "platform/information.h"
#include "platform/platform.h"
#include "platform/win32/unicode.h"

namespace collegamenti::platform {
namespace {

// `text` with each "\n" written as "\r\n", as Windows programs write text to files and pipes.
std::string WithWindowsLineEnds(const std::string& text) {
  std::string converted;
  converted.reserve(text.size() + text.size() / 32);
  for (char c : text) {
    if (c == '\n') {
      converted.push_back('\r');
    }
    converted.push_back(c);
  }
  return converted;
}

bool WriteBytes(HANDLE handle, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    DWORD put = 0;
    if (!WriteFile(handle, bytes.data() + written, static_cast<DWORD>(bytes.size() - written), &put,
                   nullptr) ||
        put == 0) {
      return false;
    }
    written += put;
  }
  return true;
}

bool WriteToConsole(HANDLE console, const std::wstring& wide) {
  std::size_t written = 0;
  while (written < wide.size()) {
    DWORD put = 0;
    if (!WriteConsoleW(console, wide.data() + written, static_cast<DWORD>(wide.size() - written), &put,
                       nullptr) ||
        put == 0) {
      return false;
    }
    written += put;
  }
  return true;
}

}  // namespace

bool WriteInformation(const std::string& text) noexcept {
  try {
    // A standard output handed over by whoever started the program: a file or a pipe takes the bytes (as
    // UTF-8), a console the characters. One that takes nothing (closed at the other end, say) is passed by.
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output != nullptr && output != INVALID_HANDLE_VALUE) {
      const DWORD type = GetFileType(output);
      DWORD mode = 0;
      if (type == FILE_TYPE_CHAR && GetConsoleMode(output, &mode)) {
        if (WriteToConsole(output, win32::WideForDisplay(WithWindowsLineEnds(text)))) {
          return true;
        }
      } else if ((type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR) &&
                 WriteBytes(output, WithWindowsLineEnds(text))) {
        return true;
      }
    }
    // Started from a prompt: its console.
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
      const HANDLE console =
          CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
      bool written = false;
      if (console != INVALID_HANDLE_VALUE) {
        // The prompt has gone on meanwhile: the text starts on a line of its own.
        written = WriteToConsole(console, win32::WideForDisplay(WithWindowsLineEnds("\n" + text)));
        CloseHandle(console);
      }
      FreeConsole();
      if (written) {
        return true;
      }
    }
    // Started from a shortcut or Explorer: nobody reads a console, so the text goes into a box.
    std::string shown = text;
    while (!shown.empty() && shown.back() == '\n') {
      shown.pop_back();
    }
    return MessageBoxW(nullptr, win32::WideForDisplay(WithWindowsLineEnds(shown)).c_str(),
                       win32::WideForDisplay(kApplicationTitle).c_str(), MB_OK) != 0;
  } catch (...) {  // only an allocation can fail here
    return false;
  }
}

}  // namespace collegamenti::platform
