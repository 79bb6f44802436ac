/*
 * Picks and opens the store named by the configuration and supplies what the stores have in
 * common: quota arithmetic for log records, durable file writes, and fallback versions of the
 * group blob calls. PrepareRecords numbers and serialises records and splits their size into
 * totals that OverQuota then weighs against the quota. The file helpers build on one another, so
 * data is synced before anything relies on it. Failures come back as error results carrying the
 * system's text.
 */
#include "server/store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "base/format.h"
#include "server/pg_store.h"
#include "server/sqlite_store.h"

namespace vellumark::server {
namespace {

// Takes the error number as an argument because a close in between may overwrite errno.
base::Error OSError(std::string_view what, const std::string& path, int err) {
  return base::Errorf("server: %s %q: %s", what, path, std::strerror(err));
}

}  // namespace

// The name is ignored, so two calls with the same name give two separate limiters.
std::unique_ptr<Limiter> Store::NewLimiter(const std::string&, int burst, double per_minute) {
  return std::make_unique<RateLimiter>(burst, per_minute);
}

bool IsPostgresURL(std::string_view url) {
  return url.starts_with("postgres://") || url.starts_with("postgresql://");
}

base::Result<std::unique_ptr<Store>> OpenStore(const StoreConfig& config) {
  if (config.URL.empty() || config.URL == "sqlite") {
    if (config.DataDir.empty()) {
      return base::Fail(base::Error::New("server: data folder is required"));
    }
    return SQLiteStore::Open(config.DataDir);
  }
  if (IsPostgresURL(config.URL)) {
    if (config.BlobsDir.empty()) {
      return base::Fail(base::Error::New("server: a PostgreSQL store needs a folder for bodies"));
    }
    return PgStore::Open(config.URL, config.BlobsDir, config.Connections);
  }
  // The URL may carry a password: only its scheme is named.
  auto colon = config.URL.find(':');
  return base::Fail(base::Errorf("server: unknown store %q (want sqlite or postgres://...)",
                                 config.URL.substr(0, colon)));
}

// The match is exact, so an operation not listed here counts as adding data.
bool RemovesOnly(std::string_view op) {
  for (std::string_view kind :
       {"msg_deleted", "msg_purged", "file_deleted", "file_purged", "folder_deleted",
        "retention_rule_deleted", "device_revoked", "credential_revoked", "account_removed"}) {
    if (op == kind) return true;
  }
  return false;
}

// The 1 MiB floor applies to quotas below 100 MiB; above that the headroom is one percent.
int64_t RemovalHeadroom(int64_t quota) { return std::max<int64_t>(quota / 100, int64_t{1} << 20); }

PreparedRecords PrepareRecords(std::vector<base::Json>& records, uint64_t head) {
  PreparedRecords p;
  for (size_t i = 0; i < records.size(); ++i) {
    // Set before the dump so that the stored text and its counted size include the number. With
    // head 41, the first record gets 42.
    records[i]["seq"] = head + i + 1;
    auto op = records[i].find("op");
    // The replace handler substitutes invalid UTF-8 where the default one would throw.
    std::string text = records[i].dump(-1, ' ', false, base::Json::error_handler_t::replace);
    // A removal names what it removes: a record larger than that adds data, whatever
    // its operation says.
    bool removes = op != records[i].end() && op->is_string() &&
                   RemovesOnly(op->get_ref<const std::string&>()) &&
                   text.size() <= kMaxRemovalRecordBytes;
    p.Total += static_cast<int64_t>(text.size());
    if (!removes) p.Adding += static_cast<int64_t>(text.size());
    p.Texts.push_back(std::move(text));
  }
  return p;
}

// With used equal to a quota of 100 MiB, a 200-byte removal passes, since Adding is 0 and the
// total may reach 101 MiB. One added byte is refused. A quota of zero or less means no limit.
bool OverQuota(const PreparedRecords& p, int64_t used, int64_t quota) {
  if (quota <= 0) return false;
  return (p.Adding > 0 && used + p.Adding > quota) ||
         used + p.Total > quota + RemovalHeadroom(quota);
}

base::Status SyncFd(int fd, const std::string& what) {
  if (fsync(fd) != 0) return base::Fail(OSError("sync", what, errno));
  return base::Ok();
}

base::Status SyncDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(OSError("open folder", dir, errno));
  auto st = SyncFd(fd, dir);
  close(fd);
  return st;
}

base::Status SyncFiles(std::span<const std::string> paths) {
  std::vector<int> fds;
  fds.reserve(paths.size());
  // Closes the descriptors on every return path, including a failed open halfway through the list.
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) close(fd);
    }
  } closer{fds};
  // Writing every file out first lets the disk take them together; the syncs after
  // that mostly find their data written and share one journal commit.
  for (const std::string& path : paths) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Fail(OSError("open", path, errno));
    fds.push_back(fd);
    (void)sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  // Only these calls give durability; the earlier write-out is a hint whose result is ignored.
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fdatasync(fds[i]) != 0) return base::Fail(OSError("sync", paths[i], errno));
  }
  return base::Ok();
}

// A failed sync gives every item the same error and removes all the temporary files, yet the call
// returns Ok, so callers must read each item's Result.
base::Status Store::CommitBlobs(std::span<BlobCommit> items) {
  std::vector<std::string> paths;
  paths.reserve(items.size());
  for (const BlobCommit& it : items) paths.push_back(it.TempPath);
  if (auto synced = SyncFiles(paths); !synced) {
    for (BlobCommit& it : items) {
      it.Result = base::Fail(synced.error());
      unlink(it.TempPath.c_str());
    }
    return base::Ok();
  }
  for (BlobCommit& it : items) {
    it.Result = CommitBlob(it.ArchiveID, it.Kind, it.ID, it.TempPath, it.Size, it.Quota);
  }
  return base::Ok();
}

base::Status Store::DeleteBlobs(std::string_view archive_id, BlobKind kind,
                                std::span<const std::string> ids) {
  // Whether a body existed is not reported; an error ends the loop, and earlier deletions stay.
  for (const std::string& id : ids) VL_TRY(DeleteBlob(archive_id, kind, id));
  return base::Ok();
}

// Readers of the path see the old content or the new, never a part, because the rename happens
// only after the temporary file is complete and synced.
base::Status WriteFileAtomic(const std::string& path, base::ByteView data) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(OSError("create", tmp, errno));
  size_t off = 0;
  // A write may take fewer bytes than asked, so the loop resumes at the offset.
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return base::Fail(OSError("write", tmp, err));
    }
    off += static_cast<size_t>(n);
  }
  auto synced = SyncFd(fd, tmp);
  close(fd);
  VL_TRY(synced);
  if (rename(tmp.c_str(), path.c_str()) != 0) return base::Fail(OSError("rename", tmp, errno));
  auto slash = path.rfind('/');
  // The rename itself survives a power loss only once the folder is synced.
  return SyncDir(slash == std::string::npos ? "." : path.substr(0, slash));
}

}  // namespace vellumark::server
