// Fixtures of the server's tests: a private data folder and a server on loopback,
// reached through the project's own client.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <stdlib.h>

#include "base/bytes.h"
#include "base/testing.h"
#include "base/uuid.h"
#include "desktop/internal/cloudapi/client.h"
#include "server/server.h"

namespace vellumark::server::servertest {

using base::testing::ErrorText;
using cloudapi::Client;
using cloudapi::ErrorCode;

// The server's text fields carry base64, so the helpers below encode plain literals with it.
inline std::string B64(std::string_view s) { return base::Base64Encode(base::AsBytes(s)); }

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, so the template has to be a writable string, not a
    // literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vl-server-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The UUID and ciphertext are fresh on each call, so two records never look like duplicates, while
// hashes and signature are constant filler.
inline proto::RecordEnvelope Record() {
  proto::RecordEnvelope r;
  r.RecordUUID = base::NewUUID();
  r.Op = "msg_added";
  r.PrevHash = base::Bytes(32, 1);
  r.PayloadHash = base::Bytes(32, 2);
  r.CreatedDeviceID = "dev";
  r.PayloadCiphertext = base::RandomBytes(64);
  r.DeviceSignature = base::Bytes(64, 3);
  return r;
}

inline proto::RegisterRequest Registration(std::string user) {
  proto::RegisterRequest r;
  r.Username = std::move(user);
  r.Salt = B64("salt-0123456789abcdef0123456789ab");
  r.KDF = {1, 3, 262144, 4, 32};
  r.AuthSecret = B64("secret-0123456789");
  r.Wraps = {{"password", B64("pw")}, {"phrase", B64("ph")}};
  r.PhraseVerifier = B64(std::string(32, 'v'));
  return r;
}

// A client that retries 429 without waiting.
inline std::unique_ptr<Client> NewClient(const std::string& url) {
  auto c = Client::New(url, {Client::WithSleep([](const base::Context&, std::chrono::milliseconds) {
                         return base::Ok();
                       })});
  return c ? std::move(*c) : nullptr;
}

class ServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the kernel pick a free port, so tests can run side by side; the address has to be
  // read from BaseURL() afterwards.
  void Start(Options o) {
    o.Listen = "127.0.0.1:0";
    o.DataDir = dir_.path() + "/data";
    // A clock supplied by the test wins. The default one reads skew_ms_ on every call, so storing
    // 86400000 moves a running server one day ahead.
    if (!o.NowMs) {
      o.NowMs = [this] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count() +
               skew_ms_.load();
      };
    }
    auto s = Server::Start(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    srv_ = std::move(*s);
  }
  void StartDefault() {
    Options o;
    o.LogRequests = false;
    Start(std::move(o));
  }
  std::unique_ptr<Client> Registered(const std::string& user) {
    auto c = NewClient(srv_->BaseURL());
    auto r = c->Register(ctx_, Registration(user));
    // EXPECT records a failure without stopping, so the client is returned even when registration
    // was refused.
    EXPECT_TRUE(r.has_value()) << ErrorText(r);
    return c;
  }

  // Members are destroyed in reverse order: srv_ goes before the clock offset it reads and the
  // folder it writes to.
  TempDir dir_;
  std::atomic<int64_t> skew_ms_{0};
  std::unique_ptr<Server> srv_;
  base::Context ctx_ = base::Context::Background();
};

}  // namespace vellumark::server::servertest
