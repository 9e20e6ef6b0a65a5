/*
 * One left-to-right pass appends each non-blank character straight to the element numbered by the
 * running count.
 */
#include "app/command_line.h"

namespace collegamenti::app {

ArgumentArray SplitCommandLine(std::string_view raw, std::optional<std::int32_t> MaxArgs) {
  const std::int32_t max_args = MaxArgs.value_or(kDefaultMaxArgs);
  ArgumentArray arguments;
  arguments.Elements.resize(static_cast<std::size_t>(max_args) + 1);
  std::int32_t count = 0;
  bool in_token = false;
  for (char c : raw) {
    if (c != ' ' && c != '\t') {
      if (!in_token) {
        // Tested only where a token starts, so the last allowed one is still read to its end.
        if (count == max_args) {
          break;
        }
        ++count;
        in_token = true;
      }
      arguments.Elements[static_cast<std::size_t>(count)].push_back(c);
    } else {
      in_token = false;
    }
  }
  // Trims unused slots so UpperBound() equals count: "a b" leaves three elements, blank text one.
  arguments.Elements.resize(static_cast<std::size_t>(count) + 1);
  return arguments;
}

ArgumentArray GetCommandLine(platform::Platform& platform, std::optional<std::int32_t> MaxArgs) {
  return SplitCommandLine(platform.RawCommandLine(), MaxArgs);
}

}  // namespace collegamenti::app
