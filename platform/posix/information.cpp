/*
 * Writes text, embedded nulls included, to stdout and reports success only once flushed.
 */
#include "platform/information.h"

#include <cstdio>

namespace collegamenti::platform {

bool WriteInformation(const std::string& text) noexcept {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

}  // namespace collegamenti::platform
