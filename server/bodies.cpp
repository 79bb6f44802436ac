/*
 * Keeps bodies as files that are first written under "tmp" and then renamed into a folder per
 * archive and kind, so a final name never shows a half-written body. Opening prepares the folders
 * and clears leftover uploads. After that a caller takes a temporary path, fills and syncs the
 * file, and places it; a group is moved one by one and its folders synced afterwards. The set of
 * known folders is the shared state, guarded by a mutex.
 */
#include "server/bodies.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "base/uuid.h"

namespace vellumark::server {
namespace {

base::Error OSError(std::string_view what, const std::string& path, int err) {
  return base::Errorf("server: %s %q: %s", what, path, std::strerror(err));
}

// These names are part of the paths on disk; changing one would leave existing bodies out of
// reach.
const char* KindDir(BlobKind kind) {
  switch (kind) {
    case BlobKind::kObject:
      return "objects";
    case BlobKind::kFile:
      return "files";
    case BlobKind::kSnapshot:
      return "snapshot";
  }
  return "other";
}

// Creates the folder unless it exists; true when it was created.
base::Result<bool> MakeDir(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return base::Fail(OSError("create folder", path, errno));
  return false;
}

// Creates `path` in `parent` unless it exists, and makes a new one durable.
base::Status MakeDurableDir(const std::string& parent, const std::string& path) {
  // A new folder's entry lives in its parent, so the parent is what must be synced.
  if (VL_TRY(MakeDir(path))) VL_TRY(SyncDir(parent));
  return base::Ok();
}

constexpr time_t kStaleTempSeconds = 86400;

}  // namespace

base::Result<std::unique_ptr<FolderBodies>> FolderBodies::Open(const std::string& root,
                                                               Sharing sharing) {
  if (g_mkdir_with_parents(root.c_str(), 0700) != 0) {
    return base::Fail(OSError("create folder", root, errno));
  }
  VL_TRY(MakeDurableDir(root, root + "/blobs"));
  VL_TRY(MakeDurableDir(root, root + "/tmp"));
  const time_t now = time(nullptr);
  // Clearing is best effort: if the folder cannot be listed, opening still succeeds.
  if (DIR* d = opendir((root + "/tmp").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string path = root + "/tmp/" + e->d_name;
      struct stat st {};
      // In a shared folder a file whose age cannot be read is kept. One 86399 seconds old stays,
      // one of 86400 goes.
      if (sharing == Sharing::kShared &&
          (stat(path.c_str(), &st) != 0 || now - st.st_mtime < kStaleTempSeconds)) {
        continue;
      }
      unlink(path.c_str());
    }
    closedir(d);
  }
  return std::unique_ptr<FolderBodies>(new FolderBodies(root));
}

std::string FolderBodies::TempPath() {
  // The counter restarts at 0 with each process, so the UUID keeps processes sharing the folder
  // apart.
  static std::atomic<uint64_t> counter{0};
  return base::Sprintf("%s/tmp/%d-%s", root_, counter.fetch_add(1), base::NewUUID());
}

std::string FolderBodies::Path(std::string_view archive, BlobKind kind,
                               std::string_view name) const {
  return base::Sprintf("%s/blobs/%s/%s/%s", root_, archive, KindDir(kind), name);
}

base::Result<std::string> FolderBodies::Move(std::string_view archive, BlobKind kind,
                                             std::string_view name, const std::string& temp_path) {
  std::string archive_dir = base::Sprintf("%s/blobs/%s", root_, archive);
  std::string dir = archive_dir + "/" + KindDir(kind);
  bool known = false;
  {
    // The lock is not held during disk work. Two threads may both find the folder unknown and
    // create it, which is harmless as an existing one is accepted.
    std::lock_guard lock(dirs_mu_);
    known = dirs_.count(dir) > 0;
  }
  if (!known) {
    VL_TRY(MakeDurableDir(root_ + "/blobs", archive_dir));
    VL_TRY(MakeDurableDir(archive_dir, dir));
    // Recorded only after both steps succeed, so that a failure is tried again by the next move.
    std::lock_guard lock(dirs_mu_);
    dirs_.insert(dir);
  }
  std::string final_path = dir + "/" + std::string(name);
  // Both paths lie under the same root; rename replaces an existing body in one step.
  if (rename(temp_path.c_str(), final_path.c_str()) != 0) {
    return base::Fail(OSError("rename", temp_path, errno));
  }
  return dir;
}

base::Status FolderBodies::Place(std::string_view archive, BlobKind kind, std::string_view name,
                                 const std::string& temp_path) {
  std::string dir = VL_TRY(Move(archive, kind, name, temp_path));
  // Without this sync a crash could undo the rename after success was reported.
  return SyncDir(dir);
}

void FolderBodies::Remove(std::string_view archive, BlobKind kind, std::string_view name) {
  unlink(Path(archive, kind, name).c_str());
}

}  // namespace vellumark::server
