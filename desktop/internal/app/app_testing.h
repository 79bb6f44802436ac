// The fixture of the archiving tests: the project's archive server in-process on a
// loopback port, a real state database and sync engine, and the private Dovecot of
// scripts/with-services with a fresh mail user per test (tests skip without it).
#pragma once

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include "base/format.h"
#include "base/testing.h"
#include "base/uuid.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/cloudapi/client.h"
#include "desktop/internal/imapclient/session.h"
#include "desktop/internal/statedb/db.h"
#include "desktop/internal/sync/adapters.h"
#include "desktop/internal/sync/engine.h"
#include "desktop/internal/sync/fakes_testing.h"
#include "proto/testing.h"
#include "server/server.h"

namespace vellumark::app::apptest {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

inline base::Context Ctx() {
  return base::Context::Background().WithTimeout(std::chrono::minutes(5));
}

// A mail user of its own on the private Dovecot: added to its password file, which
// Dovecot reads again when it changes.
struct MailUser {
  std::string login;  // also the local part of the addresses used with it
  std::string password;
};

inline MailUser NewMailUser() {
  static std::mutex mu;
  static std::mt19937_64 rng(std::random_device{}());
  std::lock_guard lock(mu);
  MailUser u{base::Sprintf("arch%x", rng() & 0xffffffffffULL),
             base::Sprintf("pw-%x", rng() & 0xffffffffULL)};
  std::ofstream f(Env("IMAP_DIR") + "/users", std::ios::app);
  f << u.login << ":{PLAIN}" << u.password << "\n";
  f.close();
  // Dovecot reads the file again when its modification time changes, which has a
  // resolution of one second: move it on until the new user can log in.
  std::string path = Env("IMAP_DIR") + "/users";
  for (int attempt = 1; attempt <= 50; ++attempt) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
      timespec times[2] = {{0, UTIME_OMIT},
                           {std::max<time_t>(time(nullptr), st.st_mtime) + attempt, 0}};
      utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    auto s = imapclient::Connect(base::Context::Background(), Env("IMAP_HOST"),
                                 std::atoi(Env("IMAPS_PORT").c_str()), u.login, u.password);
    if (s) {
      (*s)->Close();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return u;
}

// A session of `user` on the private Dovecot, for filling mailboxes.
inline std::unique_ptr<imapclient::Session> Login(const MailUser& u) {
  auto s = imapclient::Connect(Ctx(), Env("IMAP_HOST"), std::atoi(Env("IMAPS_PORT").c_str()),
                               u.login, u.password);
  EXPECT_TRUE(s.has_value()) << base::testing::ErrorText(s);
  return s ? std::move(*s) : nullptr;
}

inline base::Status Create(imapclient::Session& s, const std::string& mailbox) {
  imapclient::Command cmd("CREATE");
  cmd.Mailbox(mailbox);
  VL_TRY(s.client().Execute(Ctx(), cmd));
  return base::Ok();
}

inline base::Status Delete(imapclient::Session& s, const std::string& mailbox) {
  imapclient::Command cmd("DELETE");
  cmd.Mailbox(mailbox);
  VL_TRY(s.client().Execute(Ctx(), cmd));
  return base::Ok();
}

inline base::Status Append(imapclient::Session& s, const std::string& mailbox,
                           const std::string& raw) {
  imapclient::Command cmd("APPEND");
  cmd.Mailbox(mailbox).Str(raw);
  VL_TRY(s.client().Execute(Ctx(), cmd));
  return base::Ok();
}

// A plain message; empty `message_id` or `date` leave the header out.
inline std::string Mail(int n, std::string_view message_id,
                        std::string_view date = "Tue, 15 Dec 2026 08:00:00 +0000") {
  std::string m;
  if (!message_id.empty()) m += base::Sprintf("Message-ID: <%s>\r\n", message_id);
  m += "From: Test Sender <sender@example.com>\r\nTo: someone@example.com\r\n";
  if (!date.empty()) m += base::Sprintf("Date: %s\r\n", date);
  m += base::Sprintf("Subject: message %d\r\n\r\nBody of message %d.\r\n", n, n);
  return m;
}

// One device of one archive on a fresh server, with its App. Connections to any host go
// to the private Dovecot (the provider table's hosts included); `hosts` records the
// host and port each connection asked for.
class ArchiveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("IMAP_HOST").empty())
      GTEST_SKIP() << "IMAP_HOST not set (run through scripts/with-services)";
    setenv("SSL_CERT_FILE", Env("IMAP_CA").c_str(), 1);
    dir_ = std::filesystem::temp_directory_path() / ("vl-app-" + base::NewUUID());
    std::filesystem::create_directories(dir_);
    server::Options o;
    o.Listen = "127.0.0.1:0";
    o.DataDir = (dir_ / "server").string();
    o.LogRequests = false;
    auto srv = server::Server::Start(o);
    ASSERT_TRUE(srv.has_value()) << srv.error().Text();
    srv_ = std::move(*srv);
    adk_ = base::RandomBytes(32);
    auto c = cloudapi::Client::New(srv_->BaseURL());
    ASSERT_TRUE(c.has_value());
    client_ = std::move(*c);
    proto::RegisterRequest reg =
        proto::testing::RandomRegistration("user-" + base::NewUUID().substr(0, 8) + "@example.org");
    auto r = client_->Register(Ctx(), reg);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    client_->SetSessionToken(r->SessionToken);
    backend_ = std::make_unique<sync::ClientBackend>(client_.get());
    faulty_ = std::make_unique<sync::FaultyBackend>(backend_.get());
    priv_ = base::Bytes(crypto_sign_SECRETKEYBYTES);
    pub_ = base::Bytes(crypto_sign_PUBLICKEYBYTES);
    crypto_sign_keypair(pub_.data(), priv_.data());
    OpenDevice();
  }

  void TearDown() override {
    app_.reset();
    engine_.reset();
    stores_.reset();
    db_.reset();
    if (srv_) srv_->Stop();
    srv_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // (Re)opens the state database, the engine and the App: what a restarted process has.
  void OpenDevice() {
    app_.reset();
    engine_.reset();
    stores_.reset();
    db_.reset();
    auto db = statedb::DB::Open((dir_ / "state.db").string());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
    VL_ASSERT_OK(db_->SeedRootDevice(Ctx(), "dev-a", pub_, ""));
    stores_ = std::make_unique<sync::DBStores>(db_.get());
    sync::EngineConfig ec;
    ec.ADK = adk_;
    ec.DevicePriv = priv_;
    ec.DeviceID = "dev-a";
    ec.Server = engine_server_ != nullptr ? engine_server_ : faulty_.get();
    ec.Messages = stores_.get();
    ec.Chain = stores_.get();
    ec.State = stores_.get();
    ec.Devices = stores_.get();
    auto e = sync::Engine::New(std::move(ec));
    ASSERT_TRUE(e.has_value()) << e.error().Text();
    engine_ = std::move(*e);
    Config cfg;
    cfg.ADK = adk_;
    cfg.DeviceID = "dev-a";
    cfg.Engine = engine_.get();
    cfg.Store = db_.get();
    cfg.BatchLimit = batch_limit_;
    cfg.BatchBytes = batch_bytes_;
    cfg.Remover = object_remover_;
    cfg.Objects = object_fetcher_ != nullptr ? object_fetcher_ : &fetcher_;
    cfg.Connect = [this](const base::Context& ctx, const std::string& host, int port,
                         std::string_view user,
                         std::string_view password) -> base::Result<std::unique_ptr<Mailbox>> {
      {
        std::lock_guard lock(mu_);
        hosts_.push_back(base::Sprintf("%s:%d", host, port));
      }
      auto mb = IMAPConnector()(ctx, Env("IMAP_HOST"), std::atoi(Env(imap_port_var_).c_str()), user,
                                password);
      if (mb && wrap_mailbox_) return wrap_mailbox_(std::move(*mb));
      return mb;
    };
    cfg.RetryWait = std::chrono::milliseconds(1);
    cfg.MailboxAttempts = mailbox_attempts_;
    cfg.Detect = [this](const base::Context&, std::string_view,
                        std::string_view) -> base::Result<std::pair<std::string, int>> {
      std::lock_guard lock(mu_);
      ++detects_;
      return std::pair<std::string, int>{"imap.example.test", 993};
    };
    cfg.Server = faulty_.get();
    cfg.Progress = [this](const SyncProgress& p) {
      std::lock_guard lock(mu_);
      progress_.push_back(p);
    };
    if (configure_) configure_(cfg);
    auto a = App::New(std::move(cfg));
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    app_ = std::move(*a);
  }

  // The records of the archive's log, in order, with their ops and payloads.
  std::vector<std::pair<std::string, std::string>> Records() {
    std::vector<std::pair<std::string, std::string>> out;
    uint64_t since = 0;
    for (;;) {
      auto page = backend_->PullLog(Ctx(), since);
      EXPECT_TRUE(page.has_value());
      if (!page || page->Records.empty()) return out;
      for (const auto& r : page->Records) {
        auto payload = crypto::Open(crypto::kKindLog, r.RecordUUID, r.PayloadCiphertext, adk_);
        out.emplace_back(r.Op, payload ? base::ToText(*payload) : "");
        since = r.Seq;
      }
    }
  }
  int CountOp(std::string_view op) {
    int n = 0;
    for (const auto& [o, p] : Records()) n += o == op;
    return n;
  }

  std::string Address(const MailUser& u, std::string_view domain = "example.test") {
    return u.login + "@" + std::string(domain);
  }

  std::filesystem::path dir_;
  std::unique_ptr<server::Server> srv_;
  std::unique_ptr<cloudapi::Client> client_;
  std::unique_ptr<sync::ClientBackend> backend_;
  std::unique_ptr<sync::FaultyBackend> faulty_;
  base::Bytes adk_, priv_, pub_;
  std::unique_ptr<statedb::DB> db_;
  std::unique_ptr<sync::DBStores> stores_;
  std::unique_ptr<sync::Engine> engine_;
  std::unique_ptr<App> app_;
  // The environment variable naming the port every connection goes to.
  const char* imap_port_var_ = "IMAPS_PORT";
  int batch_limit_ = kBatchLimit;
  int64_t batch_bytes_ = kBatchBytes;
  int mailbox_attempts_ = kMailboxAttempts;  // in-run attempts of a failing mailbox
  ObjectRemover* object_remover_ = nullptr;  // given to the App when set before OpenDevice
  ObjectFetcher* object_fetcher_ = nullptr;  // likewise
  // The server the engine talks to, when not `faulty_` (set before OpenDevice).
  sync::Backend* engine_server_ = nullptr;
  // Changes the App's configuration before each OpenDevice makes the App.
  std::function<void(Config&)> configure_;
  // Wraps every mailbox the App connects to (fault injection at the IMAP side).
  std::function<std::unique_ptr<Mailbox>(std::unique_ptr<Mailbox>)> wrap_mailbox_;

  // Downloads objects from the test server; ids in `failing` fail as a lost link would.
  struct Fetcher final : ObjectFetcher {
    ArchiveFixture* t;
    std::mutex mu;
    std::set<std::string, std::less<>> failing;
    explicit Fetcher(ArchiveFixture* owner) : t(owner) {}
    base::Result<base::Bytes> GetObject(const base::Context& ctx, std::string_view id) override {
      {
        std::lock_guard lock(mu);
        if (failing.contains(id)) return base::Fail(base::Error::New("connection reset"));
      }
      cloudapi::BufferWriter w;
      VL_TRY(t->client_->GetObject(ctx, id, w));
      return std::move(w.data);
    }
  };
  Fetcher fetcher_{this};

  std::mutex mu_;
  std::vector<std::string> hosts_;
  int detects_ = 0;
  std::vector<SyncProgress> progress_;
};

}  // namespace vellumark::app::apptest
