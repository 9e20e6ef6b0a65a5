// libFuzzer target: a whole repair (RIPARA) of a small damaged file, in process. The input is written to a
// file in a folder of its own, DBEngine::RepairDatabase runs on it, and every file the repair made there is
// removed afterwards. Whatever the repair ends with is accepted as long as it ends, within the fuzzer's
// time and memory limits, in the one way the engine fails (a Failure with a number): any other exception,
// a fault or a leak stops the fuzzer. A file the repair calls repaired, or leaves as sound, must then pass
// SQLite's integrity check.
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "base/error_state.h"
#include "engine/engine.h"
#include "platform/file_system.h"

namespace {

// Ends the run with `what` when `holds` is false: libFuzzer keeps the input that broke the promise.
void Require(bool holds, const std::string& what) {
  if (!holds) {
    std::fprintf(stderr, "repair_fuzzer: %s\n", what.c_str());
    std::abort();
  }
}

// The folder the inputs are repaired in: made under the system's temporary folder on first use, emptied
// after every input, and removed with everything in it when the process ends.
class WorkFolder {
 public:
  WorkFolder() {
    const std::string pattern =
        (std::filesystem::temp_directory_path() / "collegamenti-fuzz-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    Require(::mkdtemp(buffer.data()) != nullptr, "no temporary folder for the repair");
    path_ = buffer.data();
  }
  ~WorkFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  const std::filesystem::path& Path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// The integrity check's first line on the file at `path`, opened read-only.
std::string IntegrityCheck(const std::string& path) {
  sqlite3* db = nullptr;
  std::string result = "(no answer)";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      result = text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
    } else {
      result = sqlite3_errmsg(db);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const WorkFolder work;
  const std::filesystem::path& folder = work.Path();
  const std::string path = (folder / "gestione.mdb").string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    Require(static_cast<bool>(out.flush()), "the input could not be written");
  }
  // Left as sound (or mended in place) when the repair returns, rebuilt when it kept the original.
  bool sound_or_rebuilt = true;
  {
    collegamenti::engine::DBEngine engine(collegamenti::platform::SystemFileSystem());
    collegamenti::engine::RepairOutcome outcome;
    try {
      engine.RepairDatabase(path, {}, &outcome);
    } catch (const collegamenti::Failure& failure) {
      Require(failure.Number() != 0, "a failure without a number: " + failure.Description());
      sound_or_rebuilt = !outcome.kept_original.empty();
    }
  }
  if (sound_or_rebuilt) {
    const std::string check = IntegrityCheck(path);
    Require(check == "ok", "the repaired file fails the integrity check: " + check);
  }
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    std::filesystem::remove_all(entry.path(), ignored);
  }
  return 0;
}
