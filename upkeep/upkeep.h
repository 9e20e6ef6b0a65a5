// Database upkeep: the repair command and compaction in place through a temporary file.
//
// Both actions run inside the caller's armed continue-on-error: each step's failure is recorded in the
// shared ErrorState and the next step runs, except where the compaction tests the record. Compaction writes
// a compacted copy to T = D + "~" and writes it back into D's own file, both under one exclusive hold of D
// (DBEngine::CompactInPlace), which then deletes T, so that at every instant a whole copy of the data exists
// as D or as T (T is synced before D is written; each stage of the write-back is synced, and a D cut short in
// the middle carries a mark that keeps it from opening as a database while T is whole).
//
// A stop requested by the operator (base/stop_request.h) ends either action at the next point where it
// can leave the database exactly as it was and remove everything it made: the record then holds
// engine::kInterrupted, whose text says so. Once the fresh file is being written back, the request waits
// for the action's end, and the operator is told, with the action's usual message, that it was completed.
#pragma once

#include <string>

#include "base/error_state.h"
#include "engine/engine.h"
#include "platform/platform.h"

namespace collegamenti::upkeep {

// The temporary file of an in-place compaction of `database`: its path with "~" appended.
std::string TemporaryPathFor(const std::string& database);

class Upkeep {
 public:
  Upkeep(engine::DBEngine& engine, platform::Platform& platform, ErrorState& record)
      : engine_(engine), platform_(platform), record_(record) {}
  virtual ~Upkeep() = default;
  Upkeep(const Upkeep&) = delete;
  Upkeep& operator=(const Upkeep&) = delete;

  // The RIPARA action: repairs `database` in place. A failure (any number of DBEngine::RepairDatabase)
  // is left in the record; so is the report (3049) of a file rebuilt with something missing. What the
  // repair has to say when nothing failed (where it kept the damaged original) is shown in a message, and
  // the record stays clear.
  void Repair(const std::string& database);

  // True once a Repair has put a rebuilt file in the database's place and kept the damaged original
  // beside it (reported or not), for the exit status.
  bool RepairKeptOriginal() const noexcept { return !repair_outcome_.kept_original.empty(); }

  // The COMPATTA action: compacts `database` in place through its temporary file. Failures of the engine
  // (DBEngine::CompactInPlace) and of the file system's delete (53, 70, 75, 76) are left in the record; the
  // most recent one wins. A database reached through symbolic links is compacted where the links lead. A
  // leftover temporary file is kept, and the database left alone, when the database does not open (the
  // open's failure, with the temporary file's path in the text).
  void Compact(const std::string& database);

 private:
  // Finishes a write-back into `database` that an earlier run left cut short, telling the operator so, and
  // removes what a killed repair left beside it. False, with the failure in the record, when the file
  // carries the mark and cannot be finished: the action must then change nothing.
  bool FinishEarlierWriteBack(const std::string& database);

  engine::DBEngine& engine_;
  platform::Platform& platform_;
  ErrorState& record_;
  engine::RepairOutcome repair_outcome_;
};

}  // namespace collegamenti::upkeep
