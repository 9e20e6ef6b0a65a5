// Helpers for tests of the repair on real files: bytes overwritten in place on a page, the check of a file
// that may not even open, and a repair that must report what it could not bring back.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <fstream>
#include <string>

#include "base/error_state.h"
#include "engine/engine.h"
#include "platform/file_system.h"
#include "tests/support/sqlite_files.h"

namespace collegamenti::testing {

// Writes `bytes` at `offset` of page `page` (1-based) of a file of 4096-byte pages.
inline void Overwrite(const std::string& path, int page, int offset, const std::string& bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(page - 1) * 4096 + offset);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// False also when the check cannot even run.
inline bool PassesCheck(const std::string& path) {
  try {
    return QueryValue(path, "PRAGMA integrity_check") == "ok";
  } catch (const std::exception&) {
    return false;
  }
}

// Repairs a file that cannot come through whole: the repair must still replace it, then say what is
// missing and where the damaged original is. Returns that text.
inline std::string RepairReportingLoss(const std::string& path) {
  try {
    engine::DBEngine(platform::SystemFileSystem()).RepairDatabase(path);
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.Number(), 3049) << failure.Description();
    EXPECT_EQ(failure.Description().rfind("Database riparato: ", 0), 0u) << failure.Description();
    EXPECT_NE(failure.Description().find("l'originale danneggiato è in '" + path + ".danneggiato"),
              std::string::npos)
        << failure.Description();
    return failure.Description();
  }
  ADD_FAILURE() << "the repair reported no loss";
  return "";
}

}  // namespace collegamenti::testing
