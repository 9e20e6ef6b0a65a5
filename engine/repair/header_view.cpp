#include "engine/repair/header_view.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "engine/errors.h"
#include "engine/in_place/database_file.h"

namespace collegamenti::engine::repair {
namespace {

// Reads `size` bytes of the file from `offset`: fewer where the file ends, none where it cannot be read.
using ReadAt = std::function<std::string(std::int64_t offset, std::size_t size)>;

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
  if (content > usable || cell_array + 2 * cells > content) {
    return false;
  }
  std::vector<unsigned char> used(static_cast<std::size_t>(usable), 0);
  std::fill(used.begin(), used.begin() + content, 1);
  if (free_block != 0 && free_block <= content) {
    return false;
  }
  while (free_block != 0) {
    if (free_block > usable - 4) {
      return false;
    }
    const std::int64_t next = page.Get16(static_cast<std::size_t>(free_block));
    const std::int64_t size = page.Get16(static_cast<std::size_t>(free_block) + 2);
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
      const std::int64_t most_local =
          type == PageType::LeafTable ? usable - 35 : (usable - 12) * 64 / 255 - 23;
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
  return std::count(used.begin(), used.end(), 0) == static_cast<std::ptrdiff_t>(header.FragmentedBytes());
}

// The most bytes a page may reserve at its end: a page must keep 480 for its b-tree.
int MostReserved(int page_size) {
  return std::min(255, page_size - 480);
}

// How many pages of `sample` (the file's first bytes) read as b-tree pages of `page_size` bytes that leave
// `reserved` bytes at their end alone; up to `enough`, where it stops counting.
int PagesThatParse(ByteView sample, int page_size, int reserved, int enough) {
  int parsed = 0;
  const auto usable = static_cast<std::size_t>(page_size - reserved);
  for (std::size_t at = 0; parsed < enough && sample.Holds(at, static_cast<std::size_t>(page_size));
       at += static_cast<std::size_t>(page_size)) {
    parsed += IsBtreePage(sample.Sub(at, usable), at == 0 ? kHeaderSize : 0) ? 1 : 0;
  }
  return parsed;
}

// How many pages of `sample` start as a b-tree page does (a known page type where its header begins): no
// choice of reserved bytes can make more of them parse.
int PagesOfAKnownType(ByteView sample, int page_size) {
  int pages = 0;
  for (std::size_t at = 0; sample.Holds(at, static_cast<std::size_t>(page_size));
       at += static_cast<std::size_t>(page_size)) {
    pages += BtreePageHeader(sample.Sub(at, static_cast<std::size_t>(page_size)), at == 0 ? kHeaderSize : 0)
                     .IsBtree()
                 ? 1
                 : 0;
  }
  return pages;
}

// The reserved bytes per page under which the most pages of `sample` read as b-tree pages: the header's own
// value (`stored`) unless another value makes more pages parse, then 0, then the other values in order.
// A stored value that leaves a page fewer than 480 bytes is never kept. Gives the value and how many pages
// parse with it.
std::pair<int, int> BestReserved(ByteView sample, int page_size, int stored) {
  const int most = MostReserved(page_size);
  const int typed = PagesOfAKnownType(sample, page_size);
  int best = -1;
  int best_pages = -1;
  const auto consider = [&](int reserved) {
    if (reserved < 0 || reserved > most || reserved == best || best_pages >= typed) {
      return;
    }
    const int pages = PagesThatParse(sample, page_size, reserved, typed);
    if (pages > best_pages) {
      best = reserved;
      best_pages = pages;
    }
  };
  consider(stored);
  consider(0);
  for (int reserved = 1; reserved <= most; ++reserved) {
    consider(reserved);
  }
  return {std::max(best, 0), std::max(best_pages, 0)};
}

// The largest page size at which some page of `sample` (the file's first bytes) reads as a b-tree page,
// with the reserved bytes `header` names or with none; 0 when none does at any page size.
int DetectPageSize(ByteView sample, const dbfile::Header& header) {
  int found = 0;
  for (int size = dbfile::kLeastPageSize; size <= dbfile::kMostPageSize; size *= 2) {
    const int reserved = size - header.UsableSize(size);
    if (PagesThatParse(sample, size, reserved, 1) > 0 ||
        (reserved != 0 && PagesThatParse(sample, size, 0, 1) > 0)) {
      found = size;
    }
  }
  return found;
}

enum Encoding : std::uint32_t { kNone = 0, kUtf8 = 1, kUtf16le = 2, kUtf16be = 3 };

// The encoding in which `text` spells one of the schema's object types, or kNone.
Encoding EncodingOfType(ByteView text) {
  for (const char* type : {"table", "index", "view", "trigger"}) {
    const std::size_t letters = std::strlen(type);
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
    if (read == 0 || header_size > page.Size() - record || first_type < 13 || first_type % 2 == 0) {
      continue;
    }
    const auto length = static_cast<std::size_t>((first_type - 13) / 2);
    const std::size_t text = record + static_cast<std::size_t>(header_size);
    if (page.Holds(text, length)) {
      ++votes[EncodingOfType(page.Sub(text, length))];
    }
  }
  return children;
}

// The encoding the schema's rows are written in, from the schema's first page (`first_page`, its usable
// bytes) and, when that is an interior page, its children; kNone when no row tells.
Encoding SchemaEncoding(const ReadAt& read_at, ByteView first_page, int page_size) {
  std::uint32_t votes[4] = {0, 0, 0, 0};
  const std::vector<std::uint32_t> children = ReadSchemaPage(first_page, kHeaderSize, votes);
  int read = 0;
  for (const std::uint32_t child : children) {
    if (child < 2 || ++read > kMostSchemaChildren) {
      continue;
    }
    const std::string bytes =
        read_at(static_cast<std::int64_t>(child - 1) * page_size, static_cast<std::size_t>(page_size));
    if (bytes.size() == static_cast<std::size_t>(page_size)) {
      ReadSchemaPage(ByteView(bytes).Sub(0, first_page.Size()), 0, votes);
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

// The facts of a file of `size` bytes read through `read_at`.
HeaderFacts FactsOf(const ReadAt& read_at, std::int64_t size) {
  HeaderFacts facts;
  const std::string read = read_at(0, static_cast<std::size_t>(std::min(size, kSampled)));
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
  const int detected = DetectPageSize(sample, header);
  facts.any_btree_page = detected != 0;
  if (facts.page_size_damaged) {
    page_size = detected != 0 ? detected : 4096;
    header.Set(Field::PageSize,
               page_size == dbfile::kMostPageSize ? 1 : static_cast<std::uint32_t>(page_size));
    changed = true;
  }
  // A reserved-bytes count that does not fit the pages (SQLite refuses one that leaves a page fewer than
  // 480 bytes, and misreads every page with any other wrong one) is mended to the count under which the
  // pages parse best.
  const int stored_reserved = static_cast<int>(header.Get(Field::ReservedBytes));
  const auto [reserved, parsed] = BestReserved(sample, page_size, stored_reserved);
  facts.any_btree_page = facts.any_btree_page || parsed > 0;
  if (reserved != stored_reserved) {
    facts.reserved_bytes_mended = true;
    header.Set(Field::ReservedBytes, static_cast<std::uint32_t>(reserved));
    changed = true;
  }
  const int usable = header.UsableSize(page_size);
  const auto version_known = [&header](Field field) {
    return header.Get(field) == 1 || header.Get(field) == 2;
  };
  if (!version_known(Field::WriteVersion) || !version_known(Field::ReadVersion) ||
      header.Get(Field::MaxPayloadFraction) != 64 || header.Get(Field::MinPayloadFraction) != 32 ||
      header.Get(Field::LeafPayloadFraction) != 32) {
    facts.format_bytes_damaged = true;
    for (const Field version : {Field::WriteVersion, Field::ReadVersion}) {
      header.Set(version, header.Get(version) == 2 ? 2 : 1);
    }
    header.Set(Field::MaxPayloadFraction, 64);
    header.Set(Field::MinPayloadFraction, 32);
    header.Set(Field::LeafPayloadFraction, 32);
    changed = true;
  }
  if (sample.Holds(0, static_cast<std::size_t>(page_size))) {
    const std::uint32_t flag = header.Get(Field::TextEncoding);
    const Encoding written =
        SchemaEncoding(read_at, sample.Sub(0, static_cast<std::size_t>(usable)), page_size);
    const std::uint32_t wanted =
        written != kNone ? written : (flag >= kUtf8 && flag <= kUtf16be ? flag : kUtf8);
    if (wanted != flag && !(flag == 0 && wanted == kUtf8)) {
      facts.encoding_mended = true;
      header.Set(Field::TextEncoding, wanted);
      changed = true;
    }
  }
  const std::uint32_t pages = header.Get(Field::PageCount);
  facts.page_count_past_end = pages != 0 &&
                              header.Get(Field::VersionValidFor) == header.Get(Field::ChangeCounter) &&
                              static_cast<std::int64_t>(pages) * page_size > size;
  if (changed) {
    facts.mended.assign(header.Bytes().begin(), header.Bytes().end());
  }
  return facts;
}

}  // namespace

HeaderFacts ReadHeaderFacts(platform::FileSystem& files, const std::string& path) {
  return FactsOf([&](std::int64_t offset, std::size_t size) { return files.ReadBytes(path, offset, size); },
                 std::max<std::int64_t>(files.SizeOf(path), 0));
}

HeaderFacts ReadHeaderFacts(const HeldFileBytes& held) {
  std::int64_t size = 0;
  try {
    size = std::max<std::int64_t>(held.Size(), 0);
  } catch (const Failure&) {
    return {};
  }
  return FactsOf(
      [&](std::int64_t offset, std::size_t wanted) {
        // What lies past the end is not read: the bytes end there.
        const std::int64_t within = std::max<std::int64_t>(
            0, std::min<std::int64_t>(static_cast<std::int64_t>(wanted), size - offset));
        std::string bytes(static_cast<std::size_t>(within), '\0');
        try {
          if (within > 0) {
            held.Read(bytes.data(), within, offset);
          }
        } catch (const Failure&) {
          bytes.clear();
        }
        return bytes;
      },
      size);
}

}  // namespace collegamenti::engine::repair
