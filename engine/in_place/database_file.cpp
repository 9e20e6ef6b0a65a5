/*
 * Turns the raw bytes of a SQLite file, already in memory, into integers, header fields and
 * write-back marks, and back again. Integer reads go through ByteView, whose bounds test makes
 * anything outside the view read as 0; the b-tree page header and the file header are built on
 * those reads. Put16 and Put32 drop a value that does not fit, just as quietly. A caller that must
 * tell an absent field from a stored 0 therefore has to test the bounds itself.
 */
#include "engine/in_place/database_file.h"

#include <algorithm>
#include <cstring>

namespace collegamenti::engine::dbfile {
namespace {

// The first four bytes of a write-back mark: a zero, never the first byte of the header string, then
// three letters that no earlier mark (all zeros) has.
constexpr unsigned char kMarkTag[4] = {0x00, 'c', 'w', 'b'};

}  // namespace

std::uint32_t ByteView::Get16(std::size_t at) const noexcept {
  if (!Holds(at, 2)) {
    return 0;
  }
  return (std::uint32_t{data_[at]} << 8) | data_[at + 1];
}

std::uint32_t ByteView::Get32(std::size_t at) const noexcept {
  if (!Holds(at, 4)) {
    return 0;
  }
  return (std::uint32_t{data_[at]} << 24) | (std::uint32_t{data_[at + 1]} << 16) |
         (std::uint32_t{data_[at + 2]} << 8) | data_[at + 3];
}

int ByteView::GetVarint(std::size_t at, std::uint64_t& value) const noexcept {
  value = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    // The second test catches an offset so large that adding i wraps round to a small one, which
    // Holds alone would accept.
    if (!Holds(at + i, 1) || at + i < at) {
      value = 0;
      return 0;
    }
    const unsigned char byte = data_[at + i];
    // Eight bytes give 7 bits each, 56 in all; the ninth gives all 8 of its bits, filling the 64,
    // so it has no continuation flag to test.
    if (i == 8) {
      value = (value << 8) | byte;
      return 9;
    }
    // The bytes 0x81 0x00 give 1, then 1 << 7 = 128, and a length of 2.
    value = (value << 7) | (byte & 0x7f);
    if ((byte & 0x80) == 0) {
      return static_cast<int>(i + 1);
    }
  }
  return 0;
}

void Put16(unsigned char* bytes, std::size_t size, std::size_t at, std::uint32_t value) noexcept {
  // Subtracting from size, rather than adding to the offset, keeps a huge offset from wrapping
  // past the test.
  if (at <= size && size - at >= 2) {
    bytes[at] = static_cast<unsigned char>(value >> 8);
    bytes[at + 1] = static_cast<unsigned char>(value);
  }
}

void Put32(unsigned char* bytes, std::size_t size, std::size_t at, std::uint32_t value) noexcept {
  if (at <= size && size - at >= 4) {
    for (std::size_t i = 0; i < 4; ++i) {
      bytes[at + i] = static_cast<unsigned char>(value >> (24 - 8 * i));
    }
  }
}

bool BtreePageHeader::IsBtree() const noexcept {
  switch (static_cast<PageType>(Type())) {
    case PageType::InteriorIndex:
    case PageType::InteriorTable:
    case PageType::LeafIndex:
    case PageType::LeafTable:
      return true;
  }
  return false;
}

bool BtreePageHeader::IsInterior() const noexcept {
  const auto type = static_cast<PageType>(Type());
  return type == PageType::InteriorIndex || type == PageType::InteriorTable;
}

std::uint32_t BtreePageHeader::ContentStart() const noexcept {
  const std::uint32_t stored = page_.Get16(header_at_ + 5);
  // A header outside the view also ends up as 65536, so compare the result with the page's size
  // before using it as an offset.
  return stored == 0 ? 65536 : stored;
}

std::uint32_t BtreePageHeader::CellsWithin() const noexcept {
  const std::size_t array = CellArrayAt();
  // On a 512-byte leaf page with its header at 0 the array starts at 8, leaving room for 252
  // pointers; a claimed 1000 is cut to that. Without the comparison, the unsigned subtraction
  // would wrap.
  const std::size_t room = array < page_.Size() ? (page_.Size() - array) / 2 : 0;
  return static_cast<std::uint32_t>(std::min<std::size_t>(CellCount(), room));
}

std::uint32_t BtreePageHeader::CellAt(std::uint32_t index) const noexcept {
  // The offset comes back as stored and may itself point past the page.
  return page_.Get16(CellArrayAt() + 2 * std::size_t{index});
}

Header::Header(ByteView bytes) {
  bytes_.fill(0);
  // An empty view may have no bytes at all to copy from.
  if (bytes.Size() > 0) {
    std::memcpy(bytes_.data(), bytes.Data(), std::min(bytes.Size(), kHeaderSize));
  }
}

std::uint32_t Header::Get(Field field) const noexcept {
  const ByteView view(bytes_.data(), bytes_.size());
  const auto at = static_cast<std::size_t>(field);
  switch (WidthOf(field)) {
    case 1:
      return view.Get8(at);
    case 2:
      return view.Get16(at);
    default:
      return view.Get32(at);
  }
}

void Header::Set(Field field, std::uint32_t value) noexcept {
  const auto at = static_cast<std::size_t>(field);
  // Only the low bytes of the value are kept: a page size of 65536 would be stored as 0, so it has
  // to be passed as 1.
  switch (WidthOf(field)) {
    case 1:
      bytes_[at] = static_cast<unsigned char>(value);
      break;
    case 2:
      Put16(bytes_.data(), bytes_.size(), at, value);
      break;
    default:
      Put32(bytes_.data(), bytes_.size(), at, value);
      break;
  }
}

bool Header::HasHeaderString() const noexcept {
  return std::memcmp(bytes_.data(), kHeaderString, sizeof kHeaderString) == 0;
}

int Header::PageSize() const noexcept {
  const std::uint32_t stored = Get(Field::PageSize);
  const int size = stored == 1 ? kMostPageSize : static_cast<int>(stored);
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 1000 & 999 is
  // 992 and is refused.
  return size >= kLeastPageSize && size <= kMostPageSize && (size & (size - 1)) == 0 ? size : 0;
}

int Header::UsableSize(int page_size) const noexcept {
  const int reserved = static_cast<int>(Get(Field::ReservedBytes));
  // With 512-byte pages, 32 reserved bytes leave 480 and count; 40 would leave 472, so the whole
  // 512 is returned.
  return page_size - reserved >= 480 ? page_size - reserved : page_size;
}

std::array<unsigned char, 16> WriteBackMark::Encode() const noexcept {
  std::array<unsigned char, 16> bytes{};
  std::memcpy(bytes.data(), kMarkTag, sizeof kMarkTag);
  Put32(bytes.data(), bytes.size(), 4, page_count);
  Put32(bytes.data(), bytes.size(), 8, fresh_checksum);
  Put32(bytes.data(), bytes.size(), 12, final_checksum);
  return bytes;
}

std::optional<WriteBackMark> WriteBackMark::Decode(ByteView bytes) noexcept {
  // The length is tested first because the comparison reads the bytes directly, without the view's
  // bounds.
  if (!bytes.Holds(0, 16) || std::memcmp(bytes.Data(), kMarkTag, sizeof kMarkTag) != 0) {
    return std::nullopt;
  }
  return WriteBackMark{bytes.Get32(4), bytes.Get32(8), bytes.Get32(12)};
}

bool IsAnonymousMark(ByteView bytes) noexcept {
  return bytes.Holds(0, 16) &&
         std::all_of(bytes.Data(), bytes.Data() + 16, [](unsigned char c) { return c == 0; });
}

std::uint32_t Checksum(ByteView bytes) noexcept {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < bytes.Size(); ++i) {
    crc ^= bytes.Data()[i];
    for (int bit = 0; bit < 8; ++bit) {
      // Subtracting the low bit from 0 gives a mask of all ones or all zeros, so the polynomial is
      // applied only when the bit shifted out was 1.
      crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

}  // namespace collegamenti::engine::dbfile
