// Database upkeep: the repair command and compaction in place through a temporary file.
//
// Both actions run inside the caller's armed continue-on-error: each step's failure is recorded in the
// shared ErrorState and the next step runs, except where the compaction tests the record. Compaction writes
// a compacted copy to T = D + "~", deletes D, copies T over D and then deletes T, so that at every instant a
// whole copy of the data exists as D or as T (the engine syncs T before it returns; the platform syncs each
// delete and copy).
#pragma once

#include <string>

#include "engine/engine.h"
#include "platform/error_state.h"
#include "platform/platform.h"

namespace collegamenti::upkeep {

// The temporary file of an in-place compaction of `database`: its path with "~" appended.
std::string TemporaryPathFor(const std::string& database);

class Upkeep {
 public:
  Upkeep(engine::DBEngine& engine, platform::Platform& platform, ErrorState& record)
      : engine_(engine), platform_(platform), record_(record) {}

  // The RIPARA action: repairs `database` in place. A failure (any number of DBEngine::RepairDatabase)
  // is left in the record.
  void Repair(const std::string& database);

  // The COMPATTA action: compacts `database` in place through its temporary file. Failures of the engine
  // (DBEngine::CompactDatabase) and of the platform's delete and copy (53, 61, 70, 75, 76) are left in the
  // record; the most recent one wins.
  void Compact(const std::string& database);

 private:
  engine::DBEngine& engine_;
  platform::Platform& platform_;
  ErrorState& record_;
};

}  // namespace collegamenti::upkeep
