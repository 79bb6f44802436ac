// The local API end to end: real `vellumark-server` processes on loopback, real state
// databases in temporary folders, and the desktop's secret store (gnome-keyring through
// scripts/with-services; those tests skip without VL_TEST_SECRET_SERVICE).
#include "desktop/internal/clientapi/service.h"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing.h"
#include "base/uuid.h"
#include "desktop/internal/boot/boot.h"
#include "desktop/internal/clientapi/env_testing.h"
#include "desktop/internal/devices/identity.h"
#include "desktop/internal/devices/link.h"
#include "desktop/internal/sync/engine.h"

extern char** environ;

namespace vellumark::clientapi {
namespace {

using namespace std::chrono_literals;
const base::Context kCtx = base::Context::Background();
using namespace testenv;

// --- Without an archive (in-memory secret store) ---------------------------------------

TEST(LocalAPIFrame, FreshInstallationAndBadInput) {
  ServerProcess server;
  ASSERT_FALSE(server.URL().empty());
  Device d(server.URL(), Device::Secrets::Memory);

  base::Json st = d.Post("/status");
  EXPECT_EQ(st["state"], "onboarding");
  EXPECT_EQ(st["archiveId"], "");
  EXPECT_EQ(st["quota"], (base::Json{{"storedBytes", 0}, {"quotaBytes", 0}}));
  EXPECT_EQ(st["email"], "");
  EXPECT_EQ(st["serverUrl"], server.URL());
  EXPECT_EQ(st["dev"], false);
  EXPECT_EQ(st["brand"], (base::Json{{"product", "Vellumark"},
                                     {"name", "vellumark-archive"},
                                     {"support", "https://support.example"}}));
  EXPECT_EQ(st["update"], "idle");
  EXPECT_EQ(st["updateVersion"], "");
  EXPECT_EQ(st["updateError"], "");
  EXPECT_EQ(st["version"], "1.2.3");
  EXPECT_EQ(
      st["sync"],
      (base::Json{
          {"active", false}, {"folder", ""}, {"archived", 0}, {"total", 0}, {"accountUuid", ""}}));
  EXPECT_FALSE(st.contains("rev"));

  d.svc->SetUpdateStatusFunc([] { return std::make_tuple("downloading", "2.0.0", ""); });
  d.svc->OnSyncProgress({"acc-1", "INBOX", 5, 9});
  d.svc->SetSyncActive(false);
  st = d.Post("/status");
  EXPECT_EQ(st["update"], "downloading");
  EXPECT_EQ(st["updateVersion"], "2.0.0");
  EXPECT_EQ(st["sync"], (base::Json{{"active", false},
                                    {"folder", "INBOX"},
                                    {"archived", 5},
                                    {"total", 9},
                                    {"accountUuid", "acc-1"}}));

  // Overlapping works: the flag stays up until the last ends; a new work starts without
  // the last one's figures.
  d.svc->SetSyncActive(true);
  EXPECT_EQ(d.Post("/status")["sync"]["total"], 0);
  d.svc->SetSyncActive(true);
  d.svc->OnSyncProgress({"acc-1", "INBOX", 2, 9});
  d.svc->SetSyncActive(false);
  EXPECT_EQ(d.Post("/status")["sync"]["active"], true);
  d.svc->SetSyncActive(false);
  EXPECT_EQ(d.Post("/status")["sync"]["active"], false);
  d.svc->SetSyncActive(false);  // one too many changes nothing
  d.svc->SetSyncActive(true);
  EXPECT_EQ(d.Post("/status")["sync"]["active"], true);
  d.svc->SetSyncActive(false);

  // Bodies that do not decode, on every decoding route.
  for (std::string route : {"/onboard", "/unlock", "/recoverWithPhrase", "/resetPassword",
                            "/respondDeviceRequest", "/detectProvider"}) {
    for (std::string body :
         {"", "{", "[1]", "\"x\"", R"({"Email": 5, "Password": [], "RequestId": 1})"}) {
      Response r = d.Raw(route, body);
      EXPECT_EQ(r.status, 400) << route << " " << body;
      auto j = base::ParseJSON(r.body);
      ASSERT_TRUE(j.has_value()) << r.body;
      EXPECT_TRUE((*j)["error"].get<std::string>().starts_with("bad request: ")) << r.body;
    }
  }
  EXPECT_EQ(d.Post("/resetPassword", {{"Password", "x"}}, 400),
            (base::Json{{"error", "no recovery in progress"}}));
  // Lower-case keys are accepted; a missing field is a 400 naming it, a failure of the
  // operation a 500 with its text.
  EXPECT_EQ(d.Post("/unlock", {{"email", ""}, {"password", "x"}}, 400),
            (base::Json{{"error", "bad request: Email is required"}}));
  EXPECT_EQ(d.Post("/onboard", {{"Email", "a@example.com"}, {"Password", ""}}, 400),
            (base::Json{{"error", "bad request: Password is required"}}));
  EXPECT_EQ(d.Post("/recoverWithPhrase", {{"Email", "a@example.com"}, {"Phrase", "one two"}}, 500),
            (base::Json{{"error", "crypto: invalid recovery phrase"}}));

  // Linking routes without a join or an approver.
  EXPECT_EQ(d.Post("/joinStatus"), (base::Json{{"status", "none"}}));
  EXPECT_EQ(d.Post("/joinCancel"), (base::Json{{"ok", true}}));
  EXPECT_EQ(d.Post("/pendingDeviceRequests"), (base::Json{{"requests", base::Json::array()}}));
  EXPECT_EQ(d.Post("/respondDeviceRequest", {{"RequestId", "nope"}, {"Approve", true}}, 400),
            (base::Json{{"error", "bad request: RequestId names no pending device request"}}));

  // Locked guards and the favicon's own check.
  Response locked;
  EXPECT_EQ(d.svc->UnlockedDB(&locked), nullptr);
  EXPECT_EQ(locked.status, 401);
  EXPECT_EQ(locked.body, "{\"error\":\"archive is locked\"}\n");
  Response fav = d.Raw("/favicon?domain=example.com", "", "GET");
  EXPECT_EQ(fav.status, 401);
  EXPECT_EQ(fav.body, "locked\n");

  // Routes of features outside this build, and wrong methods.
  EXPECT_EQ(d.Raw("/noSuchRoute", "{}").status, 404);
  EXPECT_EQ(d.Raw("/status", "", "GET").status, 405);
  EXPECT_EQ(d.Post("/detectLocale"), (base::Json{{"locale", "en"}}));
  base::Json provider = d.Post("/detectProvider", {{"Email", "someone@gmail.com"}});
  EXPECT_TRUE(provider.contains("known")) << provider;

  // Onboarding refused (here: without an address): nothing is stored, the service stays
  // locked.
  d.Post("/onboard", {{"Email", ""}, {"Password", "pw"}}, 400);
  EXPECT_EQ(static_cast<keychain::MemStore&>(*d.ks).Size(), 0u);
  EXPECT_EQ(d.State(), "onboarding");
}

// --- Access with the real secret store -----------------------------------------------------

TEST(LocalAPIAccess, OnboardUnlockRecoverAndReset) {
  if (!HaveKeyring()) GTEST_SKIP() << "needs gnome-keyring (scripts/with-services)";
  const std::string icons = TempDir();
  std::ofstream(icons + "/example.com.png") << "PNGDATA";
  ServerProcess server({"--favicon-dir", icons});
  ASSERT_FALSE(server.URL().empty());
  Device d(server.URL(), Device::Secrets::Keyring);
  const std::string email = Email();

  base::Json onboarded = d.Post("/onboard", {{"Email", email}, {"Password", "first pw"}});
  std::string phrase = onboarded["recoveryPhrase"];
  EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 11) << "12 words";

  base::Json st = d.Post("/status");
  EXPECT_EQ(st["state"], "unlocked");
  std::string archive = st["archiveId"];
  EXPECT_FALSE(archive.empty());
  EXPECT_EQ(st["email"], email);
  EXPECT_EQ(st["sync"]["saved"], 0);
  EXPECT_TRUE(st.contains("rev"));
  EXPECT_GT(st["quota"]["quotaBytes"].get<int64_t>(), 0);
  // The favicon once unlocked: without a domain, and a domain the server cannot serve.
  Response fav = d.Raw("/favicon", "", "GET");
  EXPECT_EQ(fav.status, 400);
  EXPECT_EQ(fav.body, "domain required\n");
  fav = d.Raw("/favicon?domain=unknown.example", "", "GET");
  EXPECT_EQ(fav.status, 404);
  EXPECT_EQ(fav.body, "");
  // Icons come from the server's whole set, looked up here: a subdomain takes its
  // parent's, and the server never hears of a domain.
  fav = d.Raw("/favicon?domain=Mail.Example.COM", "", "GET");
  EXPECT_EQ(fav.status, 200);
  EXPECT_EQ(fav.body, "PNGDATA");
  std::filesystem::remove(icons + "/example.com.png");
  EXPECT_EQ(d.Raw("/favicon?domain=example.com", "", "GET").body, "PNGDATA");
  // The server writes its request line once the reply has gone out: wait for it.
  std::string log;
  EXPECT_TRUE(WaitUntil([&] {
    log = server.Log();
    return log.find("GET /v1/archive/favicons 200") != std::string::npos;
  })) << log;
  EXPECT_EQ(log.find("/v1/archive/favicon "), std::string::npos) << "a domain reached the server";
  std::filesystem::remove_all(icons);
  Response locked;
  EXPECT_EQ(d.svc->UnlockedDB(&locked), d.db.get());
  // The only root device is this one.
  auto roots = *d.db->AnchorDevices(kCtx);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(base::ToText(*d.ks->Get(boot::kItemDeviceID)), roots[0].DeviceID);

  // A new process unlocks silently on its first /status.
  d.Restart();
  st = d.Post("/status");
  EXPECT_EQ(st["state"], "unlocked");
  EXPECT_EQ(st["archiveId"], archive);

  // A stale stored secret (the password changed elsewhere, which also ends the kept
  // session): the silent unlock fails once and is not retried.
  ASSERT_TRUE(d.ks->Set(boot::kItemAuthSecret, base::Bytes(32, 1)));
  ASSERT_TRUE(d.ks->Set(boot::kItemSessionToken, base::AsBytes("ended")));
  d.Restart();
  EXPECT_EQ(d.State(), "locked");
  EXPECT_EQ(d.State(), "locked");
  base::Json wrong = d.Post("/unlock", {{"Email", email}, {"Password", "not it"}}, 500);
  EXPECT_FALSE(wrong["error"].get<std::string>().empty());
  EXPECT_EQ(d.State(), "locked");
  EXPECT_EQ(d.Post("/unlock", {{"Email", email}, {"Password", "first pw"}}),
            (base::Json{{"ok", true}, {"pending", false}}));
  EXPECT_EQ(d.State(), "unlocked");
  // The unlock stored the current secret: the next process unlocks silently again.
  d.Restart();
  EXPECT_EQ(d.State(), "unlocked");

  // Recovery with the phrase (blanks around it), then a new password.
  d.Restart();
  ASSERT_TRUE(d.ks->Set(boot::kItemAuthSecret, base::Bytes(32, 1)));
  EXPECT_EQ(d.Post("/recoverWithPhrase", {{"Email", email}, {"Phrase", "  " + phrase + "\n"}}),
            (base::Json{{"ok", true}}));
  EXPECT_EQ(d.Post("/resetPassword", {{"Password", "second pw"}}),
            (base::Json{{"ok", true}, {"pending", false}}));
  EXPECT_EQ(d.Post("/resetPassword", {{"Password", "third pw"}}, 400),
            (base::Json{{"error", "no recovery in progress"}}));
  d.Restart();
  EXPECT_EQ(d.State(), "unlocked") << "the reset stored the new secret";
  d.Post("/unlock", {{"Email", email}, {"Password", "first pw"}}, 500);
  EXPECT_EQ(d.Post("/unlock", {{"Email", email}, {"Password", "second pw"}}),
            (base::Json{{"ok", true}, {"pending", false}}));

  // Records that fail verification (here this device's own, against a trusted key that
  // no longer matches it) stop changes from applying: /status says so until a pull
  // verifies again.
  EXPECT_FALSE(d.Post("/status")["sync"].contains("verificationError"));
  {
    base::sqlite::Conn c = d.db->Acquire();
    ASSERT_TRUE(
        c.Run("UPDATE devices SET pub_key = ? WHERE device_id = ?",
              {base::sqlite::Blob(base::Bytes(32, 7)), base::sqlite::Text(roots[0].DeviceID)}));
  }
  d.Post("/createFolder", {{"ParentUuid", ""}, {"Name", "Forged"}});
  st = d.Post("/status");
  EXPECT_THAT(st["sync"].value("verificationError", ""),
              ::testing::AllOf(::testing::StartsWith("sync: change log verification failed: "),
                               ::testing::HasSubstr("bad device signature at seq")));
  {
    base::sqlite::Conn c = d.db->Acquire();
    ASSERT_TRUE(
        c.Run("UPDATE devices SET pub_key = ? WHERE device_id = ?",
              {base::sqlite::Blob(roots[0].PublicKey), base::sqlite::Text(roots[0].DeviceID)}));
  }
  d.Post("/createFolder", {{"ParentUuid", ""}, {"Name", "Good"}});
  EXPECT_FALSE(d.Post("/status")["sync"].contains("verificationError"));

  // /reset stops everything and forgets the archive on this device.
  EXPECT_EQ(d.Post("/reset", {{"Confirm", true}}), (base::Json{{"ok", true}}));
  EXPECT_EQ(d.svc->LiveTasks(), 0);
  st = d.Post("/status");
  EXPECT_EQ(st["state"], "onboarding");
  EXPECT_EQ(st["archiveId"], "");
  EXPECT_EQ(st["email"], "");
  EXPECT_FALSE(st["sync"].contains("saved"));
  for (auto item : {boot::kItemDeviceID, boot::kItemAccountEmail, boot::kItemAuthSecret}) {
    EXPECT_THAT(d.ks->Get(item), base::testing::FailedWith(keychain::ErrNotPresent)) << item;
  }
  EXPECT_TRUE(d.db->AnchorDevices(kCtx)->empty());
  Response after;
  EXPECT_EQ(d.svc->UnlockedDB(&after), nullptr);

  // The password still opens the archive, but this installation now has no device of
  // its own: the unlock starts a join instead of a session.
  EXPECT_EQ(d.Post("/unlock", {{"Email", email}, {"Password", "second pw"}}),
            (base::Json{{"ok", true}, {"pending", true}}));
  EXPECT_EQ(d.State(), "onboarding");
  EXPECT_EQ(d.Post("/joinStatus")["status"], "pending");
  EXPECT_EQ(d.Post("/reset", {{"Confirm", true}}), (base::Json{{"ok", true}}));
  EXPECT_EQ(d.Post("/joinStatus"), (base::Json{{"status", "none"}}));
  EXPECT_TRUE(WaitUntil([&] { return d.svc->LiveTasks() == 0; }));
}

// Locking ends the session in memory; only the password opens the archive again, in
// this process and, with "ask at start", in the next ones.
TEST(LocalAPIAccess, LockAndAskForThePasswordAtStart) {
  if (!HaveKeyring()) GTEST_SKIP() << "needs gnome-keyring (scripts/with-services)";
  ServerProcess server;
  ASSERT_FALSE(server.URL().empty());
  Device d(server.URL(), Device::Secrets::Keyring);
  const std::string email = Email();
  d.Post("/onboard", {{"Email", email}, {"Password", "lock pw"}});
  EXPECT_EQ(d.State(), "unlocked");
  EXPECT_EQ(d.Post("/lockSettings"), (base::Json{{"askAtStart", false}}));

  Response malformed = d.Raw("/lock", "not json");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(d.State(), "unlocked") << "a malformed body locks nothing";
  EXPECT_EQ(d.Post("/lock"), (base::Json{{"locked", true}}));
  EXPECT_EQ(d.State(), "locked");
  EXPECT_EQ(d.State(), "locked") << "no silent unlock after a lock";
  EXPECT_EQ(d.svc->engine(), nullptr);
  EXPECT_TRUE(WaitUntil([&] { return d.svc->LiveTasks() == 0; }));
  d.Post("/accounts", base::Json::object(), 401);
  d.Post("/unlock", {{"Email", email}, {"Password", "not it"}}, 500);
  EXPECT_EQ(d.State(), "locked");
  EXPECT_EQ(d.Post("/unlock", {{"Email", email}, {"Password", "lock pw"}}),
            (base::Json{{"ok", true}, {"pending", false}}));
  EXPECT_EQ(d.State(), "unlocked");
  d.Post("/accounts");

  // Asking at every start: a new process waits for the password.
  d.Post("/setLockSettings", base::Json::object(), 400);
  EXPECT_EQ(d.Post("/setLockSettings", {{"AskAtStart", true}}), (base::Json{{"askAtStart", true}}));
  d.Restart();
  EXPECT_EQ(d.State(), "locked");
  EXPECT_EQ(d.Post("/lockSettings"), (base::Json{{"askAtStart", true}}));
  EXPECT_EQ(d.Post("/unlock", {{"Email", email}, {"Password", "lock pw"}}),
            (base::Json{{"ok", true}, {"pending", false}}));
  EXPECT_EQ(d.Post("/setLockSettings", {{"AskAtStart", false}}),
            (base::Json{{"askAtStart", false}}));
  d.Restart();
  EXPECT_EQ(d.State(), "unlocked") << "the silent unlock is back";
}

// Without a working secret store the archive is still made, and the reply says this
// device will not remember it.
TEST(LocalAPIAccess, OnboardingTellsWhenTheDeviceCannotRememberTheArchive) {
  ServerProcess server;
  ASSERT_FALSE(server.URL().empty());
  for (bool store_works : {true, false}) {
    SCOPED_TRACE(store_works ? "with a secret store" : "without one");
    Device d(server.URL(), Device::Secrets::Memory);
    if (!store_works) {
      static_cast<keychain::MemStore*>(d.ks.get())
          ->FailNext("set", base::Error::New("keychain: the secret service is not running"));
    }
    base::Json reply = d.Post("/onboard", {{"Email", Email()}, {"Password", "pw pw pw"}});
    EXPECT_EQ(reply["remembered"], store_works);
    EXPECT_FALSE(reply["recoveryPhrase"].get<std::string>().empty());
    EXPECT_EQ(d.State(), "unlocked") << "the archive is usable in this process either way";
  }
}

// Deletes every secret-store item of the installation, as a reset keyring or a home
// folder copied without its keyring does; the state database stays.
void LoseSecrets(Device& d) {
  if (auto id = d.ks->Get(boot::kItemDeviceID)) {
    std::string device_id = base::ToText(*id);
    (void)d.ks->Delete(boot::DeviceKEKItem(device_id));
    (void)d.ks->Delete(boot::DeviceSigningItem(device_id));
  }
  for (auto item : {boot::kItemDeviceID, boot::kItemAccountEmail, boot::kItemAuthSecret}) {
    (void)d.ks->Delete(item);
  }
}

bool HasDevice(statedb::DB& db, const std::string& id) {
  auto devices = db.Devices(kCtx);
  if (!devices) return false;
  for (const auto& d : *devices) {
    if (d.DeviceID == id) return true;
  }
  return false;
}

// An archive onboarded on a database that another archive left behind starts from an
// empty database: neither the old rows nor the old cursor, which would hide the new
// archive's records below it.
TEST(LocalAPIAccess, ANewArchiveOnAnOldDatabaseStartsEmpty) {
  if (!HaveKeyring()) GTEST_SKIP() << "needs gnome-keyring (scripts/with-services)";
  ServerProcess server;
  ASSERT_FALSE(server.URL().empty());
  Device d(server.URL(), Device::Secrets::Keyring);
  d.Post("/onboard", {{"Email", Email()}, {"Password", "old pw"}});
  auto old_engine = d.svc->engine();
  ASSERT_NE(old_engine, nullptr);
  auto stray = *devices::NewIdentity();
  VL_ASSERT_OK(old_engine->RegisterDevice(kCtx, stray.ID, stray.Pub));
  VL_ASSERT_OK(old_engine->PullAndApply(kCtx));
  old_engine.reset();
  ASSERT_EQ(d.Post("/status")["rev"], 1);

  LoseSecrets(d);
  d.Restart();
  ASSERT_EQ(d.State(), "onboarding");
  d.Post("/onboard", {{"Email", Email()}, {"Password", "new pw"}});
  base::Json st = d.Post("/status");
  EXPECT_EQ(st["state"], "unlocked");
  EXPECT_EQ(st["rev"], 0) << "the old archive's cursor survived";
  EXPECT_FALSE(HasDevice(*d.db, stray.ID)) << "the old archive's rows survived";
  const std::string me = base::ToText(*d.ks->Get(boot::kItemDeviceID));
  auto roots = *d.db->AnchorDevices(kCtx);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].DeviceID, me);

  // The new archive's first record is applied, not taken for one already seen.
  auto engine = d.svc->engine();
  auto other = *devices::NewIdentity();
  VL_ASSERT_OK(engine->RegisterDevice(kCtx, other.ID, other.Pub));
  VL_ASSERT_OK(engine->PullAndApply(kCtx));
  EXPECT_TRUE(HasDevice(*d.db, other.ID));
  EXPECT_EQ(d.Post("/status")["rev"], 1);
}

// --- A session being built ------------------------------------------------------------------

// A loopback TCP forwarder to the archive server that can hold every request whose bytes
// contain `needle` until the test releases it.
class GateProxy {
 public:
  GateProxy(const std::string& upstream_url, std::string needle) : needle_(std::move(needle)) {
    auto colon = upstream_url.rfind(':');
    upstreamPort_ = static_cast<uint16_t>(std::stoi(upstream_url.substr(colon + 1)));
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listen_, 16) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "proxy listen failed";
      return;
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~GateProxy() {
    Release();
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : pipes_) t.join();
    for (int fd : fds_) close(fd);
    close(listen_);
  }
  const std::string& URL() const { return url_; }

  void Arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  // Waits until a matching request is being held.
  bool WaitHeld(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return held_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    armed_ = false;
    cv_.notify_all();
  }
  int Held() {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int u = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(upstreamPort_);
      if (connect(u, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(c);
        close(u);
        continue;
      }
      std::lock_guard lock(mu_);
      fds_.push_back(c);
      fds_.push_back(u);
      pipes_.emplace_back([this, c, u] { relay(c, u); });
    }
  }
  // Copies both directions until either side closes; holds the client's matching bytes.
  void relay(int client, int upstream) {
    char buf[16384];
    pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    while (!stop_) {
      if (poll(p, 2, 200) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          shutdown(client, SHUT_RDWR);
          shutdown(upstream, SHUT_RDWR);
          return;
        }
        if (i == 0 &&
            std::string_view(buf, static_cast<size_t>(n)).find(needle_) != std::string_view::npos) {
          std::unique_lock lock(mu_);
          if (armed_) {
            ++held_;
            cv_.notify_all();
            cv_.wait(lock, [&] { return !armed_; });
          }
        }
        if (send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  std::string needle_;
  uint16_t upstreamPort_ = 0;
  int listen_ = -1;
  std::string url_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  int held_ = 0;
  std::vector<int> fds_;
  std::vector<std::thread> pipes_;
};

// Building the session holds the service's lock across a server request (the entitlement
// fetch). Requests arriving meanwhile wait for it and then see the unlocked archive; none
// of them may answer "locked" or 401 from the half-built state.
TEST(LocalAPIAccess, StatusAndGuardsWaitWhileTheSessionIsBuilt) {
  ServerProcess server;
  ASSERT_FALSE(server.URL().empty());
  GateProxy gate(server.URL(), "/archive/entitlement");
  ASSERT_FALSE(gate.URL().empty());
  Device d(gate.URL(), Device::Secrets::Memory);
  d.Post("/onboard", {{"Email", Email()}, {"Password", "gate pw"}});
  ASSERT_EQ(d.State(), "unlocked");

  // A new process: its first /status unlocks silently and stops inside the session build.
  d.Restart();
  gate.Arm();
  auto first = std::async(std::launch::async, [&] { return d.State(); });
  ASSERT_TRUE(gate.WaitHeld(120s)) << "the session build never fetched the entitlement";

  auto status = std::async(std::launch::async, [&] { return d.Post("/status"); });
  auto guarded = std::async(std::launch::async,
                            [&] { return d.Raw("/favicon?domain=unknown.example", "", "GET"); });
  // Neither may finish while the build is held. (If one is slow to start, the checks
  // below still hold; they only lose the chance to catch an early answer.)
  EXPECT_EQ(status.wait_for(500ms), std::future_status::timeout);
  EXPECT_EQ(guarded.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);
  gate.Release();

  EXPECT_EQ(first.get(), "unlocked");
  base::Json st = status.get();
  EXPECT_EQ(st["state"], "unlocked");
  EXPECT_FALSE(st["archiveId"].get<std::string>().empty());
  EXPECT_TRUE(st.contains("rev"));
  Response fav = guarded.get();
  EXPECT_EQ(fav.status, 404) << "answered from the locked state: " << fav.body;
  EXPECT_EQ(gate.Held(), 1) << "the waiting /status must not start a second unlock";
}

// --- Device linking ---------------------------------------------------------------------------

// A connection of the test itself to the archive's device link, to see and forge frames.
struct Tap {
  explicit Tap(const std::string& url, const std::string& token) {
    client = std::move(*cloudapi::Client::New(url));
    client->SetSessionToken(token);
    link = std::move(*client->DeviceLinkWS(kCtx));
  }
  void Send(const proto::DeviceLinkMsg& m) { ASSERT_TRUE(link->WriteText(kCtx, proto::Encode(m))); }
  // The next join request of the device with this id.
  proto::DeviceLinkMsg NextJoinRequest(const std::string& device_id) {
    while (true) {
      auto msg = link->Read(kCtx.WithTimeout(90s));
      if (!msg) {
        ADD_FAILURE() << msg.error().Text();
        return {};
      }
      auto m = proto::Decode<proto::DeviceLinkMsg>(msg->Data);
      if (m && m->Type == "join_request" && m->DeviceID == device_id) return *m;
    }
  }
  std::unique_ptr<cloudapi::Client> client;
  std::unique_ptr<cloudapi::DeviceLink> link;
};

class DeviceJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveKeyring()) GTEST_SKIP() << "needs gnome-keyring (scripts/with-services)";
    server = std::make_unique<ServerProcess>();
    ASSERT_FALSE(server->URL().empty());
    a = std::make_unique<Device>(server->URL(), Device::Secrets::Keyring);
    email = Email();
    a->Post("/onboard", {{"Email", email}, {"Password", kPassword}});
    ASSERT_EQ(a->State(), "unlocked");
  }
  void TearDown() override {
    for (auto* d : {b.get(), a.get()}) {
      if (d == nullptr) continue;
      d->Post("/reset", {{"Confirm", true}});
      EXPECT_TRUE(WaitUntil([&] { return d->svc->LiveTasks() == 0; }));
    }
  }
  // A new installation that unlocks with the password and so starts a join.
  std::unique_ptr<Device> NewDevice(ServiceConfig cfg = {}) {
    auto d = std::make_unique<Device>(server->URL(), Device::Secrets::Keyring, cfg);
    EXPECT_EQ(d->Post("/unlock", {{"Email", email}, {"Password", kPassword}}),
              (base::Json{{"ok", true}, {"pending", true}}));
    return d;
  }
  // Waits until A lists the request of the device with this id, and returns its id.
  std::string AwaitRequest(const std::string& device_id) {
    std::string request_id;
    EXPECT_TRUE(WaitUntil([&] {
      base::Json listed = a->Post("/pendingDeviceRequests");
      for (const auto& r : listed["requests"]) {
        if (r["deviceId"] == device_id) request_id = r["requestId"];
      }
      return !request_id.empty();
    })) << "request of "
        << device_id << " never listed";
    return request_id;
  }
  std::string AwaitJoinEnd(Device& d) {
    std::string status;
    EXPECT_TRUE(WaitUntil([&] {
      status = d.Post("/joinStatus")["status"];
      return status != "pending";
    }));
    return status;
  }

  static constexpr const char* kPassword = "device pw";
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<Device> a, b;
  std::string email;
};

TEST_F(DeviceJoin, ApprovedDeviceBootstrapsAndBothVerifyEachOther) {
  // A publishes a snapshot and appends after it, so B loads the snapshot and then pulls.
  auto engA = a->svc->engine();
  ASSERT_NE(engA, nullptr);
  auto early = *devices::NewIdentity();
  VL_ASSERT_OK(engA->RegisterDevice(kCtx, early.ID, early.Pub));
  VL_ASSERT_OK(engA->PullAndApply(kCtx));
  VL_ASSERT_OK(engA->PushSnapshot(kCtx));
  auto late = *devices::NewIdentity();
  VL_ASSERT_OK(engA->RegisterDevice(kCtx, late.ID, late.Pub));
  VL_ASSERT_OK(engA->PullAndApply(kCtx));

  b = NewDevice();
  EXPECT_EQ(b->State(), "onboarding");
  base::Json js = b->Post("/joinStatus");
  EXPECT_EQ(js["status"], "pending");
  std::string b_id = js["deviceId"];
  std::string request = AwaitRequest(b_id);
  // Repeated every 300 ms: still listed once after several repeats.
  std::this_thread::sleep_for(1500ms);
  base::Json listed = a->Post("/pendingDeviceRequests")["requests"];
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["requestId"], request);

  EXPECT_EQ(a->Post("/respondDeviceRequest", {{"RequestId", request}, {"Approve", true}}),
            (base::Json{{"ok", true}}));
  EXPECT_EQ(a->Post("/pendingDeviceRequests")["requests"].size(), 0u);
  EXPECT_EQ(a->Post("/respondDeviceRequest", {{"RequestId", request}, {"Approve", true}}, 400),
            (base::Json{{"error", "bad request: RequestId names no pending device request"}}));

  ASSERT_EQ(AwaitJoinEnd(*b), "approved") << b->Post("/joinStatus");
  base::Json st = b->Post("/status");
  EXPECT_EQ(st["state"], "unlocked");
  EXPECT_EQ(st["archiveId"], a->Post("/status")["archiveId"]);
  EXPECT_EQ(base::ToText(*b->ks->Get(boot::kItemDeviceID)), b_id);
  EXPECT_EQ(base::ToText(*b->ks->Get(boot::kItemAccountEmail)), email);
  // A is B's root; B's own device_paired record and A's records around the snapshot
  // are applied.
  auto a_id = base::ToText(*a->ks->Get(boot::kItemDeviceID));
  auto rootsB = *b->db->AnchorDevices(kCtx);
  ASSERT_EQ(rootsB.size(), 1u);
  EXPECT_EQ(rootsB[0].DeviceID, a_id);
  auto has = [](statedb::DB& db, const std::string& id) {
    auto devices = *db.Devices(kCtx);
    for (const auto& d : devices) {
      if (d.DeviceID == id) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(*b->db, b_id));
  EXPECT_TRUE(has(*b->db, early.ID));
  EXPECT_TRUE(has(*b->db, late.ID));

  // A record written by B verifies and applies on A.
  auto engB = b->svc->engine();
  ASSERT_NE(engB, nullptr);
  auto third = *devices::NewIdentity();
  VL_ASSERT_OK(engB->RegisterDevice(kCtx, third.ID, third.Pub));
  VL_ASSERT_OK(engA->PullAndApply(kCtx));
  EXPECT_TRUE(has(*a->db, third.ID));

  // B's silent unlock works in a new process with the joined identity.
  b->Restart();
  EXPECT_EQ(b->State(), "unlocked");
}

// The approval goes out only once the new device's key is in the log: a device whose
// first record nobody can verify would stop every device's pull for good. When the record
// cannot be appended, the user gets an error and the request stays to be tried again.
TEST_F(DeviceJoin, ApprovalWaitsForTheDeviceRecord) {
  b = NewDevice();
  std::string b_id = b->Post("/joinStatus")["deviceId"];
  std::string request = AwaitRequest(b_id);
  // A's session ends on the server, so nothing A appends is accepted.
  auto other = std::move(*cloudapi::Client::New(server->URL()));
  other->SetSessionToken(a->client->SessionToken());
  VL_ASSERT_OK(other->Logout(kCtx));
  auto cursor_before = *a->db->Cursor(kCtx);

  base::Json reply =
      a->Post("/respondDeviceRequest", {{"RequestId", request}, {"Approve", true}}, 500);
  EXPECT_THAT(reply["error"].get<std::string>(), ::testing::HasSubstr("record device " + b_id));
  base::Json listed = a->Post("/pendingDeviceRequests")["requests"];
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["requestId"], request);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(b->Post("/joinStatus")["status"], "pending") << "no approval reached the new device";
  EXPECT_EQ(a->db->Cursor(kCtx)->Seq, cursor_before.Seq);
}

// A secret store whose writes of one item wait until the test lets them go, whatever
// the caller's cancellation: a store call stuck on a keyring prompt.
class GatedStore final : public keychain::Store {
 public:
  GatedStore(std::unique_ptr<keychain::Store> inner, std::string gated)
      : inner_(std::move(inner)), gated_(std::move(gated)) {}
  base::Result<base::Bytes> Get(std::string_view n) override { return inner_->Get(n); }
  base::Status Delete(std::string_view n) override { return inner_->Delete(n); }
  base::Status Set(std::string_view n, base::ByteView v) override {
    if (n == gated_) {
      std::unique_lock lock(mu_);
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    }
    return inner_->Set(n, v);
  }
  bool WaitHeld(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return held_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::unique_ptr<keychain::Store> inner_;
  std::string gated_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, open_ = false;
};

// /reset waits for a join that is finishing: a device id stored after the reset
// deleted the items would make the installation a member again behind the user's back.
TEST_F(DeviceJoin, ResetWaitsForAFinishingJoin) {
  b = std::make_unique<Device>(server->URL(), Device::Secrets::Keyring);
  auto* gate = new GatedStore(std::move(b->ks), std::string(boot::kItemDeviceID));
  b->ks.reset(gate);
  b->Restart();
  EXPECT_EQ(b->Post("/unlock", {{"Email", email}, {"Password", kPassword}}),
            (base::Json{{"ok", true}, {"pending", true}}));
  std::string request = AwaitRequest(b->Post("/joinStatus")["deviceId"]);
  EXPECT_EQ(a->Post("/respondDeviceRequest", {{"RequestId", request}, {"Approve", true}}),
            (base::Json{{"ok", true}}));
  ASSERT_TRUE(gate->WaitHeld(90s)) << "the join never stored its device id";

  auto reset = std::async(std::launch::async, [&] {
    return b->Post("/reset", {{"Confirm", true}});
  });
  // Longer than the wait for any runner.
  EXPECT_EQ(reset.wait_for(7s), std::future_status::timeout)
      << "/reset went on while the join was still storing";
  gate->Open();
  EXPECT_EQ(reset.get(), (base::Json{{"ok", true}}));
  EXPECT_THAT(b->ks->Get(boot::kItemDeviceID), base::testing::FailedWith(keychain::ErrNotPresent));
  EXPECT_EQ(b->State(), "onboarding");
  EXPECT_EQ(b->Post("/joinStatus"), (base::Json{{"status", "none"}}));
}

TEST_F(DeviceJoin, DenyCancelAndDeadline) {
  b = NewDevice();
  std::string request = AwaitRequest(b->Post("/joinStatus")["deviceId"]);
  auto cursor_before = *a->db->Cursor(kCtx);
  EXPECT_EQ(a->Post("/respondDeviceRequest", {{"RequestId", request}, {"Approve", false}}),
            (base::Json{{"ok", true}}));
  EXPECT_EQ(AwaitJoinEnd(*b), "denied");
  EXPECT_EQ(b->State(), "onboarding");
  VL_ASSERT_OK(a->svc->engine()->PullAndApply(kCtx));
  EXPECT_EQ(a->db->Cursor(kCtx)->Seq, cursor_before.Seq) << "a denial writes no record";

  // A second unlock replaces the attempt with a new identity and request id; cancel.
  std::string first_id = b->Post("/joinStatus")["deviceId"];
  b->Post("/unlock", {{"Email", email}, {"Password", kPassword}});
  std::string second_id = b->Post("/joinStatus")["deviceId"];
  EXPECT_NE(first_id, second_id);
  EXPECT_EQ(b->Post("/joinCancel"), (base::Json{{"ok", true}}));
  EXPECT_EQ(b->Post("/joinStatus"), (base::Json{{"status", "none"}}));
  EXPECT_TRUE(WaitUntil([&] { return b->svc->LiveTasks() == 0; }));

  // Nobody answers: the attempt ends at its (shortened) deadline.
  ServiceConfig quick;
  quick.JoinTimeout = 2s;
  auto c = NewDevice(quick);
  EXPECT_EQ(AwaitJoinEnd(*c), "error");
  EXPECT_EQ(c->Post("/joinStatus")["error"], "context deadline exceeded");
  EXPECT_TRUE(WaitUntil([&] { return c->svc->LiveTasks() == 0; }));
  EXPECT_EQ(c->State(), "onboarding");
}

TEST_F(DeviceJoin, ForgedFramesAreNeitherListedNorAccepted) {
  Tap tap(server->URL(), a->client->SessionToken());

  // Malformed join requests relayed to A are never listed; a good one is.
  auto forged = *devices::NewIdentity();
  auto victim = base::ToText(*a->ks->Get(boot::kItemDeviceID));
  auto request = [&](std::string rid, std::string did, std::string pub) {
    proto::DeviceLinkMsg m;
    m.Type = "join_request";
    m.RequestID = std::move(rid);
    m.DeviceID = std::move(did);
    m.SigningPub = std::move(pub);
    m.Name = "forged";
    return m;
  };
  const std::string good_pub = base::Base64Encode(forged.Pub);
  tap.Send(request("", forged.ID, good_pub));
  tap.Send(request("rid-blank", "has blank", good_pub));
  tap.Send(request("rid-short", forged.ID, base::Base64Encode(base::Bytes(31, 1))));
  tap.Send(request("rid-victim", victim, good_pub));  // would re-key device A
  tap.Send(request("rid-good", forged.ID, good_pub));
  std::string listed = AwaitRequest(forged.ID);
  EXPECT_EQ(listed, "rid-good");
  EXPECT_EQ(a->Post("/pendingDeviceRequests")["requests"].size(), 1u);

  // A frame that is not a device-link message makes A reconnect; it lists again after.
  ASSERT_TRUE(tap.link->WriteText(kCtx, "not json"));
  auto again = *devices::NewIdentity();
  std::string again_id;
  EXPECT_TRUE(WaitUntil([&] {
    tap.Send(request("rid-again", again.ID, base::Base64Encode(again.Pub)));
    base::Json listed = a->Post("/pendingDeviceRequests");
    for (const auto& r : listed["requests"]) {
      if (r["deviceId"] == again.ID) return true;
    }
    return false;
  }));

  // B receives an approval whose anchor was sealed for another request id: it is
  // refused, and B stays without an archive.
  b = NewDevice();
  proto::DeviceLinkMsg req = tap.NextJoinRequest(b->Post("/joinStatus")["deviceId"]);
  ASSERT_FALSE(req.RequestID.empty());
  auto client = std::move(*cloudapi::Client::New(server->URL()));
  struct Auth final : boot::AuthClient {
    cloudapi::Client* c;
    base::Result<proto::SaltResponse> FetchSalt(const base::Context& x,
                                                std::string_view u) override {
      return c->FetchSalt(x, u);
    }
    base::Result<proto::LoginResponse> Login(const base::Context& x, std::string_view u,
                                             std::string_view s) override {
      return c->Login(x, u, s);
    }
    base::Result<std::vector<proto::WrappedADK>> GetWraps(const base::Context& x) override {
      return c->GetWraps(x);
    }
  } auth;
  auth.c = client.get();
  auto adk = boot::Unlock(kCtx, auth, email, kPassword);
  ASSERT_TRUE(adk.has_value()) << adk.error().Text();
  auto roots = *a->db->AnchorDevices(kCtx);
  std::vector<crypto::DeviceKey> keys;
  for (auto& r : roots) keys.push_back({r.DeviceID, r.PublicKey});
  proto::DeviceLinkMsg decision;
  decision.Type = "join_decision";
  decision.RequestID = req.RequestID;
  decision.Approved = true;
  decision.TrustAnchor = *devices::SealTrustAnchor("another-request", keys, adk->ADK);
  tap.Send(decision);
  EXPECT_EQ(AwaitJoinEnd(*b), "error");
  EXPECT_TRUE(
      b->Post("/joinStatus")["error"].get<std::string>().starts_with("decode trust anchor: "))
      << b->Post("/joinStatus");
  EXPECT_EQ(b->State(), "onboarding");
  EXPECT_THAT(b->ks->Get(boot::kItemDeviceID), base::testing::FailedWith(keychain::ErrNotPresent));

  // An approval without an anchor is refused the same way.
  b->Post("/unlock", {{"Email", email}, {"Password", kPassword}});
  req = tap.NextJoinRequest(b->Post("/joinStatus")["deviceId"]);
  decision.RequestID = req.RequestID;
  decision.TrustAnchor.clear();
  tap.Send(decision);
  EXPECT_EQ(AwaitJoinEnd(*b), "error");
  EXPECT_TRUE(
      b->Post("/joinStatus")["error"].get<std::string>().starts_with("decode trust anchor: "));
  tap.link->Close();
}

}  // namespace
}  // namespace vellumark::clientapi
