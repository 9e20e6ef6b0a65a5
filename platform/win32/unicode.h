// Conversions between the program's UTF-8 text and the UTF-16 text of the Win32 API, done at the Win32
// boundary only: every path and message inside the program is UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace collegamenti::platform::win32 {

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD. Never fails.
std::string Utf8FromWide(std::wstring_view text);

// UTF-16 to UTF-8 for a name the system hands over (the command line, the file chosen in the dialog), which
// must stay the name it is. Throws Failure `number` when it holds an unpaired surrogate, which no UTF-8
// text can carry (U+FFFD in its place would name another file): the text says what (`what`, as "Il nome
// del file scelto"), which code unit at which character, and shows the name with U+FFFD there.
std::string Utf8FromSystemName(std::wstring_view text, std::int32_t number, const std::string& what);

// UTF-8 to UTF-16 for text that is only shown (messages, titles): an invalid byte becomes U+FFFD.
std::wstring WideForDisplay(std::string_view text);

// UTF-8 to UTF-16 for a path handed to the system. Throws Failure 75 naming the path when it is not valid
// UTF-8 or holds a null character, so that no other file than the one named can be reached. A path too long
// for the system's classic limit (MAX_PATH, less room for a companion's suffix) is made absolute and given
// the "\\?\" form (or "\\?\UNC\" for a share), which every version of Windows takes at any length.
std::wstring WidePath(const std::string& path);

}  // namespace collegamenti::platform::win32
