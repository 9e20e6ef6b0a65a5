// Conversions between the program's UTF-8 text and the UTF-16 text of the Win32 API, done at the Win32
// boundary only: every path and message inside the program is UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace collegamenti::platform::win32 {

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD. Never fails.
std::string Utf8FromWide(std::wstring_view text);

// UTF-8 to UTF-16 for text that is only shown (messages, titles): an invalid byte becomes U+FFFD.
std::wstring WideForDisplay(std::string_view text);

// UTF-8 to UTF-16 for a path handed to the system. Throws Failure 75 naming the path when it is not valid
// UTF-8 or holds a null character, so that no other file than the one named can be reached.
std::wstring WidePath(const std::string& path);

}  // namespace collegamenti::platform::win32
