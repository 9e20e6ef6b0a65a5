// What the integrity check says about a damaged file and what it blames, for the repair: the file's
// schema as far as it still reads, which b-trees the check names and whether they are only indexes, whether
// every table still reads whole, and which stored rows the check found damaged. Internal to the engine.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sqlite/sqlite.h"

namespace collegamenti::engine::repair {

bool StartsWith(std::string_view text, std::string_view prefix);

// Names SQLite keeps for itself; they cannot be created by a CREATE statement.
bool InternalName(std::string_view name);

// One row of the schema table.
struct SchemaObject {
  std::string type;
  std::string name;
  std::string table;
  std::int64_t root_page = 0;
  std::string sql;
};

// The damaged file's schema, as far as it can be read; empty when it cannot be read at all. Throws Failure
// for anything but damage, an I/O error or an engine error met on the way (7 out of memory, say).
std::vector<SchemaObject> ReadSchemaIfReadable(const Connection& database);

// The object named `name` (in any case), or nullptr.
const SchemaObject* FindObject(const std::vector<SchemaObject>& schema, std::string_view name);

// The names, each quoted, separated by commas.
std::string QuotedList(const std::vector<std::string>& names);

// What the check says about the damaged file: whether every problem lies in an index (so every row of
// every table can still be read in full), and which tables have damaged pages.
struct Blame {
  bool only_indexes = false;
  bool schema_damaged = false;
  bool check_stopped = false;          // the check itself ran into damage and did not finish
  bool index_page_unreadable = false;  // a page of a blamed index does not read as a b-tree page
  std::vector<std::string> damaged_tables;
  std::vector<std::string> damaged_indexes;
  std::vector<std::string> opening;  // what kept SQLite from opening the file, for the operator
};

// What the integrity check of the damaged file found: its lines, and whether the check itself ran into
// damage or an I/O error before its end (it then says nothing of what it did not reach).
struct CheckResult {
  std::vector<std::string> problems;
  bool stopped = false;

  bool Sound() const { return problems.empty() && !stopped; }
};

// Runs the integrity check on the damaged file. Throws Failure for anything but damage or an I/O error met
// by the check (3045 in use, 7 out of memory, ...).
CheckResult CheckDamagedFile(const Connection& database);

// The root page of the b-tree each page of `pages` belongs to, among the b-trees of `schema`, as far as
// their pages read (page -> root). Never throws: a b-tree that cannot be walked adds nothing.
std::map<std::int64_t, std::int64_t> RootsOfPages(const Connection& database,
                                                  const std::vector<SchemaObject>& schema,
                                                  const std::vector<std::int64_t>& pages);

// The page a problem of the check names without naming its b-tree ("Multiple uses for byte B of page P"),
// or nothing.
std::optional<std::int64_t> PageOfProblem(const std::string& problem);

// What the check blames in `schema`; `roots` gives the b-tree of a page a problem names alone
// (RootsOfPages). Cannot fail.
Blame BlameOf(const CheckResult& check, const std::vector<SchemaObject>& schema,
              const std::map<std::int64_t, std::int64_t>& roots = {});

// True when every table of the schema reads to its end through its own b-tree, every value of every row,
// without an index in the way. A table that cannot be read counts as false; it does not throw.
bool EveryTableReadsWhole(const Connection& database, const std::vector<SchemaObject>& schema);

// Registers the page-reading tables of the recovery extension (sqlite_dbdata, sqlite_dbptr) on the
// connection, once. False when they cannot be had.
bool EnsurePageTables(const Connection& database);

// A row whose stored cell the check found damaged (its overflow chain, say): it may come back with values
// that are not the ones written, so it is not left in its table as if it were sound. `fields` are the
// cell's record fields, as stored: what tells this cell's row from another cell's row that claims the
// same row id (or, in a table without row ids, the same primary key: its first `key_fields` fields).
struct SuspectRow {
  struct FreeValue {
    void operator()(sqlite3_value* value) const noexcept { sqlite3_value_free(value); }
  };
  std::string table;
  std::int64_t row_id = 0;     // a table with row ids
  std::size_t key_fields = 0;  // a table without row ids: its primary key's fields, which lead the record
  std::vector<std::unique_ptr<sqlite3_value, FreeValue>> fields;
};

// The rows whose cells on a leaf page stand out of order with the rest of their page, or are blamed by the
// check for their own bytes. For a table with row ids: the cells of the pages the check blames ("Tree R
// page P cell C: ..."), off the longest run of cells whose row ids rise; a cell blamed only for the order
// of its row id that stands in that run is a whole row beside stray bytes. For a table without row ids,
// whose keys the check sees only out of order in the table as a whole ("row not in PRIMARY KEY order for
// T"): the cells of every leaf page of that table off the longest run whose primary keys rise, compared as
// SQLite orders them (each key column's collation and direction). Throws Failure 7 when memory runs out;
// a cell or page that cannot be read is passed over.
std::vector<SuspectRow> SuspectRows(const Connection& database, const std::vector<std::string>& problems,
                                    const std::vector<SchemaObject>& schema);

}  // namespace collegamenti::engine::repair
