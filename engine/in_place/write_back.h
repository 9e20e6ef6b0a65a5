// The write-back in place: a fresh database file (a compacted copy, a repair's result, checked and synced)
// written into a database's own file, so that the file keeps its identity, mode and owner and no other
// connection is left on an orphaned file; and the finishing of a write-back that a crash or a power cut
// cut short, by the next run of the program on that database, whatever it was asked to do.
//
// Every other connection, idle or waiting, sees the result as it would after SQLite's own VACUUM: the
// change counter above the original's makes it drop its cached pages, and the schema cookie above both
// files' cookies makes it read the schema and its root pages again. A cookie left equal to the one it
// cached would let it write into the wrong b-trees.
//
// While it works, the database's first 16 bytes carry a mark instead of the "SQLite format 3" string: the
// file does not open as a database, and the mark names the fresh file being written back (by its page
// count and checksums), so that a later run can prove which file beside it (or, through the trailer at the
// end of the database, anywhere else) is the one, and finish the work. The trailer gives the fresh file's
// full path, so that a run through another name of the same file (a hard link in another folder) finds it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/progress.h"
#include "engine/sqlite/sqlite.h"
#include "platform/file_system.h"

namespace collegamenti::engine {

// The write-back of one fresh file into the file a connection holds exclusively, through that connection's
// own handle. The held connection must outlive it, and must not read the file again once Run has begun:
// its cache is then stale, and closing it writes nothing.
class WriteBackInPlace {
 public:
  // Reads what the write-back needs of both files: the held file's header and size, the fresh file's size
  // and first page. Throws Failure 3043 when `fresh` is no whole database file or cannot be read; nothing
  // is written.
  WriteBackInPlace(Connection& held, const std::string& fresh);
  ~WriteBackInPlace();
  WriteBackInPlace(const WriteBackInPlace&) = delete;
  WriteBackInPlace& operator=(const WriteBackInPlace&) = delete;

  // Makes room on the disk for the pages Run writes beyond the held file's end, when the fresh file is
  // larger: the file is extended with zeros (its pages are untouched, and SQLite reads
  // no further than its page count), so that a full disk stops the run here. Throws Failure 3026 or 3043,
  // the file cut back to its size and said to be as it was.
  void ReserveSpace();

  // In this order, each stage synced: the trailer naming the fresh file at the held file's end, and the
  // mark over the header string; the fresh file's pages 2 to N and page 1 with the mark still in place,
  // its header set for every other connection (the old change counter plus one, the schema cookie above
  // both files', the page count, the held file's journal mode bytes, this SQLite's version); then the 16
  // bytes of the header string. The file is whole and durable from there; the fresh file is closed, and
  // the file is cut to N pages (not synced, and a failure of it ignored: the next run cuts a file that
  // still ends in the trailer) while `once_whole`, when given, runs in a thread of its own; Run returns
  // once both are done. Reports Stage::Replacing. Throws Failure (3043 for a read or write through SQLite's
  // file layer, 3026 for a full disk) before the file is whole; from the first write on, the held file may
  // carry the mark. `once_whole` must not throw.
  void Run(const ProgressReport& progress, const std::function<void()>& once_whole = {});

  // True once Run has begun to write the mark: from then on the held file may not open as a database until
  // the write-back is finished, and the fresh file is the only whole copy of the result. Before, a failure
  // of Run left the file as it was.
  bool Marked() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Finishes a write-back into `path` that was cut short: when the file carries the mark and a fresh file
// that is provably the one being written back is found (named by the trailer, or beside the file as
// `<path>~` or `<path>.riparazione`), the write-back is done again from it, through the VFS named `vfs`,
// under an exclusive lock on the file, and the fresh file is removed. Returns what the operator is to be told
// (which work was finished, from which file), or an empty text when the file carries no mark. Throws Failure
// 3343 when the file carries a mark and no file can be proven to be the one (naming what stands beside it;
// nothing is changed), 3045 when another connection holds the file meanwhile, or what the write-back throws.
std::string FinishInterruptedWriteBack(platform::FileSystem& files, const std::string& path, const char* vfs);

// Refuses a file that still carries the mark of a cut-short write-back: such a file must be neither
// compacted nor "recovered". Throws Failure 3343 naming the copies beside it (and the latest kept damaged
// original, when there is one); returns when the file does not carry the mark.
void RefuseInterruptedWriteBack(platform::FileSystem& files, const std::string& path, const char* vfs);

}  // namespace collegamenti::engine
