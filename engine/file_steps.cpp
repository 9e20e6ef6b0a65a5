#include "engine/file_steps.h"

#include <algorithm>

#include "engine/errors.h"
#include "engine/sqlite.h"
#include "platform/files.h"
#include "platform/text.h"

namespace collegamenti::engine {

void TakeExclusiveUse(Connection& connection) {
  // In exclusive locking mode a connection keeps every lock it has taken until it closes; an exclusive
  // transaction takes the strongest one at once, or fails (after the busy timeout) while anyone else holds
  // any lock on the file.
  connection.Execute("PRAGMA main.locking_mode = EXCLUSIVE");
  connection.Execute("BEGIN EXCLUSIVE");
  connection.Execute("COMMIT");
}

std::string JournalModeOf(const Connection& connection) {
  Statement mode(connection, "PRAGMA main.journal_mode");
  return platform::LowerCaseAscii(mode.Step() ? mode.Text(0) : std::string());
}

std::vector<std::string> IntegrityProblems(const Connection& connection, const char* pragma) {
  std::vector<std::string> problems;
  try {
    Statement check(connection, std::string("PRAGMA main.") + pragma + "(1000)");
    while (check.Step()) {
      const std::string row = check.Text(0);
      std::string::size_type start = 0;
      while (start <= row.size()) {
        const std::string::size_type end = std::min(row.find('\n', start), row.size());
        const std::string line = row.substr(start, end - start);
        if (!line.empty() && line != "ok" && line.rfind("*** in database ", 0) != 0) {
          problems.push_back(line);
        }
        start = end + 1;
      }
    }
  } catch (const Failure& failure) {
    if (failure.Number() != kDatabaseDamaged && failure.Number() != kDiskOrNetworkError) {
      throw;
    }
    problems.push_back(failure.Description());
  }
  return problems;
}

std::string NonUriPath(const std::string& path) {
  const std::string absolute = platform::AbsolutePath(path);
  return absolute.rfind("file:", 0) == 0 ? "./" + absolute : absolute;
}

}  // namespace collegamenti::engine
