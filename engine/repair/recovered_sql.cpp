#include "engine/repair/recovered_sql.h"

#include <charconv>
#include <system_error>
#include <utility>

#include "engine/repair/repair_diagnosis.h"

namespace collegamenti::engine::repair {
namespace {

int HexDigit(char digit) {
  if (digit >= '0' && digit <= '9') {
    return digit - '0';
  }
  if (digit >= 'A' && digit <= 'F') {
    return digit - 'A' + 10;
  }
  if (digit >= 'a' && digit <= 'f') {
    return digit - 'a' + 10;
  }
  return -1;
}

// Reads a real number as quote() writes it ("%!0.15g", or "%!0.20e" where 15 digits do not give the value
// back) starting at `at` into `value`; moves `at` past it. False for any other text, and for a number
// that would not print back as the same text (infinity, say, which quote() writes as 9.0e+999).
bool ReadPlainReal(std::string_view sql, std::size_t& at, PlainValue& value) {
  std::size_t end = at;
  while (end < sql.size() && sql[end] != ',' && sql[end] != ')') {
    ++end;
  }
  const std::string_view text = sql.substr(at, end - at);
  if (text.size() > 40) {
    return false;
  }
  double real = 0;
  const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), real);
  if (error != std::errc() || stop != text.data() + text.size()) {
    return false;
  }
  char printed[64];
  for (const char* format : {"%!0.15g", "%!0.20e"}) {
    sqlite3_snprintf(sizeof printed, printed, format, real);
    if (text == printed) {
      value.type = SQLITE_FLOAT;
      value.real = real;
      at = end;
      return true;
    }
  }
  return false;
}

// Reads one plain literal value starting at `at` into `value`; moves `at` past it. False for anything
// else (a real number, an expression), which is then left to SQLite's own parser.
bool ReadPlainValue(std::string_view sql, std::size_t& at, PlainValue& value) {
  if (sql.compare(at, 4, "NULL") == 0) {
    value.type = SQLITE_NULL;
    at += 4;
    return true;
  }
  if (at < sql.size() && sql[at] == '\'') {
    std::optional<std::string> text = ReadLiteral(sql, at);
    if (!text) {
      return false;
    }
    value.type = SQLITE_TEXT;
    value.bytes = std::move(*text);
    return true;
  }
  if (at + 1 < sql.size() && (sql[at] == 'X' || sql[at] == 'x') && sql[at + 1] == '\'') {
    const std::size_t end = sql.find('\'', at + 2);
    if (end == std::string_view::npos || (end - at - 2) % 2 != 0) {
      return false;
    }
    value.type = SQLITE_BLOB;
    value.bytes.clear();
    for (std::size_t digit = at + 2; digit < end; digit += 2) {
      const int high = HexDigit(sql[digit]);
      const int low = HexDigit(sql[digit + 1]);
      if (high < 0 || low < 0) {
        return false;
      }
      value.bytes.push_back(static_cast<char>(high * 16 + low));
    }
    at = end + 1;
    return true;
  }
  // An integer: an optional minus and digits, within 64 bits; or a real number, as quote() writes it.
  std::size_t end = at + (at < sql.size() && sql[at] == '-' ? 1 : 0);
  const std::size_t digits = end;
  while (end < sql.size() && sql[end] >= '0' && sql[end] <= '9') {
    ++end;
  }
  if (end == digits) {
    return false;
  }
  if (end < sql.size() && (sql[end] == '.' || sql[end] == 'e')) {
    return ReadPlainReal(sql, at, value);
  }
  if (end < sql.size() && sql[end] != ',' && sql[end] != ')') {
    return false;
  }
  const auto [stop, error] = std::from_chars(sql.data() + at, sql.data() + end, value.integer);
  if (error != std::errc() || stop != sql.data() + end) {
    return false;
  }
  value.type = SQLITE_INTEGER;
  at = end;
  return true;
}

}  // namespace

std::optional<std::string> ReadLiteral(std::string_view sql, std::size_t& at) {
  if (at >= sql.size() || sql[at] != '\'') {
    return std::nullopt;
  }
  std::string text;
  for (++at;;) {
    const std::size_t quote = sql.find('\'', at);
    if (quote == std::string_view::npos) {
      return std::nullopt;
    }
    text.append(sql.substr(at, quote - at));
    at = quote + 1;
    if (at < sql.size() && sql[at] == '\'') {
      text.push_back('\'');
      ++at;
      continue;
    }
    return text;
  }
}

std::optional<RowInsert> ParseRowInsert(std::string_view sql) {
  std::size_t at = kRowInsertPrefix.size();
  std::optional<std::string> table = ReadLiteral(sql, at);
  if (!table || at >= sql.size() || sql[at] != '(') {
    return std::nullopt;
  }
  return RowInsert{std::move(*table), sql.substr(at)};
}

bool ReadPlainValues(std::string_view sql, std::size_t at, std::vector<PlainValue>& values,
                     std::size_t& count) {
  count = 0;
  for (;;) {
    if (values.size() <= count) {
      values.resize(count + 1);
    }
    if (!ReadPlainValue(sql, at, values[count])) {
      return false;
    }
    ++count;
    if (sql.compare(at, 2, ", ") == 0) {
      at += 2;
      continue;
    }
    return at + 1 == sql.size() && sql[at] == ')';
  }
}

bool ParsePlainRow(std::string_view sql, std::string_view& head, std::vector<PlainValue>& values,
                   std::size_t& count) {
  std::size_t at = kRowInsertPrefix.size();
  if (!StartsWith(sql, kRowInsertPrefix) || !ReadLiteral(sql, at) || at >= sql.size() || sql[at] != '(') {
    return false;
  }
  ++at;
  std::size_t columns = 0;
  for (;;) {
    if (sql.compare(at, 7, "_rowid_") == 0) {
      at += 7;
    } else if (!ReadLiteral(sql, at)) {
      return false;
    }
    ++columns;
    if (sql.compare(at, 2, ", ") == 0) {
      at += 2;
      continue;
    }
    break;
  }
  constexpr std::string_view kValues = ") VALUES (";
  if (sql.compare(at, kValues.size(), kValues) != 0) {
    return false;
  }
  at += kValues.size();
  head = sql.substr(0, at);
  return ReadPlainValues(sql, at, values, count) && count == columns;
}

}  // namespace collegamenti::engine::repair
