#include "platform/win32/unicode.h"

#include <windows.h>

#include "base/error_state.h"
#include "platform/files.h"

namespace collegamenti::platform::win32 {
namespace {

std::wstring Widen(std::string_view text, DWORD flags, bool& valid) {
  valid = true;
  if (text.empty()) {
    return {};
  }
  const int size = static_cast<int>(text.size());
  const int needed = MultiByteToWideChar(CP_UTF8, flags, text.data(), size, nullptr, 0);
  if (needed <= 0) {
    valid = false;
    return {};
  }
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  MultiByteToWideChar(CP_UTF8, flags, text.data(), size, wide.data(), needed);
  return wide;
}

}  // namespace

std::string Utf8FromWide(std::wstring_view text) {
  if (text.empty()) {
    return {};
  }
  const int size = static_cast<int>(text.size());
  const int needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) {
    return {};
  }
  std::string narrow(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), needed, nullptr, nullptr);
  return narrow;
}

std::wstring WideForDisplay(std::string_view text) {
  bool valid = true;
  return Widen(text, 0, valid);
}

std::wstring WidePath(const std::string& path) {
  bool valid = true;
  std::wstring wide = Widen(path, MB_ERR_INVALID_CHARS, valid);
  if (!valid || wide.find(L'\0') != std::wstring::npos) {
    throw Failure(kPathFileAccessError, "Il percorso '" + path + "' non è un nome di file valido.");
  }
  return wide;
}

}  // namespace collegamenti::platform::win32
