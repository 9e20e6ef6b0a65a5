#include "engine/header_view.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace collegamenti::engine::repair {
namespace {

constexpr std::size_t kHeaderSize = 100;
constexpr char kHeaderString[] = "SQLite format 3";  // and its NUL: 16 bytes
constexpr int kLeastPageSize = 512;
constexpr int kMostPageSize = 65536;
// How much of the file is read to tell its page size: as SQLite's recovery extension does, four blocks of
// the largest page size.
constexpr std::int64_t kSampled = 4 * kMostPageSize;
// How many child pages of an interior schema page are read to tell the schema's encoding.
constexpr int kMostSchemaChildren = 64;
// The file-control operation through which the mended header reaches a file of the mending VFS.
constexpr int kMendHeaderOperation = 0x436f6c48;

using Bytes = std::vector<unsigned char>;

std::uint32_t Get16(const unsigned char* at) {
  return (std::uint32_t{at[0]} << 8) | at[1];
}
std::uint32_t Get32(const unsigned char* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}
void Put16(unsigned char* at, std::uint32_t value) {
  at[0] = static_cast<unsigned char>(value >> 8);
  at[1] = static_cast<unsigned char>(value);
}
void Put32(unsigned char* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    at[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
  }
}

// Reads a varint at `at`, within `end`; gives its length, 0 when it runs past the end.
int GetVarint(const unsigned char* at, const unsigned char* end, std::uint64_t& value) {
  value = 0;
  for (int i = 0; i < 9; ++i) {
    if (at + i >= end) {
      return 0;
    }
    if (i == 8) {
      value = (value << 8) | at[i];
      return 9;
    }
    value = (value << 7) | (at[i] & 0x7f);
    if ((at[i] & 0x80) == 0) {
      return i + 1;
    }
  }
  return 0;
}

// True when the `usable` bytes at `page` hold a well-formed b-tree page whose header starts at `header_at`
// (100 on the first page, 0 elsewhere): a known page type, cells inside the content area that do not
// overlap, free blocks in order, and every byte accounted for. The same test as SQLite's recovery
// extension makes to find the page size.
bool IsBtreePage(const unsigned char* page, int usable, int header_at) {
  const unsigned char* header = page + header_at;
  const int type = header[0];
  if (type != 0x02 && type != 0x05 && type != 0x0a && type != 0x0d) {
    return false;
  }
  int free_block = static_cast<int>(Get16(header + 1));
  const int cells = static_cast<int>(Get16(header + 3));
  int content = static_cast<int>(Get16(header + 5));
  if (content == 0) {
    content = 65536;
  }
  const int fragments = header[7];
  const int cell_array = header_at + (type == 0x02 || type == 0x05 ? 12 : 8);
  if (content > usable || cell_array + 2 * cells > content) {
    return false;
  }
  Bytes used(static_cast<std::size_t>(usable), 0);
  std::fill(used.begin(), used.begin() + content, 1);
  if (free_block != 0 && free_block <= content) {
    return false;
  }
  while (free_block != 0) {
    if (free_block > usable - 4) {
      return false;
    }
    const int next = static_cast<int>(Get16(page + free_block));
    const int size = static_cast<int>(Get16(page + free_block + 2));
    if (free_block + size > usable || size < 4 || (next != 0 && next < free_block + size)) {
      return false;
    }
    std::fill(used.begin() + free_block, used.begin() + free_block + size, 1);
    free_block = next;
  }
  const unsigned char* end = page + usable;
  for (int cell = 0; cell < cells; ++cell) {
    const int at = static_cast<int>(Get16(page + cell_array + 2 * cell));
    if (at < content || at >= usable) {
      return false;
    }
    std::int64_t length = (type == 0x05 || type == 0x02) ? 4 : 0;
    std::uint64_t payload = 0;
    std::uint64_t row_id = 0;
    if (type != 0x05) {
      const int read = GetVarint(page + at + length, end, payload);
      if (read == 0) {
        return false;
      }
      length += read;
    } else {
      const int read = GetVarint(page + at + length, end, row_id);
      if (read == 0) {
        return false;
      }
      length += read;
    }
    if (type == 0x0d) {
      const int read = GetVarint(page + at + length, end, row_id);
      if (read == 0) {
        return false;
      }
      length += read;
    }
    if (type != 0x05) {
      const std::int64_t most_local = type == 0x0d ? usable - 35 : (usable - 12) * 64 / 255 - 23;
      const std::int64_t least_local = (usable - 12) * 32 / 255 - 23;
      const std::int64_t spilled =
          least_local + static_cast<std::int64_t>((payload - static_cast<std::uint64_t>(least_local)) %
                                                  static_cast<std::uint64_t>(usable - 4));
      if (payload < static_cast<std::uint64_t>(most_local)) {
        length += static_cast<std::int64_t>(payload);
      } else if (spilled <= most_local) {
        length += spilled + 4;
      } else {
        length += least_local + 4;
      }
    }
    if (at + length > usable) {
      return false;
    }
    for (std::int64_t byte = at; byte < at + length; ++byte) {
      if (used[static_cast<std::size_t>(byte)] != 0) {
        return false;
      }
      used[static_cast<std::size_t>(byte)] = 1;
    }
  }
  return std::count(used.begin(), used.end(), 0) == fragments;
}

// The largest page size at which some page of `sample` (the file's first bytes) reads as a b-tree page;
// 0 when none does at any page size.
int DetectPageSize(const Bytes& sample, int reserved) {
  int found = 0;
  for (int size = kLeastPageSize; size <= kMostPageSize; size *= 2) {
    const int usable = size - (size - reserved >= 480 ? reserved : 0);
    for (std::size_t at = 0; at + static_cast<std::size_t>(size) <= sample.size(); at += size) {
      if (IsBtreePage(sample.data() + at, usable, at == 0 ? static_cast<int>(kHeaderSize) : 0)) {
        found = size;
        break;
      }
    }
  }
  return found;
}

enum Encoding : std::uint32_t { kNone = 0, kUtf8 = 1, kUtf16le = 2, kUtf16be = 3 };

// The encoding in which `text` spells one of the schema's object types, or kNone.
Encoding EncodingOfType(const unsigned char* text, std::size_t length) {
  for (const char* type : {"table", "index", "view", "trigger"}) {
    const std::size_t letters = std::strlen(type);
    if (length == letters && std::memcmp(text, type, letters) == 0) {
      return kUtf8;
    }
    if (length != 2 * letters) {
      continue;
    }
    bool little = true;
    bool big = true;
    for (std::size_t i = 0; i < letters; ++i) {
      little = little && text[2 * i] == static_cast<unsigned char>(type[i]) && text[2 * i + 1] == 0;
      big = big && text[2 * i] == 0 && text[2 * i + 1] == static_cast<unsigned char>(type[i]);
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
// schema; gives the child pages of an interior one.
std::vector<std::uint32_t> ReadSchemaPage(const unsigned char* page, int usable, int header_at,
                                          std::uint32_t votes[4]) {
  std::vector<std::uint32_t> children;
  const unsigned char* header = page + header_at;
  const unsigned char* end = page + usable;
  const int cells = static_cast<int>(Get16(header + 3));
  if (header[0] == 0x05) {
    for (int cell = 0; cell < cells; ++cell) {
      const int at = static_cast<int>(Get16(header + 12 + 2 * cell));
      if (at + 4 <= usable) {
        children.push_back(Get32(page + at));
      }
    }
    children.push_back(Get32(header + 8));
    return children;
  }
  if (header[0] != 0x0d) {
    return children;
  }
  for (int cell = 0; cell < cells; ++cell) {
    const int at = static_cast<int>(Get16(header + 8 + 2 * cell));
    if (at <= 0 || at >= usable) {
      continue;
    }
    const unsigned char* cursor = page + at;
    std::uint64_t value = 0;
    int read = GetVarint(cursor, end, value);  // payload size
    cursor += read;
    read = read == 0 ? 0 : GetVarint(cursor, end, value);  // row id
    cursor += read;
    const unsigned char* record = cursor;
    std::uint64_t header_size = 0;
    read = read == 0 ? 0 : GetVarint(cursor, end, header_size);
    cursor += read;
    std::uint64_t first_type = 0;
    read = read == 0 ? 0 : GetVarint(cursor, end, first_type);
    if (read == 0 || header_size > static_cast<std::uint64_t>(end - record) || first_type < 13 ||
        first_type % 2 == 0) {
      continue;
    }
    const std::size_t length = static_cast<std::size_t>((first_type - 13) / 2);
    const unsigned char* text = record + header_size;
    if (length <= static_cast<std::size_t>(end - text)) {
      ++votes[EncodingOfType(text, length)];
    }
  }
  return children;
}

// The encoding the schema's rows are written in, from the schema's first page and, when that is an interior
// page, its children; kNone when no row tells.
Encoding SchemaEncoding(platform::FileSystem& files, const std::string& path, const Bytes& first_page,
                        int page_size, int usable) {
  std::uint32_t votes[4] = {0, 0, 0, 0};
  const std::vector<std::uint32_t> children =
      ReadSchemaPage(first_page.data(), usable, static_cast<int>(kHeaderSize), votes);
  int read = 0;
  for (const std::uint32_t child : children) {
    if (child < 2 || ++read > kMostSchemaChildren) {
      continue;
    }
    const std::string bytes = files.ReadBytes(path, static_cast<std::int64_t>(child - 1) * page_size,
                                              static_cast<std::size_t>(page_size));
    if (bytes.size() == static_cast<std::size_t>(page_size)) {
      const Bytes page(bytes.begin(), bytes.end());
      ReadSchemaPage(page.data(), usable, 0, votes);
    }
  }
  Encoding best = kNone;
  for (std::uint32_t encoding = kUtf8; encoding <= kUtf16be; ++encoding) {
    if (votes[encoding] > votes[best]) {
      best = static_cast<Encoding>(encoding);
    }
  }
  return best;
}

// The mending VFS: each file carries the file of the VFS beneath it right behind itself.
struct MendedFile {
  sqlite3_file base;
  sqlite3_file* below;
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
int MendedWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  auto* mended = reinterpret_cast<MendedFile*>(file);
  if (offset < static_cast<sqlite3_int64>(kHeaderSize)) {
    mended->mended = false;  // the header is now what is written
  }
  return mended->below->pMethods->xWrite(mended->below, buffer, amount, offset);
}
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
    return SQLITE_OK;
  }
  return below->pMethods->xShmUnmap(below, remove);
}
// Memory-mapped reads would pass the mended header by: every page is read through MendedRead.
int MendedFetch(sqlite3_file* /*file*/, sqlite3_int64 /*offset*/, int /*amount*/, void** pointer) {
  *pointer = nullptr;
  return SQLITE_OK;
}
int MendedUnfetch(sqlite3_file* /*file*/, sqlite3_int64 /*offset*/, void* /*pointer*/) {
  return SQLITE_OK;
}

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

sqlite3_vfs* BelowVfs(sqlite3_vfs* vfs) {
  return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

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
  return BelowVfs(vfs)->xGetLastError != nullptr ? BelowVfs(vfs)->xGetLastError(BelowVfs(vfs), size, out) : 0;
}
int MendedCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* now) {
  if (BelowVfs(vfs)->iVersion >= 2 && BelowVfs(vfs)->xCurrentTimeInt64 != nullptr) {
    return BelowVfs(vfs)->xCurrentTimeInt64(BelowVfs(vfs), now);
  }
  double days = 0;
  const int result = BelowVfs(vfs)->xCurrentTime(BelowVfs(vfs), &days);
  *now = static_cast<sqlite3_int64>(days * 86400000.0);
  return result;
}

constexpr const char* kVfsName = "collegamenti-intestazione";

}  // namespace

HeaderFacts ReadHeaderFacts(platform::FileSystem& files, const std::string& path) {
  HeaderFacts facts;
  const std::int64_t size = std::max<std::int64_t>(files.SizeOf(path), 0);
  const std::string read = files.ReadBytes(path, 0, static_cast<std::size_t>(std::min(size, kSampled)));
  if (read.size() < kHeaderSize) {
    return facts;
  }
  Bytes sample(read.begin(), read.end());
  Bytes header(sample.begin(), sample.begin() + kHeaderSize);
  bool changed = false;

  facts.header_string_damaged = std::memcmp(header.data(), kHeaderString, sizeof kHeaderString) != 0;
  if (facts.header_string_damaged) {
    std::memcpy(header.data(), kHeaderString, sizeof kHeaderString);
    changed = true;
  }
  const int reserved = header[20];
  const std::uint32_t stored_size = Get16(header.data() + 16);
  int page_size = stored_size == 1 ? kMostPageSize : static_cast<int>(stored_size);
  facts.page_size_damaged = page_size < kLeastPageSize || (page_size & (page_size - 1)) != 0;
  const int detected = DetectPageSize(sample, reserved);
  facts.any_btree_page = detected != 0;
  if (facts.page_size_damaged) {
    page_size = detected != 0 ? detected : 4096;
    Put16(header.data() + 16, page_size == kMostPageSize ? 1 : static_cast<std::uint32_t>(page_size));
    changed = true;
  }
  const int usable = page_size - (page_size - reserved >= 480 ? reserved : 0);
  if ((header[18] != 1 && header[18] != 2) || (header[19] != 1 && header[19] != 2) || header[21] != 64 ||
      header[22] != 32 || header[23] != 32) {
    facts.format_bytes_damaged = true;
    header[18] = header[18] == 2 ? 2 : 1;
    header[19] = header[19] == 2 ? 2 : 1;
    header[21] = 64;
    header[22] = 32;
    header[23] = 32;
    changed = true;
  }
  if (sample.size() >= static_cast<std::size_t>(page_size)) {
    const Bytes first_page(sample.begin(), sample.begin() + page_size);
    const std::uint32_t flag = Get32(header.data() + 56);
    const Encoding written = SchemaEncoding(files, path, first_page, page_size, usable);
    const std::uint32_t wanted =
        written != kNone ? written : (flag >= kUtf8 && flag <= kUtf16be ? flag : kUtf8);
    if (wanted != flag && !(flag == 0 && wanted == kUtf8)) {
      facts.encoding_mended = true;
      Put32(header.data() + 56, wanted);
      changed = true;
    }
  }
  const std::uint32_t pages = Get32(header.data() + 28);
  facts.page_count_past_end = pages != 0 && Get32(header.data() + 92) == Get32(header.data() + 24) &&
                              static_cast<std::int64_t>(pages) * page_size > size;
  if (changed) {
    facts.mended.assign(header.begin(), header.end());
  }
  return facts;
}

const char* MendingVfsName() {
  static std::once_flag registered;
  static sqlite3_vfs vfs;
  std::call_once(registered, [] {
    sqlite3_vfs* below = sqlite3_vfs_find(nullptr);
    if (below == nullptr) {
      return;
    }
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(sizeof(MendedFile)) + below->szOsFile;
    vfs.mxPathname = below->mxPathname;
    vfs.zName = kVfsName;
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
    sqlite3_vfs_register(&vfs, 0);
  });
  return sqlite3_vfs_find(kVfsName) != nullptr ? kVfsName : nullptr;
}

bool UseMendedHeader(sqlite3* db, const std::string& header) {
  if (header.size() != kHeaderSize) {
    return false;
  }
  sqlite3_vfs* vfs = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK || vfs == nullptr ||
      std::strcmp(vfs->zName, kVfsName) != 0) {
    return false;
  }
  unsigned char bytes[kHeaderSize];
  std::memcpy(bytes, header.data(), kHeaderSize);
  return sqlite3_file_control(db, "main", kMendHeaderOperation, bytes) == SQLITE_OK;
}

sqlite3_file* UnmendedFile(sqlite3_file* file) noexcept {
  return file != nullptr && file->pMethods == &kMendedMethods ? Below(file) : file;
}

}  // namespace collegamenti::engine::repair
