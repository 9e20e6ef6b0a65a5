/*
 * Asks the linked SQLite library at run time, not its header's version macro.
 */
#include "engine/version.h"

#include <sqlite3.h>

namespace collegamenti::engine {

std::string SqliteVersion() {
  return sqlite3_libversion();
}

}  // namespace collegamenti::engine
