#include "tests/support/power_cut_file_system.h"

#include <cerrno>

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
  if (!disk_.Watches(path)) {
    RequirePower(path);
    return;
  }
  if (!disk_.BeginSync(what, path)) {
    throw PowerOut(path);
  }
}

int PowerCutFileSystem::CreateExclusive(const std::string& path) noexcept {
  if (disk_.PowerIsOut()) {
    return EIO;
  }
  const int error = ForwardingFileSystem::CreateExclusive(path);
  if (error == 0) {
    disk_.Created(path);
  }
  return error;
}

void PowerCutFileSystem::Remove(const std::string& path) {
  RequirePower(path);
  ForwardingFileSystem::Remove(path);
  disk_.Removed(path);
  Sync("Remove: the folder", path);
  disk_.FolderSynced(path);
}

void PowerCutFileSystem::RemoveQuietly(const std::string& path) noexcept {
  if (disk_.PowerIsOut()) {
    return;
  }
  ForwardingFileSystem::RemoveQuietly(path);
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
  disk_.FileSynced(path);
}

void PowerCutFileSystem::SyncFolderOf(const std::string& path) {
  Sync("SyncFolderOf", path);
  ForwardingFileSystem::SyncFolderOf(path);
  disk_.FolderSynced(path);
}

void PowerCutFileSystem::CopyDurably(const std::string& source, const std::string& destination) {
  Sync("CopyDurably: the copy's data", destination);
  ForwardingFileSystem::CopyDurably(source, destination);
  // The copy is a new file, synced, that took the destination's name: durable once the folder is.
  disk_.Created(destination);
  disk_.FileSynced(destination);
  Sync("CopyDurably: the folder", destination);
  disk_.FolderSynced(destination);
}

void PowerCutFileSystem::LinkOrCopyDurably(const std::string& source, const std::string& destination) {
  if (refuse_links_) {
    CopyDurably(source, destination);
    return;
  }
  Sync("LinkOrCopyDurably: the data", destination);
  ForwardingFileSystem::LinkOrCopyDurably(source, destination);
  if (SameFile(source, destination)) {
    disk_.FileSynced(source);
    disk_.Linked(source, destination);
  } else {
    disk_.Created(destination);
    disk_.FileSynced(destination);
  }
  Sync("LinkOrCopyDurably: the folder", destination);
  disk_.FolderSynced(destination);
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
  return !disk_.PowerIsOut() && ForwardingFileSystem::CopyModeAndOwner(model, target);
}

}  // namespace collegamenti::testing
