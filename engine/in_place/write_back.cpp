#include "engine/in_place/write_back.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/stop_request.h"
#include "engine/engine.h"
#include "engine/errors.h"
#include "engine/in_place/database_file.h"
#include "engine/in_place/file_steps.h"
#include "engine/in_place/vfs_file.h"
#include "platform/file_system.h"
#include "platform/lock_wait.h"

namespace collegamenti::engine {
namespace {

using dbfile::ByteView;
using dbfile::Field;
using dbfile::Header;
using dbfile::WriteBackMark;

// How much is moved at once.
constexpr std::int64_t kChunkBytes = std::int64_t{1} << 20;
// How many numbered names beside a database (a repair's fresh file or kept copy, with `-2`, `-3`, ... when
// the first name was taken) are looked at.
constexpr int kMostNumberedNames = 1000;
// The trailer at the end of a file under write-back: the fresh file's full path, its length and checksum,
// then these eight bytes.
constexpr char kTrailerTag[8] = {'c', 'w', 'b', '-', 'c', 'o', 'p', 'y'};
constexpr std::size_t kTrailerTailSize = 4 + 4 + sizeof kTrailerTag;
constexpr std::size_t kMostTrailerPath = 65536;
constexpr std::size_t kMostTrailer = kMostTrailerPath + 16 + kTrailerTailSize;

ByteView View(const std::vector<unsigned char>& bytes) {
  return {bytes.data(), bytes.size()};
}

// A value that differs from both `first` and `second`, one above the larger.
std::uint32_t Above(std::uint32_t first, std::uint32_t second) {
  std::uint32_t value = std::max(first, second) + 1;
  while (value == first || value == second) {
    ++value;
  }
  return value;
}

// The trailer that names `fresh` (a full path) and the write-back's `mark`: the path, the mark, the path's
// length, a checksum of the path and the mark, and the tag.
std::string TrailerFor(const std::string& fresh, const WriteBackMark& mark) {
  const auto mark_bytes = mark.Encode();
  std::string trailer = fresh;
  trailer.append(reinterpret_cast<const char*>(mark_bytes.data()), mark_bytes.size());
  unsigned char tail[kTrailerTailSize] = {};
  dbfile::Put32(tail, sizeof tail, 0, static_cast<std::uint32_t>(fresh.size()));
  dbfile::Put32(tail, sizeof tail, 4, dbfile::Checksum(ByteView(trailer)));
  std::memcpy(tail + 8, kTrailerTag, sizeof kTrailerTag);
  trailer.append(reinterpret_cast<const char*>(tail), sizeof tail);
  return trailer;
}

// What a trailer says: the fresh file's path and the write-back's mark.
struct Trailer {
  std::string path;
  WriteBackMark mark;
};

// The trailer at the end of `bytes` (the last bytes of a file), or nothing.
std::optional<Trailer> TrailerAtTheEndOf(const std::string& bytes) {
  constexpr std::size_t kMarkSize = 16;
  if (bytes.size() < kTrailerTailSize + kMarkSize) {
    return std::nullopt;
  }
  const ByteView tail(reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size() - kTrailerTailSize,
                      kTrailerTailSize);
  if (std::memcmp(tail.Data() + 8, kTrailerTag, sizeof kTrailerTag) != 0) {
    return std::nullopt;
  }
  const std::uint32_t length = tail.Get32(0);
  if (length == 0 || length > bytes.size() - kTrailerTailSize - kMarkSize) {
    return std::nullopt;
  }
  const std::string body =
      bytes.substr(bytes.size() - kTrailerTailSize - kMarkSize - length, length + kMarkSize);
  const std::optional<WriteBackMark> mark = WriteBackMark::Decode(ByteView(body.substr(length)));
  if (!mark || dbfile::Checksum(ByteView(body)) != tail.Get32(4)) {
    return std::nullopt;
  }
  return Trailer{body.substr(0, length), *mark};
}

// A fresh file opened for reading, with what the write-back needs of it.
class FreshFile {
 public:
  // Throws Failure 3043 when the file is no whole database file (its header's page count and its size
  // disagree) or cannot be read.
  FreshFile(platform::FileSystem& files, const std::string& path, const char* vfs)
      : path_(path), file_(files, path, false, vfs) {
    size_ = file_.Size();
    std::vector<unsigned char> head(dbfile::kHeaderSize);
    if (size_ >= dbfile::kLeastPageSize) {
      file_.Read(head.data(), static_cast<std::int64_t>(head.size()), 0);
    }
    const Header header(View(head));
    page_size_ = header.PageSize();
    if (!header.HasHeaderString() || page_size_ == 0 || size_ % page_size_ != 0 ||
        header.Get(Field::PageCount) != size_ / page_size_) {
      throw Failure(kDiskOrNetworkError,
                    "Impossibile leggere " + Quoted(path) + ": non è un database intero.");
    }
    first_page_.resize(static_cast<std::size_t>(page_size_));
    file_.Read(first_page_.data(), page_size_, 0);
  }

  const std::string& Path() const noexcept { return path_; }
  VfsFile& File() noexcept { return file_; }
  std::int64_t Size() const noexcept { return size_; }
  std::int64_t PageSize() const noexcept { return page_size_; }
  std::uint32_t Pages() const noexcept { return static_cast<std::uint32_t>(size_ / page_size_); }
  const std::vector<unsigned char>& FirstPage() const noexcept { return first_page_; }

 private:
  std::string path_;
  VfsFile file_;
  std::int64_t size_ = 0;
  std::int64_t page_size_ = 0;
  std::vector<unsigned char> first_page_;
};

// Page 1 as the write-back leaves it in a file whose header is `target`: the fresh file's, with what every
// other connection of the target compares (the change counter, the schema cookie) above what it may have
// cached, the page count to be trusted, the target's journal mode, and the version of the SQLite that
// wrote it.
std::vector<unsigned char> FinalFirstPage(const FreshFile& fresh, const Header& target) {
  std::vector<unsigned char> page = fresh.FirstPage();
  Header header(View(page));
  const std::uint32_t counter = target.Get(Field::ChangeCounter) + 1;
  header.Set(Field::ChangeCounter, counter);
  header.Set(Field::VersionValidFor, counter);
  header.Set(Field::SchemaCookie, Above(target.Get(Field::SchemaCookie), header.Get(Field::SchemaCookie)));
  header.Set(Field::PageCount, fresh.Pages());
  header.Set(Field::SqliteVersion, SQLITE_VERSION_NUMBER);
  const std::uint32_t write_version = target.Get(Field::WriteVersion);
  const std::uint32_t read_version = target.Get(Field::ReadVersion);
  if ((write_version == 1 || write_version == 2) && (read_version == 1 || read_version == 2)) {
    header.Set(Field::WriteVersion, write_version);
    header.Set(Field::ReadVersion, read_version);
  }
  std::memcpy(page.data(), header.Bytes().data(), dbfile::kHeaderSize);
  return page;
}

// A file being written back into, through a handle of SQLite's file layer that holds its locks.
struct Target {
  sqlite3_file* file;
  std::string path;

  void Write(const void* bytes, std::int64_t size, std::int64_t offset) const {
    WriteThrough(file, bytes, size, offset, path);
  }
  void Sync() const { CheckFileLayer(file->pMethods->xSync(file, SQLITE_SYNC_NORMAL), path, "la scrittura"); }
  std::int64_t Size() const {
    sqlite3_int64 size = 0;
    CheckFileLayer(file->pMethods->xFileSize(file, &size), path, "la lettura");
    return size;
  }
  Header ReadHeader() const {
    std::vector<unsigned char> bytes(dbfile::kHeaderSize);
    ReadThrough(file->pMethods, file, bytes.data(), static_cast<std::int64_t>(bytes.size()), 0, path);
    return Header(View(bytes));
  }
};

// The fresh file's pages 2 to N, in large pieces, leaving out the page of the locks; then page 1 as it
// ends up, the mark in place of its header string. One sync for both: the file stays marked whichever of
// their writes reach the disk.
void WritePages(const Target& target, FreshFile& fresh, const std::vector<unsigned char>& final_page,
                const WriteBackMark& mark, const ProgressReport& progress) {
  const std::int64_t page_size = fresh.PageSize();
  const std::int64_t size = fresh.Size();
  const std::int64_t lock_page_offset = dbfile::LockPageOffset(page_size);
  const std::int64_t chunk = std::max(page_size, kChunkBytes / page_size * page_size);
  std::vector<unsigned char> buffer(static_cast<std::size_t>(chunk));
  StageMeter meter(progress, Stage::Replacing, size);
  for (std::int64_t offset = page_size; offset < size;) {
    std::int64_t length = std::min(chunk, size - offset);
    if (offset <= lock_page_offset && lock_page_offset < offset + length) {
      if (offset == lock_page_offset) {
        offset += page_size;
        continue;
      }
      length = lock_page_offset - offset;
    }
    fresh.File().Read(buffer.data(), length, offset);
    target.Write(buffer.data(), length, offset);
    offset += length;
    if (meter.Due()) {
      meter.Report(offset);
    }
  }
  std::vector<unsigned char> marked = final_page;
  const auto mark_bytes = mark.Encode();
  std::memcpy(marked.data(), mark_bytes.data(), mark_bytes.size());
  target.Write(marked.data(), page_size, 0);
  target.Sync();
  meter.Finish();
}

// The end of the write-back: the header written over the mark and synced; then the file cut to the fresh
// file's size (which takes the trailer away), while `beside_the_cut`, when given, runs in a thread of its
// own. The pages are whole before the header string is back, and the cut needs no sync of its own: a file
// whose header is back but whose trailer is still there has it cut away by the next run, with the fresh
// file it names, so a cut lost to a power cut (or one that fails) costs nothing but the bytes it would have
// freed until then. The whole header is written, not its first 16 bytes alone: a write torn by a power cut
// lands its first part, and the header string leads; the rest of the header is on the disk already, as
// page 1 wrote it.
void Conclude(const Target& target, std::int64_t size, const std::vector<unsigned char>& final_page,
              const std::function<void()>& beside_the_cut = {}) {
  target.Write(final_page.data(), static_cast<std::int64_t>(dbfile::kHeaderSize), 0);
  target.Sync();
  std::optional<platform::StepInBackground> beside;
  if (beside_the_cut) {
    beside.emplace(beside_the_cut);
  }
  target.file->pMethods->xTruncate(target.file, size);
  if (beside) {
    beside->Finish();
  }
}

// The name `path` + `suffix`, then with "-2", "-3", ... appended, while `visit` returns false and such a
// name is taken; gives the name `visit` accepted.
template <class Visit>
std::optional<std::string> FirstNumbered(platform::FileSystem& files, const std::string& path,
                                         const char* suffix, Visit visit) {
  for (int number = 1; number < kMostNumberedNames; ++number) {
    const std::string candidate = NumberedName(path, suffix, number);
    if (!PathTaken(files, candidate)) {
      if (number > 1) {
        break;
      }
      continue;
    }
    if (visit(candidate)) {
      return candidate;
    }
  }
  return std::nullopt;
}

// The latest copy of a damaged original a repair kept beside `path`, or an empty text.
std::string LatestKeptOriginal(platform::FileSystem& files, const std::string& path) {
  std::string kept;
  FirstNumbered(files, path, kKeptOriginalSuffix, [&](const std::string& candidate) {
    kept = candidate;
    return false;
  });
  return kept;
}

// The fresh files that may stand beside `path`: a compaction's copy and a repair's results.
std::vector<std::string> CopiesBeside(platform::FileSystem& files, const std::string& path) {
  std::vector<std::string> copies;
  if (files.KindOf(path + kCompactedCopySuffix) == platform::PathKind::File) {
    copies.push_back(path + kCompactedCopySuffix);
  }
  FirstNumbered(files, path, kRepairedCopySuffix, [&](const std::string& candidate) {
    if (files.KindOf(candidate) == platform::PathKind::File) {
      copies.push_back(candidate);
    }
    return false;
  });
  return copies;
}

// True when the journal companions of `copy` could change what it reads (a write-ahead log with frames,
// a journal with a header): then the copy is not provably the file that was being written back.
bool CompanionsMayChangeIt(platform::FileSystem& files, const std::string& copy) {
  if (files.SizeOf(copy + "-wal") > 0) {
    return true;
  }
  const std::string journal = files.ReadBytes(copy + "-journal", 0, 8);
  return std::any_of(journal.begin(), journal.end(), [](char c) { return c != '\0'; });
}

// True when `copy` is provably the fresh file that the write-back `mark` names: a whole database file of
// the page count the mark gives, whose first page has the mark's checksum, with nothing beside it that
// could change what it reads. Reads through `files`; never throws Failure.
bool IsTheCopy(platform::FileSystem& files, const std::string& copy, const WriteBackMark& mark) {
  try {
    if (files.KindOf(copy) != platform::PathKind::File || CompanionsMayChangeIt(files, copy)) {
      return false;
    }
    const Header header(ByteView(files.ReadBytes(copy, 0, dbfile::kHeaderSize)));
    const int page_size = header.PageSize();
    if (!header.HasHeaderString() || page_size == 0 || header.Get(Field::PageCount) != mark.page_count ||
        files.SizeOf(copy) != static_cast<std::int64_t>(mark.page_count) * page_size) {
      return false;
    }
    const std::string first_page = files.ReadBytes(copy, 0, static_cast<std::size_t>(page_size));
    return first_page.size() == static_cast<std::size_t>(page_size) &&
           dbfile::Checksum(ByteView(first_page)) == mark.fresh_checksum;
  } catch (const Failure&) {
    return false;
  }
}

// The failure of a file that carries a mark no copy can be proven to match.
Failure Unfinishable(platform::FileSystem& files, const std::string& path,
                     const std::vector<std::string>& copies, bool anonymous) {
  std::string text = "Il database " + Quoted(path) +
                     " non si apre: una compattazione o una riparazione precedente si è interrotta mentre vi"
                     " scriveva i dati.";
  if (anonymous) {
    for (const std::string& copy : copies) {
      text += (copy.back() == '~' ? " La copia compattata è in " : " La copia riparata è in ") +
              Quoted(copy) + ".";
    }
  } else {
    std::string where;
    for (const std::string& copy : copies) {
      where += (where.empty() ? "" : ", ") + Quoted(copy);
    }
    text += where.empty() ? " La copia che stava scrivendo non si trova più."
                          : " Nessuna delle copie accanto (" + where +
                                ") risulta quella che stava scrivendo: è stata spostata, modificata o non è"
                                " intera.";
  }
  const std::string kept = LatestKeptOriginal(files, path);
  if (!kept.empty()) {
    text += " L'originale danneggiato è in " + Quoted(kept) + ".";
  }
  return {kNotADatabase, text + " Non è stato modificato nulla."};
}

// The copies beside `path` that open as a database (for the refusal of a file marked by an earlier version,
// whose mark names no copy).
std::vector<std::string> CopiesThatOpen(platform::FileSystem& files, const std::string& path,
                                        const char* vfs) {
  std::vector<std::string> opening;
  for (const std::string& copy : CopiesBeside(files, path)) {
    try {
      const Connection opened(files, NonUriPath(files, copy), OpenMode::ReadOnly, vfs);
      opening.push_back(copy);
    } catch (const Failure&) {
    }
  }
  return opening;
}

// Refuses a file whose first 16 bytes `head` are zero, as earlier versions marked a write-back, when a copy
// that opens as a database stands beside it: that copy may be the data. Without one, zeros there are
// damage like any other, for a repair to mend.
void RefuseAnonymousMark(platform::FileSystem& files, const std::string& path, const std::string& head,
                         const char* vfs) {
  if (dbfile::IsAnonymousMark(ByteView(head))) {
    const std::vector<std::string> copies = CopiesThatOpen(files, path, vfs);
    if (!copies.empty()) {
      throw Unfinishable(files, path, copies, true);
    }
  }
}

// The file at `path` opened through SQLite's file layer and locked exclusively, as a connection's write
// locks it, without anything read through a pager: a marked file does not open as a database. Waits for
// other connections within the lock-wait bounds. Unlocked on the way out.
class LockedFile {
 public:
  // Throws Failure 3045 while another connection holds a lock (or a stop cut the wait short), or what
  // opening the file throws.
  LockedFile(platform::FileSystem& files, const std::string& path, const char* vfs)
      : file_(files, path, true, vfs) {
    sqlite3_file* handle = file_.Handle();
    for (int tries = 0;; ++tries) {
      int locked = handle->pMethods->xLock(handle, SQLITE_LOCK_SHARED);
      if (locked == SQLITE_OK) {
        locked = handle->pMethods->xLock(handle, SQLITE_LOCK_RESERVED);
      }
      if (locked == SQLITE_OK) {
        locked = handle->pMethods->xLock(handle, SQLITE_LOCK_EXCLUSIVE);
      }
      if (locked == SQLITE_OK) {
        return;
      }
      handle->pMethods->xUnlock(handle, SQLITE_LOCK_NONE);
      if ((locked & 0xff) != SQLITE_BUSY) {
        throw FileLayerFailure(locked, path, "il blocco");
      }
      if (StopRequested() || !platform::PauseForLock(tries)) {
        throw Failure(kFileInUse, "Il file " + Quoted(path) + " è già in uso da parte di un altro processo.");
      }
    }
  }
  ~LockedFile() { file_.Handle()->pMethods->xUnlock(file_.Handle(), SQLITE_LOCK_NONE); }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  VfsFile& File() noexcept { return file_; }

 private:
  VfsFile file_;
};

// The trailer at the end of the file `file` reads, `size` bytes long, or nothing.
std::optional<Trailer> TrailerOf(VfsFile& file, std::int64_t size) {
  const std::int64_t tail_size = std::min<std::int64_t>(size, static_cast<std::int64_t>(kMostTrailer));
  std::string tail(static_cast<std::size_t>(tail_size), '\0');
  file.Read(tail.data(), tail_size, size - tail_size);
  return TrailerAtTheEndOf(tail);
}

// The size a database file whose header is `header` has, by the page count the header gives and trusts;
// 0 when the header does not say.
std::int64_t TrustedSize(const Header& header) {
  const int page_size = header.PageSize();
  if (!header.HasHeaderString() || page_size == 0 || header.Get(Field::PageCount) == 0 ||
      header.Get(Field::VersionValidFor) != header.Get(Field::ChangeCounter)) {
    return 0;
  }
  return static_cast<std::int64_t>(header.Get(Field::PageCount)) * page_size;
}

// A write-back killed after its header was back but before the file was cut leaves the trailer beyond
// the file's pages, and the fresh file it names: both go, the fresh file only when it is provably the one
// the trailer's mark names. Under the file's exclusive lock; never throws Failure (a leftover stays).
void RemoveFinishedTrailer(platform::FileSystem& files, const std::string& path, const Header& header,
                           std::int64_t size, const char* vfs) noexcept {
  try {
    const std::int64_t pages_end = TrustedSize(header);
    if (pages_end == 0 || size <= pages_end) {
      return;
    }
    // Looked at without a lock first: only a trailer of ours is worth waiting for the lock.
    const std::int64_t tail_size = std::min<std::int64_t>(size, static_cast<std::int64_t>(kMostTrailer));
    if (!TrailerAtTheEndOf(files.ReadBytes(path, size - tail_size, static_cast<std::size_t>(tail_size)))) {
      return;
    }
    LockedFile locked(files, path, vfs);
    VfsFile& file = locked.File();
    const std::int64_t locked_size = file.Size();
    std::vector<unsigned char> head(dbfile::kHeaderSize);
    file.Read(head.data(), static_cast<std::int64_t>(head.size()), 0);
    if (TrustedSize(Header(View(head))) != pages_end || locked_size <= pages_end) {
      return;
    }
    const std::optional<Trailer> trailer = TrailerOf(file, locked_size);
    if (!trailer) {
      return;
    }
    if (IsTheCopy(files, trailer->path, trailer->mark)) {
      RemoveDatabaseFile(files, trailer->path);
    }
    const Target target{file.Handle(), path};
    CheckFileLayer(file.Handle()->pMethods->xTruncate(file.Handle(), pages_end), path, "la scrittura");
    target.Sync();
  } catch (...) {
    // The leftover stays; the database opens and works as it is.
  }
}

// The sentence that tells the operator which work was finished, from which file.
std::string FinishedNotice(platform::FileSystem& files, const std::string& path, const std::string& copy) {
  // A compaction's copy ends with "~"; any other fresh file is a repair's.
  const bool compaction = !copy.empty() && copy.back() == '~';
  const bool repair = !copy.empty() && !compaction;
  const char* work = compaction ? "Una compattazione"
                     : repair   ? "Una riparazione"
                                : "Una compattazione o una riparazione";
  std::string text = std::string(work) + " precedente del database " + Quoted(path) +
                     " si era interrotta mentre vi scriveva i dati: è stata portata a termine ora";
  text += copy.empty() ? "." : " dalla copia " + Quoted(copy) + ", che è stata poi eliminata.";
  const std::string kept = repair ? LatestKeptOriginal(files, path) : std::string();
  if (!kept.empty()) {
    text += " L'originale danneggiato è conservato in " + Quoted(kept) + ".";
  }
  return text;
}

}  // namespace

struct WriteBackInPlace::State {
  Target target;
  Header old_header;
  std::int64_t old_size;
  std::unique_ptr<FreshFile> fresh;  // closed once its pages are written
  std::vector<unsigned char> final_page;
  WriteBackMark mark;
  std::string trailer;
  bool reserved = false;  // the file was extended by ReserveSpace
  bool begun = false;     // Run has written into the file
  bool marked = false;    // Run has begun to write the mark

  // Cuts the held file back to its size: what was written beyond it goes, and the file is as it was.
  void CutBack() noexcept { target.file->pMethods->xTruncate(target.file, old_size); }
  // `failure`, met before the mark, told as leaving the file as it was.
  Failure AsItWas(const Failure& failure) const {
    return {failure.Number(),
            failure.Description() + " Il database " + Quoted(target.path) + " è rimasto com'era."};
  }
};

WriteBackInPlace::WriteBackInPlace(Connection& held, const std::string& fresh) {
  const Target target{MainFileOf(held), held.Path()};
  const Header old_header = target.ReadHeader();
  const std::int64_t old_size = target.Size();
  state_.reset(new State{target,
                         old_header,
                         old_size,
                         std::make_unique<FreshFile>(held.Files(), fresh, held.Vfs()),
                         {},
                         {},
                         {},
                         false,
                         false,
                         false});
  state_->final_page = FinalFirstPage(*state_->fresh, old_header);
  state_->mark = {state_->fresh->Pages(), dbfile::Checksum(View(state_->fresh->FirstPage())),
                  dbfile::Checksum(View(state_->final_page))};
  state_->trailer = TrailerFor(NonUriPath(held.Files(), fresh), state_->mark);
}

bool WriteBackInPlace::Marked() const noexcept {
  return state_->marked;
}

WriteBackInPlace::~WriteBackInPlace() {
  // Room made for a write-back that never began goes again: the file is left exactly as it was.
  if (state_->reserved && !state_->begun) {
    state_->CutBack();
  }
}

void WriteBackInPlace::ReserveSpace() {
  State& state = *state_;
  // Only a larger fresh file needs room made; the few bytes of the trailer are written by Run, whose
  // failure there still leaves the file as it was.
  const std::int64_t end = state.fresh->Size();
  const std::vector<unsigned char> zeros(static_cast<std::size_t>(kChunkBytes), 0);
  try {
    for (std::int64_t offset = state.old_size; offset < end;) {
      // The page of the locks, at the largest page size, is left alone.
      const std::int64_t lock_page_end = dbfile::kLockByte + dbfile::kMostPageSize;
      if (offset >= dbfile::kLockByte && offset < lock_page_end) {
        offset = lock_page_end;
        continue;
      }
      std::int64_t length = std::min<std::int64_t>(kChunkBytes, end - offset);
      if (offset < dbfile::kLockByte && offset + length > dbfile::kLockByte) {
        length = dbfile::kLockByte - offset;
      }
      state.target.Write(zeros.data(), length, offset);
      offset += length;
    }
  } catch (const Failure& failure) {
    state.CutBack();
    state.reserved = false;
    throw state.AsItWas(failure);
  }
  state.reserved = end > state.old_size;
}

void WriteBackInPlace::Run(const ProgressReport& progress, const std::function<void()>& once_whole) {
  State& state = *state_;
  const Target& target = state.target;
  // The trailer at the end, then the mark: from here until the header string is back the file does not
  // open as a database, and the mark tells a later run which file to finish the work from.
  const std::int64_t trailer_at = std::max(state.old_size, state.fresh->Size());
  state.begun = true;
  try {
    target.Write(state.trailer.data(), static_cast<std::int64_t>(state.trailer.size()), trailer_at);
  } catch (const Failure& failure) {
    state.CutBack();
    throw state.AsItWas(failure);
  }
  state.marked = true;
  // The mark goes over the header string in one write of the whole header: torn by a power cut, a write
  // lands its first part, and the mark leads.
  std::vector<unsigned char> marked_header(state.old_header.Bytes().begin(), state.old_header.Bytes().end());
  const auto mark_bytes = state.mark.Encode();
  std::memcpy(marked_header.data(), mark_bytes.data(), mark_bytes.size());
  target.Write(marked_header.data(), static_cast<std::int64_t>(marked_header.size()), 0);
  target.Sync();
  WritePages(target, *state.fresh, state.final_page, state.mark, progress);
  const std::int64_t size = state.fresh->Size();
  // Closed before `once_whole` may remove it: Windows removes no file that is open.
  state.fresh.reset();
  Conclude(target, size, state.final_page, once_whole);
}

std::string FinishInterruptedWriteBack(platform::FileSystem& files, const std::string& path,
                                       const char* vfs) {
  const std::string header = files.ReadBytes(path, 0, dbfile::kHeaderSize);
  const std::string head = header.substr(0, 16);
  RefuseAnonymousMark(files, path, head, vfs);
  if (!WriteBackMark::Decode(ByteView(head))) {
    RemoveFinishedTrailer(files, path, Header(ByteView(header)), files.SizeOf(path), vfs);
    return {};
  }
  LockedFile locked(files, path, vfs);
  VfsFile& file = locked.File();
  const Target target{file.Handle(), path};
  // Read again under the lock: another run may have finished the work meanwhile.
  const std::int64_t size = target.Size();
  std::vector<unsigned char> first(16);
  if (size >= 16) {
    file.Read(first.data(), 16, 0);
  }
  const std::optional<WriteBackMark> mark = WriteBackMark::Decode(View(first));
  if (!mark) {
    return {};
  }
  // The fresh file the trailer names, then those beside the file.
  std::vector<std::string> copies;
  if (const std::optional<Trailer> trailer = TrailerOf(file, size); trailer && trailer->mark == *mark) {
    copies.push_back(trailer->path);
  }
  for (const std::string& beside : CopiesBeside(files, path)) {
    if (std::find(copies.begin(), copies.end(), NonUriPath(files, beside)) == copies.end()) {
      copies.push_back(beside);
    }
  }
  for (const std::string& copy : copies) {
    if (!IsTheCopy(files, copy, *mark)) {
      continue;
    }
    {
      // Closed before it is removed: Windows removes no file that is open.
      FreshFile fresh(files, copy, vfs);
      if (dbfile::Checksum(View(fresh.FirstPage())) != mark->fresh_checksum) {
        continue;
      }
      const std::vector<unsigned char> final_page = FinalFirstPage(fresh, target.ReadHeader());
      WritePages(target, fresh, final_page, *mark, {});
      Conclude(target, fresh.Size(), final_page);
    }
    RemoveDatabaseFile(files, copy);
    files.SyncFolderOf(copy);
    return FinishedNotice(files, path, copy);
  }
  // No copy, but the file was already cut to the fresh file's size: its pages and its first page reached
  // the disk before the cut, so the header string alone is missing.
  const int page_size = target.ReadHeader().PageSize();
  if (page_size != 0 && size == static_cast<std::int64_t>(mark->page_count) * page_size) {
    std::vector<unsigned char> page(static_cast<std::size_t>(page_size));
    file.Read(page.data(), page_size, 0);
    std::memcpy(page.data(), dbfile::kHeaderString, sizeof dbfile::kHeaderString);
    if (dbfile::Checksum(View(page)) == mark->final_checksum) {
      Conclude(target, size, page);
      return FinishedNotice(files, path, {});
    }
  }
  std::vector<std::string> shown;
  for (const std::string& copy : copies) {
    if (PathTaken(files, copy)) {
      shown.push_back(copy);
    }
  }
  throw Unfinishable(files, path, shown, false);
}

void RefuseInterruptedWriteBack(platform::FileSystem& files, const std::string& path, const char* vfs) {
  const std::string head = files.ReadBytes(path, 0, 16);
  RefuseAnonymousMark(files, path, head, vfs);
  if (WriteBackMark::Decode(ByteView(head))) {
    throw Unfinishable(files, path, CopiesBeside(files, path), false);
  }
}

std::string DBEngine::FinishInterruptedWriteBack(const std::string& path) {
  return engine::FinishInterruptedWriteBack(files_, path, layer_.Vfs());
}

}  // namespace collegamenti::engine
