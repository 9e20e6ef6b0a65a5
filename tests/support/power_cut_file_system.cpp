/*
 * Wraps the real file system so that a changing step first needs the power, then runs for real,
 * then is reported to the disk model. A real step that throws skips its report, so the model keeps
 * matching the folder. The two syncs go through Sync, where the power may fail at that very
 * moment. The noexcept steps cannot throw the power failure, so they do nothing instead.
 */
#include "tests/support/power_cut_file_system.h"

#include "base/error_state.h"
#include "platform/files.h"
#include "platform/text.h"

namespace collegamenti::testing {
namespace {

Failure PowerOut(const std::string& path) {
  return Failure(platform::kPathFileAccessError,
                 "Errore di accesso al percorso o al file: " + platform::Quoted(path) +
                     " (corrente mancata: simulata).");
}

}  // namespace

void PowerCutFileSystem::RequirePower(const std::string& path) const {
  if (disk_.PowerIsOut()) {
    throw PowerOut(path);
  }
}

void PowerCutFileSystem::Sync(const std::string& what, const std::string& path) {
  // A sync outside the watched folders is not counted, so it does not shift the number given to
  // CutAtSync, but it still fails once the power is out.
  if (!disk_.Watches(path)) {
    RequirePower(path);
    return;
  }
  if (!disk_.BeginSync(what, path)) {
    throw PowerOut(path);
  }
}

void PowerCutFileSystem::CreateExclusive(const std::string& path) {
  RequirePower(path);
  ForwardingFileSystem::CreateExclusive(path);
  disk_.Created(path);
}

std::string PowerCutFileSystem::CreateStaged(const std::string& beside) {
  RequirePower(beside);
  std::string staged = ForwardingFileSystem::CreateStaged(beside);
  // The name is chosen by the real call, so the report has to use the returned path, not `beside`.
  disk_.Created(staged);
  return staged;
}

void PowerCutFileSystem::CopyContents(const std::string& source, const std::string& target) {
  // Unsynced writes: what a cut drops unless SyncFile follows.
  RequirePower(target);
  // Not reported through Wrote, so the options that let unsynced writes land never apply to a
  // copy: a cut restores what the target held at its last sync.
  ForwardingFileSystem::CopyContents(source, target);
}

void PowerCutFileSystem::RemoveEntry(const std::string& path) {
  RequirePower(path);
  ForwardingFileSystem::RemoveEntry(path);
  disk_.Removed(path);
}

void PowerCutFileSystem::RemoveQuietly(const std::string& path) noexcept {
  if (disk_.PowerIsOut()) {
    return;
  }
  ForwardingFileSystem::RemoveQuietly(path);
  // The real call hides its failure, so the name is looked up afterwards. Reporting a name that is
  // still there would make the model lose it at the next folder sync.
  if (KindOf(path) == platform::PathKind::Missing) {
    disk_.Removed(path);
  }
}

void PowerCutFileSystem::Rename(const std::string& from, const std::string& to) {
  RequirePower(from);
  ForwardingFileSystem::Rename(from, to);
  disk_.Renamed(from, to);
}

void PowerCutFileSystem::Link(const std::string& existing, const std::string& new_name) {
  RequirePower(existing);
  // Refused before the real call, so no second name is left behind, and after the power check, so
  // a dead disk reports the power failure.
  if (refuse_links_) {
    throw Failure(platform::kPathFileAccessError,
                  "Errore di accesso al percorso o al file: " + platform::Quoted(existing) +
                      ". Impossibile dargli il secondo nome " + platform::Quoted(new_name) +
                      ": il volume non ha collegamenti (simulato).");
  }
  ForwardingFileSystem::Link(existing, new_name);
  disk_.Linked(existing, new_name);
}

void PowerCutFileSystem::SyncFile(const std::string& path) {
  Sync("SyncFile", path);
  ForwardingFileSystem::SyncFile(path);
  // Must follow the real sync: the disk reads the file's content at this moment and keeps it.
  disk_.FileSynced(path);
}

void PowerCutFileSystem::SyncFolderOf(const std::string& path) {
  Sync("SyncFolderOf", path);
  ForwardingFileSystem::SyncFolderOf(path);
  disk_.FolderSynced(path);
}

void PowerCutFileSystem::RestrictToOwner(const std::string& path) noexcept {
  if (!disk_.PowerIsOut()) {
    ForwardingFileSystem::RestrictToOwner(path);
  }
}

void PowerCutFileSystem::LetOwnerWrite(const std::string& path) noexcept {
  if (!disk_.PowerIsOut()) {
    ForwardingFileSystem::LetOwnerWrite(path);
  }
}

bool PowerCutFileSystem::CopyModeAndOwner(const std::string& model, const std::string& target) noexcept {
  // Without power the answer is false, the same as when the real call fails.
  return !disk_.PowerIsOut() && ForwardingFileSystem::CopyModeAndOwner(model, target);
}

}  // namespace collegamenti::testing
