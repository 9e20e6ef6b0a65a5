#include "platform/win32/unicode.h"

#include <windows.h>

#include <cstdio>
#include <utility>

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

// Past this many characters a path takes the "\\?\" form: MAX_PATH, less the null and the longest
// suffix a companion file adds to a name ("-journal", "~", ".danneggiato-NN"...).
constexpr std::size_t kLongPathFrom = MAX_PATH - 1 - 24;

// `wide` in the "\\?\" form when it is long: absolute, with backslashes only, as the form needs.
// A path already in a form of its own ("\\?\", "\\.\") or that cannot be made absolute stays as it is.
std::wstring LongForm(std::wstring wide) {
  if (wide.size() < kLongPathFrom || wide.rfind(L"\\\\?\\", 0) == 0 || wide.rfind(L"\\\\.\\", 0) == 0) {
    return wide;
  }
  const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (needed == 0) {
    return wide;
  }
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) {
    return wide;
  }
  full.resize(length);
  if (full.rfind(L"\\\\", 0) == 0) {
    return L"\\\\?\\UNC\\" + full.substr(2);
  }
  return L"\\\\?\\" + full;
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

std::string Utf8FromSystemName(std::wstring_view text, std::int32_t number, const std::string& what) {
  if (text.empty()) {
    return {};
  }
  const int size = static_cast<int>(text.size());
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr, 0, nullptr, nullptr) >
      0) {
    return Utf8FromWide(text);
  }
  // The first code unit that is a surrogate without its partner.
  std::size_t at = 0;
  std::size_t characters = 0;
  while (at < text.size()) {
    const wchar_t unit = text[at];
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high && at + 1 < text.size() && text[at + 1] >= 0xDC00 && text[at + 1] <= 0xDFFF) {
      at += 2;
    } else if (high || low) {
      break;
    } else {
      ++at;
    }
    ++characters;
  }
  char code[8];
  std::snprintf(code, sizeof code, "%04X", at < text.size() ? static_cast<unsigned>(text[at]) : 0u);
  throw Failure(number, what + " '" + Utf8FromWide(text) + "' contiene al carattere " +
                            std::to_string(characters + 1) + " un surrogato UTF-16 spaiato (0x" + code +
                            "), che non è un carattere: non è un nome valido e non è stato usato.");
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
  return LongForm(std::move(wide));
}

}  // namespace collegamenti::platform::win32
