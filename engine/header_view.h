// The header of a file that SQLite will not open, read and mended for the repair: what its first 100 bytes
// say that SQLite refuses (the header string, the page size, the format bytes, a text-encoding flag that
// contradicts the schema's own text, a page count past the end of the file), whether any page of the file
// reads as a b-tree page at all, a mended copy of those 100 bytes, and a SQLite VFS through which a
// connection reads the file with that copy in place of its header while the file itself is left exactly as
// it is. The file's bytes are read through the database-file layer (database_file.h), every read within
// the bytes at hand. Internal to the engine.
#pragma once

#include <sqlite3.h>

#include <string>

#include "platform/file_system.h"

namespace collegamenti::engine::repair {

// What the header of a file says, and how it was mended.
struct HeaderFacts {
  bool header_string_damaged = false;  // not "SQLite format 3" and its NUL
  bool page_size_damaged = false;      // not a power of two from 512 to 65536
  bool format_bytes_damaged = false;   // the version and payload-fraction bytes SQLite insists on
  bool encoding_mended = false;        // the flag named another encoding than the schema is written in
  bool page_count_past_end = false;    // a trusted page count that the file is too short to hold
  bool any_btree_page = false;         // some page reads as a b-tree page at some page size
  std::string mended;                  // 100 bytes to read in place of the header; empty when none
};

// Reads the header of `path`, and the pages it needs to tell the page size and the schema's encoding, through
// `files`. Never throws: a file that cannot be read gives the facts of an empty one.
HeaderFacts ReadHeaderFacts(platform::FileSystem& files, const std::string& path);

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

}  // namespace collegamenti::engine::repair
