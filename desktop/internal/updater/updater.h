// Self-update: reading the signed version manifest, downloading and installing the
// Linux build in place of this program's executable, and starting the new one.
//
// The manifest ("version.json" under the update base address) comes with a detached
// Ed25519 signature ("version.json.sig": the 64-byte signature in standard Base64) made
// with the release key whose public half is compiled into the program. A manifest
// whose signature does not verify is never used, and an entry without a SHA-256
// checksum is never downloaded, so whoever serves the files cannot choose what runs.
//
// A copy installed by the system's package manager (under /usr) or in a folder this
// user cannot write is not rewritten: the update is reported with ErrManagedInstall
// and the package manager installs it.
//
// Thread safety: all methods may be called from any thread; the stored manifest sits
// under the service's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <sys/types.h>

#include "base/context.h"
#include "base/error.h"
#include "desktop/internal/updater/applier.h"

typedef struct _SoupSession SoupSession;

namespace vellumark::updater {

// The newer version exists but this copy is the system's to update.
inline constexpr base::Sentinel ErrManagedInstall{"updater: managed install"};
// The manifest's signature is missing or does not verify.
inline constexpr base::Sentinel ErrBadSignature{"updater: manifest signature is not valid"};

// One platform's build in the manifest.
struct PlatformInfo {
  std::string filename;  // relative to the update base address; empty: no build
  std::string checksum;  // SHA-256 in hexadecimal
};

struct VersionManifest {
  std::string version;
  // Signed validity of the manifest, Unix seconds: made at `published`, refused after
  // `expires`, so an old signed manifest cannot be served again to hide a newer release.
  int64_t published = 0;
  int64_t expires = 0;
  PlatformInfo darwin;
  PlatformInfo windows;
  PlatformInfo linux_;  // JSON key "linux"

  // The entry for "darwin", "windows" or "linux"; any other name fails with
  // "updater: unsupported platform: <name>".
  base::Result<PlatformInfo> platformFor(std::string_view name) const;
};

// Decodes a manifest; missing keys stay empty, unknown keys are ignored.
// "updater: parse manifest: ..." on malformed JSON or wrongly typed values.
base::Result<VersionManifest> ParseManifest(std::string_view text);

// Looks up an environment variable; an empty value counts as unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Whether `image` is the application image this process runs from: the running
// executable `self` lies in a FUSE mount listed in `mountinfo` (the text of
// /proc/self/mountinfo) whose source is that image file (the same file, by device and
// inode), or, for a runtime that names its mount only by the image's base name, whose
// source and type name it and whose mount point is APPDIR (`appdir`).
bool IsOwnImage(const std::string& image, const std::string& self, std::string_view mountinfo,
                const std::string& appdir);

// The file the update replaces and the restart starts: the application image named by
// APPIMAGE when it is the image this process runs from (the executable inside a mounted
// image is read-only), else the running executable. An APPIMAGE inherited from another
// program's image is ignored. "updater: executable path: ..." when neither can be found.
// `mountinfo` replaces /proc/self/mountinfo and `self` /proc/self/exe (tests).
base::Result<std::string> InstallPath(const EnvLookup& env);
base::Result<std::string> InstallPath(const EnvLookup& env, const std::string& self,
                                      std::string_view mountinfo);

struct Options {
  std::string manifest_url;     // the base address + "version.json"
  std::string base_url;         // the update base address, ending in "/"
  std::string running_version;  // this build's version
  std::string public_key;       // release key: 32 bytes in standard Base64
  // What to replace and restart; empty: InstallPath(env).
  std::string executable;
  EnvLookup env;  // nullptr: the process environment
  // Folders whose files belong to the system's package manager.
  std::vector<std::string> system_prefixes = {"/usr/"};
  // Overall time for one request, body included.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  uint64_t max_download = uint64_t{512} << 20;
  // The clock that manifest dates are checked against; nullptr: the system clock.
  std::function<int64_t()> now;
  SwapOps* swap_ops = nullptr;  // fault injection; must outlive the service
};

class Service {
 public:
  explicit Service(Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Reads and verifies the manifest, stores it, and reports whether its version is
  // newer than the running one.
  base::Result<bool> CheckForUpdates(const base::Context& ctx);
  // The stored manifest's version, or "" when none is stored.
  std::string LatestVersion() const;
  // Downloads the Linux build of the stored manifest and swaps it in, verified, with
  // rollback. Nothing is downloaded or written for a managed install (ErrManagedInstall)
  // or an entry without a checksum.
  base::Status ApplyUpdate(const base::Context& ctx);
  // Starts the installed program as a new process without arguments, sharing this
  // process's standard output and error. The new program is held back until this
  // process has ended (or ReleaseRestart is called), so it does not find this instance
  // still running and hand over to it.
  base::Status Restart();
  // Lets a started program run now. Called by whoever ends the process early; tests.
  void ReleaseRestart();
  // The process started by Restart, or 0.
  pid_t RestartedPid() const;

 private:
  struct Fetched {
    int status = 0;
    std::string body;
  };
  base::Result<Fetched> fetchSmall(const base::Context& ctx, const std::string& url, size_t limit);
  base::Result<std::string> target() const;

  Options opt_;
  SoupSession* session_;
  mutable std::mutex mu_;
  std::optional<VersionManifest> manifest_;  // guarded by mu_
  int gate_fd_ = -1;                         // guarded by mu_
  pid_t restarted_ = 0;                      // guarded by mu_
};

// The update phase shown by the interface: status, version being installed, message.
class StatusHolder {
 public:
  void Set(std::string status, std::string version, std::string message);
  // ("idle", "", "") until something was set.
  std::tuple<std::string, std::string, std::string> Get() const;

 private:
  mutable std::mutex mu_;
  std::string status_, version_, message_;
};

// How long the update task waits before it checks again after a failed check; the
// last wait repeats. Empty: no second check.
using RetrySchedule = std::vector<std::chrono::milliseconds>;
RetrySchedule DefaultRetrySchedule();  // 30 minutes, 2 hours, 6 hours, then every 12 hours

// The update task: checks, installs a newer version, starts it and calls `quit` to end
// this process. Each phase is recorded in `status`. A check that fails (offline, a
// proxy, a server that answers wrongly) is logged and leaves "retry" with the error
// text: nothing the user needs to act on, so the interface shows no failure for it, and
// the task checks again after the next wait of `retry` without showing "checking".
// A failure once an update was found is logged and leaves "failed". Runs on the
// calling thread until it is done or `ctx` ends.
void RunUpdateTask(const base::Context& ctx, Service& service, StatusHolder& status,
                   const std::function<void()>& quit,
                   const RetrySchedule& retry = DefaultRetrySchedule());

}  // namespace vellumark::updater
