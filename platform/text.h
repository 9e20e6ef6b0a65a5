// Text helpers for every room above: case folding of the ASCII letters alone, the same whatever the locale
// (command words, journal modes and table names compare as SQLite's NOCASE does), and the quoting of a
// path or a name in a message. UTF-8 bytes outside ASCII pass through unchanged. Nothing here fails but
// an allocation.
#pragma once

#include <string>
#include <string_view>

namespace collegamenti::platform {

// `c` with A-Z turned into a-z; every other byte as it is.
constexpr char LowerAscii(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `c` with a-z turned into A-Z; every other byte as it is.
constexpr char UpperAscii(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// `text` with A-Z turned into a-z.
inline std::string LowerCaseAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    c = LowerAscii(c);
  }
  return lower;
}

// `text` with a-z turned into A-Z.
inline std::string UpperCaseAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    c = UpperAscii(c);
  }
  return upper;
}

// `text` between single quotes, as messages show a path or a name.
inline std::string Quoted(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.append(1, '\'').append(text).append(1, '\'');
  return quoted;
}

}  // namespace collegamenti::platform
