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

base::Status MakeDir(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(OSError("create folder", path, errno));
  }
  return base::Ok();
}

constexpr time_t kStaleTempSeconds = 86400;

}  // namespace

base::Result<std::unique_ptr<FolderBodies>> FolderBodies::Open(const std::string& root,
                                                               Sharing sharing) {
  if (g_mkdir_with_parents(root.c_str(), 0700) != 0) {
    return base::Fail(OSError("create folder", root, errno));
  }
  VL_TRY(MakeDir(root + "/blobs"));
  VL_TRY(MakeDir(root + "/tmp"));
  const time_t now = time(nullptr);
  if (DIR* d = opendir((root + "/tmp").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string path = root + "/tmp/" + e->d_name;
      struct stat st {};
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
  VL_TRY(MakeDir(archive_dir));
  VL_TRY(MakeDir(dir));
  std::string final_path = dir + "/" + std::string(name);
  if (rename(temp_path.c_str(), final_path.c_str()) != 0) {
    return base::Fail(OSError("rename", temp_path, errno));
  }
  return dir;
}

base::Status FolderBodies::Place(std::string_view archive, BlobKind kind, std::string_view name,
                                 const std::string& temp_path) {
  std::string dir = VL_TRY(Move(archive, kind, name, temp_path));
  return SyncDir(dir);
}

void FolderBodies::Remove(std::string_view archive, BlobKind kind, std::string_view name) {
  unlink(Path(archive, kind, name).c_str());
}

}  // namespace vellumark::server
