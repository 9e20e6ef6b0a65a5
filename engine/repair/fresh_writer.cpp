#include "engine/repair/fresh_writer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/sqlite/sqlite.h"
#include "platform/file_system.h"

namespace collegamenti::engine::repair {
namespace {

// The fresh file's size is looked at every so many statements.
constexpr std::int64_t kStatementsBetweenSizeChecks = 256;
// At most this many statements that write rows are kept prepared (one per table and column list).
constexpr std::size_t kMostPlainStatements = 256;

}  // namespace

// Binds a plain value (nothing binds NULL) to parameter `parameter`; the value must outlive the step.
void FreshWriter::BindPlain(Statement& statement, int parameter, const PlainValue* value) {
  switch (value != nullptr ? value->type : SQLITE_NULL) {
    case SQLITE_INTEGER:
      statement.Bind(parameter, value->integer);
      break;
    case SQLITE_FLOAT:
      statement.BindReal(parameter, value->real);
      break;
    case SQLITE_TEXT:
      statement.BindUnowned(parameter, value->bytes);
      break;
    case SQLITE_BLOB:
      statement.BindBlobUnowned(parameter, value->bytes);
      break;
    default:
      statement.BindNull(parameter);
      break;
  }
}

std::int64_t SizeOf(platform::FileSystem& files, const std::string& path) {
  return std::max<std::int64_t>(files.SizeOf(path), 0);
}

Failure FreshFileFailure(sqlite3* handle, int code, const std::string& fresh) {
  return FailureFor(code, fresh, handle);
}

bool IsFreshFileFailure(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_FULL || primary == SQLITE_IOERR || primary == SQLITE_NOMEM ||
         primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN || primary == SQLITE_BUSY ||
         primary == SQLITE_PERM;
}

int ReservedBytesOf(const Connection& held) noexcept {
  // A negative value reads the setting and changes nothing.
  int reserved = -1;
  if (sqlite3_file_control(held.Handle(), "main", SQLITE_FCNTL_RESERVE_BYTES, &reserved) != SQLITE_OK) {
    return 0;
  }
  std::int64_t page_size = 0;
  try {
    Statement size(held, "PRAGMA main.page_size");
    page_size = size.Step() ? size.Integer(0) : 0;
  } catch (const Failure&) {
    return 0;
  }
  return reserved > 0 && reserved <= 255 && page_size - reserved >= 480 ? reserved : 0;
}

FreshWriter::FreshWriter(platform::FileSystem& files, std::string path, std::string original,
                         const std::vector<SchemaObject>& schema, std::int64_t size_limit, int reserved_bytes,
                         const char* vfs)
    : files_(files),
      path_(std::move(path)),
      original_(std::move(original)),
      schema_(schema),
      size_limit_(size_limit),
      connection_(files_, path_, OpenMode::Scratch, vfs),
      pipeline_([this](const char* sql) { Apply(sql); }) {
  // No trigger of the damaged file may fire on the rows as they are written or moved aside.
  sqlite3_db_config(Handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  // The reserved bytes, set while the file is still empty: the page size the recovery sets next keeps
  // them (SQLite never lowers the reserve when only the page size is asked for), and its first page is
  // written with both.
  int reserve = reserved_bytes;
  const int reserved = sqlite3_file_control(Handle(), "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
  if (reserved != SQLITE_OK) {
    throw FreshFileFailure(Handle(), reserved, path_);
  }
  // The file is not in place yet: a crash loses only the fresh copy, which the next repair removes.
  Run("PRAGMA journal_mode = MEMORY");
  Run("PRAGMA synchronous = OFF");
  pipeline_.Start();
}

FreshWriter::~FreshWriter() {
  pipeline_.Abandon();
  plain_statements_.clear();
  put_back_.reset();
}

void FreshWriter::Run(const std::string& sql) {
  const int result = Execute(sql);
  if (result != SQLITE_OK) {
    throw FreshFileFailure(Handle(), result, path_);
  }
}

int FreshWriter::Execute(const std::string& sql) {
  return sqlite3_exec(Handle(), sql.c_str(), nullptr, nullptr, nullptr);
}

bool FreshWriter::ChangedOneRow() const {
  return sqlite3_changes(Handle()) == 1;
}

bool FreshWriter::Holds(const std::string& name) {
  Statement lookup(connection_, "SELECT 1 FROM main.sqlite_schema WHERE name = ?1");
  return lookup.Bind(1, name).Step();
}

std::int64_t FreshWriter::CountObjects() {
  Statement count(connection_, "SELECT count(*) FROM main.sqlite_schema WHERE name IS NOT ?1");
  if (!count.Bind(1, outcome_.lost_and_found).Step()) {
    throw FreshFileFailure(Handle(), sqlite3_errcode(Handle()), path_);
  }
  return count.Integer(0);
}

void FreshWriter::Apply(const char* text) {
  const std::string_view sql(text);
  if (++statements_ % kStatementsBetweenSizeChecks == 0) {
    CheckSize();
  }
  if (StartsWith(sql, kRowInsertPrefix)) {
    InsertRow(sql);
    return;
  }
  if (!outcome_.lost_and_found.empty() &&
      StartsWith(sql, "INSERT INTO " + outcome_.lost_and_found + " VALUES(")) {
    if (InsertFound(sql,
                    std::strlen("INSERT INTO ") + outcome_.lost_and_found.size() + std::strlen(" VALUES("))) {
      ++outcome_.lost_and_found_rows;
    }
    return;
  }
  if (StartsWith(sql, std::string("CREATE TABLE ") + kLostAndFound)) {
    // The extension picks the name (numbered when the file already has one): it comes next.
    const std::size_t begin = std::strlen("CREATE TABLE ");
    outcome_.lost_and_found = std::string(sql.substr(begin, sql.find('(') - begin));
    // Made with its first row that does not go straight back into its table: a table made and dropped
    // again would leave its pages free in the repaired file.
    lost_and_found_definition_ = std::string(sql);
    return;
  }
  if (StartsWith(sql, "CREATE ")) {
    // An object of the damaged file. One that cannot be made here (an unknown collation, say) is left
    // out and reported; its definition stays in the kept original.
    const int result = sqlite3_exec(Handle(), text, nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) {
      if (IsFreshFileFailure(result)) {
        throw FreshFileFailure(Handle(), result, path_);
      }
      outcome_.not_recreated.push_back({NameOfDefinition(sql), sqlite3_errmsg(Handle())});
    }
    return;
  }
  RunHanded(sql);
}

void FreshWriter::RunHanded(std::string_view sql) {
  Run(std::string(sql));
}

std::string FreshWriter::NameOfDefinition(std::string_view sql) const {
  for (const SchemaObject& object : schema_) {
    if (!object.sql.empty() && object.sql == sql) {
      return object.name;
    }
  }
  return std::string(sql.substr(0, 60));
}

std::optional<int> FreshWriter::RunPlain(std::string_view head, std::size_t count, bool& written) {
  std::string key(head);
  key += std::to_string(count);
  auto cached = plain_statements_.find(key);
  if (cached == plain_statements_.end()) {
    if (plain_statements_.size() >= kMostPlainStatements) {
      return std::nullopt;
    }
    std::string text(head);
    for (std::size_t value = 1; value <= count; ++value) {
      text += (value == 1 ? "?" : ", ?") + std::to_string(value);
    }
    text += ")";
    std::optional<Statement> prepared = Statement::TryPrepare(connection_, text, Lifetime::Held);
    if (!prepared) {
      return std::nullopt;
    }
    cached = plain_statements_.emplace(std::move(key), std::move(*prepared)).first;
  }
  Statement& statement = cached->second;
  try {
    for (std::size_t index = 0; index < count; ++index) {
      BindPlain(statement, static_cast<int>(index) + 1, &plain_values_[index]);
    }
  } catch (const Failure&) {
    // A value past the length SQLite takes: this row cannot be written, the next ones can.
    const int refused = sqlite3_errcode(Handle());
    statement.Reset();
    if (refused != SQLITE_TOOBIG) {
      throw;
    }
    written = false;
    return refused;
  }
  return StepPlain(statement, written);
}

int FreshWriter::StepPlain(Statement& statement, bool& written) {
  const int result = statement.StepResult();
  written = result == SQLITE_DONE && ChangedOneRow();
  std::optional<Failure> failure;
  if (result != SQLITE_DONE && IsFreshFileFailure(result)) {
    failure = FreshFileFailure(Handle(), result, path_);
  }
  statement.Reset();
  if (failure) {
    throw *failure;
  }
  return result;
}

void FreshWriter::MakeLostAndFound() {
  if (!lost_and_found_definition_.empty()) {
    RunHanded(lost_and_found_definition_);
    lost_and_found_definition_.clear();
  }
}

bool FreshWriter::InsertFound(std::string_view sql, std::size_t values_at) {
  std::size_t count = 0;
  bool written = false;
  std::optional<int> result;
  if (ReadPlainValues(sql, values_at, plain_values_, count)) {
    if (PutBackFound(count)) {
      return false;
    }
    MakeLostAndFound();
    result = RunPlain(sql.substr(0, values_at), count, written);
  }
  MakeLostAndFound();
  if (!result) {
    result = Execute(std::string(sql));
    if (*result == SQLITE_OK) {
      result = SQLITE_DONE;
    }
  }
  if (*result == SQLITE_TOOBIG) {
    // A value past the length SQLite takes: the row is read but cannot be written; the rest go on.
    ++outcome_.rows_not_written;
    return false;
  }
  if (*result != SQLITE_DONE) {
    throw FreshFileFailure(Handle(), *result, path_);
  }
  return true;
}

void FreshWriter::InsertRow(std::string_view sql) {
  std::string_view head;
  std::size_t count = 0;
  bool written = false;
  if (ParsePlainRow(sql, head, plain_values_, count)) {
    const std::optional<int> result = RunPlain(head, count, written);
    if (written) {
      return;
    }
    if (result) {
      // Refused: set aside below, as when SQLite's parser has read the text.
      SetAside(sql);
      return;
    }
  }
  int result = SQLITE_OK;
  std::optional<Statement> insert = Statement::TryPrepare(connection_, sql, Lifetime::Once, &result);
  if (insert) {
    result = insert->StepResult();
    if (result == SQLITE_DONE && ChangedOneRow()) {
      return;
    }
  }
  if (result != SQLITE_DONE && IsFreshFileFailure(result)) {
    throw FreshFileFailure(Handle(), result, path_);
  }
  // Refused (ignored by its conflict clause, or a value the table cannot take): set it aside.
  insert.reset();
  SetAside(sql);
}

void FreshWriter::CheckSize() const {
  const std::int64_t size = SizeOf(files_, path_) + SizeOf(files_, path_ + "-journal");
  if (size > size_limit_) {
    throw Failure(kDatabaseDamaged, "Impossibile riparare " + Quoted(original_) +
                                        ": la copia ricostruita supera " + std::to_string(size_limit_ >> 20) +
                                        " MB, troppo per il file danneggiato. Il file è rimasto com'era.");
  }
}

}  // namespace collegamenti::engine::repair
