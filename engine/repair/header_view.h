// The header of a file that SQLite will not open, read and mended for the repair: what its first 100 bytes
// say that SQLite refuses or misreads (the header string, the page size, the bytes reserved at the end of
// each page, the format bytes, a text-encoding flag that
// contradicts the schema's own text, a page count past the end of the file), whether any page of the file
// reads as a b-tree page at all, and a mended copy of those 100 bytes, which the mending VFS
// (engine/in_place/mending_vfs.h) lets a connection read in place of the header while the file itself is
// left exactly as it is. The file's bytes are read through the database-file layer (database_file.h), every
// read within the bytes at hand. Internal to the engine.
#pragma once

#include <string>

#include "engine/in_place/file_steps.h"
#include "platform/file_system.h"

namespace collegamenti::engine::repair {

// What the header of a file says, and how it was mended.
struct HeaderFacts {
  bool header_string_damaged = false;  // not "SQLite format 3" and its NUL
  bool page_size_damaged = false;      // not a power of two from 512 to 65536
  bool format_bytes_damaged = false;   // the version and payload-fraction bytes SQLite insists on
  bool encoding_mended = false;        // the flag named another encoding than the schema is written in
  bool reserved_bytes_mended = false;  // the bytes reserved at the end of each page did not fit the pages
  bool page_count_past_end = false;    // a trusted page count that the file is too short to hold
  bool any_btree_page = false;         // some page reads as a b-tree page at some page size
  std::string mended;                  // 100 bytes to read in place of the header; empty when none
};

// Reads the header of `path`, and the pages it needs to tell the page size and the schema's encoding, through
// `files`. Never throws: a file that cannot be read gives the facts of an empty one.
HeaderFacts ReadHeaderFacts(platform::FileSystem& files, const std::string& path);

// The same, for a file a connection holds, read through the connection's own file handle: a file the
// process holds locked must not be opened and closed beside it (closing any handle of a file lets go of
// the process's POSIX locks on it). Never throws.
HeaderFacts ReadHeaderFacts(const HeldFileBytes& held);

}  // namespace collegamenti::engine::repair
