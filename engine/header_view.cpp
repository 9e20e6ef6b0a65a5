/*
 * Works out which fields of a damaged SQLite database header can be corrected, and lets SQLite
 * read the file with the corrected header while the bytes on disk stay as they are.
 * ReadHeaderFacts samples the start of the file, settles the page size by looking for b-tree
 * pages, then the text encoding by looking at schema rows, and puts the corrected header in its
 * result. MendingVfsName registers a VFS that forwards to another one. After a database is opened
 * through that VFS, UseMendedHeader hands the header to its main file, and reads of the first
 * bytes then return it until SQLite writes there itself.
 */
#include "engine/header_view.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "engine/database_file.h"

namespace collegamenti::engine::repair {
namespace {

using dbfile::BtreePageHeader;
using dbfile::ByteView;
using dbfile::Field;
using dbfile::kHeaderSize;
using dbfile::PageType;

// How much of the file is read to tell its page size: as SQLite's recovery extension does, four blocks of
// the largest page size.
constexpr std::int64_t kSampled = 4 * std::int64_t{dbfile::kMostPageSize};
// How many child pages of an interior schema page are read to tell the schema's encoding.
constexpr int kMostSchemaChildren = 64;
// The file-control operation through which the mended header reaches a file of the mending VFS.
constexpr int kMendHeaderOperation = 0x436f6c48;

// True when `page` (the usable bytes of one page) holds a well-formed b-tree page whose header starts at
// `header_at` (100 on the first page, 0 elsewhere): a known page type, cells inside the content area that
// do not overlap, free blocks in order, and every byte accounted for. The same test as SQLite's recovery
// extension makes to find the page size.
bool IsBtreePage(ByteView page, std::size_t header_at) {
  const BtreePageHeader header(page, header_at);
  if (!header.IsBtree()) {
    return false;
  }
  const auto type = static_cast<PageType>(header.Type());
  const auto usable = static_cast<std::int64_t>(page.Size());
  std::int64_t free_block = header.FirstFreeBlock();
  const std::int64_t cells = header.CellCount();
  const std::int64_t content = header.ContentStart();
  const std::int64_t cell_array = static_cast<std::int64_t>(header.CellArrayAt());
  // The array of two-byte cell pointers has to end before the cell content starts. With 10 cells
  // and an array at 8, content may start no earlier than 28.
  if (content > usable || cell_array + 2 * cells > content) {
    return false;
  }
  // One mark per usable byte. Everything before the content area counts as used from the start, so
  // what is left at 0 after the free blocks and cells are marked is the fragments.
  std::vector<unsigned char> used(static_cast<std::size_t>(usable), 0);
  std::fill(used.begin(), used.begin() + content, 1);
  if (free_block != 0 && free_block <= content) {
    return false;
  }
  while (free_block != 0) {
    // A free block starts with two 16-bit numbers, the next block's offset and its own size, so
    // four bytes must remain before they can be read.
    if (free_block > usable - 4) {
      return false;
    }
    const std::int64_t next = page.Get16(static_cast<std::size_t>(free_block));
    const std::int64_t size = page.Get16(static_cast<std::size_t>(free_block) + 2);
    // The next block must start at or after the end of this one. Offsets therefore strictly rise,
    // which also guarantees that the loop ends on a page whose chain points back at itself.
    if (free_block + size > usable || size < 4 || (next != 0 && next < free_block + size)) {
      return false;
    }
    std::fill(used.begin() + free_block, used.begin() + free_block + size, 1);
    free_block = next;
  }
  const bool interior = header.IsInterior();
  for (std::uint32_t cell = 0; cell < static_cast<std::uint32_t>(cells); ++cell) {
    const std::int64_t at = header.CellAt(cell);
    if (at < content || at >= usable) {
      return false;
    }
    // An interior cell starts with the number of its child page; a cell of an interior table page holds
    // only a row id after it, every other one the size of its payload (and a table leaf's, a row id).
    std::int64_t length = interior ? 4 : 0;
    std::uint64_t payload = 0;
    std::uint64_t row_id = 0;
    const int read = page.GetVarint(static_cast<std::size_t>(at + length),
                                    type == PageType::InteriorTable ? row_id : payload);
    if (read == 0) {
      return false;
    }
    length += read;
    if (type == PageType::LeafTable) {
      const int id_read = page.GetVarint(static_cast<std::size_t>(at + length), row_id);
      if (id_read == 0) {
        return false;
      }
      length += id_read;
    }
    if (type != PageType::InteriorTable) {
      // The most payload a cell keeps on its own page before the rest goes to overflow pages. With
      // 4096 usable bytes this is 4061 for a table leaf and 1002 for index pages.
      const std::int64_t most_local =
          type == PageType::LeafTable ? usable - 35 : (usable - 12) * 64 / 255 - 23;
      const std::int64_t least_local = (usable - 12) * 32 / 255 - 23;
      // The local part of a spilled payload is chosen so that the overflow pages, holding usable -
      // 4 bytes each, are filled exactly. With 4096 usable bytes, a table leaf payload of 5000
      // gives 489 + 4511 % 4092 = 908. A payload below least_local wraps around in the unsigned
      // subtraction, but then the first branch below is taken and this value goes unused.
      const std::int64_t spilled =
          least_local + static_cast<std::int64_t>((payload - static_cast<std::uint64_t>(least_local)) %
                                                  static_cast<std::uint64_t>(usable - 4));
      if (payload < static_cast<std::uint64_t>(most_local)) {
        length += static_cast<std::int64_t>(payload);
      } else if (spilled <= most_local) {
        // The 4 extra bytes are the number of the first overflow page, which follows the local
        // payload.
        length += spilled + 4;
      } else {
        length += least_local + 4;
      }
    }
    if (at + length > usable) {
      return false;
    }
    // A byte that is already marked belongs to the content prefix, a free block or another cell,
    // so the page is rejected as overlapping. The checks on `at` and `length` above keep the index
    // inside `used`.
    for (std::int64_t byte = at; byte < at + length; ++byte) {
      if (used[static_cast<std::size_t>(byte)] != 0) {
        return false;
      }
      used[static_cast<std::size_t>(byte)] = 1;
    }
  }
  // Bytes nobody claimed must equal the header's own count of fragmented bytes. This exact match
  // is what makes random data unlikely to pass for a page.
  return std::count(used.begin(), used.end(), 0) == static_cast<std::ptrdiff_t>(header.FragmentedBytes());
}

// The largest page size at which some page of `sample` (the file's first bytes) reads as a b-tree page,
// given the reserved bytes `header` names; 0 when none does at any page size.
int DetectPageSize(ByteView sample, const dbfile::Header& header) {
  // Sizes are tried in rising order and a later hit overwrites an earlier one, so the largest
  // wins. One matching page settles a size, hence the break.
  int found = 0;
  for (int size = dbfile::kLeastPageSize; size <= dbfile::kMostPageSize; size *= 2) {
    const auto usable = static_cast<std::size_t>(header.UsableSize(size));
    // Only pages lying wholly in the sample are tested, so a page size larger than the file can
    // never be found.
    for (std::size_t at = 0; sample.Holds(at, static_cast<std::size_t>(size)); at += size) {
      if (IsBtreePage(sample.Sub(at, usable), at == 0 ? kHeaderSize : 0)) {
        found = size;
        break;
      }
    }
  }
  return found;
}

// The values from 1 to 3 are those SQLite stores in the header's text encoding field, so they can
// be compared with it and written to it directly. They also index the `votes` arrays, where slot 0
// counts rows whose type was not recognised.
enum Encoding : std::uint32_t { kNone = 0, kUtf8 = 1, kUtf16le = 2, kUtf16be = 3 };

// The encoding in which `text` spells one of the schema's object types, or kNone.
Encoding EncodingOfType(ByteView text) {
  for (const char* type : {"table", "index", "view", "trigger"}) {
    const std::size_t letters = std::strlen(type);
    // The sizes are compared first, and the && chains below then stop before reading past the end
    // of `text`. As an example, "table" is 5 bytes in UTF-8 and 10 in UTF-16, where 't' followed
    // by 0 means little-endian and 0 followed by 't' big-endian.
    bool utf8 = text.Size() == letters;
    bool little = text.Size() == 2 * letters;
    bool big = little;
    for (std::size_t i = 0; i < letters; ++i) {
      const auto letter = static_cast<std::uint32_t>(static_cast<unsigned char>(type[i]));
      utf8 = utf8 && text.Get8(i) == letter;
      little = little && text.Get8(2 * i) == letter && text.Get8(2 * i + 1) == 0;
      big = big && text.Get8(2 * i) == 0 && text.Get8(2 * i + 1) == letter;
    }
    if (utf8) {
      return kUtf8;
    }
    if (little) {
      return kUtf16le;
    }
    if (big) {
      return kUtf16be;
    }
  }
  return kNone;
}

// Adds to `votes` the encoding of the first field (the object's type) of each row on a leaf page of the
// schema; gives the child pages of an interior one. `page` holds the page's usable bytes, its header at
// `header_at`: no cell pointer, cell or record is read past them, whatever the page claims.
std::vector<std::uint32_t> ReadSchemaPage(ByteView page, std::size_t header_at, std::uint32_t votes[4]) {
  std::vector<std::uint32_t> children;
  const BtreePageHeader header(page, header_at);
  const std::uint32_t cells = header.CellsWithin();
  if (header.Type() == static_cast<std::uint32_t>(PageType::InteriorTable)) {
    for (std::uint32_t cell = 0; cell < cells; ++cell) {
      const std::size_t at = header.CellAt(cell);
      if (page.Holds(at, 4)) {
        children.push_back(page.Get32(at));
      }
    }
    // The rightmost child is stored in the page header and not in a cell, so it has to be added
    // separately.
    children.push_back(header.RightChild());
    return children;
  }
  if (header.Type() != static_cast<std::uint32_t>(PageType::LeafTable)) {
    return children;
  }
  for (std::uint32_t cell = 0; cell < cells; ++cell) {
    const std::size_t at = header.CellAt(cell);
    if (at == 0 || at >= page.Size()) {
      continue;
    }
    std::size_t cursor = at;
    std::uint64_t value = 0;
    // A table leaf cell is the payload size, the row id and then the record, which opens with its
    // header size and the type of its first field. Once a varint can't be read, `read` stays 0
    // through the remaining steps and the row is skipped by the test below.
    int read = page.GetVarint(cursor, value);  // payload size
    cursor += static_cast<std::size_t>(read);
    read = read == 0 ? 0 : page.GetVarint(cursor, value);  // row id
    cursor += static_cast<std::size_t>(read);
    const std::size_t record = cursor;
    std::uint64_t header_size = 0;
    read = read == 0 ? 0 : page.GetVarint(cursor, header_size);
    cursor += static_cast<std::size_t>(read);
    std::uint64_t first_type = 0;
    read = read == 0 ? 0 : page.GetVarint(cursor, first_type);
    // In SQLite's record format an odd type from 13 up is text of (type - 13) / 2 bytes: "table"
    // has type 23 in UTF-8 (5 bytes) and 33 in UTF-16 (10 bytes). Comparing with the room left
    // after `record` also keeps a huge header size from overflowing the sum below.
    if (read == 0 || header_size > page.Size() - record || first_type < 13 || first_type % 2 == 0) {
      continue;
    }
    const auto length = static_cast<std::size_t>((first_type - 13) / 2);
    // The values follow the record header directly, so the first field begins where that header
    // ends: a record at 3000 with a 7-byte header has its text at 3007.
    const std::size_t text = record + static_cast<std::size_t>(header_size);
    if (page.Holds(text, length)) {
      ++votes[EncodingOfType(page.Sub(text, length))];
    }
  }
  return children;
}

// The encoding the schema's rows are written in, from the schema's first page (`first_page`, its usable
// bytes) and, when that is an interior page, its children; kNone when no row tells.
Encoding SchemaEncoding(platform::FileSystem& files, const std::string& path, ByteView first_page,
                        int page_size) {
  // The same counters are passed to each page read, so the rows of all the pages read are weighed
  // together.
  std::uint32_t votes[4] = {0, 0, 0, 0};
  const std::vector<std::uint32_t> children = ReadSchemaPage(first_page, kHeaderSize, votes);
  int read = 0;
  for (const std::uint32_t child : children) {
    // Page numbers start at 1, and page 1 is `first_page`, already counted, so 0 and 1 are passed
    // over without using up the limit.
    if (child < 2 || ++read > kMostSchemaChildren) {
      continue;
    }
    // Page n starts at (n - 1) * page_size, so child 3 with 4096-byte pages is read from 8192. The
    // widening to 64 bits comes before the multiplication, as a large page number would overflow
    // an int.
    const std::string bytes = files.ReadBytes(path, static_cast<std::int64_t>(child - 1) * page_size,
                                              static_cast<std::size_t>(page_size));
    if (bytes.size() == static_cast<std::size_t>(page_size)) {
      // Cutting the page to the size of `first_page` drops the reserved bytes at its end. The
      // children this call returns are ignored, so the search goes one level down and no further.
      ReadSchemaPage(ByteView(bytes).Sub(0, first_page.Size()), 0, votes);
    }
  }
  Encoding best = kNone;
  for (std::uint32_t encoding = kUtf8; encoding <= kUtf16be; ++encoding) {
    // The comparison starts against slot 0, so an encoding has to beat the number of unrecognised
    // rows as well: votes of {5, 3, 0, 0} give kNone. On a tie between encodings the lower value
    // stays.
    if (votes[encoding] > votes[best]) {
      best = static_cast<Encoding>(encoding);
    }
  }
  return best;
}

// The mending VFS: each file carries the file of the VFS beneath it right behind itself.
struct MendedFile {
  // Must stay the first member: SQLite holds a pointer to this base, and the methods cast it back
  // to MendedFile.
  sqlite3_file base;
  // Points into the memory directly after this struct, which is part of the block SQLite allocates
  // for the file, so it is never freed on its own.
  sqlite3_file* below;
  // True while `header` stands in for the file's first bytes. MendedOpen clears it, so journals
  // and other files opened through the VFS are read unchanged.
  bool mended;
  unsigned char header[kHeaderSize];
};

sqlite3_file* Below(sqlite3_file* file) {
  return reinterpret_cast<MendedFile*>(file)->below;
}

int MendedClose(sqlite3_file* file) {
  sqlite3_file* below = Below(file);
  return below->pMethods != nullptr ? below->pMethods->xClose(below) : SQLITE_OK;
}
// Reads from the file beneath first, then lays the overlapping part of the held header over the
// buffer. A 4096-byte read at 0 gets all 100 bytes replaced, and a 16-byte read at 24 gets header
// bytes 24 to 39. A short read is patched too, and its result code is still passed on.
int MendedRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  auto* mended = reinterpret_cast<MendedFile*>(file);
  const int result = mended->below->pMethods->xRead(mended->below, buffer, amount, offset);
  if (mended->mended && offset < static_cast<sqlite3_int64>(kHeaderSize) &&
      (result == SQLITE_OK || result == SQLITE_IOERR_SHORT_READ)) {
    const auto from = static_cast<std::size_t>(offset);
    const std::size_t count = std::min<std::size_t>(kHeaderSize - from, static_cast<std::size_t>(amount));
    std::memcpy(buffer, mended->header + from, count);
  }
  return result;
}
// A write that starts inside the header ends the overlay for this open file. Otherwise later reads
// would return the held copy instead of what SQLite has just stored.
int MendedWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  auto* mended = reinterpret_cast<MendedFile*>(file);
  if (offset < static_cast<sqlite3_int64>(kHeaderSize)) {
    mended->mended = false;  // the header is now what is written
  }
  return mended->below->pMethods->xWrite(mended->below, buffer, amount, offset);
}
// Like the other forwarding methods, this passes the file beneath and not `file`, because the
// lower VFS expects its own structure behind the pointer.
int MendedTruncate(sqlite3_file* file, sqlite3_int64 size) {
  return Below(file)->pMethods->xTruncate(Below(file), size);
}
int MendedSync(sqlite3_file* file, int flags) {
  return Below(file)->pMethods->xSync(Below(file), flags);
}
int MendedFileSize(sqlite3_file* file, sqlite3_int64* size) {
  return Below(file)->pMethods->xFileSize(Below(file), size);
}
int MendedLock(sqlite3_file* file, int level) {
  return Below(file)->pMethods->xLock(Below(file), level);
}
int MendedUnlock(sqlite3_file* file, int level) {
  return Below(file)->pMethods->xUnlock(Below(file), level);
}
int MendedCheckReservedLock(sqlite3_file* file, int* reserved) {
  return Below(file)->pMethods->xCheckReservedLock(Below(file), reserved);
}
// Answers the private operation itself and passes the rest down. `argument` must point at
// kHeaderSize readable bytes; they are copied, so the caller's buffer may go away afterwards.
int MendedFileControl(sqlite3_file* file, int operation, void* argument) {
  auto* mended = reinterpret_cast<MendedFile*>(file);
  if (operation == kMendHeaderOperation) {
    std::memcpy(mended->header, argument, kHeaderSize);
    mended->mended = true;
    return SQLITE_OK;
  }
  return mended->below->pMethods->xFileControl(mended->below, operation, argument);
}
int MendedSectorSize(sqlite3_file* file) {
  return Below(file)->pMethods->xSectorSize(Below(file));
}
int MendedDeviceCharacteristics(sqlite3_file* file) {
  return Below(file)->pMethods->xDeviceCharacteristics(Below(file));
}
int MendedShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** memory) {
  sqlite3_file* below = Below(file);
  // The version is tested before the pointer because a version 1 method table has no shared-memory
  // members to look at. The check is needed as kMendedMethods always announces version 3, whatever
  // the file beneath supports.
  if (below->pMethods->iVersion < 2 || below->pMethods->xShmMap == nullptr) {
    return SQLITE_IOERR_SHMMAP;
  }
  return below->pMethods->xShmMap(below, region, size, extend, memory);
}
int MendedShmLock(sqlite3_file* file, int offset, int count, int flags) {
  sqlite3_file* below = Below(file);
  if (below->pMethods->iVersion < 2 || below->pMethods->xShmLock == nullptr) {
    return SQLITE_IOERR_SHMLOCK;
  }
  return below->pMethods->xShmLock(below, offset, count, flags);
}
void MendedShmBarrier(sqlite3_file* file) {
  sqlite3_file* below = Below(file);
  if (below->pMethods->iVersion >= 2 && below->pMethods->xShmBarrier != nullptr) {
    below->pMethods->xShmBarrier(below);
  }
}
int MendedShmUnmap(sqlite3_file* file, int remove) {
  sqlite3_file* below = Below(file);
  if (below->pMethods->iVersion < 2 || below->pMethods->xShmUnmap == nullptr) {
    // Without shared memory beneath, nothing was mapped, so there is nothing to undo and this
    // counts as success.
    return SQLITE_OK;
  }
  return below->pMethods->xShmUnmap(below, remove);
}
// Memory-mapped reads would pass the mended header by: every page is read through MendedRead.
int MendedFetch(sqlite3_file* /*file*/, sqlite3_int64 /*offset*/, int /*amount*/, void** pointer) {
  *pointer = nullptr;
  // Success with a null pointer tells SQLite that no mapping is available, and it falls back to an
  // ordinary read.
  return SQLITE_OK;
}
int MendedUnfetch(sqlite3_file* /*file*/, sqlite3_int64 /*offset*/, void* /*pointer*/) {
  return SQLITE_OK;
}

// The entries are positional and must follow the order of sqlite3_io_methods. The table's address
// also serves as the mark by which UnmendedFile recognises a file of this VFS.
const sqlite3_io_methods kMendedMethods = {3,
                                           MendedClose,
                                           MendedRead,
                                           MendedWrite,
                                           MendedTruncate,
                                           MendedSync,
                                           MendedFileSize,
                                           MendedLock,
                                           MendedUnlock,
                                           MendedCheckReservedLock,
                                           MendedFileControl,
                                           MendedSectorSize,
                                           MendedDeviceCharacteristics,
                                           MendedShmMap,
                                           MendedShmLock,
                                           MendedShmBarrier,
                                           MendedShmUnmap,
                                           MendedFetch,
                                           MendedUnfetch};

// MendingVfsName stores the VFS beneath in pAppData. Calls are made with that VFS as their first
// argument, since it may keep its own data there.
sqlite3_vfs* BelowVfs(sqlite3_vfs* vfs) {
  return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

// Sets up both files in the one block SQLite allocated, whose size comes from szOsFile. SQLite
// calls xClose after a failed open if pMethods is set, so the outer methods are set exactly when
// the lower open has set its own. That way a half-opened file beneath still gets closed.
int MendedOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* mended = reinterpret_cast<MendedFile*>(file);
  mended->base.pMethods = nullptr;
  mended->mended = false;
  mended->below = reinterpret_cast<sqlite3_file*>(mended + 1);
  mended->below->pMethods = nullptr;
  const int result = BelowVfs(vfs)->xOpen(BelowVfs(vfs), name, mended->below, flags, out_flags);
  if (mended->below->pMethods != nullptr) {
    mended->base.pMethods = &kMendedMethods;
  }
  return result;
}
int MendedDelete(sqlite3_vfs* vfs, const char* name, int sync) {
  return BelowVfs(vfs)->xDelete(BelowVfs(vfs), name, sync);
}
int MendedAccess(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
  return BelowVfs(vfs)->xAccess(BelowVfs(vfs), name, flags, result);
}
int MendedFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return BelowVfs(vfs)->xFullPathname(BelowVfs(vfs), name, size, out);
}
void* MendedDlOpen(sqlite3_vfs* vfs, const char* name) {
  return BelowVfs(vfs)->xDlOpen(BelowVfs(vfs), name);
}
void MendedDlError(sqlite3_vfs* vfs, int size, char* message) {
  BelowVfs(vfs)->xDlError(BelowVfs(vfs), size, message);
}
void (*MendedDlSym(sqlite3_vfs* vfs, void* library, const char* symbol))() {
  return BelowVfs(vfs)->xDlSym(BelowVfs(vfs), library, symbol);
}
void MendedDlClose(sqlite3_vfs* vfs, void* library) {
  BelowVfs(vfs)->xDlClose(BelowVfs(vfs), library);
}
int MendedRandomness(sqlite3_vfs* vfs, int size, char* out) {
  return BelowVfs(vfs)->xRandomness(BelowVfs(vfs), size, out);
}
int MendedSleep(sqlite3_vfs* vfs, int microseconds) {
  return BelowVfs(vfs)->xSleep(BelowVfs(vfs), microseconds);
}
int MendedCurrentTime(sqlite3_vfs* vfs, double* now) {
  return BelowVfs(vfs)->xCurrentTime(BelowVfs(vfs), now);
}
int MendedGetLastError(sqlite3_vfs* vfs, int size, char* out) {
  // xGetLastError may be null in the VFS beneath, and 0 is then returned without touching `out`.
  return BelowVfs(vfs)->xGetLastError != nullptr ? BelowVfs(vfs)->xGetLastError(BelowVfs(vfs), size, out) : 0;
}
int MendedCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* now) {
  // xCurrentTimeInt64 exists from VFS version 2 on. For an older VFS the Julian day is turned into
  // milliseconds: 2440587.5 days become 210866760000000.
  if (BelowVfs(vfs)->iVersion >= 2 && BelowVfs(vfs)->xCurrentTimeInt64 != nullptr) {
    return BelowVfs(vfs)->xCurrentTimeInt64(BelowVfs(vfs), now);
  }
  double days = 0;
  const int result = BelowVfs(vfs)->xCurrentTime(BelowVfs(vfs), &days);
  *now = static_cast<sqlite3_int64>(days * 86400000.0);
  return result;
}

constexpr const char* kVfsName = "collegamenti-intestazione";

// A mending VFS and the name it is registered under.
struct MendingVfs {
  // `vfs.zName` points into this string, so it must not change or move once the VFS is registered.
  // The objects are held by unique_ptr for that reason: growing the list moves the pointers and
  // not the names.
  std::string name;
  sqlite3_vfs vfs{};
};

}  // namespace

HeaderFacts ReadHeaderFacts(platform::FileSystem& files, const std::string& path) {
  HeaderFacts facts;
  // A negative size is treated as an empty file, so the unsigned conversion below can't turn it
  // into a huge read.
  const std::int64_t size = std::max<std::int64_t>(files.SizeOf(path), 0);
  const std::string read = files.ReadBytes(path, 0, static_cast<std::size_t>(std::min(size, kSampled)));
  // Without a whole header there is nothing to judge, and the facts keep their default values.
  if (read.size() < kHeaderSize) {
    return facts;
  }
  const ByteView sample(read);
  dbfile::Header header(sample);
  bool changed = false;

  facts.header_string_damaged = !header.HasHeaderString();
  if (facts.header_string_damaged) {
    std::memcpy(header.MutableBytes(), dbfile::kHeaderString, sizeof dbfile::kHeaderString);
    changed = true;
  }
  int page_size = header.PageSize();
  facts.page_size_damaged = page_size == 0;
  // Detection runs even when the stored page size is valid, because it also tells whether the
  // sample holds any b-tree page at all. A valid stored size is kept, whatever is detected.
  const int detected = DetectPageSize(sample, header);
  facts.any_btree_page = detected != 0;
  if (facts.page_size_damaged) {
    page_size = detected != 0 ? detected : 4096;
    // The field is 16 bits wide and can't hold 65536, which SQLite's format writes as 1.
    header.Set(Field::PageSize,
               page_size == dbfile::kMostPageSize ? 1 : static_cast<std::uint32_t>(page_size));
    changed = true;
  }
  // From here on `page_size` is settled. The schema reading and the page count check below both
  // depend on it.
  const int usable = header.UsableSize(page_size);
  const auto version_known = [&header](Field field) {
    return header.Get(field) == 1 || header.Get(field) == 2;
  };
  if (!version_known(Field::WriteVersion) || !version_known(Field::ReadVersion) ||
      header.Get(Field::MaxPayloadFraction) != 64 || header.Get(Field::MinPayloadFraction) != 32 ||
      header.Get(Field::LeafPayloadFraction) != 32) {
    facts.format_bytes_damaged = true;
    for (const Field version : {Field::WriteVersion, Field::ReadVersion}) {
      // The value 2 marks write-ahead logging and is kept; everything else becomes 1. Stored
      // versions of 2 and 7 therefore become 2 and 1.
      header.Set(version, header.Get(version) == 2 ? 2 : 1);
    }
    // SQLite's file format fixes these three fractions at 64, 32 and 32, so they can be restored
    // without looking at the data.
    header.Set(Field::MaxPayloadFraction, 64);
    header.Set(Field::MinPayloadFraction, 32);
    header.Set(Field::LeafPayloadFraction, 32);
    changed = true;
  }
  if (sample.Holds(0, static_cast<std::size_t>(page_size))) {
    const std::uint32_t flag = header.Get(Field::TextEncoding);
    const Encoding written =
        SchemaEncoding(files, path, sample.Sub(0, static_cast<std::size_t>(usable)), page_size);
    // What the rows show outranks the stored flag. Without such evidence a flag from 1 to 3 is
    // kept and any other becomes UTF-8: a flag of 7 with no readable rows gives 1.
    const std::uint32_t wanted =
        written != kNone ? written : (flag >= kUtf8 && flag <= kUtf16be ? flag : kUtf8);
    // A flag of 0 is left alone when UTF-8 is wanted, since SQLite reads 0 as UTF-8 and the header
    // needs no change for it.
    if (wanted != flag && !(flag == 0 && wanted == kUtf8)) {
      facts.encoding_mended = true;
      header.Set(Field::TextEncoding, wanted);
      changed = true;
    }
  }
  const std::uint32_t pages = header.Get(Field::PageCount);
  // SQLite trusts the stored page count only while these two counters agree, so a stale count
  // isn't reported. Ten pages of 4096 bytes need 40960, and a file of 36864 bytes is flagged. This
  // is a finding only: the count in the header isn't altered.
  facts.page_count_past_end = pages != 0 &&
                              header.Get(Field::VersionValidFor) == header.Get(Field::ChangeCounter) &&
                              static_cast<std::int64_t>(pages) * page_size > size;
  // When nothing was corrected `mended` is not assigned.
  if (changed) {
    facts.mended.assign(header.Bytes().begin(), header.Bytes().end());
  }
  return facts;
}

const char* MendingVfsName(const char* below_name) {
  // One mending VFS for each VFS beneath, registered on first use and kept for the process: SQLite holds
  // on to a registered VFS, and one over a VFS that has since gone is never handed out again.
  static std::mutex guard;
  static std::vector<std::unique_ptr<MendingVfs>> made;
  // A null name gives SQLite's default VFS.
  sqlite3_vfs* below = sqlite3_vfs_find(below_name);
  if (below == nullptr) {
    return nullptr;
  }
  const std::lock_guard<std::mutex> lock(guard);
  for (const std::unique_ptr<MendingVfs>& mending : made) {
    // The pointer must match, and the name must still lead to this very object. An entry that was
    // unregistered, or whose name now belongs to another VFS, is passed over.
    if (mending->vfs.pAppData == below && sqlite3_vfs_find(mending->name.c_str()) == &mending->vfs) {
      return mending->name.c_str();
    }
  }
  auto mending = std::make_unique<MendingVfs>();
  // The list only grows, so the number differs from that of every VFS already kept in it.
  mending->name = std::string(kVfsName) + "-" + std::to_string(made.size() + 1);
  sqlite3_vfs& vfs = mending->vfs;
  vfs.iVersion = 2;
  // SQLite allocates this many bytes for each file, room for MendedFile and the lower VFS's own
  // structure behind it. MendedOpen relies on this sum.
  vfs.szOsFile = static_cast<int>(sizeof(MendedFile)) + below->szOsFile;
  vfs.mxPathname = below->mxPathname;
  vfs.zName = mending->name.c_str();
  vfs.pAppData = below;
  vfs.xOpen = MendedOpen;
  vfs.xDelete = MendedDelete;
  vfs.xAccess = MendedAccess;
  vfs.xFullPathname = MendedFullPathname;
  vfs.xDlOpen = MendedDlOpen;
  vfs.xDlError = MendedDlError;
  vfs.xDlSym = MendedDlSym;
  vfs.xDlClose = MendedDlClose;
  vfs.xRandomness = MendedRandomness;
  vfs.xSleep = MendedSleep;
  vfs.xCurrentTime = MendedCurrentTime;
  vfs.xGetLastError = MendedGetLastError;
  vfs.xCurrentTimeInt64 = MendedCurrentTimeInt64;
  // The 0 keeps it from becoming the default VFS, so it serves just those connections that ask for
  // it by name. On failure the object is destroyed on return, and the list stays as it was.
  if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) {
    return nullptr;
  }
  made.push_back(std::move(mending));
  return made.back()->name.c_str();
}

// The connection must have been opened through a VFS from MendingVfsName, and the header must be
// exactly kHeaderSize bytes. An empty string is therefore refused. Pages read before this call
// came without the mended header, so it belongs ahead of the first query.
bool UseMendedHeader(sqlite3* db, const std::string& header) {
  if (header.size() != kHeaderSize) {
    return false;
  }
  sqlite3_vfs* vfs = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK || vfs == nullptr ||
      vfs->xOpen != MendedOpen) {
    return false;
  }
  unsigned char bytes[kHeaderSize];
  std::memcpy(bytes, header.data(), kHeaderSize);
  return sqlite3_file_control(db, "main", kMendHeaderOperation, bytes) == SQLITE_OK;
}

// Gives the file of the VFS beneath, for callers that need the lower VFS's own structure. Null and
// files with other methods come back unchanged, so it can be called without first checking which
// VFS is in use.
sqlite3_file* UnmendedFile(sqlite3_file* file) noexcept {
  return file != nullptr && file->pMethods == &kMendedMethods ? Below(file) : file;
}

}  // namespace collegamenti::engine::repair
