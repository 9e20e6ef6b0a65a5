/*
 * Builds SQLite fixtures and reads results back through the SQLite C API, and reads or writes
 * whole files through streams. Each SQL helper opens its own connection in a Handle that closes on
 * return, so calls share nothing but the file on disk. QueryValue narrows what QuerySql returns,
 * and MakeOldFormatHeader edits the bytes that ReadFileBytes gives and WriteFileBytes puts back.
 * SQL errors come out as std::runtime_error with the path and SQLite's message.
 */
#include "tests/support/sqlite_files.h"

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/files.h"

namespace collegamenti::testing {

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "collegamenti-test-XXXXXX").string();
#ifdef _WIN32
  // A random name, created only if it is new, so that a folder left by an earlier run is never reused.
  pattern.resize(pattern.size() - 6);
  std::random_device random;
  for (;;) {
    const std::string candidate = pattern + std::to_string(random()) + std::to_string(random());
    if (std::filesystem::create_directory(platform::PathFromUtf8(candidate))) {
      path_ = candidate;
      break;
    }
  }
#else
  // mkdtemp writes the final name over the six X's in place, so it needs a writable buffer ending
  // in NUL.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = buffer.data();
#endif
}

TempFolder::~TempFolder() {
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(platform::PathFromUtf8(path_), ignored);
}

namespace {

struct Handle {
  sqlite3* db = nullptr;
  explicit Handle(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      throw std::runtime_error("cannot open " + path + ": " + sqlite3_errmsg(db));
    }
  }
  ~Handle() { sqlite3_close(db); }
};

}  // namespace

void RunSql(const std::string& path, const std::string& sql) {
  Handle handle(path);
  char* message = nullptr;
  if (sqlite3_exec(handle.db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message != nullptr ? message : "?";
    sqlite3_free(message);
    throw std::runtime_error("SQL failed on " + path + ": " + text + "\n" + sql);
  }
}

std::vector<std::vector<std::string>> QuerySql(const std::string& path, const std::string& sql) {
  Handle handle(path);
  sqlite3_stmt* statement = nullptr;
  // Only the first statement of `sql` is compiled: no tail pointer is taken, so anything after its
  // semicolon is ignored.
  if (sqlite3_prepare_v2(handle.db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    throw std::runtime_error("cannot prepare on " + path + ": " + sqlite3_errmsg(handle.db) + "\n" + sql);
  }
  std::vector<std::vector<std::string>> rows;
  int result;
  while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
      // SQLite returns a null pointer for NULL, which becomes the text "NULL"; a stored string
      // 'NULL' reads the same.
      const unsigned char* text = sqlite3_column_text(statement, column);
      row.emplace_back(text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
    }
    rows.push_back(std::move(row));
  }
  // Finalized before the result is checked, so the connection can close on either path; finalizing
  // a failed statement leaves its error for sqlite3_errmsg.
  sqlite3_finalize(statement);
  if (result != SQLITE_DONE) {
    throw std::runtime_error("query failed on " + path + ": " + sqlite3_errmsg(handle.db));
  }
  return rows;
}

std::string QueryValue(const std::string& path, const std::string& sql) {
  const auto rows = QuerySql(path, sql);
  return rows.empty() || rows.front().empty() ? std::string() : rows.front().front();
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(platform::PathFromUtf8(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(platform::PathFromUtf8(path), ignored);
}

std::set<std::string> FolderEntries(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(platform::PathFromUtf8(folder))) {
    const std::u8string name = entry.path().filename().u8string();
    names.insert(std::string(name.begin(), name.end()));
  }
  return names;
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(platform::PathFromUtf8(path), std::ios::binary | std::ios::trunc);
  out << bytes;
}

void MakeOldFormatHeader(const std::string& path) {
  std::string bytes = ReadFileBytes(path);
  if (bytes.size() < 100) {
    throw std::runtime_error("no database header in " + path);
  }
  for (int i = 28; i < 32; ++i) {
    bytes[i] = '\0';
  }
  // The change counter is in bytes 24-27. XOR with a nonzero constant makes every copied byte
  // differ from its source: a counter byte 0x03 becomes 0x59.
  for (int i = 92; i < 96; ++i) {
    bytes[i] = static_cast<char>(bytes[i - 92 + 24] ^ 0x5a);
  }
  WriteFileBytes(path, bytes);
}

}  // namespace collegamenti::testing
