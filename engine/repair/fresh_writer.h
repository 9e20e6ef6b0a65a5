// The fresh file of a repair, written by running the statements that SQLite's recovery extension hands
// over (on a thread of their own while the recovery reads on), with what the operator must be told of it:
// rows without their table, rows set aside, objects that could not be made again. Also the failures met on
// that file. Internal to the engine.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors.h"
#include "engine/repair/recovered_sql.h"
#include "engine/repair/repair_diagnosis.h"
#include "engine/repair/statement_pipeline.h"
#include "engine/sqlite/sqlite.h"
#include "platform/file_system.h"

namespace collegamenti::engine::repair {

// The table of the fresh file for rows whose table cannot be told (the extension numbers it if taken).
inline constexpr const char* kLostAndFound = "righe_ritrovate";

// The size of a file, 0 when there is none.
std::int64_t SizeOf(platform::FileSystem& files, const std::string& path);

// The failure for a SQLite result code met on the fresh file.
Failure FreshFileFailure(sqlite3* handle, int code, const std::string& fresh);

// A failure of the fresh file itself (disk full, I/O, memory): the repair cannot go on.
bool IsFreshFileFailure(int code);

// The bytes the held database reserves at the end of each page (the header's byte 20, as SQLite read it
// through a mended header where there is one), which a checksum or encryption layer keeps its own data
// in: the fresh file must reserve as many, or that layer can no longer read the repaired file. 0 when
// they would leave a page fewer than the 480 usable bytes SQLite insists on (a damaged byte). Never throws.
int ReservedBytesOf(const Connection& held) noexcept;

// What the recovery put where the operator must look: rows without their table, rows set aside, rows
// that could be read but not written, and objects that could not be made again.
struct Outcome {
  std::string lost_and_found;
  std::int64_t lost_and_found_rows = 0;               // every entry of the lost-and-found table
  std::int64_t lost_and_found_index_entries = 0;      // of them, known to be index entries, not rows
  std::int64_t lost_and_found_keyless = 0;            // of them, an index's or a table's without row ids
  std::map<std::string, std::int64_t> set_aside;      // side table -> rows its table refused
  std::map<std::string, std::int64_t> damaged_aside;  // side table -> rows whose cell was damaged
  std::int64_t rows_not_written = 0;
  struct LeftOut {
    std::string name;
    std::string why;
  };
  std::vector<LeftOut> not_recreated;  // objects of the damaged file that the fresh one lacks
  std::vector<std::string> rebuilt;    // virtual tables whose index was rebuilt from their content
  // The content of a virtual table that could not be made again, kept in plain tables of the fresh file:
  // one table of the rows read through it (`rows` of them), or, where it could not be read to its end, its
  // own tables as they came back (`rows` then -1).
  struct ContentKept {
    std::string table;
    std::vector<std::string> tables;
    std::int64_t rows = -1;
  };
  std::vector<ContentKept> content_kept;

  std::int64_t objects = 0;  // tables, indexes, views and triggers of the fresh file

  // True when not one object of the damaged file's schema and not one row came back.
  bool NothingBack() const { return objects == 0 && lost_and_found_rows == 0; }

  bool Empty() const {
    return lost_and_found_rows == 0 && set_aside.empty() && damaged_aside.empty() && rows_not_written == 0 &&
           not_recreated.empty();
  }
};

// The fresh file, written by running, one by one and in the order given, the statements the recovery
// extension hands over. They are run by a thread of their own while the recovery goes on reading the
// damaged file (or, when no thread can be had, at once in the caller's). A row that its table refuses (a
// NOT NULL, CHECK or UNIQUE constraint its data no longer meets) goes to a side table of the fresh file
// without constraints, so that no row that could be read is lost.
class FreshWriter {
 public:
  // Opens the fresh file at `path` (an empty file, the repair of `original`), which may not grow past
  // `size_limit` bytes as `files` measures it and reserves `reserved_bytes` at the end of each page, as the
  // original does (ReservedBytesOf); through the VFS named `vfs`. Throws Failure (3026 disk full, 3043 I/O,
  // 7 memory, 3051 read-only, ...).
  FreshWriter(platform::FileSystem& files, std::string path, std::string original,
              const std::vector<SchemaObject>& schema, std::int64_t size_limit, int reserved_bytes,
              const char* vfs);
  ~FreshWriter();
  FreshWriter(const FreshWriter&) = delete;
  FreshWriter& operator=(const FreshWriter&) = delete;

  // For sqlite3_recover_init_sql: hands one statement over to be run, or stops the recovery once writing
  // has failed.
  static int Take(void* self, const char* sql) noexcept {
    return static_cast<FreshWriter*>(self)->pipeline_.Hand(sql) ? SQLITE_OK : SQLITE_ABORT;
  }

  // Waits until every statement handed over has been run (or writing has stopped on a failure). The
  // connection is then the caller's alone.
  void FinishWriting() { pipeline_.Finish(); }

  // The failure that stopped the recovery from here, if any. Only after FinishWriting.
  void RethrowIfStopped() const { pipeline_.RethrowIfStopped(); }

  sqlite3* Handle() const noexcept { return connection_.Handle(); }
  Outcome& Result() noexcept { return outcome_; }

  // Runs SQL of the engine's own on the fresh file. Throws Failure.
  void Run(const std::string& sql);

  // Moves a row that came back from a damaged cell out of its table into the table's side table. Throws
  // Failure when the fresh file fails (disk full, I/O, memory); a row that cannot be moved stays.
  void MoveAside(const SuspectRow& row);

  // Drops each side table that ended up holding no row (made for a row that could not be moved after all),
  // so the repaired file gains no empty table. Throws Failure when the fresh file fails.
  void DropEmptySideTables();

  // Puts the rows the extension found off every table back where they can only have come from. When the
  // check blamed no table at all, every table was read whole: what the extension found elsewhere are entries
  // of damaged indexes (rebuilt from the tables) or pages of no b-tree, and they go. When it blamed exactly
  // one table with row ids, the rows with a row id that fit its columns are its own: they go back into it
  // (a row it refuses, or whose row id is taken, stays where it was found). Throws Failure when the fresh
  // file fails.
  void PutBackOrphans(const Blame& blame, const std::vector<SchemaObject>& schema);

  // Tells, before the recovery starts, what the check blamed: when PutBackOrphans would put the rows found
  // off every table back into one table with row ids, each such row goes straight back into it as the
  // recovery hands it over, rather than into the lost-and-found table first.
  void PutBackInto(const Blame& blame);

  // Those of `names` that are tables with row ids in the fresh file (told by SQLite's table list).
  std::vector<std::string> RowIdTables(const std::vector<std::string>& names);

  // True when the fresh schema holds an object named `name`. Throws Failure when the fresh file fails.
  bool Holds(const std::string& name);

  // Writes a row read off the b-tree (rooted at `root`) of a table that could not be made again into the
  // lost-and-found table, made first when the recovery made none. Throws Failure when the fresh file
  // fails.
  void PutFound(std::int64_t root, std::int64_t page, sqlite3_value* row_id,
                const std::vector<sqlite3_value*>& fields);

  // The objects of the fresh schema but the lost-and-found table. Throws Failure when the fresh file fails.
  std::int64_t CountObjects();

  // Keeps every virtual table of the fresh file that its module can serve. The schema is read again first
  // (the recovery writes a virtual table's definition straight into the schema table); each table whose
  // index the check blames is rebuilt from its content ('rebuild' for full-text tables; the rows it still
  // gives put back into it made anew, for R-tree and geopoly). A table that still cannot be used (its
  // module missing, its index beyond rebuilding) is dropped, and so is every trigger and view that names
  // it, each reported: the repaired file never refuses the application's statements for them. Throws
  // Failure when the fresh file fails.
  void KeepVirtualTables();

 private:
  // Runs SQL of the engine's own and gives SQLite's result code. Never throws.
  int Execute(const std::string& sql);

  // True when the statement just run changed exactly one row.
  bool ChangedOneRow() const;

  // True when `table` can be read and holds no row.
  bool HoldsNoRow(const std::string& table);

  // Makes the lost-and-found table, under the first name neither file uses. Throws Failure.
  void CreateLostAndFound();

  // True when SQLite can read virtual table `name` (its module is there); otherwise reports it. Throws
  // Failure when the fresh file fails.
  bool VirtualTableUsable(const std::string& name);

  // True when the check finds nothing wrong with virtual table `name`. Throws Failure when the fresh file
  // fails.
  bool VirtualTableSound(const std::string& name);

  // Rebuilds the index of virtual table `name` from its content, or makes it again from `definition` and
  // puts back the rows it still gives; false, with the table as it was, when neither can be done. Throws
  // Failure when the fresh file fails.
  bool RebuildVirtualTable(const std::string& name, const std::string& definition);

  // Rebuilds a full-text table's index from the content it keeps; true when the table is then sound.
  // Throws Failure when the fresh file fails.
  bool RebuildFromContent(const std::string& name);

  // Makes virtual table `name` again, empty, from `definition` and puts back the rows it still gives;
  // false when that cannot be done (the caller rolls back). Throws Failure when the fresh file fails.
  bool RemakeVirtualTable(const std::string& name, const std::string& definition);

  // The columns of `table` in order; empty when they cannot be read.
  std::vector<std::string> ColumnNames(const std::string& table);

  // The row id and `columns` of every row `table` gives, each value as quote() writes it (to be read back
  // as is), up to the first it cannot read (`whole`, when given, says whether it read to the end); nothing
  // when the table cannot be read at all.
  std::optional<std::vector<std::vector<std::string>>> ReadQuoted(const std::string& table,
                                                                  const std::vector<std::string>& columns,
                                                                  bool* whole = nullptr);

  // Keeps the content of virtual table `name`, which is about to be dropped, in plain tables
  // (virtual_table_content.cpp): the rows read through it (when `readable`) in a table of their own
  // beside it, its own tables dropped once it has gone when those rows are all of them; otherwise its own
  // tables are left as plain tables. Reported in Outcome::content_kept. Throws Failure when the fresh file
  // fails.
  void KeepContentOf(const std::string& name, bool readable);

  // Drops the tables of the virtual tables whose rows KeepContentOf kept whole, once those have gone.
  // Throws Failure when the fresh file fails.
  void DropShadowsOfContentKept();

  // The tables the virtual table `name` keeps its content and index in, as far as the fresh file has them.
  std::vector<std::string> ShadowTablesOf(const std::string& name);

  // Drops the virtual tables `tables` from the schema, with the triggers and views that name them (or name
  // a view that goes), each reported. Throws Failure when the fresh file fails.
  void DropWithDependents(const std::vector<std::string>& tables);

  // Adds to `gone` the triggers and views that name one of its objects, in turn, each reported.
  void AddDependents(std::vector<std::string>& gone);

  // Runs one statement the recovery handed over. Throws Failure.
  void Apply(const char* text);

  // Removes from the lost-and-found table the entries of pages of an index (key values, then the row id)
  // whose row is in its table with those very values: they hold nothing the table does not. An entry of a
  // row that did not come back stays, as what is left of it.
  void DropKnownIndexEntries(const std::string& found, const std::vector<SchemaObject>& schema);

  // The key columns of index `index` when each is a plain column of its table; nothing otherwise.
  std::optional<std::vector<std::string>> PlainIndexKey(const std::string& index);

  // The lost-and-found table's column for field `index` of a record.
  static std::string ColumnOfFound(std::size_t index) { return "c" + std::to_string(index); }

  // Runs a statement of the extension's that must succeed. Throws Failure.
  void RunHanded(std::string_view sql);

  // The name of the damaged file's object that a CREATE statement stands for (its text's start when none).
  std::string NameOfDefinition(std::string_view sql) const;

  // Runs a statement of the extension's whose values are plain literals (NULL, integers, strings, blobs)
  // through a statement prepared once for its head (the text up to its values) and their number, the
  // values bound: what the text itself would do. Gives its result code, or nothing when it cannot be run
  // so (too many kinds of statement) and the text is left to SQLite's parser; `written` says whether it
  // changed one row. Throws Failure when the fresh file fails.
  std::optional<int> RunPlain(std::string_view head, std::size_t count, bool& written);

  // Runs a prepared row statement whose values are bound, and makes it ready for the next row: gives its
  // result code, `written` saying whether it changed one row. Throws Failure when the fresh file fails.
  int StepPlain(Statement& statement, bool& written);

  // Makes the lost-and-found table from the definition the recovery handed over, once. Throws Failure.
  void MakeLostAndFound();

  // Writes a row to the lost-and-found table, unless it goes straight back into its table; it must go
  // in. True when it went to the lost-and-found table. Throws Failure.
  bool InsertFound(std::string_view sql, std::size_t values_at);

  // The stored columns of a table in record order, and which of them (if any) is the row id itself.
  struct PutBackColumns {
    std::vector<std::string> names;
    int row_id_column = -1;
  };
  // Nothing when the record order is not the declared one (hidden or generated columns) or the table
  // cannot be read.
  std::optional<PutBackColumns> ColumnsForPutBack(const std::string& table);

  // Copies each row of the lost-and-found table `found` that fits `columns` into `table` when its row id
  // is free, and gives the lost-and-found rows that went back (counted off the lost-and-found rows);
  // nothing when the copy cannot be prepared. Throws Failure when the fresh file fails.
  std::optional<std::vector<std::int64_t>> MoveFoundRows(const std::string& found, const std::string& table,
                                                         const PutBackColumns& columns);

  // Removes the rows `rows` of the lost-and-found table `found`. Throws Failure.
  void RemoveFoundRows(const std::string& found, const std::vector<std::int64_t>& rows);

  // Puts the lost-and-found row in plain_values_ (`count` values) back into the table named with
  // PutBackInto, when it fits its columns and its row id is free. False when it does not go back. Throws
  // Failure when the fresh file fails.
  bool PutBackFound(std::size_t count);

  // Prepares the statement that puts rows back into the table named with PutBackInto. False when it
  // cannot be prepared (a table whose record order is not its declared one, say).
  bool PreparePutBack();

  // Writes a row of a table; one its table refuses goes to the side table, or is counted as not written.
  // Throws Failure when the fresh file fails.
  void InsertRow(std::string_view sql);

  // Writes a row its table refused to the side table, or counts it as not written. Throws Failure when the
  // fresh file fails.
  void SetAside(std::string_view sql);

  // Writes a refused row to its table's side table. False when even that cannot take it. Throws Failure
  // when the fresh file fails.
  bool PutAside(const RowInsert& row);

  // True when the damaged file or the fresh one uses `name`, or when that cannot be told.
  bool NameTaken(const std::string& name) const;

  // A table without constraints holding every stored column of `table` (and its row id, as a column of
  // its own), under a name that neither the damaged file nor the fresh one uses; nothing when none can be
  // made. Throws Failure when the fresh file fails.
  std::optional<std::string> CreateSideTable(const std::string& table);

  // The stored columns of `table`, quoted and joined (its row id first, as a column of its own, unless it
  // has none); nothing when they cannot be read.
  std::optional<std::string> StoredColumns(const std::string& table);

  // The stored columns of table `table` without row ids in the order its records hold them: its primary
  // key's columns first, then the others. Empty when they cannot be told.
  std::vector<std::string> RecordColumnsWithoutRowId(const std::string& table);

  // True when `table` is a table without row ids.
  bool WithoutRowId(const std::string& table);

  // Throws Failure 3049 once the fresh file has grown past its limit.
  void CheckSize() const;

  // Binds a plain value (nothing binds NULL) to parameter `parameter`; the value must outlive the step.
  // Throws Failure when SQLite refuses it (a value past the length it takes).
  static void BindPlain(Statement& statement, int parameter, const PlainValue* value);

  platform::FileSystem& files_;
  std::string path_;
  std::string original_;
  const std::vector<SchemaObject>& schema_;
  std::int64_t size_limit_;
  std::int64_t statements_ = 0;
  Connection connection_;
  // Runs what is handed over, on a thread of its own when one can be had.
  StatementPipeline pipeline_;
  // The statements that write rows, by the head of the text they stand for and their number of values,
  // and the values of the row at hand.
  std::map<std::string, Statement> plain_statements_;
  std::vector<PlainValue> plain_values_;
  std::vector<std::string> put_back_candidates_;
  std::string put_back_table_;
  std::optional<Statement> put_back_;
  PutBackColumns put_back_columns_;
  std::string lost_and_found_definition_;            // until the lost-and-found table is made
  std::int64_t found_columns_ = -1;                  // value columns of the lost-and-found table
  std::map<std::string, std::string> side_names_;    // table -> its side table
  std::map<std::string, std::string> side_columns_;  // table -> the side table's columns
  std::vector<std::string> shadows_to_drop_;         // tables of virtual tables whose rows were kept whole
  Outcome outcome_;
};

}  // namespace collegamenti::engine::repair
