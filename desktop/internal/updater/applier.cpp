/*
 * Replaces a file with a downloaded one, keeping the old file until the new one has been checked
 * in place. Begin opens a temporary file beside the target, Write appends chunks while hashing
 * them, and Commit compares the hash with the expected one, backs up the target, renames the
 * temporary file over it and reads the result back. A failure after the rename moves the backup
 * into place again. `fd_` and `temp_` record what is still open or on disk, and Abort, also run by
 * the destructor, clears up from them.
 */
#include "desktop/internal/updater/applier.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"

namespace vellumark::updater {
namespace {

// Takes the error number as an argument so that callers can save errno before a cleanup call such
// as close overwrites it.
base::Error sysError(std::string_view op, const std::string& path, int err) {
  return base::Errorf("%s %s: %s", op, path, std::strerror(err));
}

// "/opt/tool" gives "/opt", "/tool" gives "/", and a bare "tool" gives ".", so the result can
// always be opened as a directory.
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads a whole file and returns its SHA-256.
base::Result<base::Bytes> hashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(sysError("open", path, errno));
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal has delivered nothing, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::Fail(sysError("read", path, e));
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&st, buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  base::Bytes sum(crypto_hash_sha256_BYTES);
  crypto_hash_sha256_final(&st, sum.data());
  return sum;
}

// Keeps the old file under `backup`: a hard link where the file system has them, a
// copy otherwise.
base::Status keepOld(const std::string& target, const std::string& backup) {
  ::unlink(backup.c_str());
  // The link shares the old file's data. The later rename replaces only the target's name, so the
  // old content stays reachable through the backup.
  if (::link(target.c_str(), backup.c_str()) == 0) return base::Ok();
  int in = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(sysError("open", target, errno));
  struct stat st {};
  ::fstat(in, &st);
  // O_EXCL makes this fail if something has appeared under the backup name since the unlink above.
  int out = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return base::Fail(sysError("create", backup, e));
  }
  std::vector<char> buf(1 << 16);
  base::Status status = base::Ok();
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) status = base::Fail(sysError("read", target, errno));
      break;
    }
    if (::write(out, buf.data(), static_cast<size_t>(n)) != n) {
      status = base::Fail(sysError("write", backup, errno));
      break;
    }
  }
  // The copy must reach the disk before the target is replaced, as it is then the only old
  // version. Skipped after a failed copy so that the first error is kept.
  if (status && ::fsync(out) != 0) status = base::Fail(sysError("sync", backup, errno));
  ::close(in);
  ::close(out);
  // A partial copy must not be left behind as if it were a usable backup.
  if (!status) ::unlink(backup.c_str());
  return status;
}

}  // namespace

base::Status SwapOps::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::Fail(base::Errorf("rename %s to %s: %s", from, to, std::strerror(errno)));
  }
  return base::Ok();
}

// A rename changes the directory, not the file, so the directory itself needs an fsync for the new
// name to survive a crash.
base::Status SwapOps::SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(sysError("open", dir, errno));
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return base::Fail(sysError("sync", dir, e));
  return base::Ok();
}

struct Applier::HashState {
  crypto_hash_sha256_state st;
};

// "/opt/tool" becomes "/opt/.tool.old" and "/tool" becomes "/.tool.old". Staying in the target's
// directory keeps hard links and renames within one file system.
std::string BackupPath(const std::string& target) {
  std::string dir = dirOf(target);
  return (dir == "/" ? "" : dir) + "/." + baseOf(target) + ".old";
}

// `ops` is not owned and must outlive the applier; null makes Commit use the real operations.
Applier::Applier(std::string target, base::Bytes expected_sha256, uint64_t max_bytes, SwapOps* ops)
    : target_(std::move(target)),
      expected_(std::move(expected_sha256)),
      max_bytes_(max_bytes),
      ops_(ops) {}

Applier::~Applier() {
  Abort();
  delete hash_;
}

base::Status Applier::Begin() {
  std::string dir = dirOf(target_);
  std::string pattern = (dir == "/" ? "" : dir) + "/." + baseOf(target_) + ".new-XXXXXX";
  // mkostemp writes the chosen name over the X characters, so it needs a writable, null-terminated
  // buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(sysError("create temporary file in", dir, errno));
  fd_ = fd;
  temp_ = name.data();
  struct stat st {};
  // Carries over the target's permission bits, or 0755 if it cannot be examined, and adds
  // execution for the owner: 0644 becomes 0744.
  mode_t mode = ::stat(target_.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0755;
  if (::fchmod(fd_, mode | 0100) != 0) {
    int e = errno;
    Abort();
    return base::Fail(sysError("chmod", temp_, e));
  }
  delete hash_;
  hash_ = new HashState;
  crypto_hash_sha256_init(&hash_->st);
  written_ = 0;
  return base::Ok();
}

base::Status Applier::Write(base::ByteView chunk) {
  if (fd_ < 0) return base::Fail(base::Error::New("write before begin"));
  // Subtracting avoids the overflow a sum could have, and `written_` never exceeds the limit. With
  // a limit of 100 and 90 written, 10 bytes pass and 11 are refused before being hashed or
  // written.
  if (chunk.size() > max_bytes_ - written_) {
    return base::Fail(base::Errorf("larger than %d bytes", max_bytes_));
  }
  crypto_hash_sha256_update(&hash_->st, chunk.data(), chunk.size());
  const uint8_t* p = chunk.data();
  size_t left = chunk.size();
  // write may take only part of the chunk, so the loop continues from where it stopped.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(sysError("write", temp_, errno));
    p += n;
    left -= static_cast<size_t>(n);
  }
  written_ += chunk.size();
  return base::Ok();
}

base::Status Applier::Commit() {
  if (fd_ < 0) return base::Fail(base::Error::New("commit before begin"));
  base::Bytes sum(crypto_hash_sha256_BYTES);
  // This covers the bytes passed to Write, not those on disk; the file itself is read back after
  // the swap.
  crypto_hash_sha256_final(&hash_->st, sum.data());
  if (sodium_memcmp(sum.data(), expected_.data(), sum.size()) != 0 ||
      expected_.size() != sum.size()) {
    Abort();
    return base::Fail(
        base::Errorf("checksum mismatch: the download has SHA-256 %s, the manifest %s",
                     base::HexEncode(sum), base::HexEncode(expected_)));
  }
  if (::fsync(fd_) != 0) {
    int e = errno;
    Abort();
    return base::Fail(sysError("sync", temp_, e));
  }
  ::close(fd_);
  // Later Write or Commit calls are now refused, and Abort will not close a descriptor number that
  // may have been reused.
  fd_ = -1;

  SwapOps real;
  SwapOps* ops = ops_ != nullptr ? ops_ : &real;
  std::string backup = BackupPath(target_);
  if (auto kept = keepOld(target_, backup); !kept) {
    Abort();
    return base::Fail(base::Errorf("keep the old file: %w", kept.error()));
  }
  if (auto swapped = ops->Rename(temp_, target_); !swapped) {
    // The target was never touched.
    Abort();
    ::unlink(backup.c_str());
    return base::Fail(base::Errorf("swap: %w", swapped.error()));
  }
  // The temporary name no longer exists, so Abort must not try to remove it.
  temp_.clear();
  base::Status settled = ops->SyncDir(dirOf(target_));
  if (settled) {
    // The new file must be what was verified; anything else is put back.
    auto on_disk = hashFile(target_);
    if (!on_disk) {
      settled = base::Fail(on_disk.error());
    } else if (*on_disk != expected_) {
      settled = base::Fail(base::Errorf("%s changed during the swap", target_));
    }
  }
  if (settled) {
    ::unlink(backup.c_str());
    return base::Ok();
  }
  // Reached when the directory sync or the read-back failed. Renaming the backup over the target
  // restores the old file in one step; if that fails too, the backup stays and its path goes into
  // the error.
  if (auto restored = ops->Rename(backup, target_); !restored) {
    return base::Fail(base::Error::Wrapped(
        base::Sprintf("%s; the old file is kept as %s", restored.error().Text(), backup),
        base::Error::From(ErrRollbackFailed)));
  }
  (void)ops->SyncDir(dirOf(target_));
  return base::Fail(base::Errorf("swap: %w", settled.error()));
}

// Can be called repeatedly and at any stage, since each resource is marked as released once it is
// gone. It leaves the target and the backup alone.
void Applier::Abort() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

}  // namespace vellumark::updater
