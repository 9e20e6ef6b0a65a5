// Pure text helpers of the Win32 backend, free of windows.h so that they can be tested on any system:
// where a process's command line ends its program name, and the double-null list an open dialog's filter
// becomes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace collegamenti::platform::win32 {

// The part of a Windows command line (as GetCommandLineW gives it) that follows the program's name, as
// Windows itself splits the name off: a name that starts with a double quote runs to the next double quote
// (spaces and tabs inside it included) and ends right after it; an unquoted name ends at the first space or
// tab. What follows is returned as it stands: leading blanks, quotes and everything else kept. A quoted
// name with no closing quote takes the whole line. Never fails.
template <class Char>
std::basic_string_view<Char> ArgumentsAfterProgramName(std::basic_string_view<Char> command_line) {
  std::size_t end = 0;
  if (!command_line.empty() && command_line[0] == Char('"')) {
    const std::size_t closing = command_line.find(Char('"'), 1);
    end = closing == std::basic_string_view<Char>::npos ? command_line.size() : closing + 1;
  } else {
    while (end < command_line.size() && command_line[end] != Char(' ') && command_line[end] != Char('\t')) {
      ++end;
    }
  }
  return command_line.substr(end);
}

// The filter of the open dialog ("description|pattern", possibly several pairs) as OPENFILENAMEW wants it:
// every bar becomes a null character and the list ends with two of them. An empty filter stays empty (no
// filter at all). Never fails.
template <class Char>
std::basic_string<Char> OpenDialogFilter(std::basic_string_view<Char> filter) {
  if (filter.empty()) {
    return {};
  }
  std::basic_string<Char> list(filter);
  for (Char& c : list) {
    if (c == Char('|')) {
      c = Char('\0');
    }
  }
  list.push_back(Char('\0'));
  list.push_back(Char('\0'));
  return list;
}

}  // namespace collegamenti::platform::win32
