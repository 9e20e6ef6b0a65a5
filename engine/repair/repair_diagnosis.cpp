#include "engine/repair/repair_diagnosis.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/errors.h"
#include "engine/in_place/file_steps.h"
#include "platform/text.h"

// The page-reading tables of the recovery extension (sqlite_dbdata, sqlite_dbptr), registered on a
// connection.
extern "C" int sqlite3_dbdata_init(sqlite3* db, char** error, const sqlite3_api_routines* api);

namespace collegamenti::engine::repair {
namespace {

bool SameNameIgnoringCase(std::string_view first, std::string_view second) {
  if (first.size() != second.size()) {
    return false;
  }
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (platform::LowerAscii(first[i]) != platform::LowerAscii(second[i])) {
      return false;
    }
  }
  return true;
}

void AddOnce(std::vector<std::string>& names, const std::string& name) {
  for (const std::string& known : names) {
    if (known == name) {
      return;
    }
  }
  names.push_back(name);
}

// The b-tree a problem names: "Tree N page ..." gives its root page.
std::optional<std::int64_t> BlamedRoot(const std::string& problem) {
  if (!StartsWith(problem, "Tree ")) {
    return std::nullopt;
  }
  std::int64_t root = 0;
  std::size_t at = 5;
  for (; at < problem.size() && problem[at] >= '0' && problem[at] <= '9' && root < (std::int64_t{1} << 40);
       ++at) {
    root = root * 10 + (problem[at] - '0');
  }
  if (at == 5) {
    return std::nullopt;
  }
  return root;
}

// Reads the number that follows `word` in `text` from `at` on; moves `at` past it.
std::optional<std::int64_t> NumberAfter(const std::string& text, std::string_view word, std::size_t& at) {
  if (text.compare(at, word.size(), word) != 0) {
    return std::nullopt;
  }
  at += word.size();
  std::int64_t number = 0;
  const std::size_t first = at;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && number < (std::int64_t{1} << 40); ++at) {
    number = number * 10 + (text[at] - '0');
  }
  return at == first ? std::nullopt : std::optional<std::int64_t>(number);
}

}  // namespace

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool InternalName(std::string_view name) {
  return name.size() >= 7 && SameNameIgnoringCase(name.substr(0, 7), "sqlite_");
}

std::vector<SchemaObject> ReadSchemaIfReadable(const Connection& database) {
  std::vector<SchemaObject> objects;
  try {
    Statement rows(database,
                   "SELECT type, name, tbl_name, rootpage, sql FROM main.sqlite_schema ORDER BY rowid");
    while (rows.Step()) {
      objects.push_back({rows.Text(0), rows.Text(1), rows.Text(2), rows.IsNull(3) ? 0 : rows.Integer(3),
                         rows.IsNull(4) ? std::string() : rows.Text(4)});
    }
  } catch (const Failure& failure) {
    if (failure.Number() != kDatabaseDamaged && failure.Number() != kDiskOrNetworkError &&
        failure.Number() != kEngineError && failure.Number() != kNotADatabase) {
      throw;
    }
  }
  return objects;
}

const SchemaObject* FindObject(const std::vector<SchemaObject>& schema, std::string_view name) {
  for (const SchemaObject& object : schema) {
    if (SameNameIgnoringCase(object.name, name)) {
      return &object;
    }
  }
  return nullptr;
}

std::string QuotedList(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) {
    list += (list.empty() ? "" : ", ") + Quoted(name);
  }
  return list;
}

CheckResult CheckDamagedFile(const Connection& database) {
  CheckResult check;
  try {
    ForEachIntegrityLine(database, "integrity_check",
                         [&](std::string line) { check.problems.push_back(std::move(line)); });
  } catch (const Failure& failure) {
    if (failure.Number() != kDatabaseDamaged && failure.Number() != kDiskOrNetworkError &&
        failure.Number() != kNotADatabase) {
      throw;
    }
    check.stopped = true;
  }
  return check;
}

std::optional<std::int64_t> PageOfProblem(const std::string& problem) {
  if (BlamedRoot(problem)) {
    return std::nullopt;
  }
  // The last "page P" of the line ("Page P: ...", "... of page P", "On page P at right child: ...").
  const std::string lower = platform::LowerCaseAscii(problem);
  std::optional<std::int64_t> page;
  for (std::size_t at = lower.find("page "); at != std::string::npos; at = lower.find("page ", at + 1)) {
    std::size_t digits = at;
    if (const std::optional<std::int64_t> number = NumberAfter(lower, "page ", digits)) {
      page = number;
    }
  }
  return page;
}

std::map<std::int64_t, std::int64_t> RootsOfPages(const Connection& database,
                                                  const std::vector<SchemaObject>& schema,
                                                  const std::vector<std::int64_t>& pages) {
  std::map<std::int64_t, std::int64_t> roots;
  if (pages.empty() || !EnsurePageTables(database)) {
    return roots;
  }
  for (const SchemaObject& object : schema) {
    if (object.root_page <= 0) {
      continue;
    }
    try {
      Statement walk(
          database,
          "WITH RECURSIVE tree(p) AS (SELECT ?1 UNION SELECT child FROM sqlite_dbptr('main'), tree "
          "WHERE pgno = p) SELECT p FROM tree");
      walk.Bind(1, object.root_page);
      while (walk.Step()) {
        const std::int64_t page = walk.Integer(0);
        if (std::find(pages.begin(), pages.end(), page) != pages.end()) {
          roots.emplace(page, object.root_page);
        }
      }
    } catch (const Failure& failure) {
      if (failure.Number() == kOutOfMemory) {
        return roots;
      }
    }
  }
  return roots;
}

Blame BlameOf(const CheckResult& check, const std::vector<SchemaObject>& schema,
              const std::map<std::int64_t, std::int64_t>& roots) {
  Blame blame;
  blame.check_stopped = check.stopped;
  blame.only_indexes = !check.Sound() && !schema.empty();
  for (const std::string& problem : check.problems) {
    // An index whose entries disagree with its table: the table itself was read whole to say so.
    if ((StartsWith(problem, "row ") && problem.find(" missing from index ") != std::string::npos) ||
        StartsWith(problem, "wrong # of entries in index ") ||
        StartsWith(problem, "non-unique entry in index ")) {
      continue;
    }
    // A page that no b-tree reaches: it blames no table by itself. Were it a lost part of a table, the
    // check would also blame that table's b-tree.
    if (StartsWith(problem, "Page ") && (problem.find(": never used") != std::string::npos ||
                                         problem.find(" is never used") != std::string::npos)) {
      continue;
    }
    std::optional<std::int64_t> root = BlamedRoot(problem);
    if (const std::optional<std::int64_t> page = PageOfProblem(problem)) {
      const auto known = roots.find(*page);
      root = known != roots.end() ? std::optional<std::int64_t>(known->second) : (*page == 1 ? page : root);
    }
    const SchemaObject* owner = nullptr;
    for (const SchemaObject& object : schema) {
      if (root && object.root_page == *root) {
        owner = &object;
      }
    }
    if (root && *root == 1) {
      blame.schema_damaged = true;
    }
    if (owner != nullptr && owner->type == "index") {
      AddOnce(blame.damaged_indexes, owner->name);
      // A page of it that does not read as a b-tree page at all: a rebuild in place, which first frees
      // every page of the index, stops on it.
      blame.index_page_unreadable = blame.index_page_unreadable ||
                                    problem.find("btreeInitPage() returns error code") != std::string::npos;
      continue;
    }
    blame.only_indexes = false;
    if (owner != nullptr && owner->type == "table") {
      AddOnce(blame.damaged_tables, owner->name);
    }
  }
  return blame;
}

bool EveryTableReadsWhole(const Connection& database, const std::vector<SchemaObject>& schema) {
  for (const SchemaObject& object : schema) {
    if (object.type != "table" || object.root_page <= 0) {
      continue;
    }
    sqlite3_stmt* rows = nullptr;
    const std::string sql = "SELECT * FROM main." + QuoteIdentifier(object.name) + " NOT INDEXED";
    if (sqlite3_prepare_v2(database.Handle(), sql.c_str(), -1, &rows, nullptr) != SQLITE_OK) {
      sqlite3_finalize(rows);
      return false;
    }
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(rows, sqlite3_finalize);
    int stepped = SQLITE_ROW;
    while ((stepped = sqlite3_step(rows)) == SQLITE_ROW) {
      for (int column = 0; column < sqlite3_column_count(rows); ++column) {
        sqlite3_column_bytes(rows, column);
      }
    }
    if (stepped != SQLITE_DONE) {
      return false;
    }
  }
  return true;
}

bool EnsurePageTables(const Connection& database) {
  sqlite3_stmt* probe = nullptr;
  const int there =
      sqlite3_prepare_v2(database.Handle(), "SELECT 1 FROM sqlite_dbdata LIMIT 0", -1, &probe, nullptr);
  sqlite3_finalize(probe);
  return there == SQLITE_OK || sqlite3_dbdata_init(database.Handle(), nullptr, nullptr) == SQLITE_OK;
}

namespace {

// One cell the check blames, and whether any of its complaints is about the cell's own bytes (it runs off
// its page, its overflow chain or record is broken) rather than only about where its row id stands.
struct BlamedCell {
  std::int64_t root = 0;
  std::int64_t page = 0;
  std::int64_t cell = 0;
  bool own_bytes = false;
};

// The cells the check blames, one entry each, in the order it first names them.
std::vector<BlamedCell> BlamedCells(const std::vector<std::string>& problems) {
  std::vector<BlamedCell> cells;
  for (const std::string& problem : problems) {
    std::size_t at = 0;
    const std::optional<std::int64_t> root = NumberAfter(problem, "Tree ", at);
    const std::optional<std::int64_t> page = root ? NumberAfter(problem, " page ", at) : std::nullopt;
    const std::optional<std::int64_t> cell = page ? NumberAfter(problem, " cell ", at) : std::nullopt;
    if (!cell) {
      continue;
    }
    const std::string_view what = std::string_view(problem).substr(at);
    const bool order_only =
        StartsWith(what, ": Rowid ") && what.size() >= 13 && what.substr(what.size() - 13) == " out of order";
    auto known = std::find_if(cells.begin(), cells.end(), [&](const BlamedCell& blamed) {
      return blamed.root == *root && blamed.page == *page && blamed.cell == *cell;
    });
    if (known == cells.end()) {
      cells.push_back({*root, *page, *cell, !order_only});
    } else {
      known->own_bytes = known->own_bytes || !order_only;
    }
  }
  return cells;
}

// Which of `count` items, in order, lie on the longest run of items each of which is `less` than the next
// (patience sorting): tails[k] ends the best run of length k + 1, and before[i] is the item before item i
// in the run that ends at it. `less` may throw; so does this, then.
template <typename Less>
std::vector<bool> LongestRisingRun(std::size_t count, const Less& less) {
  std::vector<std::size_t> tails;
  std::vector<std::size_t> before(count, count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto place = std::lower_bound(tails.begin(), tails.end(), i,
                                        [&](std::size_t tail, std::size_t item) { return less(tail, item); });
    if (place != tails.begin()) {
      before[i] = *(place - 1);
    }
    if (place == tails.end()) {
      tails.push_back(i);
    } else {
      *place = i;
    }
  }
  std::vector<bool> in_run(count, false);
  for (std::size_t i = tails.empty() ? count : tails.back(); i < count; i = before[i]) {
    in_run[i] = true;
  }
  return in_run;
}

// The cells of leaf page `page` of a table with row ids that stand out of order: those off the longest
// run of cells, in cell order, whose row ids rise strictly. The cells a write left whole keep the order
// they were written in; a cell of stray bytes claims a row id at random, and rarely one that fits between
// its neighbours. Throws Failure.
std::vector<std::int64_t> CellsOutOfOrder(const Connection& database, std::int64_t page) {
  std::vector<std::int64_t> cells;
  std::vector<std::int64_t> row_ids;
  Statement list(
      database, "SELECT cell, value FROM sqlite_dbdata('main') WHERE pgno = ?1 AND field = -1 ORDER BY cell");
  list.Bind(1, page);
  while (list.Step()) {
    if (!list.IsNull(1)) {
      cells.push_back(list.Integer(0));
      row_ids.push_back(list.Integer(1));
    }
  }
  const std::vector<bool> in_run =
      LongestRisingRun(cells.size(), [&](std::size_t a, std::size_t b) { return row_ids[a] < row_ids[b]; });
  std::vector<std::int64_t> out_of_order;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (!in_run[i]) {
      out_of_order.push_back(cells[i]);
    }
  }
  return out_of_order;
}

using OwnedValue = std::unique_ptr<sqlite3_value, SuspectRow::FreeValue>;

// A copy of a value SQLite handed over. Throws Failure 7 when memory runs out.
OwnedValue CopyOf(sqlite3_value* value) {
  OwnedValue copy(sqlite3_value_dup(value));
  if (copy == nullptr) {
    throw Failure(kOutOfMemory, "Memoria esaurita.");
  }
  return copy;
}

// How a table without row ids orders its rows: for each column of its primary key, in key order, a
// statement that compares two values (?1, ?2) as SQLite does under that column's collation, giving -1, 0
// or 1, and whether the column sorts descending. A collation this connection lacks (an application's own)
// is compared as BINARY.
struct KeyOrder {
  std::vector<Statement> compare;
  std::vector<bool> descending;

  // True when key `first` sorts before key `second`; each holds at least as many values as the key has
  // columns. Throws Failure.
  bool Before(const std::vector<OwnedValue>& first, const std::vector<OwnedValue>& second) {
    for (std::size_t column = 0; column < compare.size(); ++column) {
      Statement& statement = compare[column];
      statement.Bind(1, first[column].get()).Bind(2, second[column].get());
      const std::int64_t order = statement.Step() ? statement.Integer(0) : 0;
      statement.Reset();
      if (order != 0) {
        return descending[column] ? order > 0 : order < 0;
      }
    }
    return false;
  }
};

std::string CompareSql(const std::string& collation) {
  const std::string collate = " COLLATE " + QuoteIdentifier(collation);
  // NULL sorts before every other value, as in an index.
  return "SELECT CASE WHEN ?1 IS NULL AND ?2 IS NULL THEN 0 WHEN ?1 IS NULL THEN -1 WHEN ?2 IS NULL THEN 1 "
         "WHEN ?1 = ?2" +
         collate + " THEN 0 WHEN ?1 < ?2" + collate + " THEN -1 ELSE 1 END";
}

// The key order of table `table` without row ids; nothing when it has row ids or its primary key cannot
// be told. Throws Failure.
std::optional<KeyOrder> KeyOrderOf(const Connection& database, const std::string& table) {
  // A table with row ids may have a primary key index too; its b-tree's cells are no rows of the table.
  Statement kind(database, "SELECT wr FROM pragma_table_list(?1) WHERE schema = 'main'");
  kind.Bind(1, table);
  if (!kind.Step() || kind.Integer(0) == 0) {
    return std::nullopt;
  }
  Statement index(database, "SELECT name FROM pragma_index_list(?1, 'main') WHERE origin = 'pk'");
  index.Bind(1, table);
  if (!index.Step()) {
    return std::nullopt;
  }
  Statement columns(database,
                    "SELECT \"desc\", coll FROM pragma_index_xinfo(?1, 'main') WHERE key = 1 ORDER BY seqno");
  columns.Bind(1, index.Text(0));
  KeyOrder order;
  while (columns.Step()) {
    order.descending.push_back(columns.Integer(0) != 0);
    std::optional<Statement> compare;
    if (!columns.IsNull(1)) {
      compare = Statement::TryPrepare(database, CompareSql(columns.Text(1)), Lifetime::Held);
    }
    if (!compare) {
      compare.emplace(database, CompareSql("BINARY"), Lifetime::Held);
    }
    order.compare.push_back(std::move(*compare));
  }
  if (order.compare.empty()) {
    return std::nullopt;
  }
  return order;
}

// The cells of leaf page `page` of a table without row ids that stand out of order: those off the longest
// run of cells, in cell order, whose primary keys rise strictly in `order`. A cell whose record holds fewer
// fields than the key is left out. Throws Failure.
std::vector<std::int64_t> CellsOutOfKeyOrder(const Connection& database, std::int64_t page, KeyOrder& order) {
  const std::size_t key_fields = order.compare.size();
  sqlite3_stmt* list = nullptr;
  sqlite3_prepare_v2(
      database.Handle(),
      "SELECT cell, field, value FROM sqlite_dbdata('main') WHERE pgno = ?1 AND field >= 0 AND "
      "field < ?2 ORDER BY cell, field",
      -1, &list, nullptr);
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(list, sqlite3_finalize);
  if (list == nullptr) {
    return {};
  }
  sqlite3_bind_int64(list, 1, page);
  sqlite3_bind_int64(list, 2, static_cast<sqlite3_int64>(key_fields));
  std::vector<std::int64_t> cells;
  std::vector<std::vector<OwnedValue>> keys;
  int stepped = SQLITE_ROW;
  while ((stepped = sqlite3_step(list)) == SQLITE_ROW) {
    const std::int64_t cell = sqlite3_column_int64(list, 0);
    if (cells.empty() || cells.back() != cell) {
      cells.push_back(cell);
      keys.emplace_back();
    }
    keys.back().push_back(CopyOf(sqlite3_column_value(list, 2)));
  }
  if ((stepped & 0xff) == SQLITE_NOMEM) {
    throw Failure(kOutOfMemory, "Memoria esaurita.");
  }
  for (std::size_t i = 0; i < cells.size();) {
    if (keys[i].size() < key_fields) {
      cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(i));
      keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  // Most pages are in order: one pass tells, before the longer search for the run.
  bool in_order = true;
  for (std::size_t i = 1; in_order && i < keys.size(); ++i) {
    in_order = order.Before(keys[i - 1], keys[i]);
  }
  if (in_order) {
    return {};
  }
  const std::vector<bool> in_run = LongestRisingRun(
      cells.size(), [&](std::size_t a, std::size_t b) { return order.Before(keys[a], keys[b]); });
  std::vector<std::int64_t> out_of_order;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (!in_run[i]) {
      out_of_order.push_back(cells[i]);
    }
  }
  return out_of_order;
}

// The root pages of the tables the check finds out of primary key order as a whole ("row not in PRIMARY
// KEY order for T"), naming no page or cell of them.
std::vector<std::int64_t> TablesOutOfKeyOrder(const std::vector<std::string>& problems,
                                              const std::vector<SchemaObject>& schema) {
  constexpr std::string_view kOutOfKeyOrder = "row not in PRIMARY KEY order for ";
  std::vector<std::int64_t> roots;
  for (const std::string& problem : problems) {
    if (!StartsWith(problem, kOutOfKeyOrder)) {
      continue;
    }
    const SchemaObject* table = FindObject(schema, std::string_view(problem).substr(kOutOfKeyOrder.size()));
    if (table != nullptr && table->type == "table" && table->root_page > 0 &&
        std::find(roots.begin(), roots.end(), table->root_page) == roots.end()) {
      roots.push_back(table->root_page);
    }
  }
  return roots;
}

// Every page of the b-tree rooted at `root`, as far as its pages read. Throws Failure 7 when memory runs
// out, or when the walk cannot even be prepared.
std::vector<std::int64_t> PagesOfTree(const Connection& database, std::int64_t root) {
  Statement walk(database,
                 "WITH RECURSIVE tree(p) AS (SELECT ?1 UNION SELECT child FROM sqlite_dbptr('main'), tree "
                 "WHERE pgno = p) SELECT p FROM tree");
  walk.Bind(1, root);
  std::vector<std::int64_t> pages;
  try {
    while (walk.Step()) {
      pages.push_back(walk.Integer(0));
    }
  } catch (const Failure& failure) {
    if (failure.Number() == kOutOfMemory) {
      throw;
    }
  }
  return pages;
}

// The suspect row of cell `cell` of leaf page `page`, with its stored fields; nothing when the cell gives
// no row id or, in a table without row ids (`key_fields` > 0), holds fewer fields than its primary key.
// Throws Failure 7 when memory runs out.
std::optional<SuspectRow> RowOfCell(const Connection& database, const std::string& table, std::int64_t page,
                                    std::int64_t cell, std::size_t key_fields) {
  sqlite3_stmt* fields = nullptr;
  sqlite3_prepare_v2(
      database.Handle(),
      "SELECT field, value FROM sqlite_dbdata('main') WHERE pgno = ?1 AND cell = ?2 ORDER BY field", -1,
      &fields, nullptr);
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(fields, sqlite3_finalize);
  if (fields == nullptr) {
    return std::nullopt;
  }
  sqlite3_bind_int64(fields, 1, page);
  sqlite3_bind_int64(fields, 2, cell);
  SuspectRow row{table, 0, key_fields, {}};
  bool has_row_id = false;
  int stepped = SQLITE_ROW;
  while ((stepped = sqlite3_step(fields)) == SQLITE_ROW) {
    if (sqlite3_column_int64(fields, 0) < 0) {
      has_row_id = sqlite3_column_type(fields, 1) != SQLITE_NULL;
      row.row_id = sqlite3_column_int64(fields, 1);
      continue;
    }
    row.fields.push_back(CopyOf(sqlite3_column_value(fields, 1)));
  }
  if ((stepped & 0xff) == SQLITE_NOMEM) {
    throw Failure(kOutOfMemory, "Memoria esaurita.");
  }
  if (key_fields > 0 ? row.fields.size() < key_fields : !has_row_id) {
    return std::nullopt;
  }
  return row;
}

}  // namespace

std::vector<SuspectRow> SuspectRows(const Connection& database, const std::vector<std::string>& problems,
                                    const std::vector<SchemaObject>& schema) {
  std::vector<SuspectRow> rows;
  const std::vector<BlamedCell> blamed = BlamedCells(problems);
  std::vector<std::pair<std::int64_t, std::int64_t>> pages;  // root, page: each page to look at once
  const auto add_page = [&pages](std::int64_t root, std::int64_t page) {
    if (std::find(pages.begin(), pages.end(), std::make_pair(root, page)) == pages.end()) {
      pages.emplace_back(root, page);
    }
  };
  for (const BlamedCell& cell : blamed) {
    add_page(cell.root, cell.page);
  }
  const std::vector<std::int64_t> unordered = TablesOutOfKeyOrder(problems, schema);
  if (blamed.empty() && unordered.empty()) {
    return rows;
  }
  if (!EnsurePageTables(database)) {
    return rows;
  }
  for (const std::int64_t root : unordered) {
    try {
      for (const std::int64_t page : PagesOfTree(database, root)) {
        add_page(root, page);
      }
    } catch (const Failure& failure) {
      if (failure.Number() == kOutOfMemory) {
        throw;
      }
    }
  }
  std::map<std::int64_t, std::optional<KeyOrder>> key_orders;  // root -> its table's key order
  for (const auto& [root, page] : pages) {
    const SchemaObject* table = nullptr;
    for (const SchemaObject& object : schema) {
      if (object.type == "table" && object.root_page == root) {
        table = &object;
      }
    }
    if (table == nullptr) {
      continue;
    }
    try {
      // 0x0d: a leaf page of a table with row ids, whose cells are rows; 0x0a: a leaf page of an index
      // b-tree, whose cells are the rows of a table without row ids, its primary key first.
      Statement kind(
          database,
          "SELECT hex(substr(data, CASE WHEN pgno = 1 THEN 101 ELSE 1 END, 1)) FROM sqlite_dbpage('main') "
          "WHERE pgno = ?1");
      kind.Bind(1, page);
      if (!kind.Step() || (kind.Text(0) != "0D" && kind.Text(0) != "0A")) {
        continue;
      }
      // Suspect: the cells the check blames for their own bytes, and the cells that stand out of order
      // with the rest of the page, whether the check blames them or their neighbours for it. A cell blamed
      // only for where its key stands, that stands in order with the cells around it, is a whole row on a
      // page that stray bytes share with it: it stays in its table.
      std::vector<std::int64_t> suspects;
      std::size_t key_fields = 0;
      if (kind.Text(0) == "0D") {
        suspects = CellsOutOfOrder(database, page);
      } else {
        auto order = key_orders.find(root);
        if (order == key_orders.end()) {
          order = key_orders.emplace(root, KeyOrderOf(database, table->name)).first;
        }
        if (!order->second) {
          continue;
        }
        suspects = CellsOutOfKeyOrder(database, page, *order->second);
        key_fields = order->second->compare.size();
      }
      for (const BlamedCell& cell : blamed) {
        if (cell.root == root && cell.page == page && cell.own_bytes) {
          suspects.push_back(cell.cell);
        }
      }
      std::sort(suspects.begin(), suspects.end());
      suspects.erase(std::unique(suspects.begin(), suspects.end()), suspects.end());
      for (const std::int64_t cell : suspects) {
        if (std::optional<SuspectRow> row = RowOfCell(database, table->name, page, cell, key_fields)) {
          rows.push_back(std::move(*row));
        }
      }
    } catch (const Failure& failure) {
      if (failure.Number() == kOutOfMemory) {
        throw;
      }
    }
  }
  return rows;
}

}  // namespace collegamenti::engine::repair
