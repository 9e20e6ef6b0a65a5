// The mending VFS: a SQLite VFS over another one whose main files read as the files beneath them but for
// their first 100 bytes, which a connection may be given in place of a damaged header (the repair mends the
// header of a file SQLite refuses this way). Writes go to the file as they are, so the file on disk keeps
// its own bytes until a connection writes there itself. Internal to the engine.
#pragma once

#include <sqlite3.h>

#include <string>

namespace collegamenti::engine {

// The name of the VFS (registered on first use) whose files read as the files of the VFS named
// `below_name` beneath them but for a header given with UseMendedHeader. Writes go to the file as they
// are. Null when there is no such VFS beneath or it cannot be registered. Never throws.
const char* MendingVfsName(const char* below_name);

// Makes the main file of `db`, opened through the mending VFS and not yet read, read `header` (100 bytes)
// in place of its first 100 bytes, until the connection writes there. False when that cannot be done
// (another VFS, a header of the wrong size).
bool UseMendedHeader(sqlite3* db, const std::string& header);

// The file beneath `file` when it is one of the mending VFS's, so that its own first bytes can be read
// (the damaged original is kept as it is on disk, not as it was mended); `file` itself otherwise.
sqlite3_file* UnmendedFile(sqlite3_file* file) noexcept;

}  // namespace collegamenti::engine
