// libFuzzer target: the bytes of a damaged file as the program parses them itself, every read within
// bounds. The input is the whole file: the repair's header mending reads it (ReadHeaderFacts, through a
// file system that serves the input from memory), and the database-file layer reads its header, the mark a
// write-back leaves in its first 16 bytes, and the header and cell pointers of its first page. Beyond
// memory safety it checks what those readers promise: a mended header is one SQLite accepts, a mark reads
// back as it was written, setting a field to what it reads changes nothing, and no cell pointer is read
// past the page.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "engine/in_place/database_file.h"
#include "engine/repair/header_view.h"
#include "platform/file_system.h"

namespace {

using collegamenti::engine::dbfile::BtreePageHeader;
using collegamenti::engine::dbfile::ByteView;
using collegamenti::engine::dbfile::Field;
using collegamenti::engine::dbfile::Header;
using collegamenti::engine::dbfile::WriteBackMark;

// Ends the run with `what` when `holds` is false: libFuzzer keeps the input that broke the promise.
void Require(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "header_fuzzer: %s\n", what);
    std::abort();
  }
}

constexpr const char* kInputPath = "entrata-del-fuzzer.mdb";

// A file system in which the file kInputPath holds the input's bytes, in memory; the reads of any other
// path find no file. ReadHeaderFacts asks for nothing but sizes and bytes.
class InputFileSystem : public collegamenti::platform::ForwardingFileSystem {
 public:
  explicit InputFileSystem(std::string bytes)
      : ForwardingFileSystem(collegamenti::platform::SystemFileSystem()), bytes_(std::move(bytes)) {}

  std::int64_t SizeOf(const std::string& path) noexcept override {
    return path == kInputPath ? static_cast<std::int64_t>(bytes_.size()) : -1;
  }
  std::string ReadBytes(const std::string& path, std::int64_t offset, std::size_t count) noexcept override {
    if (path != kInputPath || offset < 0 || static_cast<std::uint64_t>(offset) >= bytes_.size()) {
      return {};
    }
    return bytes_.substr(static_cast<std::size_t>(offset), count);
  }

 private:
  std::string bytes_;
};

const Field kFields[] = {
    Field::PageSize,           Field::WriteVersion,       Field::ReadVersion,         Field::ReservedBytes,
    Field::MaxPayloadFraction, Field::MinPayloadFraction, Field::LeafPayloadFraction, Field::ChangeCounter,
    Field::PageCount,          Field::FirstFreelistPage,  Field::FreelistCount,       Field::SchemaCookie,
    Field::SchemaFormat,       Field::DefaultCacheSize,   Field::LargestRootPage,     Field::TextEncoding,
    Field::UserVersion,        Field::IncrementalVacuum,  Field::ApplicationId,       Field::VersionValidFor,
    Field::SqliteVersion,
};

void ReadTheHeader(ByteView input) {
  Header header(input);
  const Header unchanged = header;
  for (const Field field : kFields) {
    header.Set(field, header.Get(field));
  }
  Require(header.Bytes() == unchanged.Bytes(), "setting a field to what it reads changed the header");
  const int page_size = header.PageSize();
  Require(page_size == 0 || (page_size >= 512 && page_size <= 65536 && (page_size & (page_size - 1)) == 0),
          "a page size that is no power of two from 512 to 65536");
  if (page_size != 0) {
    const int usable = header.UsableSize(page_size);
    Require(usable >= 480 && usable <= page_size, "usable bytes outside the page");
  }
  header.HasHeaderString();
}

void ReadTheMark(ByteView input) {
  if (const auto mark = WriteBackMark::Decode(input)) {
    const auto bytes = mark->Encode();
    Require(ByteView(bytes.data(), bytes.size()).Holds(0, 16) &&
                std::equal(bytes.begin(), bytes.end(), input.Data()),
            "a decoded mark does not encode to its own bytes");
  }
  // Any three values a mark is made of come back from its bytes.
  const WriteBackMark of{input.Get32(0), input.Get32(4), input.Get32(8)};
  const auto encoded = of.Encode();
  Require(WriteBackMark::Decode(ByteView(encoded.data(), encoded.size())) == of,
          "a mark does not decode to what was encoded");
  collegamenti::engine::dbfile::IsAnonymousMark(input);
}

// Where the values read are summed, so that no read is left out as unused.
volatile std::uint64_t read_sum = 0;

void ReadTheFirstPage(ByteView input) {
  for (const std::size_t header_at : {std::size_t{0}, std::size_t{100}}) {
    const BtreePageHeader page(input, header_at);
    const std::uint32_t within = page.CellsWithin();
    Require(within <= page.CellCount(), "more cells within the page than it claims");
    Require(within == 0 || input.Holds(page.CellArrayAt(), 2 * std::size_t{within}),
            "a cell pointer past the page");
    std::uint64_t sum = page.Type() + page.FirstFreeBlock() + page.ContentStart() + page.FragmentedBytes() +
                        page.RightChild();
    for (std::uint32_t cell = 0; cell < within; ++cell) {
      const std::uint32_t at = page.CellAt(cell);
      std::uint64_t value = 0;
      sum += at + static_cast<std::uint64_t>(input.GetVarint(at, value)) + value;
    }
    read_sum = read_sum + sum;
  }
}

void ReadTheFacts(const std::string& input) {
  InputFileSystem files(input);
  const auto facts = collegamenti::engine::repair::ReadHeaderFacts(files, kInputPath);
  if (facts.mended.empty()) {
    return;
  }
  Require(facts.mended.size() == 100, "a mended header that is not 100 bytes");
  Require(facts.header_string_damaged || facts.page_size_damaged || facts.format_bytes_damaged ||
              facts.encoding_mended || facts.reserved_bytes_mended,
          "a header mended for no cause");
  const Header mended{ByteView(facts.mended)};
  Require(mended.HasHeaderString(), "a mended header without the header string");
  Require(mended.PageSize() != 0, "a mended header with a page size SQLite refuses");
  for (const Field version : {Field::WriteVersion, Field::ReadVersion}) {
    Require(mended.Get(version) == 1 || mended.Get(version) == 2,
            "a mended header with a version SQLite refuses");
  }
  Require(mended.Get(Field::MaxPayloadFraction) == 64 && mended.Get(Field::MinPayloadFraction) == 32 &&
              mended.Get(Field::LeafPayloadFraction) == 32,
          "a mended header with payload fractions SQLite refuses");
  // The encoding is told from the first page, when the file holds one.
  Require(input.size() < static_cast<std::size_t>(mended.PageSize()) || mended.Get(Field::TextEncoding) <= 3,
          "a mended header with an unknown text encoding");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  ReadTheHeader(input);
  ReadTheMark(input);
  ReadTheFirstPage(input);
  ReadTheFacts(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
