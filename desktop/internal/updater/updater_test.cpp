// The update task against a loopback update server, installing into a copy of an
// executable in a temporary folder.
#include "desktop/internal/updater/updater.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/bytes.h"
#include "base/format.h"
#include "base/json.h"
#include "base/testing.h"

namespace vellumark::updater {
namespace {

namespace fs = std::filesystem;
using base::testing::ErrorText;

// One scripted reply of the update server.
struct Reply {
  // The fields stay in this order because the cases fill them by position, as in {404, ""} or
  // {200, body, length}, and by name for the flags.
  int status = 200;
  std::string body;
  // Content-Length sent instead of the body's size (the connection closes after the
  // body, so a larger value is a truncated download).
  std::optional<size_t> declared_length;
  bool no_length = false;  // no Content-Length: the body ends when the connection closes
  // The connection is held open until the server stops, so the client sees neither a reply nor a
  // close and has to end the request by its own deadline.
  bool hang = false;       // never answer
  bool stall = false;      // send the headers and half the body, then nothing more
};

// A minimal HTTP/1.1 server on 127.0.0.1: one request per connection, replies by path.
class UpdateServer {
 public:
  // The port in the address stays 0, so the kernel picks a free one and getsockname reads it back.
  // This lets several servers, one for each Harness, run without agreeing on ports.
  UpdateServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The pipe exists before the thread starts because Loop polls its read end from the first
    // round.
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    // Started last, when the socket, port and pipe are ready. It is assigned here and not in an
    // initializer because the mutex and maps that Loop uses are declared after the thread member.
    thread_ = std::thread([this] { Loop(); });
  }
  ~UpdateServer() {
    (void)!::write(stop_[1], "x", 1);
    // The byte written to the pipe wakes the poll in Loop. The descriptors are closed only after
    // the join, since until then the thread may still poll or accept on them.
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // May be called while the server runs. A second call for a path replaces its reply, which the
  // cases use to spoil one file after a complete Publish.
  void Set(const std::string& path, Reply r) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(r);
  }
  // Returns a copy, so the caller can walk it while the server thread goes on recording.
  std::vector<std::string> Requested() {
    std::lock_guard lock(mu_);
    return requested_;
  }

 private:
  // Serves connections one after another on the server's thread. The lock is held only to record
  // the path and copy its reply, not while bytes are sent, so a slow client does not block Set or
  // Requested.
  void Loop() {
    // Connections deliberately left unanswered or half answered. They stay open until the loop
    // ends, because closing one would look to the client like a finished or broken reply instead
    // of silence.
    std::vector<int> hung;
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // There is no timeout: only a connection or the stop pipe wakes the loop. An interrupted
      // poll is simply tried again.
      if (::poll(p, 2, -1) < 0) continue;
      // Checked before accept, so a stop request wins over connections still waiting in the
      // backlog.
      if (p[1].revents != 0) break;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      // Reads up to the blank line that ends the headers; a request may arrive in several pieces.
      // No request body is expected. A client that closes early also leaves the loop.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::istringstream line(req.substr(0, req.find("\r\n")));
      std::string method, target;
      // The first line "GET /version.json HTTP/1.1" gives the target "/version.json", which is the
      // key used in the routes.
      line >> method >> target;
      // A path that was not set answers 404. The retry tests and the "answers 404" case rely on
      // this by publishing nothing.
      Reply r{404, "not found"};
      {
        std::lock_guard lock(mu_);
        // Recorded before the reply is chosen, so requests that hang, stall or get a 404 count as
        // asked for too.
        requested_.push_back(target);
        if (auto it = routes_.find(target); it != routes_.end()) r = it->second;
      }
      if (r.hang) {
        hung.push_back(c);
        continue;
      }
      // A declared length overrides the real one: with an 8-byte body and a declared 19, the
      // client is promised 11 bytes that do not come.
      std::string length = r.no_length ? ""
                                       : base::Sprintf("Content-Length: %d\r\n",
                                                       r.declared_length.value_or(r.body.size()));
      std::string head = base::Sprintf(
          "HTTP/1.1 %d X\r\nContent-Type: application/octet-stream\r\n%sConnection: "
          "close\r\n\r\n",
          r.status, length);
      // A stalled reply still announces the full length in its headers. For a 19-byte body it
      // sends 9 bytes, and the client goes on waiting for the other 10.
      std::string out = head + (r.stall ? r.body.substr(0, r.body.size() / 2) : r.body);
      const char* d = out.data();
      size_t left = out.size();
      while (left > 0) {
        // MSG_NOSIGNAL turns a write to a connection the client has already closed into an error
        // return; otherwise SIGPIPE would end the whole test program.
        ssize_t n = ::send(c, d, left, MSG_NOSIGNAL);
        if (n <= 0) break;
        d += n;
        // send may take only part of the data, so the loop goes on from where it stopped.
        left -= static_cast<size_t>(n);
      }
      if (r.stall) {
        hung.push_back(c);
        continue;
      }
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
    // Reached only after the stop byte, when the held connections have served their purpose.
    for (int c : hung) ::close(c);
  }

  int fd_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  // Guards routes_ and requested_, which the test's threads and the server thread share.
  std::mutex mu_;
  std::map<std::string, Reply> routes_;
  std::vector<std::string> requested_;
};

// A release key for the tests.
struct Key {
  // sodium_init returns 0 the first time, 1 when the library is already set up and -1 on failure,
  // so later keys in the same process pass too. The pair is random: a second Key() is a different
  // signer.
  Key() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  std::string Public() const { return base::Base64Encode(base::ByteView(pk, sizeof pk)); }
  // Signs the exact bytes of the text, so the served manifest must be the same string, not a
  // second rendering of the same JSON. The line break at the end means that a successful update
  // also needs the service to accept a signature file that ends in one.
  std::string Sign(const std::string& text) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                         text.size(), sk);
    return base::Base64Encode(base::ByteView(sig, sizeof sig)) + "\n";
  }
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
};

// Manifest takes its checksums from here, so the expected value follows the payload and cannot
// drift from it.
std::string Sha256Hex(const std::string& data) {
  unsigned char sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return base::HexEncode(base::ByteView(sum, sizeof sum));
}

// A file that cannot be opened reads as an empty string. Comparisons with real content then fail
// by themselves, and WaitForFile takes it as not ready.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& p, const std::string& data, fs::perms mode) {
  // The stream is a temporary and closes at the end of this statement. The data is then on file
  // before the mode is set, and Linux refuses to execute a file that is still open for writing.
  std::ofstream(p, std::ios::binary) << data;
  // Sets exactly these permission bits, whatever the process's umask left on the new file.
  fs::permissions(p, mode);
}

// A set makes the comparison independent of the order in which the folder is read. It also serves
// for /proc/<pid>/fd, whose entries are named by descriptor number.
std::set<std::string> Listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A temporary folder with a copy of an executable, the "installed program".
class Install {
 public:
  Install() {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place.
    char tmpl[] = "/tmp/vl-updater-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // The program gets a folder of its own below the root. The start marker and the test images
    // live in the root, so a listing of this folder shows only what the updater leaves behind.
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    exe_ = bin_ / "vellumark";
    // The mode is 0750: 0700 for the owner plus read and execute for the group.
    WriteFile(exe_, kOld, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  ~Install() { fs::remove_all(root_); }

  // The refusal and rollback tests compare the file on disk with this text to prove that the old
  // program is still there.
  static constexpr const char* kOld = "#!/bin/sh\necho old version\n";
  // The new program records that it ran, with its process id.
  std::string NewProgram() const {
    // Written beside the marker and renamed, so a reader never sees it half written.
    return "#!/bin/sh\necho \"new $$\" > '" + Marker().string() + ".tmp' && mv '" +
           Marker().string() + ".tmp' '" + Marker().string() + "'\n";
  }
  fs::path Marker() const { return root_ / "started"; }
  const fs::path& root() const { return root_; }
  const fs::path& bin() const { return bin_; }
  const fs::path& exe() const { return exe_; }

 private:
  fs::path root_, bin_, exe_;
};

// Waits for a file to appear, up to a few seconds.
bool WaitForFile(const fs::path& p) {
  // 500 rounds of 10 ms make about 5 seconds. An existing but empty file counts as not there yet.
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(p) && !ReadFile(p).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Fault injection for the swap: fails chosen calls.
class FaultyOps : public SwapOps {
 public:
  // With the swap as it is, rename 1 moves files for the swap and rename 2 puts the old file back,
  // as the expected messages in FailedSwapRollsBack show.
  int fail_rename_call = 0;  // 1-based index of the rename that fails; 0: none
  bool fail_sync = false;
  // Counts over the whole life of the object, so each case needs its own FaultyOps.
  int renames = 0;
  base::Status Rename(const std::string& from, const std::string& to) override {
    // The count goes up before the comparison, so the first call is number 1 and a setting of 0
    // matches no call.
    if (++renames == fail_rename_call) {
      return base::Fail(base::Errorf("rename %s to %s: injected failure", from, to));
    }
    return SwapOps::Rename(from, to);
  }
  base::Status SyncDir(const std::string& dir) override {
    // Unlike the rename fault, this one hits every sync while the flag is set, not one chosen
    // call.
    if (fail_sync) return base::Fail(base::Errorf("sync %s: injected failure", dir));
    return SwapOps::SyncDir(dir);
  }
};

// What the task left behind: the three texts of the StatusHolder, and whether it asked for the
// process to end.
struct Outcome {
  std::string status, version, message;
  bool quit = false;
};

// An update server, a release key and an installed copy, fresh for each case.
struct Harness {
  // A manifest offering `version` with the Linux build `payload`.
  base::Json Manifest(const std::string& version, const std::string& payload) {
    // The dates are taken from the real clock because Opts leaves the service on the system clock.
    // The manifest was made an hour ago and runs out in 30 days, so it is valid unless a case
    // changes it.
    const int64_t now = static_cast<int64_t>(::time(nullptr));
    // The windows entry names a file the server does not offer, so picking the wrong platform's
    // build would show up as a failed download.
    return {{"version", version},
            {"published", now - 3600},
            {"expires", now + 30 * 86400},
            {"windows", {{"filename", "win/setup.exe"}, {"checksum", Sha256Hex("x")}}},
            {"linux", {{"filename", "linux/vellumark"}, {"checksum", Sha256Hex(payload)}}}};
  }
  // Publishes a manifest signed with `key`, and the download.
  void Publish(const base::Json& manifest, const Key& key, const std::string& payload) {
    // Rendered once and used for both files, because the signature covers these exact bytes.
    std::string text = manifest.dump(2);
    server.Set("/version.json", {200, text});
    server.Set("/version.json.sig", {200, key.Sign(text)});
    // The path must match the file name in Manifest, which the service resolves against the base
    // address.
    server.Set("/linux/vellumark", {200, payload});
  }
  // Settings under which an update succeeds; cases change single fields afterwards. The executable
  // is named outright, so APPIMAGE and the test program's own path play no part.
  Options Opts() {
    Options o;
    o.manifest_url = server.URL() + "version.json";
    o.base_url = server.URL();
    // One step below the 0.0.22 that the tests offer; a manifest with this same version must lead
    // to "idle".
    o.running_version = "0.0.21";
    o.public_key = key.Public();
    o.executable = install.exe().string();
    o.system_prefixes = {"/usr/"};
    o.request_timeout = std::chrono::seconds(10);
    return o;
  }
  Outcome Run(Service& service) {
    StatusHolder holder;
    Outcome out;
    // Runs the task on this thread until it is done. The empty schedule replaces the default one,
    // so a failed check ends the task at once instead of waiting 30 minutes.
    RunUpdateTask(base::Context::Background(), service, holder, [&] { out.quit = true; }, {});
    std::tie(out.status, out.version, out.message) = holder.Get();
    return out;
  }
  // Separates a refusal made before anything was fetched from one made after the download.
  bool Downloaded() {
    for (const auto& p : server.Requested()) {
      if (p == "/linux/vellumark") return true;
    }
    return false;
  }

  // Members are destroyed in reverse order, so the folder goes first and the server stops last. A
  // Service declared after the Harness is gone before either.
  UpdateServer server;
  Key key;
  Install install;
};

// The whole successful path: check, download, swap, start behind the gate, release. The offered
// version has a leading "v" and the running one has none, so the comparison must cope with both
// forms, and the status must show the version as the manifest spells it.
TEST(UpdateTask, SignedUpdateIsInstalledAndTheNewProgramStartsAfterRelease) {
  Harness h;
  Install& install = h.install;
  std::string payload = install.NewProgram();
  h.Publish(h.Manifest("v0.0.22", payload), h.key, payload);
  Service service(h.Opts());

  Outcome out = h.Run(service);
  EXPECT_EQ(out.status, "restarting") << out.message;
  EXPECT_EQ(out.version, "v0.0.22");
  EXPECT_TRUE(out.quit);
  EXPECT_EQ(ReadFile(install.exe()), payload);
  // The server sends only bytes, so the updater has to make the new file executable itself.
  EXPECT_NE(fs::status(install.exe()).permissions() & fs::perms::owner_exec, fs::perms::none);
  // Nothing but the new program is left beside it.
  EXPECT_EQ(Listing(install.bin()), std::set<std::string>{"vellumark"});

  // The new process waits until this one lets it go (in the program: until it exits).
  pid_t pid = service.RestartedPid();
  // Stops here on 0, since waitpid with 0 would wait for any child in the process group instead of
  // this one.
  ASSERT_GT(pid, 0);
  // Gives a program that was not held back enough time to write its marker; without the pause the
  // next check would prove little.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(install.Marker()));
  // While it waits it holds nothing of this process but standard input, output and
  // error and its gate (a copied bus connection would keep this instance's name).
  EXPECT_EQ(Listing("/proc/" + std::to_string(pid) + "/fd"),
            (std::set<std::string>{"0", "1", "2", "3"}));
  service.ReleaseRestart();
  // An assertion, so that a program that did not start ends the test here and not in a waitpid
  // that could block.
  ASSERT_TRUE(WaitForFile(install.Marker()));
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  // The script writes its own process id ($$). Equality with the reported id shows that the held
  // process itself became the new program and did not start another one.
  EXPECT_EQ(ReadFile(install.Marker()), "new " + std::to_string(pid) + "\n");
}

// A check that fails is not the user's problem: the task says "retry" (which the
// interface does not show), checks again after each wait without showing "checking"
// again, and installs once the server answers.
TEST(UpdateTask, AFailedCheckIsRetriedQuietly) {
  // Nothing is published yet, so the manifest request gets the server's default 404.
  Harness h;
  std::string payload = h.install.NewProgram();
  Service service(h.Opts());
  StatusHolder holder;
  base::Context ctx = base::Context::Background().WithCancel();
  // Written by the task's thread and polled by this one.
  std::atomic<bool> quit = false;
  // The task blocks while it waits between checks, so it needs its own thread. Everything it
  // captures by reference outlives it because of the join below.
  std::thread task([&] {
    RunUpdateTask(ctx, service, holder, [&] { quit = true; },
                  {std::chrono::milliseconds(20), std::chrono::milliseconds(40)});
  });
  // Counts the exact path only, so requests for the signature do not add to the number.
  auto manifestAsks = [&] {
    int n = 0;
    for (const auto& p : h.server.Requested()) n += p == "/version.json";
    return n;
  };
  // One limit for both waiting loops, not 10 seconds for each.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Three requests prove that both waits were used: the first check, one about 20 ms later, and
  // one about 40 ms after that. From then on the 40 ms wait repeats.
  while (manifestAsks() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(manifestAsks(), 3);
  // May be read while a check is running, because repeated checks leave the phase at "retry";
  // showing "checking" again would make this read depend on timing.
  auto [phase, version, message] = holder.Get();
  EXPECT_EQ(phase, "retry");
  EXPECT_EQ(message, "updater: server returned 404");

  // The server comes back with a newer version: the next check installs it.
  h.Publish(h.Manifest("v0.0.22", payload), h.key, payload);
  while (!quit && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  task.join();
  EXPECT_TRUE(quit);
  EXPECT_EQ(std::get<0>(holder.Get()), "restarting");
  EXPECT_EQ(ReadFile(h.install.exe()), payload);
  // The started program is let go and reaped before the Harness removes the folder it writes its
  // marker into.
  if (pid_t pid = service.RestartedPid(); pid > 0) {
    service.ReleaseRestart();
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
  }
}

// Ending the program ends a task that waits to check again.
TEST(UpdateTask, CancellingEndsTheWaitForTheNextCheck) {
  Harness h;
  Service service(h.Opts());
  StatusHolder holder;
  base::Context ctx = base::Context::Background().WithCancel();
  // No callback for quitting is needed, since without a published manifest no update can be
  // installed.
  std::thread task([&] { RunUpdateTask(ctx, service, holder, nullptr, {std::chrono::hours(1)}); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Seeing "retry" means that the first check is over, so the cancel hits the hour-long wait and
  // not the request.
  while (std::get<0>(holder.Get()) != "retry" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ctx.Cancel();
  task.join();  // well before the hour
  // A cancelled wait is not a new failure: the phase keeps what the last check left.
  EXPECT_EQ(std::get<0>(holder.Get()), "retry");
}

// Every refusal and failure: the task ends in "failed" (a check that failed: "retry";
// nothing newer: "idle"), the old program is untouched on disk, and nothing is left
// beside it.
TEST(UpdateTask, RefusalsAndFailuresLeaveTheOldProgram) {
  // Exactly 19 bytes long, a number that the truncated-download message below states.
  const std::string payload = "#!/bin/sh\necho new\n";
  // A null options function keeps the settings of Opts. The version is empty when the check itself
  // did not succeed or found nothing newer, and "0.0.22" once an update was found. The last flag
  // is for messages that are known in full; the others end in a value that varies or is left out
  // here.
  struct Case {
    const char* name;
    std::function<void(Harness&)> publish;
    std::function<void(Options&)> options;
    const char* status;
    const char* version;
    const char* message_prefix;
    bool download_requested;
    bool exact = false;  // the message is exactly the prefix
  } cases[] = {
      {"same version",
       [&](Harness& t) { t.Publish(t.Manifest("0.0.21", payload), t.key, payload); }, nullptr,
       "idle", "", "", false, true},
      {"signed by another key",
       [&](Harness& t) { t.Publish(t.Manifest("0.0.22", payload), Key(), payload); }, nullptr,
       "retry", "", "updater: manifest signature is not valid", false, true},
      {"manifest changed after signing",
       [&](Harness& t) {
         t.Publish(t.Manifest("0.0.22", payload), t.key, payload);
         // Only the manifest is replaced. The signature still belongs to the 0.0.22 text, so even
         // a well-formed newer manifest must be refused.
         t.server.Set("/version.json", {200, t.Manifest("0.0.23", payload).dump(2)});
       },
       nullptr, "retry", "", "updater: manifest signature is not valid", false, true},
      {"no signature file",
       [&](Harness& t) {
         t.Publish(t.Manifest("0.0.22", payload), t.key, payload);
         // The missing signature must count as a bad one, with the server's answer added as the
         // cause.
         t.server.Set("/version.json.sig", {404, ""});
       },
       nullptr, "retry", "",
       "updater: manifest signature is not valid: signature: server returned 404", false, true},
      {"garbled signature",
       [&](Harness& t) {
         t.Publish(t.Manifest("0.0.22", payload), t.key, payload);
         // Valid Base64, but its 20 characters without padding give 15 bytes, not the 64 of a
         // signature. It must be refused for its length.
         t.server.Set("/version.json.sig", {200, "bm90IGEgc2lnbmF0dXJl"});
       },
       nullptr, "retry", "", "updater: manifest signature is not valid", false, true},
      {"expired manifest served again",
       [&](Harness& t) {
         base::Json m = t.Manifest("0.0.22", payload);
         // Fixed dates keep the message constant: 1700000000 + 30 * 86400 = 1702592000. The
         // signature is valid, so only the expiry can cause the refusal.
         m["published"] = 1700000000;
         m["expires"] = 1700000000 + 30 * 86400;
         t.Publish(m, t.key, payload);
       },
       nullptr, "retry", "", "updater: the manifest expired at 1702592000", false},
      {"manifest without validity dates",
       [&](Harness& t) {
         base::Json m = t.Manifest("0.0.22", payload);
         // Missing keys leave both dates at 0, which must not be read as "no limit".
         m.erase("published");
         m.erase("expires");
         t.Publish(m, t.key, payload);
       },
       nullptr, "retry", "", "updater: the manifest carries no signed validity dates", false, true},
      {"manifest dated in the future",
       [&](Harness& t) {
         base::Json m = t.Manifest("0.0.22", payload);
         // Three days ahead, with the expiry still later, so the start date is the only thing
         // wrong.
         m["published"] = static_cast<int64_t>(::time(nullptr)) + 3 * 86400;
         m["expires"] = static_cast<int64_t>(::time(nullptr)) + 30 * 86400;
         t.Publish(m, t.key, payload);
       },
       nullptr, "retry", "", "updater: the manifest is dated ", false},
      {"no key in this build",
       [&](Harness& t) { t.Publish(t.Manifest("0.0.22", payload), t.key, payload); },
       [](Options& o) { o.public_key = ""; }, "retry", "",
       "updater: no valid update signing key in this build", false, true},
      {"manifest server answers 404", [](Harness&) {}, nullptr, "retry", "",
       "updater: server returned 404", false, true},
      {"manifest server does not answer",
       [](Harness& t) { t.server.Set("/version.json", {.hang = true}); },
       [](Options& o) { o.request_timeout = std::chrono::milliseconds(300); }, "retry", "",
       "updater: check: context deadline exceeded", false, true},
      {"no linux entry",
       [&](Harness& t) {
         base::Json m = t.Manifest("0.0.22", payload);
         // The check still succeeds, since the version is newer. The gap shows only when the
         // update is applied, so the phase is "failed" and not "retry".
         m.erase("linux");
         t.Publish(m, t.key, payload);
       },
       nullptr, "failed", "0.0.22", "updater: no update for linux", false, true},
      {"missing checksum",
       [&](Harness& t) {
         base::Json m = t.Manifest("0.0.22", payload);
         // The file name is still there, so a download would be possible; the request list must
         // show that none was made.
         m["linux"].erase("checksum");
         t.Publish(m, t.key, payload);
       },
       nullptr, "failed", "0.0.22",
       "updater: the manifest has no checksum for linux; not downloaded", false, true},
      {"checksum not hexadecimal",
       [&](Harness& t) {
         base::Json m = t.Manifest("0.0.22", payload);
         // Also refused before the download: a checksum that cannot be decoded could not match
         // whatever arrives.
         m["linux"]["checksum"] = "zz";
         t.Publish(m, t.key, payload);
       },
       nullptr, "failed", "0.0.22", "updater: bad checksum in manifest: ", false},
      {"wrong checksum",
       [&](Harness& t) { t.Publish(t.Manifest("0.0.22", payload), t.key, payload + "tampered"); },
       nullptr, "failed", "0.0.22", "updater: apply failed (rolled back): checksum mismatch", true},
      {"truncated download",
       [&](Harness& t) {
         t.Publish(t.Manifest("0.0.22", payload), t.key, payload);
         // The body has 8 bytes and the header promises 19, the two numbers in the expected
         // message.
         t.server.Set("/linux/vellumark", {200, payload.substr(0, 8), payload.size()});
       },
       nullptr, "failed", "0.0.22", "updater: download: truncated: 8 of 19 bytes arrived", true,
       true},
      {"download stalls until the deadline",
       [&](Harness& t) {
         t.Publish(t.Manifest("0.0.22", payload), t.key, payload);
         // Nine bytes arrive and then nothing. The 300 ms limit has to cover the body as well as
         // the headers for this to end.
         t.server.Set("/linux/vellumark", {.status = 200, .body = payload, .stall = true});
       },
       [](Options& o) { o.request_timeout = std::chrono::milliseconds(300); }, "failed", "0.0.22",
       "updater: download: context deadline exceeded", true, true},
      {"download over the size bound",
       [&](Harness& t) { t.Publish(t.Manifest("0.0.22", payload), t.key, payload); },
       [](Options& o) { o.max_download = 8; }, "failed", "0.0.22",
       "updater: download: larger than 8 bytes", true},
      {"download of unstated length over the size bound",
       [&](Harness& t) {
         t.Publish(t.Manifest("0.0.22", payload), t.key, payload);
         // Without a stated length the size is unknown in advance, so the bound of 8 must be
         // enforced while the bytes come in.
         t.server.Set("/linux/vellumark", {.status = 200, .body = payload, .no_length = true});
       },
       [](Options& o) { o.max_download = 8; }, "failed", "0.0.22",
       "updater: download: larger than 8 bytes", true},
      {"installed by the system",
       [&](Harness& t) { t.Publish(t.Manifest("0.0.22", payload), t.key, payload); },
       [](Options& o) {
         // Goes up two levels: /tmp/vl-updater-abc/bin/vellumark gives /tmp/vl-updater-abc/. The
         // installed copy then lies under a system prefix, as a packaged one does under /usr/.
         o.system_prefixes = {fs::path(o.executable).parent_path().parent_path().string() + "/"};
       },
       "failed", "0.0.22", "updater: version 0.0.22 is available; ", false},
      {"download missing",
       [&](Harness& t) {
         t.Publish(t.Manifest("0.0.22", payload), t.key, payload);
         // The check succeeds and only the build is gone, so the phase is "failed" and the
         // download counts as requested.
         t.server.Set("/linux/vellumark", {404, "gone"});
       },
       nullptr, "failed", "0.0.22", "updater: download returned 404", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server, key and folder for each case, so recorded requests and files cannot carry
    // over.
    Harness fresh;
    c.publish(fresh);
    Options o = fresh.Opts();
    // Applied after Opts, which a case may read as well as change: the managed-install case
    // derives its prefix from the executable.
    if (c.options) c.options(o);
    Service service(o);
    Outcome out = fresh.Run(service);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.version, c.version);
    EXPECT_THAT(out.message, ::testing::StartsWith(c.message_prefix));
    if (c.exact) {
      EXPECT_EQ(out.message, c.message_prefix);
    }
    EXPECT_FALSE(out.quit);
    EXPECT_EQ(fresh.Downloaded(), c.download_requested);
    EXPECT_EQ(ReadFile(fresh.install.exe()), Install::kOld);
    // Temporary downloads and backups must be gone too, not just the program unchanged.
    EXPECT_EQ(Listing(fresh.install.bin()), std::set<std::string>{"vellumark"});
    EXPECT_EQ(service.RestartedPid(), 0);
  }
}

// Faults in the swap itself: the old program is put back, or, when even that fails,
// the error says where it is.
TEST(ApplyUpdate, FailedSwapRollsBack) {
  // In the third case the swap's rename works, the sync fails, and rename 2, which should put the
  // old file back, fails as well. That is the one case where the old program is not in its place
  // afterwards.
  struct Case {
    const char* name;
    int fail_rename_call;
    bool fail_sync;
    const char* message_prefix;
    bool old_in_place;
  } cases[] = {
      {"the swap's rename fails", 1, false, "updater: apply failed (rolled back): swap: rename ",
       true},
      {"the folder cannot be synced after the swap", 0, true,
       "updater: apply failed (rolled back): swap: sync ", true},
      {"sync fails and so does putting the old file back", 2, true,
       "updater: apply failed and rollback failed: rename ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const std::string payload = "#!/bin/sh\necho new\n";
    h.Publish(h.Manifest("0.0.22", payload), h.key, payload);
    // Declared before the service, which keeps a pointer to it and so must be destroyed first.
    FaultyOps ops;
    ops.fail_rename_call = c.fail_rename_call;
    ops.fail_sync = c.fail_sync;
    Options o = h.Opts();
    o.swap_ops = &ops;
    Service service(o);
    // ApplyUpdate works from the stored manifest, so the check has to come first. Both are called
    // directly, without the task, to get at the error value.
    auto newer = service.CheckForUpdates(base::Context::Background());
    // The order matters: the value may be read only when the result holds one.
    ASSERT_TRUE(newer.has_value() && *newer) << ErrorText(newer);
    auto applied = service.ApplyUpdate(base::Context::Background());
    ASSERT_FALSE(applied.has_value());
    EXPECT_THAT(applied.error().Text(), ::testing::StartsWith(c.message_prefix));
    std::string backup = BackupPath(h.install.exe().string());
    if (c.old_in_place) {
      EXPECT_EQ(ReadFile(h.install.exe()), Install::kOld);
      EXPECT_EQ(Listing(h.install.bin()), std::set<std::string>{"vellumark"});
    } else {
      // The error names the kept old file, and it is there, intact.
      EXPECT_THAT(applied.error().Text(),
                  ::testing::HasSubstr("the old file is kept as " + backup));
      EXPECT_EQ(ReadFile(backup), Install::kOld);
    }
  }
}

// APPIMAGE counts only when it names the image this program runs from: the mount
// holding the running executable is a FUSE mount of that very file. An APPIMAGE
// inherited from another program's image is ignored.
TEST(InstallPath, AppImageOnlyWhenItIsThisProgramsOwnImage) {
  Harness h;
  fs::path image = h.install.root() / "Vellumark.AppImage";
  fs::path other = h.install.root() / "Other.AppImage";
  // The images must exist as real files, because they are compared by device and inode and not
  // only by path.
  WriteFile(image, h.install.NewProgram(), fs::perms::owner_all);
  WriteFile(other, h.install.NewProgram(), fs::perms::owner_all);
  // Nothing is mounted here: this path only has to lie below the mount point named in the made-up
  // mountinfo text.
  const std::string self = "/tmp/.mount_Vellum1a2b/usr/bin/vellumark";
  // Builds one mountinfo entry. The mount point is the fifth field; type and source follow the
  // lone "-", which is needed because the number of optional fields before it can vary.
  auto line = [](const std::string& point, const std::string& type, const std::string& source) {
    return "36 35 98:0 / " + point + " ro,nosuid,nodev relatime shared:1 - " + type + " " + source +
           " ro,user_id=1000\n";
  };
  // This entry also contains the executable, since everything lies under "/". It comes first in
  // the text, so the image's deeper mount has to be preferred over it.
  const std::string root = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
  // A blank in a folder name is written as \040 in mountinfo.
  fs::path spaced_dir = h.install.root() / "my apps";
  fs::create_directories(spaced_dir);
  fs::path spaced = spaced_dir / "Vellumark.AppImage";
  WriteFile(spaced, h.install.NewProgram(), fs::perms::owner_all);
  std::string spaced_escaped = spaced.string();
  // Replaces the only blank in the path; 040 is the octal code of a blank. Left as it is, the
  // blank would split the source into two fields.
  spaced_escaped.replace(spaced_escaped.find(' '), 1, "\\040");
  // An empty appdir means that APPDIR is not set. The last field is the expected answer of
  // IsOwnImage and also decides which path InstallPath must return.
  struct Case {
    const char* name;
    std::string appimage, mountinfo, appdir;
    bool own;
  } cases[] = {
      {"mount source is the image", image.string(),
       root + line("/tmp/.mount_Vellum1a2b", "fuse.Vellumark.AppImage", image.string()), "", true},
      {"escaped source path", spaced.string(),
       root + line("/tmp/.mount_Vellum1a2b", "fuse.Vellumark.AppImage", spaced_escaped), "", true},
      {"inherited from another image", other.string(),
       root + line("/tmp/.mount_Vellum1a2b", "fuse.Vellumark.AppImage", image.string()), "", false},
      {"not running from a mounted image", image.string(), root, "", false},
      {"a FUSE mount elsewhere", image.string(),
       root + line("/tmp/.mount_Else", "fuse.Vellumark.AppImage", image.string()), "", false},
      {"not a FUSE mount", image.string(),
       root + line("/tmp/.mount_Vellum1a2b", "squashfs", image.string()), "", false},
      {"base name only, with APPDIR the mount point", image.string(),
       root + line("/tmp/.mount_Vellum1a2b", "fuse.Vellumark.AppImage", "Vellumark.AppImage"),
       "/tmp/.mount_Vellum1a2b", true},
      {"base name only, without APPDIR", image.string(),
       root + line("/tmp/.mount_Vellum1a2b", "fuse.Vellumark.AppImage", "Vellumark.AppImage"), "",
       false},
      {"base name of another image", other.string(),
       root + line("/tmp/.mount_Vellum1a2b", "fuse.Vellumark.AppImage", "Vellumark.AppImage"),
       "/tmp/.mount_Vellum1a2b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsOwnImage(c.appimage, self, c.mountinfo, c.appdir), c.own);
    // Answers only for the two variables and leaves an empty APPDIR unset, so the result does not
    // depend on the environment the tests run in.
    EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      if (name == "APPIMAGE") return c.appimage;
      if (name == "APPDIR" && !c.appdir.empty()) return c.appdir;
      return std::nullopt;
    };
    VL_ASSERT_OK_AND_ASSIGN(std::string path, InstallPath(env, self, c.mountinfo));
    // An APPIMAGE that is not this program's is no error: the path falls back to the running
    // executable.
    EXPECT_EQ(path, c.own ? c.appimage : self);
  }
  // This test program runs from no image: an APPIMAGE in its environment is ignored.
  VL_ASSERT_OK_AND_ASSIGN(std::string ignored, InstallPath([&](std::string_view name) {
                            return name == "APPIMAGE" ? std::optional<std::string>(image.string())
                                                      : std::nullopt;
                          }));
  // The form without overrides reads the real /proc, so the expected path is this test program's
  // own.
  EXPECT_EQ(ignored, fs::read_symlink("/proc/self/exe").string());
}

// The restart starts the installed program, here the image file, not the program
// inside it.
TEST(Restart, StartsTheApplicationImage) {
  Harness h;
  fs::path image = h.install.root() / "Vellumark.AppImage";
  WriteFile(image, h.install.NewProgram(), fs::perms::owner_all);
  Options o = h.Opts();
  o.executable = image.string();
  Service service(o);
  // Needs no check or download first: Restart starts whatever the options name.
  VL_ASSERT_OK(service.Restart());
  pid_t pid = service.RestartedPid();
  // Without the release the program would stay behind its gate for as long as this process lives,
  // and the wait below would run out.
  service.ReleaseRestart();
  ASSERT_TRUE(WaitForFile(h.install.Marker()));
  EXPECT_EQ(ReadFile(h.install.Marker()), "new " + std::to_string(pid) + "\n");
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
}

TEST(Restart, MissingProgramIsReported) {
  Harness h;
  Options o = h.Opts();
  o.executable = (h.install.root() / "nothing-here").string();
  Service service(o);
  // The program is held back when it starts, yet a missing file must be reported by this call and
  // not only after the release.
  auto started = service.Restart();
  EXPECT_THAT(ErrorText(started), ::testing::StartsWith("updater: start new process: "));
  // A failed start must leave no process id behind for a caller to wait on or release.
  EXPECT_EQ(service.RestartedPid(), 0);
}

TEST(Manifest, FieldsAndPlatforms) {
  // One input covers three situations: a full entry for linux, darwin without a checksum, and
  // windows left out, with an unknown key beside them.
  VL_ASSERT_OK_AND_ASSIGN(
      VersionManifest m,
      ParseManifest(R"({"version":"1.2.3","linux":{"filename":"a","checksum":"AB"},"extra":1,
                        "darwin":{"filename":"d"}})"));
  EXPECT_EQ(m.version, "1.2.3");
  VL_ASSERT_OK_AND_ASSIGN(PlatformInfo linux_entry, m.platformFor("linux"));
  EXPECT_EQ(linux_entry.filename, "a");
  // The checksum is kept as written, capitals included; parsing does not normalise it.
  EXPECT_EQ(linux_entry.checksum, "AB");
  VL_ASSERT_OK_AND_ASSIGN(PlatformInfo darwin, m.platformFor("darwin"));
  EXPECT_EQ(darwin.checksum, "");
  // A known platform without an entry gives an empty one and no error, so callers have to test the
  // file name. Only an unknown platform name fails.
  VL_ASSERT_OK_AND_ASSIGN(PlatformInfo windows, m.platformFor("windows"));
  EXPECT_EQ(windows.filename, "");
  EXPECT_EQ(ErrorText(m.platformFor("plan9")), "updater: unsupported platform: plan9");
  // Valid JSON, but a list and not an object, so it must fail like malformed text.
  EXPECT_THAT(ErrorText(ParseManifest("[1]")), ::testing::StartsWith("updater: parse manifest: "));
  // A version given as a number is refused and not turned into text.
  EXPECT_THAT(ErrorText(ParseManifest(R"({"version":3})")),
              ::testing::StartsWith("updater: parse manifest: "));
}

// Set replaces all three texts together, and Get returns them as one tuple, so a reader gets the
// phase with the version and message that belong to it.
TEST(StatusHolder, IdleUntilSet) {
  StatusHolder holder;
  EXPECT_EQ(holder.Get(), std::make_tuple(std::string("idle"), std::string(), std::string()));
  holder.Set("failed", "1.0", "boom");
  EXPECT_EQ(holder.Get(),
            std::make_tuple(std::string("failed"), std::string("1.0"), std::string("boom")));
}

}  // namespace
}  // namespace vellumark::updater
