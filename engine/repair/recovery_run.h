// The recovery run of a repair: SQLite's recovery extension reads every page of the damaged file it still
// can and hands over, statement by statement, what rebuilds it, which a FreshWriter (fresh_writer.h) runs
// on a fresh file beside it while the recovery reads on. Then the rows found off every table are put back
// where they can only have come from, the rows of damaged cells are set aside, the rows of tables the
// extension left out are read off their b-trees, the virtual tables are kept or their content is, and the
// fresh file is checked and synced. The work is bounded: the fresh file may not grow past a small multiple
// of the damaged one, the recovery may not take more steps than the damaged file has bytes, and SQLite's
// memory is capped while it runs. Internal to the engine.
#pragma once

#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/in_place/file_steps.h"
#include "engine/repair/fresh_writer.h"
#include "engine/repair/repair_diagnosis.h"
#include "engine/sqlite/sqlite.h"

namespace collegamenti::engine::repair {

// Rebuilds the damaged file `path`, held by `database` (its schema as far as it reads, what the check
// blames and the rows it found damaged given), into `fresh` through the VFS named `vfs`, checks and syncs
// that file, and returns what the operator must be told. The original is not touched. Throws Failure
// (3049 when the recovery fails or goes round in circles, or the fresh file grows past its bound or fails
// the check; 3026, 3043, 7 for the fresh file's disk, I/O and memory; 18 on a stop request).
Outcome RecoverInto(const ScratchDatabase& fresh, Connection& database, const char* vfs,
                    const std::string& path, const std::vector<SchemaObject>& schema, const Blame& blame,
                    const std::vector<SuspectRow>& suspects, const ProgressReport& progress);

}  // namespace collegamenti::engine::repair
