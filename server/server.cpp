#include "server/server.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <libsoup/soup.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/bytes.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/uuid.h"
#include "proto/api.h"
#include "server/ratelimit.h"
#include "server/store.h"

namespace vellumark::server {
namespace {

using base::Json;

constexpr int64_t kMaxJSONBody = int64_t{64} << 20;
constexpr int64_t kMaxSnapshotBody = int64_t{512} << 20;
constexpr size_t kMaxSnapshotMeta = 98304;
constexpr int64_t kMaxFavicon = int64_t{4} << 20;
constexpr size_t kMaxRecordsPerAppend = 4096;
constexpr size_t kMaxCiphertextText = 1398444;
constexpr size_t kMaxFieldText = 684;
// Sealing adds a small header, nonce and tag to a file's plaintext.
constexpr int64_t kSealOverhead = 1024;
constexpr const char* kWSPath = "/v1/archive/devices/ws";
// How often connections closed by their clients are looked for.
constexpr guint kConnectionSweepMs = 1000;

// ---------------------------------------------------------------------------
// Small helpers

bool ValidIDChars(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  }
  return true;
}

bool ValidUsername(std::string_view s) {
  if (s.empty() || s.size() > 320) return false;
  if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool ValidFactorTag(std::string_view tag) {
  if (tag == "password" || tag == "phrase") return true;
  return tag.rfind("device:", 0) == 0 && ValidIDChars(tag.substr(7), 64);
}

base::Bytes Sha256(base::ByteView a, base::ByteView b = {}) {
  base::Bytes out(crypto_hash_sha256_BYTES);
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, a.data(), a.size());
  crypto_hash_sha256_update(&st, b.data(), b.size());
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

base::Bytes HmacSha256(base::ByteView key, std::string_view msg) {
  base::Bytes out(crypto_auth_hmacsha256_BYTES);
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(msg.data()),
                                msg.size());
  crypto_auth_hmacsha256_final(&st, out.data());
  return out;
}

base::Bytes TokenHash(std::string_view token) { return Sha256(base::AsBytes(token)); }

std::string NewToken() { return base::Base64URLEncode(base::RandomBytes(32)); }

proto::KDFParams DefaultKDF() { return {1, 3, 262144, 4, 32}; }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ---------------------------------------------------------------------------
// Requests and responses as the handlers see them

struct Upload {
  int fd = -1;
  std::string path;
  int64_t expected = 0;
  int64_t written = 0;
  std::string error;  // first write failure
  std::string archive_id;
  std::string meta;  // snapshot meta header text
  ~Upload() {
    if (fd >= 0) close(fd);
    if (!path.empty()) unlink(path.c_str());
  }
};

struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
  std::string body;
  std::string token;  // bearer token, empty when none
  std::shared_ptr<Upload> upload;
};

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // A stored body to send instead of `body`, and its size (also for HEAD).
  std::string file;
  int64_t file_size = -1;
  // Runs on the loop thread instead of the normal completion (event streams).
  std::function<void(SoupServerMessage*)> on_loop;
  // Runs on the loop thread before the reply is sent (event publication).
  std::function<void()> after;
};

Response JSONReply(int status, const base::OrderedJson& j) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = base::EncodeJSON(j);
  return r;
}

template <typename T>
Response Reply(const T& v) {
  return JSONReply(200, proto::ToJSON(v));
}

Response ErrorReply(int status, std::string code, std::string message, int64_t retry_ms = 0) {
  Response r = JSONReply(status, proto::ToJSON(proto::ErrorBody{code, message, retry_ms}));
  if (retry_ms > 0) r.headers.emplace_back("Retry-After", std::to_string((retry_ms + 999) / 1000));
  return r;
}

Response BadRequest(std::string message) {
  return ErrorReply(400, "invalid_request", std::move(message));
}
Response Unauthorized() {
  return ErrorReply(401, "unauthorized", "missing, invalid or expired session");
}
Response NotFound(std::string message = "not found") {
  return ErrorReply(404, "not_found", std::move(message));
}
Response Internal(const base::Error& err) {
  base::Logf("server: internal error: %s", err.Text());
  return ErrorReply(500, "internal", "internal server error");
}

// ---------------------------------------------------------------------------
// Worker threads

class Pool {
 public:
  explicit Pool(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { Run(); });
  }
  ~Pool() { Stop(); }
  // After Stop, runs `fn` on the calling thread.
  void Post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!stop_) {
        queue_.push_back(std::move(fn));
        fn = nullptr;
      }
    }
    if (fn) {
      fn();
      return;
    }
    cv_.notify_one();
  }
  // Runs what is queued, then ends the threads.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------

struct Server::Impl {
  Options opts;
  std::unique_ptr<Store> store;
  base::Bytes secret;  // 32 bytes, kept in the data folder
  unsigned char sign_pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sign_sk[crypto_sign_SECRETKEYBYTES];
  RateLimiter limiter;
  std::unique_ptr<Pool> pool;

  std::thread loop_thread;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  SoupServer* soup = nullptr;
  std::string host;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  bool stopped = false;

  // Loop thread only.
  std::map<std::string, std::set<SoupServerMessage*>> subscribers;
  std::map<std::string, std::set<SoupWebsocketConnection*>> sockets;
  // Every client connection seen (each socket referenced), with its requests in progress;
  // upgraded ones belong to their WebSocket.
  struct Conn {
    int busy = 0;
    bool upgraded = false;
  };
  std::map<GSocket*, Conn> conns;

  explicit Impl(Options o) : opts(std::move(o)), limiter(opts.RateBurst, opts.RatePerMinute) {}

  int64_t NowMs() const {
    if (opts.NowMs) return opts.NowMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  int64_t Now() const { return NowMs() / 1000; }

  // Runs `fn` on the loop thread.
  void OnLoop(std::function<void()> fn, int priority = G_PRIORITY_DEFAULT) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        ctx, priority,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  // -------------------------------------------------------------------------
  // Authentication

  base::Result<std::string> Authenticate(const std::string& token) {
    if (token.empty()) return base::Fail(ErrBadToken);
    return store->SessionArchive(TokenHash(token), Now(), opts.SessionTTLSeconds);
  }

  static std::string BearerToken(SoupServerMessage* msg) {
    const char* h =
        soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Authorization");
    if (h == nullptr) return {};
    std::string_view v(h);
    if (v.size() < 7 || g_ascii_strncasecmp(h, "Bearer ", 7) != 0) return {};
    v.remove_prefix(7);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    return std::string(v);
  }

  // 0 or the wait in milliseconds before `kind` may be asked again for `username`.
  int64_t Limited(std::string_view kind, std::string_view username) {
    std::string key(kind);
    key += '\0';
    key += username;
    return limiter.Take(key, NowMs());
  }

  Response RateLimited(int64_t wait_ms) {
    return ErrorReply(429, "rate_limited", "too many requests for this user; try again later",
                      wait_ms);
  }

  // -------------------------------------------------------------------------
  // Account endpoints

  proto::EntitlementEnvelope Entitlement(const std::string& archive_id) {
    base::OrderedJson payload = {{"archive_id", archive_id},
                                 {"max_file_bytes", opts.MaxFileBytes},
                                 {"quota_bytes", opts.QuotaBytes},
                                 {"issued_at", Now()}};
    std::string text = payload.dump();
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                         text.size(), sign_sk);
    return {base::Base64Encode(base::AsBytes(text)),
            base::Base64Encode(base::ByteView(sig, sizeof sig))};
  }

  base::Status CheckCredentials(const std::string& salt, const proto::KDFParams& kdf,
                                const std::string& auth_secret, base::Bytes* secret_out) {
    auto s = base::Base64Decode(salt);
    if (!s || s->size() < 16 || s->size() > 64) {
      return base::Fail(base::Error::New("salt must be Base64 of 16 to 64 bytes"));
    }
    if (kdf.KeyLen < 16 || kdf.KeyLen > 64 || kdf.TimeCost == 0 || kdf.MemoryKiB == 0 ||
        kdf.Parallelism == 0) {
      return base::Fail(base::Error::New("kdf_params out of range"));
    }
    auto a = base::Base64Decode(auth_secret);
    if (!a || a->size() < 16 || a->size() > 64) {
      return base::Fail(base::Error::New("auth_secret must be Base64 of 16 to 64 bytes"));
    }
    *secret_out = std::move(*a);
    return base::Ok();
  }

  static base::Status CheckWrap(const proto::WrappedADK& w) {
    if (!ValidFactorTag(w.FactorTag)) {
      return base::Fail(base::Errorf("invalid factor_tag %q", w.FactorTag));
    }
    auto b = base::Base64Decode(w.Blob);
    if (!b || b->empty() || b->size() > 1024) {
      return base::Fail(
          base::Errorf("blob of wrap %q must be Base64 of 1 to 1024 bytes", w.FactorTag));
    }
    return base::Ok();
  }

  Response Salt(const Request& req) {
    auto in = proto::Decode<proto::SaltRequest>(req.body);
    if (!in) return BadRequest(in.error().Text());
    if (!ValidUsername(in->Username)) return BadRequest("invalid username");
    if (int64_t wait = Limited("salt", in->Username)) return RateLimited(wait);
    auto acct = store->AccountByUsername(in->Username);
    if (!acct) return Internal(acct.error());
    if (*acct) return Reply(proto::SaltResponse{(*acct)->Salt, (*acct)->KDF});
    // Unknown users get a salt that is stable per name, so the answer does not tell
    // which names exist.
    base::Bytes fake = HmacSha256(secret, "fake-salt\0" + in->Username);
    return Reply(proto::SaltResponse{base::Base64Encode(fake), DefaultKDF()});
  }

  Response Register(const Request& req) {
    auto in = proto::Decode<proto::RegisterRequest>(req.body);
    if (!in) return BadRequest(in.error().Text());
    if (!ValidUsername(in->Username)) return BadRequest("invalid username");
    base::Bytes auth;
    if (auto st = CheckCredentials(in->Salt, in->KDF, in->AuthSecret, &auth); !st) {
      return BadRequest(st.error().Text());
    }
    bool has_password = false;
    for (const auto& w : in->Wraps) {
      if (auto st = CheckWrap(w); !st) return BadRequest(st.error().Text());
      has_password = has_password || w.FactorTag == "password";
    }
    if (!has_password) return BadRequest("a \"password\" wrap is required");
    Account a;
    a.ArchiveID = base::NewUUID();
    a.Username = in->Username;
    a.Salt = in->Salt;
    a.KDF = in->KDF;
    a.AuthSalt = base::RandomBytes(16);
    a.AuthHash = Sha256(a.AuthSalt, auth);
    base::Wipe(auth);
    std::string token = NewToken();
    auto st = store->CreateAccount(a, in->Wraps, TokenHash(token), Now() + opts.SessionTTLSeconds);
    if (base::Is(st, ErrUserExists)) {
      return ErrorReply(409, "user_exists", "an archive with this username already exists");
    }
    if (!st) return Internal(st.error());
    return Reply(proto::RegisterResponse{a.ArchiveID, token});
  }

  Response Login(const Request& req) {
    auto in = proto::Decode<proto::LoginRequest>(req.body);
    if (!in) return BadRequest(in.error().Text());
    if (!ValidUsername(in->Username)) return BadRequest("invalid username");
    if (int64_t wait = Limited("login", in->Username)) return RateLimited(wait);
    auto secret_bytes = base::Base64Decode(in->AuthSecret);
    if (!secret_bytes) return BadRequest("auth_secret is not Base64");
    auto acct = store->AccountByUsername(in->Username);
    if (!acct) return Internal(acct.error());
    // Unknown users cost the same hash and comparison as known ones.
    base::Bytes auth_salt = *acct ? (*acct)->AuthSalt : base::Bytes(16, 0);
    base::Bytes want = *acct ? (*acct)->AuthHash : base::Bytes(crypto_hash_sha256_BYTES, 0xff);
    base::Bytes got = Sha256(auth_salt, *secret_bytes);
    base::Wipe(*secret_bytes);
    bool match = want.size() == got.size() &&
                 sodium_memcmp(want.data(), got.data(), got.size()) == 0 && acct->has_value();
    if (!match) return ErrorReply(401, "unauthorized", "invalid username or password");
    const Account& a = **acct;
    std::string token = NewToken();
    if (auto st =
            store->CreateSession(a.ArchiveID, TokenHash(token), Now() + opts.SessionTTLSeconds);
        !st) {
      return Internal(st.error());
    }
    auto wraps = store->Wraps(a.ArchiveID);
    if (!wraps) return Internal(wraps.error());
    proto::LoginResponse out;
    out.SessionToken = token;
    out.ArchiveID = a.ArchiveID;
    for (const auto& w : *wraps) {
      if (w.FactorTag == "password") out.Wraps.HasPassword = true;
      if (w.FactorTag == "phrase") out.Wraps.HasPhrase = true;
      if (w.FactorTag.rfind("device:", 0) == 0)
        out.Wraps.DeviceIDs.push_back(w.FactorTag.substr(7));
    }
    out.Entitlement = Entitlement(a.ArchiveID);
    return Reply(out);
  }

  Response Recover(const Request& req) {
    auto in = proto::Decode<proto::RecoverRequest>(req.body);
    if (!in) return BadRequest(in.error().Text());
    if (!ValidUsername(in->Username)) return BadRequest("invalid username");
    if (int64_t wait = Limited("recover", in->Username)) return RateLimited(wait);
    auto acct = store->AccountByUsername(in->Username);
    if (!acct) return Internal(acct.error());
    std::string token = NewToken();
    proto::RecoverResponse out;
    out.RecoveryToken = token;
    if (!*acct) {
      // An unknown user gets a token that opens nothing and a stable wrap that no
      // phrase unwraps, shaped like a real one.
      base::Bytes blob{0x01};
      for (std::string part : {"a", "b", "c"}) {
        base::Bytes h = HmacSha256(secret, "fake-phrase-wrap\0" + part + in->Username);
        blob.insert(blob.end(), h.begin(), h.begin() + 24);
      }
      out.Wraps.push_back({"phrase", base::Base64Encode(blob)});
      return Reply(out);
    }
    auto wraps = store->Wraps((*acct)->ArchiveID);
    if (!wraps) return Internal(wraps.error());
    // Only the phrase wrap: the password wrap without a login would let anyone try
    // passwords offline.
    for (const auto& w : *wraps) {
      if (w.FactorTag == "phrase") out.Wraps.push_back(w);
    }
    if (auto st = store->CreateRecoveryToken((*acct)->ArchiveID, TokenHash(token),
                                             Now() + opts.RecoveryTTLSeconds);
        !st) {
      return Internal(st.error());
    }
    return Reply(out);
  }

  Response Reset(const Request& req) {
    auto in = proto::Decode<proto::ResetRequest>(req.body);
    if (!in) return BadRequest(in.error().Text());
    if (in->RecoveryToken.empty()) return BadRequest("recovery_token is required");
    base::Bytes auth;
    if (auto st = CheckCredentials(in->Salt, in->KDF, in->AuthSecret, &auth); !st) {
      return BadRequest(st.error().Text());
    }
    if (in->Wraps.size() != 1 || in->Wraps[0].FactorTag != "password") {
      return BadRequest("exactly one wrap, tagged \"password\", is required");
    }
    if (auto st = CheckWrap(in->Wraps[0]); !st) return BadRequest(st.error().Text());
    Account c;
    c.Salt = in->Salt;
    c.KDF = in->KDF;
    c.AuthSalt = base::RandomBytes(16);
    c.AuthHash = Sha256(c.AuthSalt, auth);
    base::Wipe(auth);
    auto st = store->ResetCredentials(TokenHash(in->RecoveryToken), Now(), c, in->Wraps[0]);
    if (base::Is(st, ErrBadToken)) {
      return ErrorReply(401, "unauthorized", "invalid or expired recovery token");
    }
    if (!st) return Internal(st.error());
    return JSONReply(200, base::OrderedJson::object());
  }

  // -------------------------------------------------------------------------
  // Archive endpoints (authenticated)

  Response GetWraps(const std::string& archive) {
    auto wraps = store->Wraps(archive);
    if (!wraps) return Internal(wraps.error());
    return Reply(proto::WrapsResponse{*wraps});
  }

  Response PutWrap(const std::string& archive, const Request& req) {
    auto in = proto::Decode<proto::WrappedADK>(req.body);
    if (!in) return BadRequest(in.error().Text());
    if (auto st = CheckWrap(*in); !st) return BadRequest(st.error().Text());
    if (auto st = store->PutWrap(archive, *in); !st) return Internal(st.error());
    return JSONReply(200, base::OrderedJson::object());
  }

  Response Usage(const std::string& archive) {
    auto used = store->StoredBytes(archive);
    if (!used) return Internal(used.error());
    return Reply(proto::UsageResponse{*used, opts.QuotaBytes});
  }

  // Validates one envelope's texts and returns it with exactly the envelope keys.
  static std::optional<Response> CheckRecord(size_t i, const Json& rec, Json* out) {
    static const char* kFields[] = {"record_uuid",       "op",
                                    "prev_hash",         "payload_hash",
                                    "created_device_id", "payload_ciphertext",
                                    "device_signature"};
    if (!rec.is_object()) return BadRequest(base::Sprintf("record %d: not an object", i));
    *out = Json::object();
    (*out)["seq"] = 0;
    for (const char* f : kFields) {
      auto it = rec.find(f);
      if (it == rec.end() || !it->is_string()) {
        return BadRequest(base::Sprintf("record %d: %s must be a string", i, f));
      }
      size_t len = it->get_ref<const std::string&>().size();
      size_t max = std::strcmp(f, "payload_ciphertext") == 0 ? kMaxCiphertextText : kMaxFieldText;
      if (len > max) {
        return ErrorReply(413, "too_large",
                          base::Sprintf("record %d: field %s too large (%d > %d)", i, f, len, max));
      }
      (*out)[f] = *it;
    }
    if (auto it = rec.find("seq"); it != rec.end() && !it->is_number() && !it->is_null()) {
      return BadRequest(base::Sprintf("record %d: seq must be a number", i));
    }
    return std::nullopt;
  }

  Response AppendLog(const std::string& archive, const Request& req) {
    auto parsed = base::ParseJSON(req.body);
    if (!parsed || !parsed->is_object()) return BadRequest("body must be a JSON object");
    const Json& body = *parsed;
    auto recs = body.find("records");
    if (recs == body.end() || !recs->is_array() || recs->empty()) {
      return BadRequest("records must be a non-empty list");
    }
    if (recs->size() > kMaxRecordsPerAppend) {
      return ErrorReply(413, "too_large",
                        base::Sprintf("at most %d records per append", kMaxRecordsPerAppend));
    }
    bool check_head = false;
    uint64_t expected = 0;
    if (auto it = body.find("check_head"); it != body.end() && !it->is_null()) {
      if (!it->is_boolean()) return BadRequest("check_head must be a boolean");
      check_head = it->get<bool>();
    }
    if (auto it = body.find("expected_prev_seq"); it != body.end() && !it->is_null()) {
      if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0)) {
        return BadRequest("expected_prev_seq must be a non-negative integer");
      }
      expected = it->get<uint64_t>();
    }
    std::vector<Json> records(recs->size());
    for (size_t i = 0; i < recs->size(); ++i) {
      if (auto bad = CheckRecord(i, (*recs)[i], &records[i])) return *bad;
    }
    auto seqs =
        store->AppendLog(archive, std::move(records), check_head, expected, opts.QuotaBytes);
    if (base::Is(seqs, ErrSeqMismatch)) {
      return ErrorReply(409, "seq_mismatch", "expected_prev_seq is not the head of the log");
    }
    if (base::Is(seqs, ErrQuota)) {
      return ErrorReply(413, "quota_exceeded", "the archive's storage quota is exhausted");
    }
    if (!seqs) return Internal(seqs.error());
    Response r = Reply(proto::LogAppendResponse{*seqs});
    uint64_t last = seqs->back();
    r.after = [this, archive, last] {
      Publish(archive, proto::EventEnvelope{archive, std::string(proto::kEventLogAppended), last});
    };
    return r;
  }

  Response PullLog(const std::string& archive, const Request& req) {
    uint64_t since = 0;
    if (auto it = req.query.find("since"); it != req.query.end()) {
      const std::string& s = it->second;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), since);
      if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
        return BadRequest("since must be a non-negative integer");
      }
    }
    auto page = store->PullLog(archive, since, opts.PageSize);
    if (!page) return Internal(page.error());
    Response r;
    r.content_type = "application/json";
    r.body = "{\"records\":[";
    for (size_t i = 0; i < page->Records.size(); ++i) {
      if (i > 0) r.body += ',';
      r.body += page->Records[i];
    }
    r.body += "],\"high_water\":" + std::to_string(page->HighWater) + "}\n";
    return r;
  }

  Response Entitlement(const std::string& archive, const Request&) {
    return Reply(Entitlement(archive));
  }

  Response Blob(const std::string& archive, BlobKind kind, const std::string& id,
                const Request& req) {
    if (req.method == "POST") return CommitUpload(archive, kind, id, req);
    if (req.method == "DELETE") {
      auto gone = store->DeleteBlob(archive, kind, id);
      if (!gone) return Internal(gone.error());
      if (!*gone) return NotFound("no such object");
      Response r;
      r.status = 204;
      return r;
    }
    auto size = store->BlobSize(archive, kind, id);
    if (!size) return Internal(size.error());
    if (!*size) return NotFound("no such object");
    Response r;
    r.content_type = "application/octet-stream";
    r.file = store->BlobPath(archive, kind, id);
    r.file_size = **size;
    return r;
  }

  // Finishes a streamed upload: the body is already in the temporary file.
  base::Result<int64_t> FinishUpload(const Request& req) {
    Upload& up = *req.upload;
    if (!up.error.empty()) return base::Fail(base::Errorf("server: write upload: %s", up.error));
    if (up.written != up.expected) {
      return base::Fail(
          base::Errorf("server: upload ended after %d of %d bytes", up.written, up.expected));
    }
    VL_TRY(SyncFd(up.fd, up.path));
    close(up.fd);
    up.fd = -1;
    return up.written;
  }

  Response CommitUpload(const std::string& archive, BlobKind kind, const std::string& id,
                        const Request& req) {
    if (!req.upload) return Internal(base::Error::New("server: upload state missing"));
    auto size = FinishUpload(req);
    if (!size) return BadRequest(size.error().Text());
    std::string temp = req.upload->path;
    req.upload->path.clear();  // the store removes it
    auto res = store->CommitBlob(archive, kind, id, temp, *size, opts.QuotaBytes);
    if (base::Is(res, ErrQuota)) {
      return ErrorReply(413, "quota_exceeded", "the archive's storage quota is exhausted");
    }
    if (!res) return Internal(res.error());
    return Reply(proto::UploadResponse{res->Stored, res->Size});
  }

  Response PutSnapshot(const std::string& archive, const Request& req) {
    if (!req.upload) return Internal(base::Error::New("server: upload state missing"));
    auto meta = CheckSnapshotMeta(req.upload->meta);
    if (!meta) return BadRequest(meta.error().Text());
    auto head = store->LogHead(archive);
    if (!head) return Internal(head.error());
    if (meta->SupersedesThroughSeq > *head) {
      return BadRequest(base::Sprintf("snapshot at seq %d is beyond the log head %d",
                                      meta->SupersedesThroughSeq, *head));
    }
    auto size = FinishUpload(req);
    if (!size) return BadRequest(size.error().Text());
    std::string temp = req.upload->path;
    req.upload->path.clear();
    auto st = store->PutSnapshot(archive, req.upload->meta, temp, *size, opts.QuotaBytes);
    if (base::Is(st, ErrQuota)) {
      return ErrorReply(413, "quota_exceeded", "the archive's storage quota is exhausted");
    }
    if (!st) return Internal(st.error());
    return Reply(proto::SnapshotResponse{meta->SupersedesThroughSeq});
  }

  static base::Result<proto::SnapshotRequest> CheckSnapshotMeta(const std::string& header) {
    if (header.empty()) return base::Fail(base::Error::New("missing X-Snapshot-Meta header"));
    if (header.size() > kMaxSnapshotMeta) {
      return base::Fail(base::Error::New("X-Snapshot-Meta header too large"));
    }
    auto raw = base::Base64Decode(header);
    if (!raw) return base::Fail(base::Error::New("X-Snapshot-Meta is not Base64"));
    auto meta = proto::Decode<proto::SnapshotRequest>(base::AsText(*raw));
    if (!meta) return base::Fail(base::Errorf("X-Snapshot-Meta: %s", meta.error().Text()));
    return meta;
  }

  Response GetSnapshot(const std::string& archive) {
    auto snap = store->Snapshot(archive);
    if (!snap) return Internal(snap.error());
    if (!*snap) return NotFound("no snapshot");
    Response r;
    r.content_type = "application/octet-stream";
    r.headers.emplace_back(std::string(proto::kSnapshotMetaHeader), (*snap)->Meta);
    r.file = (*snap)->Path;
    r.file_size = (*snap)->Size;
    return r;
  }

  Response Favicon(const Request& req) {
    auto it = req.query.find("domain");
    std::string domain = it == req.query.end() ? "" : Lower(it->second);
    bool ok = !domain.empty() && domain.size() <= 253 && domain.front() != '.' &&
              domain.find("..") == std::string::npos;
    for (char c : domain) {
      ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-');
    }
    if (!ok) return BadRequest("domain must be a host name");
    if (opts.FaviconDir.empty()) return NotFound("no icon for this domain");
    static const std::pair<const char*, const char*> kTypes[] = {
        {"png", "image/png"}, {"ico", "image/x-icon"}, {"svg", "image/svg+xml"},
        {"gif", "image/gif"}, {"jpg", "image/jpeg"},   {"webp", "image/webp"}};
    for (const auto& [ext, type] : kTypes) {
      std::string path = opts.FaviconDir + "/" + domain + "." + ext;
      struct stat sb;
      if (stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size > kMaxFavicon) {
        continue;
      }
      std::ifstream in(path, std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) continue;
      Response r;
      r.content_type = type;
      r.body = std::move(data);
      r.headers.emplace_back("Cache-Control", "public, max-age=86400");
      return r;
    }
    return NotFound("no icon for this domain");
  }

  // -------------------------------------------------------------------------
  // Routing (worker threads)

  Response Route(const Request& req) {
    const std::string& m = req.method;
    const std::string& p = req.path;
    auto method_not_allowed = [] {
      return ErrorReply(405, "method_not_allowed", "method not allowed");
    };
    if (p == "/v1/auth/salt") return m == "POST" ? Salt(req) : method_not_allowed();
    if (p == "/v1/auth/register") return m == "POST" ? Register(req) : method_not_allowed();
    if (p == "/v1/auth/login") return m == "POST" ? Login(req) : method_not_allowed();
    if (p == "/v1/archive/wraps/recover") return m == "POST" ? Recover(req) : method_not_allowed();
    if (p == "/v1/archive/recover/reset") return m == "POST" ? Reset(req) : method_not_allowed();
    if (p.rfind("/v1/archive/", 0) != 0) return NotFound();

    std::string rest = p.substr(std::strlen("/v1/archive/"));
    BlobKind kind = BlobKind::kObject;
    std::string id;
    bool blob = false;
    for (auto [prefix, k] :
         {std::pair{"objects/", BlobKind::kObject}, std::pair{"files/", BlobKind::kFile}}) {
      if (rest.rfind(prefix, 0) == 0) {
        blob = true;
        kind = k;
        id = rest.substr(std::strlen(prefix));
      }
    }
    static const std::set<std::string> kKnown = {"wraps", "usage",    "entitlement",
                                                 "log",   "snapshot", "favicon"};
    if (!blob && kKnown.count(rest) == 0) return NotFound();
    if (blob && !ValidIDChars(id, 128)) return NotFound("invalid object id");

    auto archive = Authenticate(req.token);
    if (!archive)
      return base::Is(archive, ErrBadToken) ? Unauthorized() : Internal(archive.error());

    if (blob) {
      if (m == "GET" || m == "HEAD" || m == "DELETE" || m == "POST") {
        return Blob(*archive, kind, id, req);
      }
      return method_not_allowed();
    }
    if (rest == "wraps") {
      if (m == "GET") return GetWraps(*archive);
      if (m == "PUT") return PutWrap(*archive, req);
      return method_not_allowed();
    }
    if (rest == "usage") return m == "GET" ? Usage(*archive) : method_not_allowed();
    if (rest == "entitlement")
      return m == "GET" ? Entitlement(*archive, req) : method_not_allowed();
    if (rest == "log") {
      if (m == "POST") return AppendLog(*archive, req);
      if (m == "GET") return PullLog(*archive, req);
      return method_not_allowed();
    }
    if (rest == "snapshot") {
      if (m == "PUT") return PutSnapshot(*archive, req);
      if (m == "GET" || m == "HEAD") return GetSnapshot(*archive);
      return method_not_allowed();
    }
    if (rest == "favicon") return m == "GET" ? Favicon(req) : method_not_allowed();
    return NotFound();
  }

  // -------------------------------------------------------------------------
  // Loop-thread side

  static bool IsUploadRoute(std::string_view method, std::string_view path) {
    if (method == "POST") {
      return path.rfind("/v1/archive/objects/", 0) == 0 || path.rfind("/v1/archive/files/", 0) == 0;
    }
    return method == "PUT" && path == "/v1/archive/snapshot";
  }

  static void SetResponse(SoupServerMessage* msg, const Response& r) {
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    for (const auto& [k, v] : r.headers) soup_message_headers_replace(h, k.c_str(), v.c_str());
    if (!r.file.empty()) {
      soup_server_message_set_status(msg, r.status, nullptr);
      if (!r.content_type.empty()) {
        soup_message_headers_set_content_type(h, r.content_type.c_str(), nullptr);
      }
      if (std::strcmp(soup_server_message_get_method(msg), "HEAD") == 0) {
        soup_message_headers_set_content_length(h, r.file_size);
        return;
      }
      GError* err = nullptr;
      GMappedFile* mapped =
          r.file_size > 0 ? g_mapped_file_new(r.file.c_str(), FALSE, &err) : nullptr;
      if (r.file_size > 0 && mapped == nullptr) {
        base::Logf("server: map %s: %s", r.file, err ? err->message : "unknown error");
        g_clear_error(&err);
        soup_message_headers_remove(h, proto::kSnapshotMetaHeader.data());
        Response e = ErrorReply(500, "internal", "internal server error");
        SetResponse(msg, e);
        return;
      }
      if (mapped != nullptr) {
        GBytes* bytes = g_mapped_file_get_bytes(mapped);
        g_mapped_file_unref(mapped);
        soup_message_body_append_bytes(soup_server_message_get_response_body(msg), bytes);
        g_bytes_unref(bytes);
      }
      soup_message_headers_set_content_length(h, r.file_size);
      return;
    }
    soup_server_message_set_status(msg, r.status, nullptr);
    if (r.status == 204 || r.status == 304) return;
    soup_server_message_set_response(msg, r.content_type.empty() ? nullptr : r.content_type.c_str(),
                                     SOUP_MEMORY_COPY, r.body.data(), r.body.size());
  }

  // Immediate error reply on the loop thread.
  static void Refuse(SoupServerMessage* msg, const Response& r) { SetResponse(msg, r); }

  void Handle(SoupServerMessage* msg, const char* path, GHashTable* query) {
    if (stopping) {
      Refuse(msg, ErrorReply(503, "internal", "server is stopping"));
      return;
    }
    if (std::strcmp(path, kWSPath) == 0) {
      AuthorizeSocket(msg);
      return;
    }
    auto req = std::make_shared<Request>();
    req->method = soup_server_message_get_method(msg);
    req->path = path;
    if (query != nullptr) {
      GHashTableIter it;
      gpointer k, v;
      g_hash_table_iter_init(&it, query);
      while (g_hash_table_iter_next(&it, &k, &v)) {
        req->query[static_cast<const char*>(k)] = static_cast<const char*>(v);
      }
    }
    req->token = BearerToken(msg);
    if (auto* up =
            static_cast<std::shared_ptr<Upload>*>(g_object_get_data(G_OBJECT(msg), "vl-upload"))) {
      req->upload = *up;
    } else {
      SoupMessageBody* body = soup_server_message_get_request_body(msg);
      GBytes* bytes = soup_message_body_flatten(body);
      gsize len = 0;
      const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &len));
      req->body.assign(data ? data : "", len);
      g_bytes_unref(bytes);
    }
    bool events = req->path == "/v1/archive/events" && req->method == "GET";
    soup_server_message_pause(msg);
    g_object_ref(msg);
    pool->Post([this, msg, req, events] {
      Response r = events ? EventsAuth(*req) : Route(*req);
      OnLoop([this, msg, r = std::move(r)] {
        if (r.after) r.after();
        if (r.on_loop) {
          r.on_loop(msg);
        } else {
          SetResponse(msg, r);
        }
        soup_server_message_unpause(msg);
        g_object_unref(msg);
      });
    });
  }

  // Runs after the headers of a request, before its body: uploads are checked and then
  // streamed into a temporary file instead of memory; oversized JSON bodies are refused.
  void Early(SoupServerMessage* msg, const char* path) {
    if (stopping) return;
    const char* method = soup_server_message_get_method(msg);
    SoupMessageHeaders* h = soup_server_message_get_request_headers(msg);
    SoupEncoding enc = soup_message_headers_get_encoding(h);
    goffset length =
        enc == SOUP_ENCODING_CONTENT_LENGTH ? soup_message_headers_get_content_length(h) : -1;
    if (!IsUploadRoute(method, path)) {
      if (enc == SOUP_ENCODING_CHUNKED) {
        Refuse(msg, ErrorReply(411, "invalid_request", "Content-Length is required"));
      } else if (length > kMaxJSONBody) {
        Refuse(msg, ErrorReply(413, "too_large", "request body too large"));
      }
      return;
    }
    auto archive = Authenticate(BearerToken(msg));
    if (!archive) {
      Refuse(msg, base::Is(archive, ErrBadToken) ? Unauthorized() : Internal(archive.error()));
      return;
    }
    if (enc != SOUP_ENCODING_CONTENT_LENGTH) {
      Refuse(msg, ErrorReply(411, "invalid_request", "Content-Length is required"));
      return;
    }
    std::string_view p(path);
    int64_t max = kMaxSnapshotBody;
    if (p.rfind("/v1/archive/objects/", 0) == 0) max = opts.MaxObjectBytes;
    if (p.rfind("/v1/archive/files/", 0) == 0) {
      max = opts.MaxFileBytes > 0 ? opts.MaxFileBytes + kSealOverhead : INT64_MAX;
    }
    if (length > max) {
      Refuse(msg,
             ErrorReply(413, "too_large",
                        base::Sprintf("body of %d bytes exceeds the limit of %d", length, max)));
      return;
    }
    auto up = std::make_shared<Upload>();
    if (p == "/v1/archive/snapshot") {
      const char* meta = soup_message_headers_get_one(h, proto::kSnapshotMetaHeader.data());
      up->meta = meta ? meta : "";
      if (auto m = CheckSnapshotMeta(up->meta); !m) {
        Refuse(msg, BadRequest(m.error().Text()));
        return;
      }
    }
    if (opts.QuotaBytes > 0) {
      auto used = store->StoredBytes(*archive);
      if (used && *used + length > opts.QuotaBytes) {
        Refuse(msg, ErrorReply(413, "quota_exceeded", "the archive's storage quota is exhausted"));
        return;
      }
    }
    up->archive_id = *archive;
    up->expected = length;
    up->path = store->TempPath();
    up->fd = open(up->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (up->fd < 0) {
      Refuse(msg, Internal(base::Errorf("server: create %q: %s", up->path, std::strerror(errno))));
      up->path.clear();
      return;
    }
    soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
    auto* holder = new std::shared_ptr<Upload>(up);
    g_object_set_data_full(G_OBJECT(msg), "vl-upload", holder,
                           [](gpointer p) { delete static_cast<std::shared_ptr<Upload>*>(p); });
    g_signal_connect(msg, "got-chunk",
                     G_CALLBACK(+[](SoupServerMessage*, GBytes* chunk, gpointer data) {
                       auto& u = **static_cast<std::shared_ptr<Upload>*>(data);
                       gsize len = 0;
                       const auto* p = static_cast<const char*>(g_bytes_get_data(chunk, &len));
                       if (!u.error.empty() || u.fd < 0) return;
                       if (u.written + static_cast<int64_t>(len) > u.expected) {
                         u.error = "body longer than Content-Length";
                         return;
                       }
                       while (len > 0) {
                         ssize_t n = write(u.fd, p, len);
                         if (n < 0 && errno == EINTR) continue;
                         if (n < 0) {
                           u.error = std::strerror(errno);
                           return;
                         }
                         p += n;
                         len -= static_cast<size_t>(n);
                         u.written += n;
                       }
                     }),
                     holder);
  }

  // -------------------------------------------------------------------------
  // Event stream

  Response EventsAuth(const Request& req) {
    auto archive = Authenticate(req.token);
    if (!archive)
      return base::Is(archive, ErrBadToken) ? Unauthorized() : Internal(archive.error());
    Response r;
    std::string id = *archive;
    r.on_loop = [this, id](SoupServerMessage* msg) { Subscribe(msg, id); };
    return r;
  }

  void Subscribe(SoupServerMessage* msg, const std::string& archive) {
    soup_server_message_set_status(msg, 200, nullptr);
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    soup_message_headers_set_content_type(h, "text/event-stream", nullptr);
    soup_message_headers_replace(h, "Cache-Control", "no-cache");
    soup_message_headers_set_encoding(h, SOUP_ENCODING_CHUNKED);
    static const char kHello[] = ": connected\n\n";
    soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_STATIC, kHello,
                             sizeof kHello - 1);
    subscribers[archive].insert(msg);
    struct Ctx {
      Impl* self;
      std::string archive;
    };
    g_signal_connect_data(
        msg, "finished", G_CALLBACK(+[](SoupServerMessage* m, gpointer data) {
          auto* c = static_cast<Ctx*>(data);
          auto it = c->self->subscribers.find(c->archive);
          if (it != c->self->subscribers.end()) {
            it->second.erase(m);
            if (it->second.empty()) c->self->subscribers.erase(it);
          }
        }),
        new Ctx{this, archive}, [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); },
        G_CONNECT_DEFAULT);
  }

  static void SendChunk(SoupServerMessage* msg, const std::string& text) {
    soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY,
                             text.data(), text.size());
    soup_server_message_unpause(msg);
  }

  void Publish(const std::string& archive, const proto::EventEnvelope& ev) {
    auto it = subscribers.find(archive);
    if (it == subscribers.end()) return;
    std::string data = proto::Encode(ev);
    if (!data.empty() && data.back() == '\n') data.pop_back();
    std::string text = "event: " + ev.Event + "\ndata: " + data + "\n\n";
    for (SoupServerMessage* m : it->second) SendChunk(m, text);
  }

  void KeepAlive() {
    for (auto& [archive, subs] : subscribers) {
      for (SoupServerMessage* m : subs) SendChunk(m, ": keep-alive\n\n");
    }
  }

  // -------------------------------------------------------------------------
  // Device link

  void AuthorizeSocket(SoupServerMessage* msg) {
    auto archive = Authenticate(BearerToken(msg));
    if (!archive) {
      Refuse(msg, base::Is(archive, ErrBadToken) ? Unauthorized() : Internal(archive.error()));
      return;
    }
    g_object_set_data_full(G_OBJECT(msg), "vl-archive", g_strdup(archive->c_str()), g_free);
  }

  // Loop thread: the entry of the message's connection, made (and the socket referenced)
  // on first sight; nullptr when the message has no socket.
  Conn* ConnOf(SoupServerMessage* msg) {
    GSocket* sock = soup_server_message_get_socket(msg);
    if (sock == nullptr) return nullptr;
    auto [it, added] = conns.try_emplace(sock);
    if (added) g_object_ref(sock);
    return &it->second;
  }

  // Loop thread: counts the requests in progress on each connection.
  void Track(SoupServerMessage* msg, int delta) {
    if (Conn* c = ConnOf(msg)) c->busy += delta;
  }

  // Loop thread: closes the connections whose client has closed them while no request
  // was in progress. libsoup 3.2 never notices that end of a kept-alive connection and
  // keeps its descriptor for good; a client that does not reuse its connections would
  // so use up the server's descriptors, after which no connection is accepted and every
  // new request waits in vain for its reply.
  void SweepConnections() {
    for (auto it = conns.begin(); it != conns.end();) {
      GSocket* sock = it->first;
      bool gone = g_socket_is_closed(sock);
      if (!gone && it->second.busy <= 0 && !it->second.upgraded) {
        char c;
        ssize_t n = recv(g_socket_get_fd(sock), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          g_socket_close(sock, nullptr);
          gone = true;
        }
      }
      if (gone) {
        g_object_unref(sock);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  void AcceptSocket(SoupServerMessage* msg, SoupWebsocketConnection* conn) {
    if (Conn* c = ConnOf(msg)) c->upgraded = true;
    const char* archive = static_cast<const char*>(g_object_get_data(G_OBJECT(msg), "vl-archive"));
    if (archive == nullptr || stopping) {
      soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, nullptr);
      return;
    }
    g_object_ref(conn);
    soup_websocket_connection_set_keepalive_interval(conn, 30);
    sockets[archive].insert(conn);
    struct Ctx {
      Impl* self;
      std::string archive;
    };
    auto* c = new Ctx{this, archive};
    g_signal_connect_data(
        conn, "message",
        G_CALLBACK(+[](SoupWebsocketConnection* from, gint type, GBytes* message, gpointer data) {
          auto* c = static_cast<Ctx*>(data);
          if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
          auto it = c->self->sockets.find(c->archive);
          if (it == c->self->sockets.end()) return;
          for (SoupWebsocketConnection* to : it->second) {
            if (to != from &&
                soup_websocket_connection_get_state(to) == SOUP_WEBSOCKET_STATE_OPEN) {
              soup_websocket_connection_send_message(to, SOUP_WEBSOCKET_DATA_TEXT, message);
            }
          }
        }),
        c, nullptr, G_CONNECT_DEFAULT);
    g_signal_connect_data(
        conn, "closed", G_CALLBACK(+[](SoupWebsocketConnection* conn, gpointer data) {
          auto* c = static_cast<Ctx*>(data);
          auto it = c->self->sockets.find(c->archive);
          if (it != c->self->sockets.end() && it->second.erase(conn) > 0) {
            if (it->second.empty()) c->self->sockets.erase(it);
            g_object_unref(conn);
          }
        }),
        c, [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); }, G_CONNECT_DEFAULT);
  }

  // -------------------------------------------------------------------------
  // Start and stop

  base::Status LoadSecret() {
    std::string path = opts.DataDir + "/server.key";
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (data.size() != 32) {
        return base::Fail(base::Errorf("server: %q must hold 32 bytes, has %d", path, data.size()));
      }
      secret = base::ToBytes(data);
    } else {
      secret = base::RandomBytes(32);
      VL_TRY(WriteFileAtomic(path, secret));
    }
    base::Bytes seed = HmacSha256(secret, "entitlement-signing");
    crypto_sign_seed_keypair(sign_pk, sign_sk, seed.data());
    return base::Ok();
  }

  base::Status Listen() {
    std::string addr = opts.Listen;
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) {
      return base::Fail(base::Errorf("server: listen address %q needs a port", addr));
    }
    host = addr.substr(0, colon);
    std::string port_text = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    char* end = nullptr;
    long p = std::strtol(port_text.c_str(), &end, 10);
    if (port_text.empty() || *end != '\0' || p < 0 || p > 65535) {
      return base::Fail(base::Errorf("server: invalid port in %q", addr));
    }
    GSocketAddress* sa = g_inet_socket_address_new_from_string(host.c_str(), static_cast<guint>(p));
    if (sa == nullptr) return base::Fail(base::Errorf("server: invalid listen host %q", host));
    GError* err = nullptr;
    gboolean ok = soup_server_listen(soup, sa, static_cast<SoupServerListenOptions>(0), &err);
    g_object_unref(sa);
    if (!ok) {
      std::string msg = err ? err->message : "unknown error";
      g_clear_error(&err);
      return base::Fail(base::Errorf("server: listen on %s: %s", addr, msg));
    }
    GSList* listeners = soup_server_get_listeners(soup);
    if (listeners != nullptr) {
      GSocketAddress* local = g_socket_get_local_address(G_SOCKET(listeners->data), nullptr);
      if (local != nullptr) {
        port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
        g_object_unref(local);
      }
    }
    g_slist_free(listeners);
    return base::Ok();
  }

  void Setup() {
    soup = soup_server_new("server-header", "vellumark-server", nullptr);
    soup_server_add_early_handler(
        soup, "/v1",
        +[](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self) {
          static_cast<Impl*>(self)->Early(msg, path);
        },
        this, nullptr);
    // Early and normal handlers are looked up together by path, so both sit on "/v1".
    for (const char* prefix : {"/", "/v1"}) {
      soup_server_add_handler(
          soup, prefix,
          +[](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query,
              gpointer self) { static_cast<Impl*>(self)->Handle(msg, path, query); },
          this, nullptr);
    }
    soup_server_add_handler(
        soup, kWSPath,
        +[](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query,
            gpointer self) { static_cast<Impl*>(self)->Handle(msg, path, query); },
        this, nullptr);
    soup_server_add_websocket_handler(
        soup, kWSPath, nullptr, nullptr,
        +[](SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* conn,
            gpointer self) { static_cast<Impl*>(self)->AcceptSocket(msg, conn); },
        this, nullptr);
    g_signal_connect(soup, "request-started",
                     G_CALLBACK(+[](SoupServer*, SoupServerMessage* msg, gpointer) {
                       auto* t = new int64_t(g_get_monotonic_time());
                       g_object_set_data_full(G_OBJECT(msg), "vl-start", t,
                                              [](gpointer p) { delete static_cast<int64_t*>(p); });
                     }),
                     nullptr);
    auto log_line = +[](SoupServer*, SoupServerMessage* msg, gpointer self) {
      if (!static_cast<Impl*>(self)->opts.LogRequests) return;
      auto* t = static_cast<int64_t*>(g_object_get_data(G_OBJECT(msg), "vl-start"));
      double ms = t ? (g_get_monotonic_time() - *t) / 1000.0 : 0;
      char dur[32];
      std::snprintf(dur, sizeof dur, "%.1fms", ms);
      GUri* uri = soup_server_message_get_uri(msg);
      const char* method = soup_server_message_get_method(msg);
      base::Logf("server: %s %s %d %s", method ? method : "-", uri ? g_uri_get_path(uri) : "-",
                 soup_server_message_get_status(msg), dur);
    };
    g_signal_connect(soup, "request-finished", G_CALLBACK(log_line), this);
    g_signal_connect(soup, "request-aborted", G_CALLBACK(log_line), this);
    g_signal_connect(soup, "request-started",
                     G_CALLBACK(+[](SoupServer*, SoupServerMessage* msg, gpointer self) {
                       static_cast<Impl*>(self)->Track(msg, +1);
                     }),
                     this);
    for (const char* done : {"request-finished", "request-aborted"}) {
      g_signal_connect(soup, done,
                       G_CALLBACK(+[](SoupServer*, SoupServerMessage* msg, gpointer self) {
                         static_cast<Impl*>(self)->Track(msg, -1);
                       }),
                       this);
    }
    GSource* sweep = g_timeout_source_new(kConnectionSweepMs);
    g_source_set_callback(
        sweep,
        +[](gpointer self) -> gboolean {
          static_cast<Impl*>(self)->SweepConnections();
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(sweep, ctx);
    g_source_unref(sweep);
    GSource* tick = g_timeout_source_new_seconds(static_cast<guint>(opts.KeepAliveSeconds));
    g_source_set_callback(
        tick,
        +[](gpointer self) -> gboolean {
          static_cast<Impl*>(self)->KeepAlive();
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(tick, ctx);
    g_source_unref(tick);
  }

  // Loop thread: ends streams and sockets and closes the listeners.
  void Shutdown() {
    for (auto& [archive, subs] : subscribers) {
      for (SoupServerMessage* m : subs) {
        soup_message_body_complete(soup_server_message_get_response_body(m));
        soup_server_message_unpause(m);
      }
    }
    std::vector<SoupWebsocketConnection*> conns;
    for (auto& [archive, set] : sockets) conns.insert(conns.end(), set.begin(), set.end());
    for (SoupWebsocketConnection* c : conns) {
      soup_websocket_connection_close(c, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, "server stopping");
    }
    soup_server_disconnect(soup);
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

uint16_t Server::Port() const { return impl_->port; }

std::string Server::BaseURL() const {
  std::string h = impl_->host;
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  if (h == "0.0.0.0") h = "127.0.0.1";
  return base::Sprintf("http://%s:%d", h, impl_->port);
}

base::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  if (sodium_init() < 0) return base::Fail(base::Error::New("server: libsodium init failed"));
  if (options.DataDir.empty())
    return base::Fail(base::Error::New("server: data folder is required"));
  if (options.PageSize < 1 || options.PageSize > 4096) {
    return base::Fail(base::Errorf("server: page size %d is outside 1..4096", options.PageSize));
  }
  auto impl = std::make_unique<Impl>(std::move(options));
  impl->store = VL_TRY(Store::Open(impl->opts.DataDir));
  VL_TRY(impl->LoadSecret());
  impl->pool = std::make_unique<Pool>(std::max(1, impl->opts.Workers));

  std::promise<base::Status> started;
  auto ready = started.get_future();
  Impl* s = impl.get();
  impl->ctx = g_main_context_new();
  impl->loop = g_main_loop_new(impl->ctx, FALSE);
  impl->loop_thread = std::thread([s, &started] {
    g_main_context_push_thread_default(s->ctx);
    s->Setup();
    auto st = s->Listen();
    bool ok = st.has_value();
    started.set_value(std::move(st));
    if (ok) g_main_loop_run(s->loop);
    // Sockets whose closing handshake did not finish in time.
    std::vector<SoupWebsocketConnection*> left;
    for (auto& [archive, set] : s->sockets) left.insert(left.end(), set.begin(), set.end());
    s->sockets.clear();
    for (SoupWebsocketConnection* c : left) g_object_unref(c);
    for (auto& [sock, conn] : s->conns) g_object_unref(sock);
    s->conns.clear();
    g_object_unref(s->soup);
    s->soup = nullptr;
    // Drain callbacks queued while stopping.
    while (g_main_context_iteration(s->ctx, FALSE)) {
    }
    g_main_context_pop_thread_default(s->ctx);
  });
  auto st = ready.get();
  if (!st) {
    impl->loop_thread.join();
    impl->pool->Stop();
    g_main_loop_unref(impl->loop);
    g_main_context_unref(impl->ctx);
    impl->stopped = true;
    return base::Fail(st.error());
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::Stop() {
  Impl* s = impl_.get();
  if (s->stopped) return;
  s->stopped = true;
  s->stopping = true;
  // Handlers still running post their replies to the loop, which keeps running
  // until they are done.
  s->pool->Stop();
  std::promise<void> done;
  s->OnLoop([s, &done] {
    s->Shutdown();
    done.set_value();
  });
  done.get_future().wait();
  s->OnLoop([s] { g_main_loop_quit(s->loop); }, G_PRIORITY_LOW);
  s->loop_thread.join();
  g_main_loop_unref(s->loop);
  g_main_context_unref(s->ctx);
}

}  // namespace vellumark::server
