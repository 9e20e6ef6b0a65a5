/*
 * Models the disk with two tables of names over one list of file records: now_ follows the steps
 * the doubles report, synced_ holds what a cut brings back. A double asks BeginSync or BeginWrite
 * first, makes the real step, then reports it, so a refused or failed step leaves no trace in the
 * tables. Both tables refer to files by index into files_, so a rename or link moves a number and
 * never copies content. CutLocked rebuilds the real folders from synced_ and the records. The
 * private helpers expect mutex_ to be held already, since it is not recursive.
 */
#include "tests/support/power_cut_disk.h"

#include <filesystem>
#include <random>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "tests/support/sqlite_files.h"

namespace collegamenti::testing {
namespace {

// Gives one spelling to paths that mean the same place, since the folder tables are keyed by this
// text: "/t/a/../db/" becomes "/t/db/", then "/t/db". The work is on the text alone, so a symbolic
// link in the path is not resolved.
std::filesystem::path Normal(const std::string& path) {
  std::error_code ignored;
  std::filesystem::path normal =
      std::filesystem::absolute(platform::PathFromUtf8(path), ignored).lexically_normal();
  if (normal.has_parent_path() && normal.filename().empty()) {
    normal = normal.parent_path();  // a folder given with its trailing separator
  }
  return normal;
}

std::string Utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// symlink_status does not follow links, so a symbolic link to a regular file counts as no regular
// file; so does a path that cannot be examined.
bool IsRegularFile(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::symlink_status(path, ignored).type() == std::filesystem::file_type::regular;
}

}  // namespace

void PowerCutDisk::Watch(const std::string& folder) {
  const std::lock_guard<std::mutex> hold(mutex_);
  ScanLocked(Utf8(Normal(folder)));
}

// Builds the names in a local table, so a folder that cannot be read throws before now_ or synced_
// changes.
void PowerCutDisk::ScanLocked(const std::string& folder) {
  Names names;
  std::vector<std::filesystem::path> linked;  // files with more than one name, to tell which share a file
  for (const auto& entry : std::filesystem::directory_iterator(platform::PathFromUtf8(folder))) {
    if (!IsRegularFile(entry.path())) {
      continue;
    }
    std::error_code error;
    int file = -1;
    // Two names of one file must share a record, or a sync through one would not count for the
    // other. If "a" and "b" are linked, "a" gets record 0 and enters linked; "b" is then found
    // equivalent and takes 0 as well.
    if (std::filesystem::hard_link_count(entry.path(), error) > 1 && !error) {
      for (const std::filesystem::path& other : linked) {
        if (std::filesystem::equivalent(other, entry.path(), error) && !error) {
          file = names.at(Utf8(other.filename()));
          break;
        }
      }
      linked.push_back(entry.path());
    }
    if (file < 0) {
      file = NewFile(ReadFileBytes(Utf8(entry.path())));
    }
    names[Utf8(entry.path().filename())] = file;
  }
  now_[folder] = names;
  synced_[folder] = std::move(names);
}

void PowerCutDisk::CutAtSync(int n) {
  const std::lock_guard<std::mutex> hold(mutex_);
  // The target is an absolute count: with 7 syncs made and n = 2, the cut falls on sync 9. Zero
  // never matches, because BeginSync raises the count before it compares.
  cut_at_sync_ = n > 0 ? syncs_ + n : 0;
}

void PowerCutDisk::CutAtWrite(int n) {
  const std::lock_guard<std::mutex> hold(mutex_);
  cut_at_write_ = n > 0 ? writes_ + n : 0;
}

void PowerCutDisk::CutNow() {
  const std::lock_guard<std::mutex> hold(mutex_);
  if (!out_) {
    CutLocked();
  }
}

void PowerCutDisk::TearLastWrites(bool torn) {
  const std::lock_guard<std::mutex> hold(mutex_);
  torn_ = torn;
}

void PowerCutDisk::LandSomeUnsyncedWrites(unsigned seed) {
  const std::lock_guard<std::mutex> hold(mutex_);
  land_seed_ = seed;
}

void PowerCutDisk::LandAllButTheOldestUnsyncedWrite(bool reordered) {
  const std::lock_guard<std::mutex> hold(mutex_);
  reordered_ = reordered;
}

void PowerCutDisk::RestorePower() {
  const std::lock_guard<std::mutex> hold(mutex_);
  out_ = false;
  cut_at_sync_ = 0;
  cut_at_write_ = 0;
  // Clearing the records makes the indexes in both tables meaningless, so all watched folders are
  // scanned again below. The counters, the log and the choices of what lands stay as they were.
  files_.clear();
  std::vector<std::string> folders;
  for (const auto& watched : now_) {
    folders.push_back(watched.first);
  }
  for (const std::string& folder : folders) {
    ScanLocked(folder);
  }
}

bool PowerCutDisk::PowerIsOut() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return out_;
}

int PowerCutDisk::Syncs() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return syncs_;
}

int PowerCutDisk::Writes() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return writes_;
}

std::vector<std::string> PowerCutDisk::SyncLog() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return log_;
}

bool PowerCutDisk::Watches(const std::string& path) const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return Place(path).has_value();
}

bool PowerCutDisk::BeginSync(const std::string& what, const std::string& path) {
  const std::lock_guard<std::mutex> hold(mutex_);
  if (out_) {
    return false;
  }
  // Counted before the comparison, so the sync that is cut has a number and a log line too. Syncs
  // refused because the power was already out get neither.
  ++syncs_;
  const bool cut = syncs_ == cut_at_sync_;
  log_.push_back(std::to_string(syncs_) + ": " + what + " " + path + (cut ? " (cut)" : ""));
  if (cut) {
    CutLocked();
  }
  return !cut;
}

bool PowerCutDisk::BeginWrite(const std::string& /*path*/) {
  const std::lock_guard<std::mutex> hold(mutex_);
  if (out_) {
    return false;
  }
  ++writes_;
  if (writes_ == cut_at_write_) {
    CutLocked();
    return false;
  }
  return true;
}

void PowerCutDisk::Wrote(const std::string& path, std::int64_t offset, const void* data, int amount) {
  const std::lock_guard<std::mutex> hold(mutex_);
  const int file = FileAt(path);
  if (file >= 0 && amount > 0) {
    // The bytes are copied, because the caller's buffer may change before a cut replays them. The
    // order of the list matters: later writes may overlap earlier ones.
    files_[file].unsynced.push_back(LastWrite{offset, std::string(static_cast<const char*>(data), amount)});
  }
}

void PowerCutDisk::FileSynced(const std::string& path) {
  const std::lock_guard<std::mutex> hold(mutex_);
  const int file = FileAt(path);
  if (file >= 0) {
    // Reads the real file back instead of replaying the list, so bytes that arrived without Wrote,
    // such as a copied file's, count as synced too. The caller must therefore report after its
    // real sync.
    files_[file].synced = ReadFileBytes(path);
    files_[file].unsynced.clear();
  }
}

void PowerCutDisk::FolderSynced(const std::string& path) {
  const std::lock_guard<std::mutex> hold(mutex_);
  if (const auto place = Place(path)) {
    // Names alone become durable here. A file created and then cut after its folder's sync, but
    // before its own, comes back empty.
    synced_[place->first] = now_[place->first];
  }
}

void PowerCutDisk::Created(const std::string& path) {
  const std::lock_guard<std::mutex> hold(mutex_);
  if (const auto place = Place(path)) {
    // A fresh record even when the name was in use: synced_ may still point to the old one, which
    // a cut then restores.
    now_[place->first][place->second] = NewFile(std::nullopt);
  }
}

void PowerCutDisk::Removed(const std::string& path) {
  const std::lock_guard<std::mutex> hold(mutex_);
  if (const auto place = Place(path)) {
    now_[place->first].erase(place->second);
  }
}

void PowerCutDisk::Renamed(const std::string& from, const std::string& to) {
  const std::lock_guard<std::mutex> hold(mutex_);
  const auto source = Place(from);
  const auto destination = Place(to);
  int file = -1;
  if (source) {
    const auto found = now_[source->first].find(source->second);
    if (found != now_[source->first].end()) {
      file = found->second;
      now_[source->first].erase(found);
    }
  }
  if (destination) {
    // A file renamed in from an unwatched folder has no known sync, so it starts as never synced.
    // In the other direction the name has simply left now_ above, and a cut brings it back if it
    // was synced.
    now_[destination->first][destination->second] = file >= 0 ? file : NewFile(std::nullopt);
  }
}

void PowerCutDisk::Linked(const std::string& existing, const std::string& new_name) {
  const std::lock_guard<std::mutex> hold(mutex_);
  const auto place = Place(new_name);
  if (!place) {
    return;
  }
  const int file = FileAt(existing);
  now_[place->first][place->second] = file >= 0 ? file : NewFile(std::nullopt);
}

void PowerCutDisk::Resized(const std::string& path) {
  const std::lock_guard<std::mutex> hold(mutex_);
  const int file = FileAt(path);
  if (file >= 0 && !files_[file].unsynced.empty()) {
    // The entry stays, emptied, so that an earlier write does not become the last one and land
    // torn in its place.
    files_[file].unsynced.back().data.clear();  // nothing of the last write lands torn past a resize
  }
}

std::optional<std::pair<std::string, std::string>> PowerCutDisk::Place(const std::string& path) const {
  const std::filesystem::path normal = Normal(path);
  std::string folder = Utf8(normal.parent_path());
  if (now_.count(folder) == 0) {
    return std::nullopt;
  }
  return std::make_pair(std::move(folder), Utf8(normal.filename()));
}

int PowerCutDisk::FileAt(const std::string& path) {
  const auto place = Place(path);
  if (!place) {
    return -1;
  }
  Names& names = now_[place->first];
  const auto found = names.find(place->second);
  if (found != names.end()) {
    return found->second;
  }
  if (!IsRegularFile(platform::PathFromUtf8(path))) {
    return -1;
  }
  const int file = NewFile(std::nullopt);
  // Entered in now_ alone, so a cut before the folder's next sync removes the name.
  names[place->second] = file;
  return file;
}

// Records are appended and never removed before RestorePower, which keeps the indexes in both
// tables valid.
int PowerCutDisk::NewFile(std::optional<std::string> synced) {
  files_.push_back(File{std::move(synced), {}});
  return static_cast<int>(files_.size()) - 1;
}

void PowerCutDisk::CutLocked() {
  out_ = true;
  // The folders and names are walked in sorted order, with one draw per unsynced write, so the
  // same seed and the same steps give the same result.
  std::minstd_rand random(land_seed_);
  for (auto& [folder, kept] : synced_) {
    const std::filesystem::path place = platform::PathFromUtf8(folder);
    std::error_code ignored;
    // Names made since the folder's last sync are gone.
    std::vector<std::filesystem::path> gone;
    // Paths are collected before the removal, since deleting during the walk could disturb what
    // the iterator returns.
    for (const auto& entry : std::filesystem::directory_iterator(place, ignored)) {
      if (kept.count(Utf8(entry.path().filename())) == 0 &&
          !std::filesystem::is_directory(entry.path(), ignored)) {
        gone.push_back(entry.path());
      }
    }
    for (const std::filesystem::path& path : gone) {
      std::filesystem::remove(path, ignored);
    }
    // Each kept name holds what its file held at its last sync: a new file put in place by a rename, so
    // that SQLite's open handles keep the old one and cannot reach the restored state.
    std::map<int, std::filesystem::path> restored;
    for (const auto& [name, file] : kept) {
      const std::filesystem::path path = place / platform::PathFromUtf8(name);
      // A second name of a record already restored in this folder becomes a hard link to the
      // first. The old entry goes first, because a link cannot be made over an existing name.
      if (const auto first = restored.find(file); first != restored.end()) {
        std::filesystem::remove(path, ignored);
        std::filesystem::create_hard_link(first->second, path, ignored);
        continue;
      }
      std::string content = files_[file].synced.value_or(std::string());
      const std::vector<LastWrite>& unsynced = files_[file].unsynced;
      for (std::size_t index = 0; index < unsynced.size(); ++index) {
        const LastWrite& write = unsynced[index];
        std::size_t landed = 0;
        // The choices are tried in this order, so a write the seed turns down can still land
        // through one of the others.
        if (land_seed_ != 0 && random() % 2 == 0) {
          landed = write.data.size();
        } else if (reordered_ && index > 0) {
          landed = write.data.size();
        } else if (torn_ && index + 1 == unsynced.size()) {
          // A 4096-byte write lands 2048 bytes, one of 1500 lands 512 (750 rounded down to a whole
          // sector), and one of 300 lands 150.
          landed = write.data.size() >= 1024 ? write.data.size() / 2 / 512 * 512 : write.data.size() / 2;
        }
        if (landed == 0) {
          continue;
        }
        const auto offset = static_cast<std::size_t>(write.offset);
        if (content.size() < offset + landed) {
          // A write landing past the end leaves a gap of zeros: 512 bytes at offset 4096 on an
          // empty file give 4608 bytes, the first 4096 of them zero.
          content.resize(offset + landed, '\0');
        }
        content.replace(offset, landed, write.data, 0, landed);
      }
      const std::filesystem::path staged = place / ".power-cut-restore";
      WriteFileBytes(Utf8(staged), content);
      // The new file takes over the mode of the one it replaces, since permissions are not rolled
      // back. A name that had been deleted has no mode left to copy.
      const std::filesystem::file_status before = std::filesystem::status(path, ignored);
      if (std::filesystem::exists(before)) {
        std::filesystem::permissions(staged, before.permissions(), ignored);
      }
      std::filesystem::rename(staged, path, ignored);
      restored[file] = path;
    }
    now_[folder] = kept;
  }
  // Cleared after all the folders are done: a record linked into two folders needs its writes for
  // both.
  for (File& file : files_) {
    file.unsynced.clear();
  }
}

}  // namespace collegamenti::testing
