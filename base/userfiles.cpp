/*
 * Creates files under names that may come from outside, in a folder private to this user or in one
 * the caller picks, without replacing what is there. A raw name passes through CleanName and
 * SafeFileName, then createIn tries it and its numbered forms with an exclusive create until one
 * is free. The descriptor travels in an OutFile, which deletes its file on destruction unless
 * Commit has closed it. The private variants first call PrivateTempDir, which picks the folder and
 * checks its owner and mode on each call.
 */
#include "base/userfiles.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "base/utf8.h"

namespace vellumark::base {

namespace {

// Names tried before giving up on a folder full of numbered copies.
constexpr int kMaxNumbered = 10000;

// `err` is a parameter so that a caller can save errno before a close() that may change it, as
// createIn does.
Error osError(std::string_view op, const std::string& path, int err) {
  return Errorf("%s %q: %s", op, path, std::strerror(err));
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string();
}

// Makes `path` a folder owned by this user with no access for others, creating it with
// 0700 when missing. Anything else at the path (a link, a file, another user's folder)
// is refused.
Status ensurePrivateDir(const std::string& path) {
  // EEXIST only says that something has this name; the checks below decide whether it is a usable
  // folder.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(osError("create folder", path, errno));
  }
  // Owner and mode are read and changed through this one descriptor, so swapping the path in
  // between cannot redirect the fchmod.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(osError("open folder", path, errno));
  struct stat st {};
  Status result = Ok();
  if (::fstat(fd, &st) != 0) {
    result = Fail(osError("stat folder", path, errno));
  } else if (st.st_uid != ::geteuid()) {
    // The owner is tested before the mode, so fchmod is reached only for this user's folder. Mode
    // 0755 gives 0755 & 077 = 055 and is reset; 0700 gives 0 and stays.
    result = Fail(Errorf("folder %q belongs to another user", path));
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    result = Fail(osError("restrict folder", path, errno));
  }
  ::close(fd);
  return result;
}

// Creates every missing parent of `path` with 0700 (existing ones are left as they are).
Status ensureParents(const std::string& path) {
  // The search starts at 1 to skip the leading slash. "/home/u/.cache" makes "/home" and
  // "/home/u"; the last element is left to ensurePrivateDir.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    std::string parent = path.substr(0, pos);
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(osError("create folder", parent, errno));
    }
  }
  return Ok();
}

// Tries the safe name, then " (1)" up to " (9999)". The open itself is the test for a free name,
// so two writers cannot both get the same one.
Result<OutFile> createIn(const std::string& dir, std::string_view name) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(osError("open folder", dir, errno));
  std::string base = SafeFileName(name);
  for (int n = 0; n < kMaxNumbered; n++) {
    std::string candidate = n == 0 ? base : NumberedFileName(base, n);
    // O_EXCL fails with EEXIST on a link too, even a dangling one, so a planted link just moves
    // the loop to the next number.
    int fd = ::openat(dfd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
    if (fd >= 0) {
      ::close(dfd);
      std::string path = dir;
      if (path.empty() || path.back() != '/') path += '/';
      return OutFile(fd, path + candidate);
    }
    // Only a taken name is worth another try. errno is saved because close() may overwrite it.
    if (errno != EEXIST) {
      int err = errno;
      ::close(dfd);
      return Fail(osError("create file", dir + "/" + candidate, err));
    }
  }
  ::close(dfd);
  return Fail(Errorf("create file in %q: no free name for %q", dir, base));
}

}  // namespace

// The source gives up its descriptor; otherwise its destructor would unlink the file that now
// belongs here.
OutFile::OutFile(OutFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

OutFile& OutFile::operator=(OutFile&& o) noexcept {
  // Without this test, a self-move would discard the very file it should keep.
  if (this != &o) {
    Discard();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

OutFile::~OutFile() { Discard(); }

// On failure the file stays open and uncommitted, so the destructor still removes it.
Status OutFile::Write(ByteView data) {
  if (fd_ < 0) return Fail(Errorf("write %q: file is closed", path_));
  const uint8_t* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(osError("write", path_, errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Ok();
}

// A failed fsync keeps fd_ set, which leaves the removal to Discard; a failed close removes the
// file here.
Status OutFile::Commit() {
  if (fd_ < 0) return Fail(Errorf("close %q: file is closed", path_));
  if (::fsync(fd_) != 0) return Fail(osError("sync", path_, errno));
  int fd = fd_;
  // Cleared before close() so that the destructor neither closes a reused descriptor number nor
  // unlinks the committed file.
  fd_ = -1;
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path_.c_str());
    return Fail(osError("close", path_, err));
  }
  return Ok();
}

void OutFile::Discard() {
  // After Commit or a move fd_ is -1, and this return is what keeps the file on disk.
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(path_.c_str());
}

namespace {

// Characters that change how text around them reads or that show as nothing: the
// format characters (general category Cf) and the line and paragraph separators.
bool Invisible(char32_t c) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& [lo, hi] : kRanges) {
    if (c >= lo && c <= hi) return true;
  }
  return false;
}

}  // namespace

std::string CleanName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    char32_t c = 0;
    size_t n = DecodeRune(name, i, &c);
    // One bad byte becomes one U+FFFD and decoding resumes at the next byte, so "\xff\xfe" yields
    // two.
    if (n == 0) {
      AppendUTF8(out, 0xFFFD);
      ++i;
      continue;
    }
    i += n;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || Invisible(c)) continue;
    AppendUTF8(out, c);
  }
  return out;
}

std::string SafeFileName(std::string_view raw, std::string_view fallback) {
  // Cleaning comes before the cut and the trim, so that an invisible character cannot shield a
  // blank or make an empty name look filled.
  const std::string cleaned = CleanName(raw);
  std::string_view name = cleaned;
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name = name.substr(cut + 1);
  std::string out(name);
  size_t b = out.find_first_not_of(' ');
  size_t e = out.find_last_not_of(' ');
  out = b == std::string::npos ? std::string() : out.substr(b, e - b + 1);
  // A name longer than a file system allows is cut, keeping its extension when short.
  constexpr size_t kMaxName = 200;
  if (out.size() > kMaxName) {
    size_t dot = out.rfind('.');
    // The extension counts its dot and may have 16 bytes; a longer tail is treated as part of the
    // name and cut with it.
    std::string ext = (dot != std::string::npos && out.size() - dot <= 16) ? out.substr(dot) : "";
    out = out.substr(0, kMaxName - ext.size()) + ext;
  }
  if (out.empty() || out == "." || out == "..") return std::string(fallback);
  return out;
}

std::string NumberedFileName(std::string_view name, int n) {
  size_t dot = name.rfind('.');
  // A leading dot is no extension, so the number goes at the end.
  if (dot == std::string_view::npos || dot == 0) dot = name.size();
  return std::string(name.substr(0, dot)) + " (" + std::to_string(n) + ")" +
         std::string(name.substr(dot));
}

Result<std::string> PrivateTempDir() {
  std::string dir;
  std::string runtime = envOr("XDG_RUNTIME_DIR");
  if (!runtime.empty()) {
    dir = runtime + "/vellumark";
  } else {
    std::string cache = envOr("XDG_CACHE_HOME");
    if (cache.empty()) {
      std::string home = envOr("HOME");
      if (home.empty()) return Fail(Error::New("private folder: no home folder"));
      cache = home + "/.cache";
    }
    dir = cache + "/vellumark/tmp";
    VL_TRYF(ensureParents(dir), "private folder: %w");
  }
  VL_TRYF(ensurePrivateDir(dir), "private folder: %w");
  return dir;
}

Result<OutFile> CreatePrivateTemp(std::string_view name) {
  std::string dir = VL_TRY(PrivateTempDir());
  return createIn(dir, name);
}

Result<std::string> WritePrivateTemp(std::string_view name, ByteView data) {
  OutFile f = VL_TRY(CreatePrivateTemp(name));
  VL_TRY(f.Write(data));
  std::string path = f.path();
  VL_TRY(f.Commit());
  return path;
}

int CleanPrivateTemp(std::chrono::seconds max_age) {
  auto dir = PrivateTempDir();
  if (!dir) return 0;
  int dfd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return 0;
  // On success the stream owns dfd, and closedir closes it; until then it still serves fstatat and
  // unlinkat.
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return 0;
  }
  // With the default 86400 s and a clock at 1000000 the cutoff is 913600: a file stamped 913601
  // stays, one stamped 913600 goes.
  const std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(max_age.count());
  int removed = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode) || st.st_mtime > cutoff) continue;
    if (::unlinkat(dfd, ent->d_name, 0) == 0) removed++;
  }
  ::closedir(d);
  return removed;
}

Result<OutFile> CreateUnique(const std::string& dir, std::string_view name) {
  return createIn(dir, name);
}

Result<std::string> SaveUnique(const std::string& dir, std::string_view name, ByteView data) {
  OutFile f = VL_TRY(CreateUnique(dir, name));
  VL_TRY(f.Write(data));
  std::string path = f.path();
  VL_TRY(f.Commit());
  return path;
}

}  // namespace vellumark::base
