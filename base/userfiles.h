// Files the program writes for the user: the private folder that decrypted data is
// opened from, and saves into a user folder that never replace an existing file.
//
// Every file is created exclusively (O_EXCL), without following a symbolic link at its
// path (O_NOFOLLOW), with permission 0600. A name that is taken gets the next free
// "name (1).ext", "name (2).ext", ... the way browsers name downloads, so nothing of
// the user's is ever overwritten and nothing planted at a path is ever written
// through.
//
// The private folder is `$XDG_RUNTIME_DIR/vellumark` when the runtime folder is set
// (a per-user tmpfs on a desktop), else `$XDG_CACHE_HOME/vellumark/tmp` (or
// `~/.cache/vellumark/tmp`). It is 0700 and must be a real folder owned by this user;
// anything else at its path is refused, never used.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace vellumark::base {

// A file opened for writing by the functions below. Until Commit succeeds, the
// destructor (and Discard) closes and removes it, so a failed write leaves nothing
// half-written behind.
class OutFile {
 public:
  OutFile() = default;
  OutFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  OutFile(OutFile&& o) noexcept;
  OutFile& operator=(OutFile&& o) noexcept;
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  ~OutFile();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Writes all of `data`, retrying short writes.
  Status Write(ByteView data);
  Status Write(std::string_view data) { return Write(AsBytes(data)); }
  // Flushes the file to the disk and closes it; the file stays.
  Status Commit();
  // Closes and removes the file.
  void Discard();

 private:
  int fd_ = -1;
  std::string path_;
};

// `name` as it may be shown or written: without control characters (C0, DEL, C1),
// bidirectional controls (the right-to-left override that makes "invoice\u202Efdp.exe"
// read "invoiceexe.pdf") and the other invisible format characters (zero-width
// characters, soft hyphen, line and paragraph separators, tags), and with every byte
// that is not UTF-8 replaced by U+FFFD. What is left reads as what it is.
std::string CleanName(std::string_view name);

// The last path element of CleanName(`name`) (after any "/" or "\"), surrounding blanks
// trimmed. "", "." and ".." become `fallback`.
std::string SafeFileName(std::string_view name, std::string_view fallback = "file");

// `name` with " (n)" put before its extension: ("a.eml", 1) -> "a (1).eml",
// ("notes", 2) -> "notes (2)", (".profile", 1) -> ".profile (1)".
std::string NumberedFileName(std::string_view name, int n);

// The private folder's path, created (with its parents) when missing.
Result<std::string> PrivateTempDir();

// Creates a new file in the private folder named SafeFileName(name), or the next free
// numbered name.
Result<OutFile> CreatePrivateTemp(std::string_view name);
// CreatePrivateTemp, writes `data`, commits; returns the path written.
Result<std::string> WritePrivateTemp(std::string_view name, ByteView data);

// Removes the files in the private folder last changed more than `max_age` ago.
// Failures are ignored: clean-up is best effort. Returns the number removed.
int CleanPrivateTemp(std::chrono::seconds max_age = std::chrono::hours(24));

// Creates a new file in the folder `dir` (which must exist) named SafeFileName(name),
// or the next free numbered name.
Result<OutFile> CreateUnique(const std::string& dir, std::string_view name);
// CreateUnique, writes `data`, commits; returns the path written.
Result<std::string> SaveUnique(const std::string& dir, std::string_view name, ByteView data);

}  // namespace vellumark::base
