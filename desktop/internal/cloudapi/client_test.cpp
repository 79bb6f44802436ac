// The client against the project's own archive server, started in-process on an
// ephemeral loopback port with a temporary data folder.
#include "desktop/internal/cloudapi/client.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <stdlib.h>

#include "base/bytes.h"
#include "base/testing.h"
#include "base/uuid.h"
#include "server/server.h"

namespace vellumark::cloudapi {
namespace {

using base::testing::ErrorText;

// Encodes plain text as standard test input in Base64, the form in which the client takes salts,
// secrets, verifiers and wrap blobs. Tests compare the encoded strings directly, so the same text
// has to give the same result at registration and at login.
std::string B64(std::string_view s) { return base::Base64Encode(base::AsBytes(s)); }

// Owns a fresh folder for the length of one test. The constructor creates it and the destructor
// deletes it with everything inside, so whatever still writes there must be gone first.
class TempDir {
 public:
  TempDir() {
    // `mkdtemp` replaces the six trailing X's in place, so it needs a writable, terminated buffer
    // and not a literal. It returns a pointer into that same buffer, which is copied into `path_`
    // before `tmpl` goes out of scope.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vl-cloudapi-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A Reader that hands out a buffer in small pieces, so uploads are really streamed.
class ChunkReader : public Reader {
 public:
  explicit ChunkReader(base::ByteView data) : data_(data) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // The smallest of three limits: the room in `buf`, the bytes left and 7000. With 150000 bytes
    // and a large `buf` that makes 21 full pieces and one of 3000. Once `off_` reaches the size,
    // the result is 0, which the Reader contract takes as the end. `off_` never passes the size,
    // so the subtraction cannot wrap.
    size_t n = std::min({buf.size(), data_.size() - off_, size_t{7000}});
    std::copy_n(data_.begin() + off_, n, buf.begin());
    off_ += n;
    ++calls;
    return n;
  }
  int calls = 0;

 private:
  base::ByteView data_;
  size_t off_ = 0;
};

// Builds a record whose hashes and signature have fixed filler contents, with only the id and the
// ciphertext random. `Seq` stays unset because the server assigns it on append. `payload` is the
// ciphertext length in bytes, which the size limit checks vary.
proto::RecordEnvelope Record(std::string op, size_t payload = 16) {
  proto::RecordEnvelope r;
  r.RecordUUID = base::NewUUID();
  r.Op = std::move(op);
  r.PrevHash = base::Bytes(32, 1);
  r.PayloadHash = base::Bytes(32, 2);
  r.CreatedDeviceID = "dev-A";
  r.PayloadCiphertext = base::RandomBytes(payload);
  r.DeviceSignature = base::Bytes(64, 3);
  return r;
}

// Gives each test its own server, data folder and client, so no account or log carries over.
// `SetUp` leaves the client without a session; tests that need one call `RegisterAlice` first. The
// checks run through the real HTTP and WebSocket paths, so a failure may come from either side.
class ClientServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(data_.path() + "/icons");
    std::ofstream(data_.path() + "/icons/example.com.png") << "PNGDATA";
    // Of several icons of a domain the set keeps the first type of the server's list;
    // names that are no host name, upper-case names and icons over 256 KiB stay out.
    std::ofstream(data_.path() + "/icons/example.com.ico") << "ICODATA";
    std::ofstream(data_.path() + "/icons/mail.example.org.svg") << "<svg/>";
    std::ofstream(data_.path() + "/icons/Upper.example.png") << "X";
    std::ofstream(data_.path() + "/icons/not a host.png") << "X";
    std::ofstream(data_.path() + "/icons/notes.txt") << "X";
    // 300 << 10 is 307200 bytes, above the limit of 256 KiB (262144 bytes), so this icon is left
    // out for its size alone: its name and type would be accepted.
    std::ofstream(data_.path() + "/icons/big.example.png") << std::string(300 << 10, 'x');
    server::Options o;
    o.Listen = "127.0.0.1:0";
    o.DataDir = data_.path() + "/data";
    // A page this small makes a log of seven records need several pulls, so paging is exercised
    // without a long log.
    o.PageSize = 3;
    // This value returns in two places: as `max_file_bytes` in the entitlement and as the limit
    // that `UploadFile` runs into. Changing it means changing the numbers in those tests as well.
    o.MaxFileBytes = 200000;
    o.FaviconDir = data_.path() + "/icons";
    o.LogRequests = false;
    VL_ASSERT_OK_AND_ASSIGN(srv_, server::Server::Start(o));
    // The added "/" checks that `New` removes a trailing slash; without that, every request path
    // in these tests would begin with two slashes.
    VL_ASSERT_OK_AND_ASSIGN(client_, Client::New(srv_->BaseURL() + "/"));
  }

  // A complete registration that differs between users only in name and, if given, in secret.
  // Other tests depend on its constants: the three wraps are counted, "devA" is expected in the
  // login reply, and the verifier of 32 'v' bytes is needed again for a reset.
  proto::RegisterRequest Registration(std::string user, std::string secret = "secret-0123456789") {
    proto::RegisterRequest r;
    r.Username = std::move(user);
    r.Salt = B64("salt-0123456789abcdef0123456789ab");
    r.KDF = {1, 3, 262144, 4, 32};
    r.AuthSecret = B64(secret);
    r.Wraps = {{"password", B64("pw-wrap")},
               {"phrase", B64("phrase-wrap")},
               {"device:devA", B64("dev-wrap")}};
    r.PhraseVerifier = B64(std::string(32, 'v'));
    return r;
  }

  // Registers the default user, keeps the archive id for later checks and confirms that the client
  // stored the returned token. A fatal assertion here leaves only this helper, so callers wrap it
  // in `ASSERT_NO_FATAL_FAILURE` to stop as well.
  void RegisterAlice() {
    VL_ASSERT_OK_AND_ASSIGN(auto reg, client_->Register(ctx_, Registration("alice@example.com")));
    archive_ = reg.ArchiveID;
    ASSERT_EQ(client_->SessionToken(), reg.SessionToken);
  }

  // Members are destroyed in reverse order, so the client goes first, then the server, and the
  // folder last. Declaring `data_` below `srv_` would delete the files while the server still
  // exists.
  TempDir data_;
  std::unique_ptr<server::Server> srv_;
  std::unique_ptr<Client> client_;
  base::Context ctx_ = base::Context::Background();
  std::string archive_;
};

TEST_F(ClientServerTest, RegisterLoginAndSalt) {
  // Unknown users get a stable salt that differs per name and the default parameters.
  VL_ASSERT_OK_AND_ASSIGN(auto fake1, client_->FetchSalt(ctx_, "alice@example.com"));
  // Asking twice matters: a salt that changed between calls would show that the name is not
  // registered.
  VL_ASSERT_OK_AND_ASSIGN(auto fake2, client_->FetchSalt(ctx_, "alice@example.com"));
  VL_ASSERT_OK_AND_ASSIGN(auto other, client_->FetchSalt(ctx_, "bob@example.com"));
  EXPECT_EQ(fake1.Salt, fake2.Salt);
  EXPECT_NE(fake1.Salt, other.Salt);
  EXPECT_EQ(fake1.KDF, (proto::KDFParams{1, 3, 262144, 4, 32}));

  ASSERT_NO_FATAL_FAILURE(RegisterAlice());
  VL_ASSERT_OK_AND_ASSIGN(auto salt, client_->FetchSalt(ctx_, "alice@example.com"));
  // The salt does not depend on the user name, so a registration built for any name gives the
  // value to expect.
  EXPECT_EQ(salt.Salt, Registration("x").Salt);

  auto dup = client_->Register(ctx_, Registration("alice@example.com"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(ErrorCode(dup.error()), "user_exists");

  std::string first = client_->SessionToken();
  VL_ASSERT_OK_AND_ASSIGN(auto login,
                          client_->Login(ctx_, "alice@example.com", B64("secret-0123456789")));
  EXPECT_EQ(login.ArchiveID, archive_);
  EXPECT_NE(client_->SessionToken(), first);
  EXPECT_TRUE(login.Wraps.HasPassword);
  EXPECT_TRUE(login.Wraps.HasPhrase);
  // The server reports the id without the "device:" prefix that the wrap's factor tag carries.
  EXPECT_EQ(login.Wraps.DeviceIDs, std::vector<std::string>{"devA"});
  auto payload = base::Base64Decode(login.Entitlement.Payload);
  VL_ASSERT_OK(payload);
  auto doc = base::ParseJSON(base::AsText(*payload));
  VL_ASSERT_OK(doc);
  EXPECT_EQ((*doc)["max_file_bytes"], 200000);

  auto wrong = client_->Login(ctx_, "alice@example.com", B64("wrong-secret-00000"));
  ASSERT_FALSE(wrong.has_value());
  const APIError* e = base::As<APIError>(wrong.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 401);
  EXPECT_EQ(e->Code, "unauthorized");
  EXPECT_EQ(wrong.error().Text(),
            "cloudapi: invalid username or password (code=unauthorized, http=401)");
  auto unknown = client_->Login(ctx_, "nobody@example.com", B64("secret-0123456789"));
  // The whole text is compared, including code and status, so that a login attempt cannot tell an
  // unknown name from a wrong secret.
  EXPECT_EQ(ErrorText(unknown), ErrorText(wrong));
}

TEST_F(ClientServerTest, WrapsRecoveryAndReset) {
  ASSERT_NO_FATAL_FAILURE(RegisterAlice());
  VL_ASSERT_OK(client_->PutWrap(ctx_, "device:devB", B64("dev-b-wrap")));
  VL_ASSERT_OK_AND_ASSIGN(auto wraps, client_->GetWraps(ctx_));
  // Three wraps come from the registration and one from `PutWrap`. The list is ordered by factor
  // tag: device:devA, device:devB, password, phrase. That is why index 1 is devB here and indexes
  // 2 and 3 are password and phrase after the reset.
  ASSERT_EQ(wraps.size(), 4u);
  EXPECT_EQ(wraps[1], (proto::WrappedADK{"device:devB", B64("dev-b-wrap")}));
  EXPECT_EQ(ErrorCode(client_->PutWrap(ctx_, "device:bad id", B64("x")).error()),
            "invalid_request");

  // Recovery hands out only the phrase wrap.
  auto anon = Client::New(srv_->BaseURL());
  VL_ASSERT_OK(anon);
  VL_ASSERT_OK_AND_ASSIGN(auto rec, (*anon)->Recover(ctx_, "alice@example.com"));
  ASSERT_EQ(rec.Wraps.size(), 1u);
  EXPECT_EQ(rec.Wraps[0], (proto::WrappedADK{"phrase", B64("phrase-wrap")}));

  proto::ResetRequest reset;
  reset.RecoveryToken = rec.RecoveryToken;
  reset.Salt = B64("new-salt-0123456789abcdef0123456");
  reset.KDF = {1, 3, 262144, 4, 32};
  reset.AuthSecret = B64("new-secret-0123456");
  reset.Wraps = {{"password", B64("new-pw-wrap")}};
  // The token alone does not reset: the phrase verifier sent at registration must come
  // with it, and a refused reset changes nothing.
  for (std::string verifier : {std::string(), B64(std::string(32, 'w'))}) {
    auto wrong = reset;
    wrong.PhraseVerifier = verifier;
    EXPECT_EQ(ErrorCode((*anon)->ResetCredentials(ctx_, wrong).error()), "recovery_failed");
  }
  // The old session still works after both refused attempts, which shows that they changed
  // nothing. The reset below then succeeds with the same recovery token, so a refusal does not use
  // the token up either.
  VL_ASSERT_OK(client_->GetWraps(ctx_));
  reset.PhraseVerifier = B64(std::string(32, 'v'));
  VL_ASSERT_OK((*anon)->ResetCredentials(ctx_, reset));
  // The reset ended the sessions opened before it.
  EXPECT_EQ(ErrorCode(client_->GetWraps(ctx_).error()), "unauthorized");
  // The token is spent.
  EXPECT_EQ(ErrorCode((*anon)->ResetCredentials(ctx_, reset).error()), "unauthorized");

  EXPECT_FALSE(client_->Login(ctx_, "alice@example.com", B64("secret-0123456789")).has_value());
  // This login also replaces the dead token held by `client_`; the `GetWraps` call below would be
  // refused without it.
  VL_ASSERT_OK(client_->Login(ctx_, "alice@example.com", B64("new-secret-0123456")));
  VL_ASSERT_OK_AND_ASSIGN(auto salt, client_->FetchSalt(ctx_, "alice@example.com"));
  EXPECT_EQ(salt.Salt, reset.Salt);
  VL_ASSERT_OK_AND_ASSIGN(wraps, client_->GetWraps(ctx_));
  ASSERT_EQ(wraps.size(), 4u);
  EXPECT_EQ(wraps[2], (proto::WrappedADK{"password", B64("new-pw-wrap")}));
  // The reset named only the password wrap. The phrase wrap and both device wraps stay as they
  // were, so the count remains four.
  EXPECT_EQ(wraps[3], (proto::WrappedADK{"phrase", B64("phrase-wrap")}));

  // An unknown user looks the same from outside, and its token opens nothing.
  VL_ASSERT_OK_AND_ASSIGN(auto fake, (*anon)->Recover(ctx_, "nobody@example.com"));
  VL_ASSERT_OK_AND_ASSIGN(auto fake2, (*anon)->Recover(ctx_, "nobody@example.com"));
  ASSERT_EQ(fake.Wraps.size(), 1u);
  EXPECT_EQ(fake.Wraps[0], fake2.Wraps[0]);
  EXPECT_EQ(base::Base64Decode(fake.Wraps[0].Blob)->size(), 73u);
  // It is refused as a real name's token with a phrase that does not prove is.
  reset.RecoveryToken = fake.RecoveryToken;
  EXPECT_EQ(ErrorCode((*anon)->ResetCredentials(ctx_, reset).error()), "recovery_failed");
}

TEST_F(ClientServerTest, RequestsWithoutSessionAreRefused) {
  std::vector<std::string> told;  // tokens the refusal hook was given
  std::mutex told_mu;
  // The hook runs on the thread that sent the request, before the call returns. It holds
  // references to locals of this test, so the client must send nothing after the test body ends.
  client_->SetSessionRefusedFunc([&](const std::string& token) {
    std::lock_guard lock(told_mu);
    told.push_back(token);
  });
  auto wraps = client_->GetWraps(ctx_);
  ASSERT_FALSE(wraps.has_value());
  EXPECT_EQ(wraps.error().Text(),
            "cloudapi: missing, invalid or expired session (code=unauthorized, http=401)");
  auto head = client_->HeadObject(ctx_, "x");
  EXPECT_EQ(ErrorCode(head.error()), "unauthorized");
  auto up = client_->UploadObject(ctx_, "x", base::AsBytes("data"));
  EXPECT_EQ(ErrorCode(up.error()), "unauthorized");
  auto link = client_->DeviceLinkWS(ctx_);
  ASSERT_FALSE(link.has_value());
  // `rfind` with position 0 matches only at the start, so this is a prefix check; the rest of the
  // text is left open.
  EXPECT_EQ(ErrorText(link).rfind("cloudapi: device-link dial: ", 0), 0u) << ErrorText(link);
  // Without a token there is no session to have ended; a refused login is no session either.
  (void)client_->Login(ctx_, "nobody@example.com", B64("secret-0123456789"));
  EXPECT_THAT(told, ::testing::IsEmpty());

  // A session the server ended: every kind of request that carried it tells its token.
  ASSERT_NO_FATAL_FAILURE(RegisterAlice());
  const std::string ended = client_->SessionToken();
  // A second client ends the session because `Logout` also forgets the token of the client it is
  // called on. `client_` has to keep the ended token so that its requests still carry it.
  VL_ASSERT_OK_AND_ASSIGN(auto other, Client::New(srv_->BaseURL()));
  other->SetSessionToken(ended);
  VL_ASSERT_OK(other->Logout(ctx_));
  BufferWriter sink;
  const std::vector<std::pair<std::string, std::function<bool()>>> calls = {
      {"json", [&] { return client_->GetWraps(ctx_).has_value(); }},
      {"head", [&] { return client_->HeadObject(ctx_, "x").has_value(); }},
      {"upload", [&] { return client_->UploadObject(ctx_, "x", base::AsBytes("d")).has_value(); }},
      {"download", [&] { return client_->GetObject(ctx_, "x", sink).has_value(); }},
      {"delete", [&] { return client_->DeleteObject(ctx_, "x").has_value(); }},
      {"events", [&] { return client_->SubscribeEvents(ctx_, [](const auto&) {}).has_value(); }},
  };
  for (const auto& [name, call] : calls) {
    {
      std::lock_guard lock(told_mu);
      told.clear();
    }
    // `told_mu` must be free during the call: the hook locks it on this same thread, and a
    // `std::mutex` cannot be locked twice by one thread. Hence the separate scope above for
    // clearing the list and the new lock below for reading it.
    EXPECT_FALSE(call()) << name;
    std::lock_guard lock(told_mu);
    // Exactly one entry is expected, so a request that reported its refusal twice would fail too.
    // Each round also depends on the client still holding the token after the previous 401.
    EXPECT_EQ(told, std::vector<std::string>{ended}) << name;
  }
}

TEST_F(ClientServerTest, AppendPullAndHeadCheck) {
  ASSERT_NO_FATAL_FAILURE(RegisterAlice());
  std::vector<proto::RecordEnvelope> sent;
  // `head` is the sequence number the client believes is last, 0 for an empty log. A single record
  // appended after `head` gets `head + 1`, so the seven rounds assign 1 to 7.
  for (uint64_t head = 0; head < 7; ++head) {
    sent.push_back(Record("msg_added"));
    VL_ASSERT_OK_AND_ASSIGN(auto seqs, client_->AppendLog(ctx_, {sent.back()}, head));
    EXPECT_EQ(seqs, std::vector<uint64_t>{head + 1});
  }
  auto stale = client_->AppendLog(ctx_, {Record("x")}, 5);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(ErrorCode(stale.error()), "seq_mismatch");
  EXPECT_EQ(base::As<APIError>(stale.error())->Status, 409);

  // Pages of three (the server's configured size) up to the high water.
  std::vector<proto::RecordEnvelope> got;
  uint64_t since = 0;
  for (;;) {
    VL_ASSERT_OK_AND_ASSIGN(auto page, client_->PullLog(ctx_, since));
    EXPECT_EQ(page.HighWater, 7u);
    EXPECT_LE(page.Records.size(), 3u);
    // `since` is exclusive. The pulls run from 0 (records 1 to 3), 3 (4 to 6), 6 (only 7) and 7,
    // where the empty page ends the loop. A short page is not treated as the end.
    if (page.Records.empty()) break;
    for (auto& r : page.Records) got.push_back(r);
    since = got.back().Seq;
  }
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Seq, i + 1);
    // The server filled in `Seq`, so the local copy needs it before the whole records can be
    // compared.
    sent[i].Seq = i + 1;
    EXPECT_EQ(got[i], sent[i]);
  }

  // The limit every verifier applies: a ciphertext of 1 MiB passes, one byte more does
  // not (a stored record past it would stop every device's pull).
  VL_EXPECT_OK(client_->AppendLog(ctx_, {Record("big", 1048576)}, 7));
  // The accepted 1 MiB record moved the head from 7 to 8. The refused ones do not move it, so both
  // appends use 8 and fail for their size, not with "seq_mismatch".
  auto big = client_->AppendLog(ctx_, {Record("big", 1048577)}, 8);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(ErrorCode(big.error()), "too_large");
  auto long_op = Record(std::string(685, 'o'));
  EXPECT_EQ(ErrorCode(client_->AppendLog(ctx_, {long_op}, 8).error()), "too_large");
}

TEST_F(ClientServerTest, ObjectsAndFiles) {
  ASSERT_NO_FATAL_FAILURE(RegisterAlice());
  base::Bytes blob = base::RandomBytes(150000);
  std::string id = base::NewUUID();

  VL_ASSERT_OK_AND_ASSIGN(auto head, client_->HeadObject(ctx_, id));
  EXPECT_FALSE(head.Present);
  ChunkReader reader(blob);
  VL_ASSERT_OK_AND_ASSIGN(auto up, client_->UploadObject(ctx_, id, reader, blob.size()));
  EXPECT_TRUE(up.Stored);
  EXPECT_EQ(up.Size, 150000);
  // With pieces of at most 7000 bytes, 150000 bytes take at least 22 reads. The loose bound proves
  // streaming without fixing the buffer size that the client passes to `Read`.
  EXPECT_GT(reader.calls, 10);
  VL_ASSERT_OK_AND_ASSIGN(auto again, client_->UploadObject(ctx_, id, blob));
  // Uploading an existing id succeeds but reports that nothing new was stored. The usage check
  // below confirms that the bytes are counted once, not twice.
  EXPECT_FALSE(again.Stored);
  EXPECT_EQ(again.Size, 150000);
  VL_ASSERT_OK_AND_ASSIGN(head, client_->HeadObject(ctx_, id));
  EXPECT_TRUE(head.Present);
  EXPECT_EQ(head.Size, 150000);
  BufferWriter out;
  VL_ASSERT_OK(client_->GetObject(ctx_, id, out));
  EXPECT_EQ(out.data, blob);

  VL_ASSERT_OK_AND_ASSIGN(auto usage, client_->GetUsage(ctx_));
  EXPECT_EQ(usage.StoredBytes, 150000);
  // The cast comes before the shift because 10 << 30 (10737418240) does not fit in a 32-bit int.
  EXPECT_EQ(usage.QuotaBytes, int64_t{10} << 30);

  VL_ASSERT_OK(client_->DeleteObject(ctx_, id));
  VL_ASSERT_OK(client_->DeleteObject(ctx_, id));  // already gone
  VL_ASSERT_OK_AND_ASSIGN(head, client_->HeadObject(ctx_, id));
  EXPECT_FALSE(head.Present);
  BufferWriter missing;
  EXPECT_EQ(ErrorCode(client_->GetObject(ctx_, id, missing).error()), "not_found");

  // Files live apart from objects and obey the entitlement's size.
  VL_ASSERT_OK(client_->UploadFile(ctx_, id, base::AsBytes("file body")));
  VL_ASSERT_OK_AND_ASSIGN(head, client_->HeadObject(ctx_, id));
  EXPECT_FALSE(head.Present);
  BufferWriter file;
  VL_ASSERT_OK(client_->GetFile(ctx_, id, file));
  EXPECT_EQ(base::AsText(file.data), "file body");
  VL_ASSERT_OK(client_->DeleteFile(ctx_, id));
  // 202048 bytes, 2048 more than the configured `MaxFileBytes`.
  base::Bytes huge(200000 + 2048, 0);
  EXPECT_EQ(ErrorCode(client_->UploadFile(ctx_, "huge", huge).error()), "too_large");
  // Ids are one path segment and never reach outside the archive.
  auto escape = client_->HeadObject(ctx_, "../x");
  // Either an error or "not present" is acceptable; only a reply that claims to have found
  // something fails.
  EXPECT_FALSE(escape.has_value() && escape->Present);
}

TEST_F(ClientServerTest, Snapshot) {
  ASSERT_NO_FATAL_FAILURE(RegisterAlice());
  BufferWriter none;
  auto missing = client_->GetSnapshot(ctx_, none);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(ErrorCode(missing.error()), "not_found");

  // The snapshot below covers the log through sequence 1, so a record with that number has to
  // exist first.
  VL_ASSERT_OK(client_->AppendLog(ctx_, {Record("a")}, 0));
  proto::SnapshotRequest meta{
      1,      B64(std::string(32, 'h')), B64(std::string(32, 'b')), base::NewUUID(),
      "devA", B64(std::string(64, 's'))};
  // Larger than the 200000 bytes allowed for a file, so the test also shows that this limit does
  // not apply to snapshots.
  base::Bytes body = base::RandomBytes(300000);
  VL_ASSERT_OK_AND_ASSIGN(auto put, client_->PutSnapshot(ctx_, meta, body));
  EXPECT_EQ(put.AcceptedSeq, 1u);
  BufferWriter out;
  VL_ASSERT_OK_AND_ASSIGN(auto got, client_->GetSnapshot(ctx_, out));
  EXPECT_EQ(got, meta);
  EXPECT_EQ(out.data, body);

  // A snapshot beyond the log is refused; the stored one stays.
  meta.SupersedesThroughSeq = 5;
  // The log ends at 1, so a snapshot claiming to cover everything through 5 refers to records that
  // do not exist.
  EXPECT_EQ(ErrorCode(client_->PutSnapshot(ctx_, meta, body).error()), "invalid_request");
  BufferWriter again;
  VL_ASSERT_OK_AND_ASSIGN(got, client_->GetSnapshot(ctx_, again));
  EXPECT_EQ(got.SupersedesThroughSeq, 1u);
}

TEST_F(ClientServerTest, EventsFollowAppendsAndStopOnCancel) {
  ASSERT_NO_FATAL_FAILURE(RegisterAlice());
  // A child context, so that cancelling it ends only the subscription and leaves `ctx_` usable for
  // other calls.
  base::Context sub = ctx_.WithCancel();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<proto::EventEnvelope> events;
  base::Status result;
  std::thread t([&] {
    result = client_->SubscribeEvents(sub, [&](const proto::EventEnvelope& ev) {
      std::lock_guard lock(mu);
      events.push_back(ev);
      cv.notify_all();
    });
  });
  // Append until the subscription is in place and an event arrives.
  uint64_t head = 0;
  {
    std::unique_lock lock(mu);
    while (events.empty()) {
      // The handler takes `mu` on the subscriber thread, so the lock is released during the
      // append. An event can be missed while the subscription is still being set up; the loop
      // therefore waits 200 ms and appends again, and gives up when the head reaches 200.
      lock.unlock();
      auto seqs = client_->AppendLog(ctx_, {Record("a")}, head);
      VL_ASSERT_OK(seqs);
      head = seqs->back();
      lock.lock();
      cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return !events.empty(); });
      ASSERT_LT(head, 200u) << "no event arrived";
    }
  }
  auto two = client_->AppendLog(ctx_, {Record("b"), Record("c")}, head);
  VL_ASSERT_OK(two);
  {
    std::unique_lock lock(mu);
    // `events` is known to be non-empty after the loop, so `back()` is valid. Waiting for the last
    // sequence number, not for a count of events, works whether two records arrive as one event or
    // two, and passes over late events from earlier appends.
    ASSERT_TRUE(
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return events.back().Seq == head + 2; }));
    EXPECT_EQ(events.back().ArchiveID, archive_);
    EXPECT_EQ(events.back().Event, "log_appended");
  }
  // Cancelling ends the blocked read at once, without an error.
  auto start = std::chrono::steady_clock::now();
  sub.Cancel();
  t.join();
  // `result` is written by the other thread without a lock, so it may be read only after `join`.
  VL_EXPECT_OK(result);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(ClientServerTest, ServerShutdownEndsStreamsAndSockets) {
  ASSERT_NO_FATAL_FAILURE(RegisterAlice());
  VL_ASSERT_OK_AND_ASSIGN(auto link, client_->DeviceLinkWS(ctx_));
  std::atomic<bool> subscribed{false};
  base::Status result;
  std::thread t([&] {
    result =
        client_->SubscribeEvents(ctx_, [&](const proto::EventEnvelope&) { subscribed = true; });
  });
  uint64_t head = 0;
  // A delivered event is the proof that the stream is open. Stopping the server earlier could make
  // the subscription fail while connecting, which would give a different error from the one
  // expected below.
  while (!subscribed) {
    auto seqs = client_->AppendLog(ctx_, {Record("a")}, head);
    VL_ASSERT_OK(seqs);
    head = seqs->back();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  srv_->Stop();
  t.join();
  EXPECT_THAT(result, base::testing::FailedWithText("cloudapi: events stream closed by server"));
  // The timeout keeps the test from hanging if the socket stays open. Running into it would still
  // fail the test, because the context's error lacks the expected prefix.
  auto read = link->Read(ctx_.WithTimeout(std::chrono::seconds(30)));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Text().rfind("cloudapi: device-link closed", 0), 0u)
      << read.error().Text();
}

TEST_F(ClientServerTest, DeviceLinkRelaysToOtherDevicesOfTheArchive) {
  ASSERT_NO_FATAL_FAILURE(RegisterAlice());
  VL_ASSERT_OK_AND_ASSIGN(auto second, Client::New(srv_->BaseURL()));
  // A second login to the same account gives a separate session in the same archive, which stands
  // for the user's other device. The stranger registers an account of its own and so has a
  // different archive.
  VL_ASSERT_OK(second->Login(ctx_, "alice@example.com", B64("secret-0123456789")));
  VL_ASSERT_OK_AND_ASSIGN(auto stranger, Client::New(srv_->BaseURL()));
  VL_ASSERT_OK(stranger->Register(ctx_, Registration("mallory@example.com")));

  VL_ASSERT_OK_AND_ASSIGN(auto a, client_->DeviceLinkWS(ctx_));
  VL_ASSERT_OK_AND_ASSIGN(auto b, second->DeviceLinkWS(ctx_));
  VL_ASSERT_OK_AND_ASSIGN(auto m, stranger->DeviceLinkWS(ctx_));

  // The sender repeats its request (as a joining device does) until the other side is
  // surely registered with the server.
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop) {
      (void)a->WriteText(ctx_, R"({"type":"join_request","request_id":"r1"})");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto got = b->Read(ctx_.WithTimeout(std::chrono::seconds(30)));
  stop = true;
  // The sender is stopped and joined before `got` is asserted: a failing assertion returns from
  // the test, and destroying a thread that is still joinable terminates the process.
  sender.join();
  VL_ASSERT_OK(got);
  EXPECT_TRUE(got->Text);
  EXPECT_EQ(got->Data, R"({"type":"join_request","request_id":"r1"})");

  VL_ASSERT_OK(b->WriteText(ctx_, R"({"type":"join_decision","request_id":"r1"})"));
  for (;;) {
    auto reply = a->Read(ctx_.WithTimeout(std::chrono::seconds(30)));
    VL_ASSERT_OK(reply);
    // Messages other than the decision are skipped, so the test does not depend on the decision
    // being the first thing `a` receives.
    if (reply->Data.find("join_decision") != std::string::npos) break;
  }
  // Another archive hears nothing.
  auto quiet = m->Read(ctx_.WithTimeout(std::chrono::milliseconds(300)));
  // The deadline error shows two things: no message was relayed in 300 ms, and the connection was
  // still open, since a closed one would give a different error. A relayed join request would have
  // been returned as a message.
  EXPECT_THAT(quiet, base::testing::FailedWith(base::ErrDeadlineExceeded));
  a->Close();
  b->Close();
  m->Close();
  EXPECT_FALSE(a->WriteText(ctx_, "x").has_value());
}

TEST_F(ClientServerTest, EntitlementAndFavicon) {
  ASSERT_NO_FATAL_FAILURE(RegisterAlice());
  VL_ASSERT_OK_AND_ASSIGN(auto ent, client_->GetEntitlement(ctx_));
  auto doc = base::ParseJSON(base::AsText(*base::Base64Decode(ent.Payload)));
  VL_ASSERT_OK(doc);
  EXPECT_EQ((*doc)["max_file_bytes"], 200000);
  EXPECT_EQ((*doc)["archive_id"], archive_);

  VL_ASSERT_OK_AND_ASSIGN(auto icon, client_->Favicon(ctx_, "Example.com"));
  // The request used a capital letter while the file name is lower case, so the lookup ignores
  // case. Of the two icons stored for this domain, the PNG is the one served.
  EXPECT_EQ(base::AsText(icon.Data), "PNGDATA");
  EXPECT_EQ(icon.ContentType, "image/png");
  EXPECT_EQ(ErrorText(client_->Favicon(ctx_, "example.org")), "cloudapi: favicon not found");
  // The argument is refused as a malformed domain, unlike the well-formed "example.org" above,
  // which merely has no icon.
  EXPECT_EQ(ErrorCode(client_->Favicon(ctx_, "../etc/passwd").error()), "invalid_request");

  // The whole set in one reply, so that no domain need be named.
  VL_ASSERT_OK_AND_ASSIGN(auto set, client_->FaviconSet(ctx_));
  // Seven icon files give two entries. The size is checked before the lookups because `operator[]`
  // on a map would insert an empty entry for a missing domain.
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(base::AsText(set["example.com"].Data), "PNGDATA");
  EXPECT_EQ(set["example.com"].ContentType, "image/png");
  EXPECT_EQ(base::AsText(set["mail.example.org"].Data), "<svg/>");
  EXPECT_EQ(set["mail.example.org"].ContentType, "image/svg+xml");
  // An empty token means that none is sent, so this checks that the icon set needs a session.
  client_->SetSessionToken("");
  EXPECT_EQ(ErrorCode(client_->FaviconSet(ctx_).error()), "unauthorized");
}

// Runs without the fixture because neither `New` nor `DeviceLinkURL` needs a running server. The
// cases cover https to wss with the trailing slash removed, http to ws with the port kept, and
// another scheme, which passes through unchanged.
TEST(ClientURLs, DeviceLinkURLFollowsTheScheme) {
  struct Case {
    std::string base, want;
  } cases[] = {
      {"https://archive.example/", "wss://archive.example/v1/archive/devices/ws"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/v1/archive/devices/ws"},
      {"ftp://x", "ftp://x/v1/archive/devices/ws"},
  };
  for (const auto& c : cases) {
    auto client = Client::New(c.base);
    VL_ASSERT_OK(client);
    EXPECT_EQ((*client)->DeviceLinkURL(), c.want) << c.base;
  }
}

}  // namespace
}  // namespace vellumark::cloudapi
