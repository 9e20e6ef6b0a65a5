// The command-line tokenizer: the raw text after the program's name split into the argument array.
//
// Only space and tab separate arguments; runs of them count as one, and leading or trailing ones produce
// nothing. Quote characters are ordinary characters: they neither group words nor get removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace collegamenti::app {

// Indices 0 to n, n being the number of arguments found. Element 0 is always empty; elements 1 to n hold the
// arguments in order. UpperBound() is n.
struct ArgumentArray {
  std::vector<std::string> Elements;

  std::int32_t UpperBound() const noexcept { return static_cast<std::int32_t>(Elements.size()) - 1; }
  const std::string& operator[](std::int32_t index) const {
    return Elements.at(static_cast<std::size_t>(index));
  }
};

inline constexpr std::int32_t kDefaultMaxArgs = 10;

// Splits `raw` into at most MaxArgs (10 when absent) arguments. Scanning stops when argument MaxArgs + 1
// would begin: it and everything after it are dropped. Never fails.
ArgumentArray SplitCommandLine(std::string_view raw, std::optional<std::int32_t> MaxArgs = std::nullopt);

// The argument array of this process, from the platform's raw command-line text. Throws Failure only if the
// platform cannot give the text.
ArgumentArray GetCommandLine(platform::Platform& platform,
                             std::optional<std::int32_t> MaxArgs = std::nullopt);

}  // namespace collegamenti::app
