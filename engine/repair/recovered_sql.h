// Reading the statements that SQLite's recovery extension hands over while it rebuilds a damaged file:
// its string literals, the rows it writes (INSERT OR IGNORE INTO '<table>'(<columns>) VALUES (<values>))
// and, when every value of a row is a plain literal, those values themselves, so that the row can be
// written through a prepared statement. Nothing here fails: text that does not read as expected gives
// nothing (or false), and is then left to SQLite's own parser. Internal to the engine.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace collegamenti::engine::repair {

// Reads one SQL string literal ('...' with inner quotes doubled) starting at `at`; moves `at` past it.
std::optional<std::string> ReadLiteral(std::string_view sql, std::size_t& at);

// A row as the recovery extension writes it: INSERT OR IGNORE INTO '<table>'(<columns>) VALUES (<values>),
// every name and value quoted by the extension itself.
struct RowInsert {
  std::string table;
  std::string_view columns_and_values;  // "(<columns>) VALUES (<values>)"
};

constexpr std::string_view kRowInsertPrefix = "INSERT OR IGNORE INTO ";

// The table and the rest of such a row; nothing when `sql` does not read as one.
std::optional<RowInsert> ParseRowInsert(std::string_view sql);

// One value of such a row written as a plain literal: NULL, an integer, a real number, a string or a blob.
struct PlainValue {
  int type = SQLITE_NULL;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;  // the string's text or the blob's bytes
};

// Reads the values of a statement from `at` on: plain literals, separated by ", " and closed by ")" at
// the very end. False when any of them is not a plain literal. A real number counts as one when it reads
// back as the text SQLite's quote() writes for it (15 significant digits, or 20 in exponent form where
// those do not give the value back): the value SQLite's own parser gives that text.
bool ReadPlainValues(std::string_view sql, std::size_t at, std::vector<PlainValue>& values,
                     std::size_t& count);

// Splits a row as the recovery extension writes it into its head ("INSERT OR IGNORE INTO '<table>'(
// <columns>) VALUES (") and its values, when every value is a plain literal, one for each column.
bool ParsePlainRow(std::string_view sql, std::string_view& head, std::vector<PlainValue>& values,
                   std::size_t& count);

}  // namespace collegamenti::engine::repair
