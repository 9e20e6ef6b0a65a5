// Error numbers of the engine and the helpers that build a Failure with its Italian text. The numbers are
// the ones the management database's tools have always shown for the same conditions, so an operator who
// knows "Errore 3044" reads it as before. Only kItemNotFound and kInterrupted are tested by value by the
// program.
#pragma once

#include <cstdint>
#include <string>

#include "base/error_state.h"
#include "platform/text.h"

namespace collegamenti::engine {

inline constexpr std::int32_t kTooManyTransactions = 3003;
inline constexpr std::int32_t kTableExists = 3010;
inline constexpr std::int32_t kDiskFull = 3026;
inline constexpr std::int32_t kDiskOrNetworkError = 3043;
inline constexpr std::int32_t kFileNotFound = 3024;
inline constexpr std::int32_t kObjectReadOnly = 3027;  // a system object cannot be deleted
inline constexpr std::int32_t kNoTransaction = 3034;
inline constexpr std::int32_t kInvalidPath = 3044;
inline constexpr std::int32_t kFileInUse = 3045;
inline constexpr std::int32_t kDatabaseDamaged = 3049;
inline constexpr std::int32_t kReadOnly = 3051;
inline constexpr std::int32_t kSourceTableNotFound = 3078;
inline constexpr std::int32_t kInvalidName = 3125;
inline constexpr std::int32_t kUnsupportedConnect = 3170;
inline constexpr std::int32_t kDestinationExists = 3204;
inline constexpr std::int32_t kNoFields = 3264;  // a new local table without fields cannot be appended
inline constexpr std::int32_t kItemNotFound = 3265;
inline constexpr std::int32_t kNotADatabase = 3343;
inline constexpr std::int32_t kEngineError = 3000;  // any other engine failure
inline constexpr std::int32_t kOutOfMemory = 7;
// An upkeep action stopped on the operator's request before it wrote anything into the database.
inline constexpr std::int32_t kInterrupted = 18;

// A file or table name as the error texts show it: between single quotes.
using platform::Quoted;

// The failure of an upkeep action on `path` stopped on the operator's request (base/stop_request.h)
// before it wrote anything into the file: kInterrupted, and a text that says the database is as it was.
inline Failure StoppedBeforeWriting(const std::string& path) {
  return {kInterrupted, "Operazione interrotta: il database " + Quoted(path) + " è rimasto com'era."};
}

}  // namespace collegamenti::engine
