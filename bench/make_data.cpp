// Makes the data files of the benchmarks, straight through the SQLite C API:
//
//   bench_data empty  PATH            an empty database (a valid SQLite file with no tables)
//   bench_data source PATH N          a source database with N small user tables, t00000 .. t<N-1>
//   bench_data bulk   PATH MEGABYTES  a database of about that size whose table has lost a third of its rows
//
// The bulk database holds one table with an indexed random key and a payload of about 200 bytes a row. Every
// third row is deleted after the file has reached its size, so the file keeps its size and a compaction has a
// third of its pages' contents to squeeze out. The contents come from a fixed pseudo-random sequence: every
// run builds the same file. Exits 1 with a message on any SQLite failure, 2 on wrong arguments.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void Die(sqlite3* db, const std::string& what) {
  std::fprintf(stderr, "bench_data: %s: %s\n", what.c_str(), db != nullptr ? sqlite3_errmsg(db) : "");
  std::exit(1);
}

void Exec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    Die(db, sql);
  }
}

sqlite3* Create(const std::string& path) {
  std::remove(path.c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    Die(db, "open " + path);
  }
  // Building the data need not survive a power cut: the file is made again by the next run.
  Exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-262144");
  return db;
}

void Close(sqlite3* db, const std::string& path) {
  if (sqlite3_close(db) != SQLITE_OK) {
    Die(db, "close " + path);
  }
}

std::int64_t Value(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK ||
      sqlite3_step(statement) != SQLITE_ROW) {
    Die(db, sql);
  }
  const std::int64_t value = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  return value;
}

// xorshift64*: a fixed sequence, the same on every machine.
struct Random {
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  std::uint64_t Next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545f4914f6cdd1dull;
  }
};

void MakeEmpty(const std::string& path) {
  sqlite3* db = Create(path);
  Exec(db, "PRAGMA user_version=1");  // writes the header page: the file is a database, not zero bytes
  Close(db, path);
}

void MakeSource(const std::string& path, long tables) {
  sqlite3* db = Create(path);
  Exec(db, "BEGIN");
  char name[32];
  for (long i = 0; i < tables; ++i) {
    std::snprintf(name, sizeof name, "t%05ld", i);
    Exec(db, std::string("CREATE TABLE ") + name + "(id INTEGER PRIMARY KEY, code TEXT, amount REAL)");
    Exec(db, std::string("INSERT INTO ") + name + " VALUES (1, 'a', 1.5), (2, 'b', 2.5)");
  }
  Exec(db, "COMMIT");
  Close(db, path);
}

void MakeBulk(const std::string& path, long megabytes) {
  sqlite3* db = Create(path);
  Exec(db, "CREATE TABLE movements(id INTEGER PRIMARY KEY, code TEXT NOT NULL, payload TEXT NOT NULL)");
  Exec(db, "CREATE INDEX movements_code ON movements(code)");
  const std::int64_t target = static_cast<std::int64_t>(megabytes) * 1024 * 1024;
  const std::int64_t page_size = Value(db, "PRAGMA page_size");
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO movements(code, payload) VALUES (?1, ?2)", -1, &insert, nullptr) !=
      SQLITE_OK) {
    Die(db, "prepare insert");
  }
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ";
  Random random;
  std::string code(16, ' ');
  std::string payload;
  Exec(db, "BEGIN");
  for (;;) {
    for (int row = 0; row < 5000; ++row) {
      for (char& c : code) {
        c = kLetters[random.Next() % 36];
      }
      payload.assign(160 + random.Next() % 80, ' ');
      for (char& c : payload) {
        c = kLetters[random.Next() % (sizeof kLetters - 1)];
      }
      sqlite3_bind_text(insert, 1, code.data(), static_cast<int>(code.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) {
        Die(db, "insert");
      }
      sqlite3_reset(insert);
    }
    if (Value(db, "PRAGMA page_count") * page_size >= target) {
      break;
    }
  }
  sqlite3_finalize(insert);
  Exec(db, "DELETE FROM movements WHERE id % 3 = 0");
  Exec(db, "COMMIT");
  Close(db, path);
}

long Number(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0) {
    std::fprintf(stderr, "bench_data: not a count: %s\n", text);
    std::exit(2);
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc > 1 ? argv[1] : "";
  if (kind == "empty" && argc == 3) {
    MakeEmpty(argv[2]);
  } else if (kind == "source" && argc == 4) {
    MakeSource(argv[2], Number(argv[3]));
  } else if (kind == "bulk" && argc == 4) {
    MakeBulk(argv[2], Number(argv[3]));
  } else {
    std::fprintf(stderr, "usage: bench_data empty PATH | source PATH N | bulk PATH MEGABYTES\n");
    return 2;
  }
  return 0;
}
