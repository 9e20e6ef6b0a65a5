// The version of the SQLite library the engine carries, for the program's --version line. Kept apart from
// engine.h so that the code printing it needs nothing else of the engine.
#pragma once

#include <string>

namespace collegamenti::engine {

// The version of the SQLite library linked into this program, e.g. "3.53.4". Never fails.
std::string SqliteVersion();

}  // namespace collegamenti::engine
