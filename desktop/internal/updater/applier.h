// Replacing an executable file with a downloaded one, verified and with rollback.
//
// The new bytes are written to a temporary file in the target's own folder (so the
// swap is a rename within one file system), hashed while they arrive, and refused
// unless their SHA-256 equals the expected one. The old file is kept under a backup
// name (a hard link, so the target name never stops existing), the new file is renamed
// over the target, and the folder is synced. When anything after the old file was
// kept fails, the backup is renamed back over the target. Temporary and backup files
// never outlive the call.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace vellumark::updater {

// The two file operations of the swap that can fail for reasons outside the program
// (full disk, a file system that changed under it); tests replace them to inject
// faults. Implementations are called from one thread at a time.
class SwapOps {
 public:
  virtual ~SwapOps() = default;
  // rename(2): atomically replaces `to` with `from`.
  virtual base::Status Rename(const std::string& from, const std::string& to);
  // Flushes a folder's entries to disk.
  virtual base::Status SyncDir(const std::string& dir);
};

// Applies one update to `target`. Not thread-safe; one Applier per update.
class Applier {
 public:
  // `expected_sha256` is 32 bytes; `max_bytes` bounds the new file's size. `ops` may be
  // nullptr for the real file system; it must outlive the applier.
  Applier(std::string target, base::Bytes expected_sha256, uint64_t max_bytes,
          SwapOps* ops = nullptr);
  ~Applier();
  Applier(const Applier&) = delete;
  Applier& operator=(const Applier&) = delete;

  // Creates the temporary file beside the target (mode of the target, or 0755).
  base::Status Begin();
  // Appends downloaded bytes; fails once more than `max_bytes` arrived.
  base::Status Write(base::ByteView chunk);
  // Verifies the bytes written and swaps them in. On failure the target holds its old
  // bytes again; an error carrying ErrRollbackFailed says that restoring it failed too
  // and names what is where.
  base::Status Commit();
  // Drops the temporary file (also done by the destructor when Commit did not succeed).
  void Abort();

 private:
  std::string target_;
  base::Bytes expected_;
  uint64_t max_bytes_;
  SwapOps* ops_;
  std::string temp_;
  int fd_ = -1;
  uint64_t written_ = 0;
  struct HashState;
  HashState* hash_ = nullptr;
};

// Marks the error of a Commit that could not put the old file back.
inline constexpr base::Sentinel ErrRollbackFailed{"rollback failed"};

// The backup name kept beside `target` during a swap.
std::string BackupPath(const std::string& target);

}  // namespace vellumark::updater
