// Real SQLite files for tests: a fresh temporary folder per test, and direct use of the SQLite C API to
// build fixtures and read results back, independent of the engine under test.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace collegamenti::testing {

// The engine's catalog table as the engine makes it, for fixtures that hold links or stored attributes
// before the engine has ever opened the file.
inline const std::string kCatalogDdl =
    "CREATE TABLE sys_tabledefs(name TEXT PRIMARY KEY COLLATE NOCASE, attributes INTEGER NOT NULL,"
    " connect TEXT, source_table TEXT);";

// A fresh folder under the system's temp folder, removed with everything in it on destruction.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& Path() const noexcept { return path_; }
  // The path of `name` inside the folder.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Creates (or opens) the SQLite file at `path` and runs `sql` in it. Aborts the test on error.
void RunSql(const std::string& path, const std::string& sql);

// Rows of a query on the SQLite file at `path`, each value as text (NULL as "NULL"). Aborts on error.
std::vector<std::vector<std::string>> QuerySql(const std::string& path, const std::string& sql);

// The first column of the first row of a query, or "" when there is none.
std::string QueryValue(const std::string& path, const std::string& sql);

// Whole file contents, for byte-for-byte comparisons; "" for a missing file. Paths are UTF-8 everywhere.
std::string ReadFileBytes(const std::string& path);
bool FileExists(const std::string& path);

// The names of the entries of a folder, as UTF-8.
std::set<std::string> FolderEntries(const std::string& folder);
void WriteFileBytes(const std::string& path, const std::string& bytes);

// Gives the database at `path` the header a SQLite older than 3.7.0 leaves: no page count (bytes 28-31
// zero) and a "version valid for" number (bytes 92-95) that differs from the change counter, so that
// SQLite trusts neither and a write transaction would rewrite them.
void MakeOldFormatHeader(const std::string& path);

}  // namespace collegamenti::testing
