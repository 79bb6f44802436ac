/*
 * Updates a Linux program in place: it fetches a signed manifest, decides whether that names a
 * newer version, replaces the executable and starts the new one. RunUpdateTask sets the order.
 * CheckForUpdates stores the verified manifest under mu_, ApplyUpdate works from a copy of it and
 * feeds the download to an Applier, and Restart forks a child that waits on a pipe until this
 * process ends or ReleaseRestart is called. Failed checks are retried on a schedule, while a
 * failed download or restart ends the task.
 */
#include "desktop/internal/updater/updater.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/bytes.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "desktop/internal/glibio/glibio.h"
#include "desktop/internal/updater/version.h"

namespace vellumark::updater {
namespace {

constexpr size_t kManifestLimit = 64 << 10;
// A detached signature is 64 bytes, or 88 characters in Base64, so 1024 bytes leave ample room.
constexpr size_t kSignatureLimit = 1 << 10;
constexpr const char* kPlatform = "linux";
// How far ahead of this machine's clock a manifest's date may be.
constexpr int64_t kClockSkew = 24 * 3600;

// A missing or null field reads as empty text and only a wrong type is an error, so callers must
// test for empty where they need a value.
base::Result<std::string> readText(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Fail(base::Errorf("%s is not a text", key));
  return it->get<std::string>();
}

// A missing or null date reads as 0, which CheckForUpdates later refuses. A number with a fraction
// is an error and is not rounded.
base::Result<int64_t> readTime(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return int64_t{0};
  if (!it->is_number_integer()) return base::Fail(base::Errorf("%s is not a whole number", key));
  return it->get<int64_t>();
}

// Undoes the octal escapes (\040 for a blank and so on) of a mountinfo field.
std::string unescapeMount(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The first digit may be at most 3 so that the value fits one byte: \040 gives 0*64 + 4*8 + 0
    // = 32, a blank, and \377 gives 255. A backslash that starts no such escape is copied as it
    // is.
    if (s[i] == '\\' && s.size() - i >= 4 && s[i + 1] >= '0' && s[i + 1] <= '3' &&
        s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Runs of blanks yield no empty fields. The results point into `line`, so its text must outlive
// them.
std::vector<std::string_view> splitBlanks(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Comparing device and inode makes two spellings of a path, or a link and its target, count as the
// same file. When either cannot be examined the answer is false.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

base::Result<std::string> readProc(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Errorf("open %s: %s", path, std::strerror(errno)));
  // Files under /proc do not state a useful size in advance, so the text is gathered in pieces
  // until a read brings nothing more.
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// A platform the manifest leaves out gives empty fields, not an error; ApplyUpdate reports it as
// having no update.
base::Result<PlatformInfo> readPlatform(const base::Json& obj, const char* key) {
  PlatformInfo info;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return info;
  if (!it->is_object()) return base::Fail(base::Errorf("%s is not an object", key));
  info.filename = VL_TRY(readText(*it, "filename"));
  info.checksum = VL_TRY(readText(*it, "checksum"));
  return info;
}

bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// "/opt/app" gives "/opt", "/app" gives "/", and a bare "app" gives ".".
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

EnvLookup processEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    // A variable set to nothing counts as unset, so an empty APPIMAGE does not start the image
    // check.
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
  };
}

}  // namespace

base::Result<PlatformInfo> VersionManifest::platformFor(std::string_view name) const {
  if (name == "darwin") return darwin;
  if (name == "windows") return windows;
  if (name == "linux") return linux_;
  return base::Fail(base::Errorf("updater: unsupported platform: %s", name));
}

base::Result<VersionManifest> ParseManifest(std::string_view text) {
  // The inner function lets each VL_TRY leave early while the error prefix is added in one place
  // below.
  auto parsed = [&]() -> base::Result<VersionManifest> {
    base::Json doc = VL_TRY(base::ParseJSON(text));
    if (!doc.is_object()) return base::Fail(base::Error::New("not a JSON object"));
    VersionManifest m;
    m.version = VL_TRY(readText(doc, "version"));
    m.published = VL_TRY(readTime(doc, "published"));
    m.expires = VL_TRY(readTime(doc, "expires"));
    m.darwin = VL_TRY(readPlatform(doc, "darwin"));
    m.windows = VL_TRY(readPlatform(doc, "windows"));
    m.linux_ = VL_TRY(readPlatform(doc, "linux"));
    return m;
  }();
  if (!parsed) return base::Fail(base::Errorf("updater: parse manifest: %w", parsed.error()));
  return parsed;
}

// APPIMAGE can be inherited from another program that started this one, so it is believed only
// when the mount table shows that `self` runs from that image.
bool IsOwnImage(const std::string& image, const std::string& self, std::string_view mountinfo,
                const std::string& appdir) {
  if (image.empty() || self.empty()) return false;
  // The mount holding `self`: the last listed mount whose point is a folder above it.
  std::string point, type, source;
  size_t best = 0;
  while (!mountinfo.empty()) {
    size_t nl = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, nl);
    mountinfo = nl == std::string_view::npos ? std::string_view() : mountinfo.substr(nl + 1);
    // id parent major:minor root point options [optional...] - type source super-options
    auto f = splitBlanks(line);
    // The first six fields are fixed and the number of optional ones varies, so the lone dash has
    // to be searched for. Type and source are the two fields after it.
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 5 || dash + 2 >= f.size()) continue;
    std::string p = unescapeMount(f[4]);
    // The character after the mount point must be a slash; otherwise "/tmp/a" would pass as a
    // folder above "/tmp/ab/prog".
    bool above = p == "/" || (self.size() > p.size() && self.compare(0, p.size(), p) == 0 &&
                              self[p.size()] == '/');
    // The longest matching point wins. On equal length the later line wins, because a later mount
    // on the same point covers the earlier one.
    if (above && p.size() >= best) {
      best = p.size();
      point = p;
      type = unescapeMount(f[dash + 1]);
      source = unescapeMount(f[dash + 2]);
    }
  }
  // A running image is mounted through FUSE on a folder of its own, so the root mount and other
  // file system types are ruled out. The type test accepts "fuse" and "fuse.name" alike.
  if (point.empty() || point == "/" || type.rfind("fuse", 0) != 0) return false;
  if (!source.empty() && source[0] == '/') return sameFile(source, image);
  // A source that is no absolute path cannot be compared as a file, so three signs must agree. For
  // /home/u/App.AppImage the source must be "App.AppImage", the type "fuse.App.AppImage", and
  // APPDIR the mount point.
  const std::string name = baseName(image);
  return !name.empty() && source == name && type == "fuse." + name && !appdir.empty() &&
         appdir == point;
}

// For an image, `self` lies inside the mount, so the file to replace is the image itself. In other
// cases it is the executable.
base::Result<std::string> InstallPath(const EnvLookup& env, const std::string& self,
                                      std::string_view mountinfo) {
  if (auto image = env("APPIMAGE")) {
    std::string appdir = env("APPDIR").value_or("");
    if (IsOwnImage(*image, self, mountinfo, appdir)) return *image;
    base::Logf("updater: APPIMAGE %q is not the image this program runs from; ignored", *image);
  }
  if (self.empty()) {
    return base::Fail(base::Error::New("updater: executable path: readlink /proc/self/exe failed"));
  }
  return self;
}

base::Result<std::string> InstallPath(const EnvLookup& env) {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) {
    return base::Fail(base::Errorf("updater: executable path: readlink /proc/self/exe: %s",
                                   std::strerror(errno)));
  }
  // readlink adds no terminating zero, so the length comes from its result.
  std::string self(buf.data(), static_cast<size_t>(n));
  std::string mountinfo;
  // The table is read only when it is needed. If that fails the text is empty, IsOwnImage answers
  // false, and the plain executable path is used.
  if (env("APPIMAGE")) mountinfo = readProc("/proc/self/mountinfo").value_or("");
  return InstallPath(env, self, mountinfo);
}

Service::Service(Options options) : opt_(std::move(options)) {
  // sodium_init returns 1 when the library was already initialised, so only a negative value is a
  // failure.
  if (sodium_init() < 0) base::Logf("updater: libsodium failed to initialise");
  if (!opt_.env) opt_.env = processEnv();
  session_ = soup_session_new_with_options("user-agent", "vellumark-updater", nullptr);
}

Service::~Service() {
  // A pending restart keeps its gate: the new program starts when this process ends.
  g_object_unref(session_);
}

// One timeout covers the request and the reading of its body. The HTTP status is handed back
// unjudged, so each caller must check for 200 before using the body.
base::Result<Service::Fetched> Service::fetchSmall(const base::Context& parent,
                                                   const std::string& url, size_t limit) {
  base::Context ctx = parent.WithTimeout(opt_.request_timeout);
  glibio::HttpGet get = VL_TRY(glibio::HttpGet::Send(session_, ctx, url));
  Fetched out;
  out.status = get.Status();
  out.body = VL_TRY(get.ReadBody(limit, true));
  return out;
}

// The order matters: the signature is checked over the raw bytes before they are parsed, and the
// manifest is stored only after its dates pass. A failed check leaves an earlier stored manifest
// as it was.
base::Result<bool> Service::CheckForUpdates(const base::Context& ctx) {
  // The key is checked first, so without a valid one no request is sent.
  auto key = base::Base64Decode(base::TrimSpace(opt_.public_key));
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) {
    return base::Fail(base::Error::New("updater: no valid update signing key in this build"));
  }
  auto manifest = fetchSmall(ctx, opt_.manifest_url, kManifestLimit);
  if (!manifest) return base::Fail(base::Errorf("updater: check: %w", manifest.error()));
  if (manifest->status != 200) {
    return base::Fail(base::Errorf("updater: server returned %d", manifest->status));
  }
  auto sig = fetchSmall(ctx, opt_.manifest_url + ".sig", kSignatureLimit);
  if (!sig) return base::Fail(base::Errorf("updater: check: signature: %w", sig.error()));
  if (sig->status != 200) {
    return base::Fail(base::Error::Wrapped(
        base::Sprintf("%s: signature: server returned %d", ErrBadSignature.text, sig->status),
        base::Error::From(ErrBadSignature)));
  }
  auto raw = base::Base64Decode(base::TrimSpace(sig->body));
  // The length must be tested before the call, because crypto_sign_verify_detached takes no
  // signature length and reads crypto_sign_BYTES bytes.
  if (!raw || raw->size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(raw->data(),
                                  reinterpret_cast<const unsigned char*>(manifest->body.data()),
                                  manifest->body.size(), key->data()) != 0) {
    return base::Fail(ErrBadSignature);
  }
  VersionManifest parsed = VL_TRY(ParseManifest(manifest->body));
  // A signed manifest stays valid only for its stated time: an old one served again
  // would hide every release made since.
  const int64_t now = opt_.now ? opt_.now() : static_cast<int64_t>(::time(nullptr));
  // Absent dates arrive here as 0. A missing `published` fails the first test and a missing
  // `expires` the second: 0 is not above a `published` of 100.
  if (parsed.published <= 0 || parsed.expires <= parsed.published) {
    return base::Fail(base::Error::New("updater: the manifest carries no signed validity dates"));
  }
  if (now > parsed.expires) {
    return base::Fail(base::Errorf("updater: the manifest expired at %d (now %d); refused as stale",
                                   parsed.expires, now));
  }
  // A date up to and including 86400 seconds ahead is accepted, which allows for a clock that runs
  // somewhat behind.
  if (parsed.published > now + kClockSkew) {
    return base::Fail(base::Errorf("updater: the manifest is dated %d, in the future (now %d)",
                                   parsed.published, now));
  }
  // The manifest is stored even when it is not newer, so LatestVersion can name it; ApplyUpdate
  // therefore compares the versions again. The lock is taken only now, so readers do not wait for
  // the network.
  bool newer = compareVersions(parsed.version, opt_.running_version) == 1;
  std::lock_guard lock(mu_);
  manifest_ = std::move(parsed);
  return newer;
}

std::string Service::LatestVersion() const {
  std::lock_guard lock(mu_);
  return manifest_ ? manifest_->version : std::string();
}

base::Result<std::string> Service::target() const {
  // A path set in the options takes precedence over everything found in the environment.
  if (!opt_.executable.empty()) return opt_.executable;
  return InstallPath(opt_.env);
}

// Needs a stored manifest from CheckForUpdates. All tests of manifest and target come before the
// download, the temporary file appears with Begin, and the old program is replaced only in Commit.
// A return in between destroys the applier, which drops the temporary file.
base::Status Service::ApplyUpdate(const base::Context& parent) {
  std::optional<VersionManifest> m;
  {
    std::lock_guard lock(mu_);
    // Working on a copy frees the lock during the download and keeps a check running meanwhile
    // from changing the entry halfway.
    m = manifest_;
  }
  if (!m) return base::Fail(base::Error::New("updater: no manifest; call CheckForUpdates first"));
  if (compareVersions(m->version, opt_.running_version) != 1) {
    return base::Fail(base::Error::New("updater: no newer version available"));
  }
  PlatformInfo entry = VL_TRY(m->platformFor(kPlatform));
  if (entry.filename.empty())
    return base::Fail(base::Errorf("updater: no update for %s", kPlatform));
  if (entry.checksum.empty()) {
    return base::Fail(
        base::Errorf("updater: the manifest has no checksum for %s; not downloaded", kPlatform));
  }
  auto sum = base::HexDecode(entry.checksum);
  if (!sum) return base::Fail(base::Errorf("updater: bad checksum in manifest: %w", sum.error()));
  // A full SHA-256 is 64 hex digits, 32 bytes once decoded.
  if (sum->size() != crypto_hash_sha256_BYTES) {
    return base::Fail(
        base::Errorf("updater: bad checksum in manifest: %d bytes, not 32", sum->size()));
  }

  std::string path = VL_TRY(target());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Fail(base::Errorf("updater: executable path: %s is not a file", path));
  }
  bool system = false;
  // Prefixes are compared as plain text: "/usr/" matches "/usr/bin/x" but not "/usr2/x", while
  // "/usr" would match both.
  for (const auto& prefix : opt_.system_prefixes) system = system || hasPrefix(path, prefix);
  // The folder has to be writable too, because the swap creates files beside the target and
  // renames them.
  if (system || ::access(dirOf(path).c_str(), W_OK) != 0 || ::access(path.c_str(), W_OK) != 0) {
    return base::Fail(base::Error::Wrapped(
        base::Sprintf("updater: version %s is available; %s is installed by the system, so "
                      "update it with the system's package manager",
                      m->version, path),
        base::Error::From(ErrManagedInstall)));
  }

  base::Context ctx = parent.WithTimeout(opt_.request_timeout);
  // The two parts are joined as they stand, so any slash between them must already be in one of
  // them.
  std::string url = opt_.base_url + entry.filename;
  glibio::HttpGet get = VL_TRYF(glibio::HttpGet::Send(session_, ctx, url), "updater: download: %w");
  int status = get.Status();
  if (status != 200) return base::Fail(base::Errorf("updater: download returned %d", status));
  // The stated length of the file itself (-1 when unstated or the body is encoded).
  SoupMessageHeaders* headers = get.ResponseHeaders();
  goffset declared = -1;
  // With a content encoding the stated length counts the encoded bytes and could not be compared
  // with the decoded bytes counted below.
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
      soup_message_headers_get_one(headers, "Content-Encoding") == nullptr) {
    declared = soup_message_headers_get_content_length(headers);
  }
  // This refuses an oversized file before reading it. When no length is stated, the same limit
  // still holds through Applier::Write.
  if (declared > 0 && static_cast<uint64_t>(declared) > opt_.max_download) {
    return base::Fail(
        base::Errorf("updater: download: larger than %d bytes (%d)", opt_.max_download, declared));
  }

  Applier applier(path, std::move(*sum), opt_.max_download, opt_.swap_ops);
  if (auto begun = applier.Begin(); !begun) {
    return base::Fail(base::Errorf("updater: download: %w", begun.error()));
  }
  std::vector<uint8_t> buf(64 << 10);
  uint64_t received = 0;
  for (;;) {
    size_t n =
        VL_TRYF(get.Read(reinterpret_cast<char*>(buf.data()), buf.size()), "updater: download: %w");
    if (n == 0) break;
    received += n;
    if (auto wrote = applier.Write(base::ByteView(buf.data(), n)); !wrote) {
      return base::Fail(base::Errorf("updater: download: %w", wrote.error()));
    }
  }
  // The HTTP stack hands over a body cut short by a closed connection as if complete.
  if (declared >= 0 && received != static_cast<uint64_t>(declared)) {
    // If 1000 bytes were stated and 600 arrived, this reports the cut directly instead of leaving
    // it to show up as a wrong checksum in Commit.
    return base::Fail(
        base::Errorf("updater: download: truncated: %d of %d bytes arrived", received, declared));
  }
  if (auto done = applier.Commit(); !done) {
    // The two cases must stay apart: normally the old program is back in place, but with
    // ErrRollbackFailed it may not be.
    if (done.error().Is(ErrRollbackFailed)) {
      return base::Fail(
          base::Errorf("updater: apply failed and rollback failed: %v", done.error()));
    }
    return base::Fail(base::Errorf("updater: apply failed (rolled back): %w", done.error()));
  }
  return base::Ok();
}

base::Status Service::Restart() {
  auto path = target();
  if (!path) return base::Fail(path.error());
  if (::access(path->c_str(), X_OK) != 0) {
    return base::Fail(
        base::Errorf("updater: start new process: %s: %s", *path, std::strerror(errno)));
  }
  // The lock is held through the fork, so two callers cannot both find restarted_ at 0 and start a
  // child each.
  std::lock_guard lock(mu_);
  if (restarted_ != 0)
    return base::Fail(base::Error::New("updater: start new process: already started"));
  int gate[2];
  // Close-on-exec keeps the write end out of other programs this process starts; a copy there
  // would hold the gate shut after this process has ended.
  if (::pipe2(gate, O_CLOEXEC) != 0) {
    return base::Fail(base::Errorf("updater: start new process: pipe: %s", std::strerror(errno)));
  }
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  std::string program = *path;
  char* argv[] = {program.data(), nullptr};
  sigset_t none;
  sigemptyset(&none);
  long open_max = ::sysconf(_SC_OPEN_MAX);
  // This bounds the fallback loop in the child when the system states no limit or a very large
  // one.
  int max_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;
  pid_t pid = ::fork();
  if (pid < 0) {
    // errno is saved because the close calls may overwrite it.
    int e = errno;
    ::close(gate[0]);
    ::close(gate[1]);
    return base::Fail(base::Errorf("updater: start new process: fork: %s", std::strerror(e)));
  }
  if (pid == 0) {
    // Keep only standard input, output and error and the gate: a copy of this
    // process's session-bus connection would keep its application name taken after it
    // ends, and the new program would hand over to an instance that is gone.
    int keep = gate[0];
    // Moving the gate to 3 leaves one range to close: a gate at 7 is copied to 3, then 4 and up
    // are closed, the old 7 included. With 0 to 2 open, the child's own write end is closed too;
    // if it stayed open, the read below would not see the pipe end.
    if (keep != 3 && ::dup2(keep, 3) == 3) keep = 3;
    // Where the kernel lacks close_range the call fails and the descriptors are closed one by one.
    if (::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) != 0) {
      for (int fd = keep + 1; fd < max_fd; ++fd) ::close(fd);
    }
    // This has work to do only when dup2 failed and the gate kept a number above 3.
    for (int fd = 3; fd < keep; ++fd) ::close(fd);
    // A signal mask survives both fork and exec, so without this the new program would start with
    // whatever this thread had blocked.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Wait until the parent has ended (its end of the pipe closes) or releases us.
    char c;
    // Nothing is written to the pipe. The read returns 0 once the last write end is closed, and
    // only an interrupting signal makes it try again.
    while (::read(keep, &c, 1) < 0 && errno == EINTR) {
    }
    ::close(keep);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  ::close(gate[0]);
  // The write end stays open in this process on purpose. The kernel closes it however the process
  // ends, a crash included, and that lets the child go on.
  gate_fd_ = gate[1];
  restarted_ = pid;
  return base::Ok();
}

// Lets the new program start while this process is still running. Calling it again, or without a
// restart, does nothing.
void Service::ReleaseRestart() {
  std::lock_guard lock(mu_);
  if (gate_fd_ >= 0) {
    ::close(gate_fd_);
    gate_fd_ = -1;
  }
}

pid_t Service::RestartedPid() const {
  std::lock_guard lock(mu_);
  return restarted_;
}

void StatusHolder::Set(std::string status, std::string version, std::string message) {
  // The three values change under one lock, so Get cannot return a status with the version or
  // message of another.
  std::lock_guard lock(mu_);
  status_ = std::move(status);
  version_ = std::move(version);
  message_ = std::move(message);
}

std::tuple<std::string, std::string, std::string> StatusHolder::Get() const {
  std::lock_guard lock(mu_);
  return {status_.empty() ? std::string("idle") : status_, version_, message_};
}

// Waits after failed checks: 30 minutes after the first, then 2 hours, 6 hours, and 12 hours after
// the fourth and each later one, since RunUpdateTask stays on the last entry.
RetrySchedule DefaultRetrySchedule() {
  using std::chrono::hours;
  using std::chrono::minutes;
  return {minutes(30), hours(2), hours(6), hours(12)};
}

// Runs one update from check to restart and returns early on failure or when no newer version
// exists. Only the check is repeated; a failed ApplyUpdate or Restart leaves the status at
// "failed" with the error text.
void RunUpdateTask(const base::Context& ctx, Service& service, StatusHolder& status,
                   const std::function<void()>& quit, const RetrySchedule& retry) {
  status.Set("checking", "", "");
  base::Result<bool> newer = service.CheckForUpdates(ctx);
  for (size_t failures = 0; !newer; ++failures) {
    base::Logf("updater: check failed: %v", newer.error());
    status.Set("retry", "", newer.error().Text());
    // An empty schedule means a single attempt. The test also protects the index below, where
    // size() - 1 would wrap around.
    if (retry.empty() || ctx.Done()) return;
    if (ctx.WaitFor(retry[std::min(failures, retry.size() - 1)])) return;
    newer = service.CheckForUpdates(ctx);
  }
  if (!*newer) {
    status.Set("idle", "", "");
    return;
  }
  std::string version = service.LatestVersion();
  status.Set("downloading", version, "");
  if (auto applied = service.ApplyUpdate(ctx); !applied) {
    base::Logf("updater: apply failed: %v", applied.error());
    status.Set("failed", version, applied.error().Text());
    return;
  }
  status.Set("restarting", version, "");
  if (auto restarted = service.Restart(); !restarted) {
    base::Logf("updater: restart failed: %v", restarted.error());
    status.Set("failed", version, restarted.error().Text());
    return;
  }
  // By now the child is waiting at the gate, so the new program starts once `quit` has brought
  // this process to its end. Without a `quit` it waits until the process ends some other way or
  // ReleaseRestart is called.
  if (quit) quit();
}

}  // namespace vellumark::updater
