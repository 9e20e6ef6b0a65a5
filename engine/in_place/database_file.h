// SQLite's file format, wherever the engine reads or writes it itself rather than through SQLite: the
// 100-byte header and its fields, the page size and the page that holds the locks, bounded reads of page
// bytes (big-endian integers and varints), the header and cell pointers of a b-tree page, and the mark a
// write-back in place leaves in the first 16 bytes while it works. Every read is bounded by the bytes at
// hand: bytes of a damaged file are outside input, and an offset or a length taken from them never reads past
// what was read. Internal to the engine; includes nothing of SQLite.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace collegamenti::engine::dbfile {

inline constexpr std::size_t kHeaderSize = 100;
// The string every database file starts with, its terminating zero included.
inline constexpr char kHeaderString[16] = "SQLite format 3";
inline constexpr int kLeastPageSize = 512;
inline constexpr int kMostPageSize = 65536;
// The byte at which SQLite's locks lie: the page that holds it never holds data and is never written.
inline constexpr std::int64_t kLockByte = 0x40000000;

// The offset in the file of the page that holds the lock byte, at `page_size`.
constexpr std::int64_t LockPageOffset(std::int64_t page_size) {
  return kLockByte / page_size * page_size;
}

// Bytes at hand, read within their bounds: every accessor gives 0 (or nothing) for bytes past the end, so
// an offset taken from damaged bytes can never read outside them. Does not own the bytes.
class ByteView {
 public:
  constexpr ByteView() = default;
  constexpr ByteView(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  explicit ByteView(const std::string& bytes)
      : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {}

  constexpr std::size_t Size() const noexcept { return size_; }
  constexpr const unsigned char* Data() const noexcept { return data_; }
  // True when the `count` bytes from `at` all lie within the view.
  constexpr bool Holds(std::size_t at, std::size_t count) const noexcept {
    return at <= size_ && count <= size_ - at;
  }
  std::uint32_t Get8(std::size_t at) const noexcept { return Holds(at, 1) ? data_[at] : 0; }
  std::uint32_t Get16(std::size_t at) const noexcept;
  std::uint32_t Get32(std::size_t at) const noexcept;
  // Reads the varint at `at` into `value`; gives its length in bytes (1 to 9), or 0 when it runs past
  // the end (`value` then 0).
  int GetVarint(std::size_t at, std::uint64_t& value) const noexcept;
  // The `count` bytes from `at`, or an empty view when they do not all lie within this one.
  ByteView Sub(std::size_t at, std::size_t count) const noexcept {
    return Holds(at, count) ? ByteView(data_ + at, count) : ByteView();
  }

 private:
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Writes a big-endian integer at `at`, when the bytes from there lie within `size`; nothing otherwise.
void Put16(unsigned char* bytes, std::size_t size, std::size_t at, std::uint32_t value) noexcept;
void Put32(unsigned char* bytes, std::size_t size, std::size_t at, std::uint32_t value) noexcept;

// The kinds of b-tree page, by the first byte of the page's header.
enum class PageType : std::uint32_t {
  InteriorIndex = 0x02,
  InteriorTable = 0x05,
  LeafIndex = 0x0a,
  LeafTable = 0x0d,
};

// The header of a b-tree page and its cell-pointer array, read within the page's bytes: `page` holds the
// page (its usable bytes), the header starting at `header_at` (100 on the first page of the file, 0 on
// every other). Every field past the end of `page` reads 0, and no cell pointer is read past it, whatever
// cell count the page claims.
class BtreePageHeader {
 public:
  BtreePageHeader(ByteView page, std::size_t header_at) noexcept : page_(page), header_at_(header_at) {}

  // The first byte of the header: one of PageType on a b-tree page.
  std::uint32_t Type() const noexcept { return page_.Get8(header_at_); }
  // True when Type() is one of PageType.
  bool IsBtree() const noexcept;
  // True on an interior page (a page that names child pages).
  bool IsInterior() const noexcept;
  std::uint32_t FirstFreeBlock() const noexcept { return page_.Get16(header_at_ + 1); }
  // The cell count the page claims, which may be more than its bytes can hold (see CellsWithin).
  std::uint32_t CellCount() const noexcept { return page_.Get16(header_at_ + 3); }
  // Where the cell content area starts; a stored 0 stands for 65536.
  std::uint32_t ContentStart() const noexcept;
  std::uint32_t FragmentedBytes() const noexcept { return page_.Get8(header_at_ + 7); }
  // The right-most child of an interior page; 0 on a leaf.
  std::uint32_t RightChild() const noexcept { return IsInterior() ? page_.Get32(header_at_ + 8) : 0; }
  // Where the cell-pointer array starts: right after the header (12 bytes on an interior page, 8 on a
  // leaf).
  std::size_t CellArrayAt() const noexcept { return header_at_ + (IsInterior() ? 12 : 8); }
  // How many of the claimed cells have their pointer within the page: CellCount(), or fewer when the
  // array would run past the end.
  std::uint32_t CellsWithin() const noexcept;
  // The offset within the page that the pointer of cell `index` gives; 0 when that pointer lies past the
  // end of the page.
  std::uint32_t CellAt(std::uint32_t index) const noexcept;

 private:
  ByteView page_;
  std::size_t header_at_;
};

// The fields of the header that the engine reads or sets, by their offset in the file.
enum class Field : std::size_t {
  PageSize = 16,             // 2 bytes; 1 stands for 65536
  WriteVersion = 18,         // 1 byte: 1 rollback journal, 2 write-ahead log
  ReadVersion = 19,          // 1 byte: as WriteVersion
  ReservedBytes = 20,        // 1 byte: bytes at the end of every page the b-trees leave alone
  MaxPayloadFraction = 21,   // 1 byte: always 64
  MinPayloadFraction = 22,   // 1 byte: always 32
  LeafPayloadFraction = 23,  // 1 byte: always 32
  ChangeCounter = 24,        // every other connection compares it to tell whether its cache is stale
  PageCount = 28,            // trusted only while VersionValidFor equals ChangeCounter
  FirstFreelistPage = 32,
  FreelistCount = 36,
  SchemaCookie = 40,  // a connection that sees it unchanged keeps its parsed schema and root pages
  SchemaFormat = 44,
  DefaultCacheSize = 48,
  LargestRootPage = 52,  // not 0 in an auto-vacuum file
  TextEncoding = 56,     // 1 UTF-8, 2 UTF-16le, 3 UTF-16be
  UserVersion = 60,
  IncrementalVacuum = 64,
  ApplicationId = 68,
  VersionValidFor = 92,
  SqliteVersion = 96,
};

// The width in bytes of a field.
constexpr std::size_t WidthOf(Field field) {
  switch (field) {
    case Field::PageSize:
      return 2;
    case Field::WriteVersion:
    case Field::ReadVersion:
    case Field::ReservedBytes:
    case Field::MaxPayloadFraction:
    case Field::MinPayloadFraction:
    case Field::LeafPayloadFraction:
      return 1;
    default:
      return 4;
  }
}

// A copy of the first 100 bytes of a file (fewer bytes read leave the rest zero), read and set field by
// field.
class Header {
 public:
  Header() { bytes_.fill(0); }
  explicit Header(ByteView bytes);

  std::uint32_t Get(Field field) const noexcept;
  void Set(Field field, std::uint32_t value) noexcept;

  // True when the header starts with "SQLite format 3" and its zero.
  bool HasHeaderString() const noexcept;
  // The page size the header gives, or 0 when that is no power of two from 512 to 65536.
  int PageSize() const noexcept;
  // The bytes of a page b-trees use at `page_size` given the header's reserved bytes; the reserved bytes
  // count only when they leave the 480 bytes a page needs.
  int UsableSize(int page_size) const noexcept;

  const std::array<unsigned char, kHeaderSize>& Bytes() const noexcept { return bytes_; }
  unsigned char* MutableBytes() noexcept { return bytes_.data(); }

 private:
  std::array<unsigned char, kHeaderSize> bytes_{};
};

// What the 16 bytes a write-back in place puts over the header string say: which fresh file was being
// written back, by its page count and a checksum of its first page, and a checksum of the first page as
// the write-back leaves it in the database (the header string in place), so that a later run can tell
// whether that page, and the pages synced with it, already reached the disk. A file whose first 16 bytes
// are such a mark does not open as a database.
struct WriteBackMark {
  std::uint32_t page_count = 0;
  std::uint32_t fresh_checksum = 0;
  std::uint32_t final_checksum = 0;

  // The 16 bytes of the mark.
  std::array<unsigned char, 16> Encode() const noexcept;
  // The mark the first 16 bytes of `bytes` spell, or nothing when they are no mark of this kind.
  static std::optional<WriteBackMark> Decode(ByteView bytes) noexcept;

  bool operator==(const WriteBackMark&) const = default;
};

// True when the first 16 bytes are all zero: the mark of earlier versions, which says nothing of the file
// that was being written back.
bool IsAnonymousMark(ByteView bytes) noexcept;

// A checksum of `bytes` (CRC-32, as zlib computes it).
std::uint32_t Checksum(ByteView bytes) noexcept;

}  // namespace collegamenti::engine::dbfile
