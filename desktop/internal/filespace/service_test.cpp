// The file space against the project's own archive server (in-process, on loopback),
// through the real cloud client, sync engine and state databases.
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sodium.h>

#include "base/testing.h"
#include "base/uuid.h"
#include "crypto/stream.h"
#include "desktop/internal/changelog/payloads.h"
#include "desktop/internal/filespace/filespace.h"
#include "desktop/internal/sync/adapters.h"
#include "proto/testing.h"
#include "server/server.h"

namespace vellumark::filespace {
namespace {

using base::testing::FailedWithText;
const base::Context kCtx = base::Context::Background();

// Fills the buffer from a generator seeded with `seed`, so equal arguments give equal bytes on
// every run. Tests vary the seed where they need different content and repeat the bytes where they
// need a duplicate.
base::Bytes Pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  base::Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// A request body handed out in pieces of `piece` bytes.
class BytesReader final : public cloudapi::Reader {
 public:
  // Keeps only a view of the data, so the bytes must outlive the reader. With the default piece a
  // body of 100000 bytes takes at least 15 reads: 14 of 7000 and one of 2000.
  explicit BytesReader(base::ByteView data, size_t piece = 7000) : data_(data), piece_(piece) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // The smallest of buffer, piece and remainder. `at_` never passes the end, so the subtraction
    // cannot wrap; once all is read the result is 0, which tells the consumer that the body has
    // ended.
    size_t n = std::min({buf.size(), piece_, data_.size() - at_});
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(at_), n, buf.begin());
    at_ += n;
    return n;
  }

 private:
  base::ByteView data_;
  size_t piece_;
  size_t at_ = 0;
};

// Passes downloads through, changing them on the way (fault injection).
class AlteringFetcher final : public Fetcher {
 public:
  explicit AlteringFetcher(Fetcher* inner) : inner_(inner) {}
  // Called with the complete downloaded object, which it may change or resize. While it is empty,
  // downloads pass unchanged.
  std::function<void(base::Bytes&)> alter;
  base::Status GetFile(const base::Context& ctx, std::string_view id,
                       cloudapi::Writer& out) override {
    // Collects the whole object before altering it, so a change can hit any offset or shorten the
    // total. A failed download returns before `alter` runs.
    cloudapi::BufferWriter all;
    VL_TRY(inner_->GetFile(ctx, id, all));
    if (alter) alter(all.data);
    return out.Write(all.data);
  }

 private:
  Fetcher* inner_;
};

// One installation: keys, client, state database, engine and file space.
struct Device {
  std::string ID;
  base::Bytes Priv = base::Bytes(crypto_sign_SECRETKEYBYTES);
  base::Bytes Pub = base::Bytes(crypto_sign_PUBLICKEYBYTES);
  // The order of these members matters: later ones hold raw pointers to earlier ones (Files to
  // Pusher, Fetch, Store and Cloud; E to Backend and Stores). Destruction runs in reverse, so each
  // user goes before what it points at.
  std::unique_ptr<cloudapi::Client> Client;
  std::unique_ptr<sync::ClientBackend> Backend;
  std::unique_ptr<statedb::DB> DB;
  std::unique_ptr<sync::DBStores> Stores;
  std::unique_ptr<sync::Engine> E;
  std::unique_ptr<EnginePusher> Pusher;
  std::unique_ptr<CloudFiles> Cloud;
  std::unique_ptr<AlteringFetcher> Fetch;
  std::unique_ptr<DBStore> Store;
  std::unique_ptr<Service> Files;

  // Brings the log's records into this device's state database. Tests call it between a change and
  // `List`, which reads only that database.
  void Pull() { VL_EXPECT_OK(E->PullAndApply(kCtx)); }
  // Lists one folder, the top level by default. A failed query marks the test as failed but still
  // returns an empty list, so the caller can go on.
  std::vector<statedb::FileView> List(std::string_view folder = "") {
    auto l = DB->ListFiles(kCtx, folder);
    EXPECT_TRUE(l.has_value());
    return l.value_or(std::vector<statedb::FileView>{});
  }
};

// Each test gets its own server, data directory and registered account. All devices of a test
// share the account's session token and `adk_`, which is what lets one device read what another
// stored.
class FilespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The UUID keeps tests that run at the same time out of each other's directories.
    dir_ = std::filesystem::temp_directory_path() / ("vl-filespace-" + base::NewUUID());
    std::filesystem::create_directories(dir_);
    server::Options o;
    // Port 0 lets the system choose a free port; clients learn the real one from `BaseURL()` after
    // the start.
    o.Listen = "127.0.0.1:0";
    o.DataDir = (dir_ / "server").string();
    o.LogRequests = false;
    auto srv = server::Server::Start(o);
    ASSERT_TRUE(srv.has_value()) << srv.error().Text();
    srv_ = std::move(*srv);
    adk_ = base::RandomBytes(32);
    auto c = cloudapi::Client::New(srv_->BaseURL());
    ASSERT_TRUE(c.has_value());
    proto::RegisterRequest reg =
        proto::testing::RandomRegistration("user-" + base::NewUUID().substr(0, 8) + "@example.org");
    auto r = (*c)->Register(kCtx, reg);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // Only the token outlives the registration. The client used here is dropped, and every device
    // sets the token on a client of its own.
    token_ = r->SessionToken;
  }

  void TearDown() override {
    // Devices go first, since their clients talk to the server and their databases lie in `dir_`.
    // The directory is removed last, once nothing uses it. `srv_` can be null here because
    // TearDown also runs after a failed SetUp.
    devices_.clear();
    if (srv_) srv_->Stop();
    std::filesystem::remove_all(dir_);
  }

  // A device of the archive; the first is the trust root, later ones are paired by it.
  Device* NewDevice(int64_t max_file_bytes = 0) {
    auto d = std::make_unique<Device>();
    d->ID = "dev-" + std::to_string(devices_.size());
    crypto_sign_keypair(d->Pub.data(), d->Priv.data());
    d->Client = std::move(*cloudapi::Client::New(srv_->BaseURL()));
    d->Client->SetSessionToken(token_);
    d->Backend = std::make_unique<sync::ClientBackend>(d->Client.get());
    d->DB = std::move(*statedb::DB::Open((dir_ / (d->ID + ".db")).string()));
    d->Stores = std::make_unique<sync::DBStores>(d->DB.get());
    sync::EngineConfig cfg;
    cfg.ADK = adk_;
    cfg.DevicePriv = d->Priv;
    cfg.DeviceID = d->ID;
    cfg.Server = d->Backend.get();
    // One store object over the device's single database fills all four roles.
    cfg.Messages = d->Stores.get();
    cfg.Chain = d->Stores.get();
    cfg.State = d->Stores.get();
    cfg.Devices = d->Stores.get();
    d->E = std::move(*sync::Engine::New(std::move(cfg)));
    d->Pusher = std::make_unique<EnginePusher>(d->E.get());
    d->Cloud = std::make_unique<CloudFiles>(d->Client.get());
    d->Fetch = std::make_unique<AlteringFetcher>(d->Cloud.get());
    d->Store = std::make_unique<DBStore>(d->DB.get());
    // Downloads go through the altering fetcher while uploads use `Cloud` directly, so fault
    // injection never changes what the server stores. The clock is shared by all devices and rises
    // by one at each reading, so a later timestamp is strictly greater.
    auto files = Service::New(
        adk_, d->Pusher.get(), d->Fetch.get(), d->Store.get(), max_file_bytes,
        {Service::WithUploader(d->Cloud.get()), Service::WithClock([this] { return ++clock_; })});
    EXPECT_TRUE(files.has_value());
    d->Files = std::move(*files);
    // The new device is not in `devices_` yet, so an empty list means that it is the root itself.
    Device* root = devices_.empty() ? d.get() : devices_.front().get();
    // Every database starts with the root's public key, before the first pull.
    VL_EXPECT_OK(d->DB->SeedRootDevice(kCtx, root->ID, root->Pub, ""));
    if (root != d.get()) {
      // The order counts: the root catches up with the log, appends the registration of the new
      // device, and only then does the new device pull, so that it receives its own registration
      // too.
      root->Pull();
      VL_EXPECT_OK(root->E->RegisterDevice(kCtx, d->ID, d->Pub));
      d->Pull();
    }
    devices_.push_back(std::move(d));
    // The pointer stays valid when more devices are added: the vector may move its elements, but
    // each Device keeps its place on the heap.
    return devices_.back().get();
  }

  std::filesystem::path dir_;
  std::unique_ptr<server::Server> srv_;
  base::Bytes adk_;
  std::string token_;
  int64_t clock_ = 1700000000;
  std::vector<std::unique_ptr<Device>> devices_;
};

// The two ways in: the whole file in memory, and the body streamed as it arrives.
enum class Way { Whole, Streamed };
const Way kWays[] = {Way::Whole, Way::Streamed};
const char* Name(Way w) { return w == Way::Whole ? "whole" : "streamed"; }

// Stores `bytes` by either way in, so one test body can cover both. The streamed form announces
// the true length; tests of a wrong length call PutFileStream themselves.
base::Result<statedb::FileView> Put(Device* d, Way way, std::string_view folder,
                                    std::string_view name, base::ByteView bytes,
                                    bool force = false) {
  if (way == Way::Whole) return d->Files->PutFile(kCtx, folder, name, "text/plain", bytes, force);
  BytesReader body(bytes);
  return d->Files->PutFileStream(kCtx, folder, name, "text/plain", body,
                                 static_cast<int64_t>(bytes.size()), force);
}

// The limit is inclusive and counts plain bytes: 1000 of 1000 is stored, 1001 is refused. With a
// limit of 0 or -1 a file of 5000 bytes is accepted, and an empty file is valid.
TEST_F(FilespaceTest, SizeLimitAtTheEdge) {
  struct Case {
    int64_t max;
    size_t size;
    bool stored;
  } cases[] = {
      {1000, 1000, true}, {1000, 1001, false}, {0, 5000, true}, {-1, 5000, true}, {1000, 0, true}};
  uint32_t seed = 0;
  for (const auto& tc : cases) {
    // The limit is fixed when the Service is built, so each case needs a device of its own.
    Device* d = NewDevice(tc.max);
    for (Way way : kWays) {
      SCOPED_TRACE(testing::Message() << Name(way) << " max " << tc.max << " size " << tc.size);
      // A new seed per attempt keeps the duplicate check out of the way. The empty case is the
      // exception: both ways put the same empty content, with no pull between them, and both are
      // expected to be stored.
      base::Bytes data = Pattern(tc.size, ++seed);
      auto r = Put(d, way, "", "f.bin", data);
      if (!tc.stored) {
        EXPECT_THAT(r, FailedWithText("filespace: file exceeds max_file_bytes"));
        continue;
      }
      VL_ASSERT_OK(r);
      // The recorded size is that of the sealed object, not the plain length, and its calculation
      // takes the file's UUID.
      EXPECT_EQ(r->Size, crypto::SealedSize("file", r->UUID, static_cast<int64_t>(tc.size)));
      auto back = d->Files->ReadFile(kCtx, r->UUID);
      VL_ASSERT_OK(back);
      EXPECT_EQ(*back, data);
    }
  }
}

TEST_F(FilespaceTest, DuplicatesAreRefusedUnlessForcedOrBinned) {
  for (Way way : kWays) {
    SCOPED_TRACE(Name(way));
    Device* d = NewDevice();
    // Both rounds share one account, so the second device also sees the first round's files. A
    // folder per way keeps the counts below apart.
    VL_ASSERT_OK_AND_ASSIGN(std::string f, d->Files->CreateFolder(kCtx, "", Name(way)));
    // The seeds must differ: the first round leaves a live file behind, and the same bytes would
    // be refused as its duplicate in the second.
    base::Bytes data = Pattern(3000, way == Way::Whole ? 42 : 43);
    VL_ASSERT_OK_AND_ASSIGN(auto first, Put(d, way, f, "report.pdf", data));
    d->Pull();

    // The same bytes under another name: refused with the first file's view.
    auto dup = Put(d, way, f, "copy.pdf", data);
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().Text(),
              "filespace: identical content already archived as "
              "\"report.pdf\" (" +
                  first.UUID + ")");
    // Besides the text, the error carries the existing file as a typed value, so a caller can
    // point to it without parsing the message.
    const DuplicateError* de = dup.error().As<DuplicateError>();
    ASSERT_NE(de, nullptr);
    EXPECT_EQ(de->Existing.UUID, first.UUID);
    EXPECT_EQ(de->Existing.Name, "report.pdf");
    // Pulling first makes the count meaningful: a record pushed by the refused attempt would show
    // up now.
    d->Pull();
    EXPECT_EQ(d->List(f).size(), 1u);

    // Forced: a second file with the same content.
    VL_ASSERT_OK_AND_ASSIGN(auto second, Put(d, way, f, "copy.pdf", data, true));
    d->Pull();
    EXPECT_NE(second.UUID, first.UUID);
    EXPECT_EQ(d->List(f).size(), 2u);

    // Only live files count: with both copies in the bin the content is stored again.
    for (const auto& id : {first.UUID, second.UUID}) {
      // The deletion is appended to the log directly through the engine, and takes effect in the
      // list after the next pull.
      VL_ASSERT_OK(
          d->E->AppendRecord(kCtx, "file_deleted",
                             base::ToBytes(changelog::Encode(changelog::FileDeletedPayload{id}))));
    }
    d->Pull();
    VL_ASSERT_OK_AND_ASSIGN(auto third, Put(d, way, f, "again.pdf", data));
    d->Pull();
    ASSERT_EQ(d->List(f).size(), 1u);
    EXPECT_EQ(d->List(f)[0].UUID, third.UUID);
  }
}

// A streamed duplicate is found after its upload: the object must not stay behind.
TEST_F(FilespaceTest, StreamedDuplicateLeavesNoObject) {
  Device* d = NewDevice();
  base::Bytes data = Pattern(100000, 5);
  VL_ASSERT_OK(Put(d, Way::Whole, "", "a", data));
  d->Pull();
  // Measured after the first file is stored, so any object left by the refused upload would raise
  // the later figure.
  auto before = d->Client->GetUsage(kCtx);
  VL_ASSERT_OK(before);
  auto dup = Put(d, Way::Streamed, "", "b", data);
  // `error()` may be read only on a failure, so an unexpected success is mapped to null and fails
  // the assertion.
  ASSERT_NE(dup.has_value() ? nullptr : dup.error().As<DuplicateError>(), nullptr);
  auto after = d->Client->GetUsage(kCtx);
  VL_ASSERT_OK(after);
  EXPECT_EQ(after->StoredBytes, before->StoredBytes);
}

TEST_F(FilespaceTest, NamesAndBodiesThatAreRefused) {
  Device* d = NewDevice();
  base::Bytes data = Pattern(500, 1);
  for (Way way : kWays) {
    SCOPED_TRACE(Name(way));
    EXPECT_THAT(Put(d, way, "", "", data), FailedWithText("filespace: file name is required"));
  }
  // A streamed body must be exactly as long as announced.
  struct Case {
    const char* name;
    size_t body, announced;
    const char* error;
  } cases[] = {
      {"short", 499, 500, "filespace: upload ended after 499 of 500 bytes"},
      {"long", 501, 500, "filespace: upload is longer than 500 bytes"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::Bytes body = Pattern(tc.body, 9);
    BytesReader r(body);
    EXPECT_THAT(
        d->Files->PutFileStream(kCtx, "", "x", "", r, static_cast<int64_t>(tc.announced), false),
        FailedWithText(tc.error));
  }
  // None of the refused uploads may have left a record in the log.
  d->Pull();
  EXPECT_TRUE(d->List().empty());
  EXPECT_THAT(d->Files->CreateFolder(kCtx, "", ""),
              FailedWithText("filespace: folder name is required"));
  // No file has this id, yet the error is about the name: the empty name is reported without the
  // id having to exist.
  EXPECT_THAT(d->Files->MoveAndRenameFile(kCtx, "some-id", "", ""),
              FailedWithText("filespace: new name is required"));
}

TEST_F(FilespaceTest, FoldersMovesAndRenames) {
  Device* d = NewDevice();
  VL_ASSERT_OK_AND_ASSIGN(auto docs, d->Files->CreateFolder(kCtx, "", "Docs"));
  VL_ASSERT_OK_AND_ASSIGN(auto old, d->Files->CreateFolder(kCtx, docs, "Old"));
  VL_ASSERT_OK_AND_ASSIGN(auto f, Put(d, Way::Whole, docs, "a.txt", base::ToBytes("alpha")));
  d->Pull();

  // A folder with a live subfolder (or a live file) is not deleted.
  EXPECT_THAT(d->Files->DeleteFolder(kCtx, docs), FailedWithText("filespace: folder is not empty"));

  // Move without a new name keeps the name; with one, renames.
  VL_ASSERT_OK(d->Files->MoveFile(kCtx, f.UUID, old));
  d->Pull();
  ASSERT_EQ(d->List(old).size(), 1u);
  EXPECT_EQ(d->List(old)[0].Name, "a.txt");
  EXPECT_TRUE(d->List(docs).empty());
  // The empty folder argument moves the file to the top level, which also takes it out of `old`.
  VL_ASSERT_OK(d->Files->MoveAndRenameFile(kCtx, f.UUID, "", "b.txt"));
  d->Pull();
  ASSERT_EQ(d->List().size(), 1u);
  EXPECT_EQ(d->List()[0].Name, "b.txt");
  EXPECT_GT(d->List()[0].UpdatedAt, d->List()[0].CreatedAt);

  // A folder whose only file is in the bin can go.
  VL_ASSERT_OK_AND_ASSIGN(auto g, Put(d, Way::Whole, old, "c.txt", base::ToBytes("gamma")));
  VL_ASSERT_OK(
      d->E->AppendRecord(kCtx, "file_deleted",
                         base::ToBytes(changelog::Encode(changelog::FileDeletedPayload{g.UUID}))));
  d->Pull();
  // Inner folder first: `docs` can go only after `old` is gone and that deletion has been pulled.
  VL_ASSERT_OK(d->Files->DeleteFolder(kCtx, old));
  d->Pull();
  VL_ASSERT_OK(d->Files->DeleteFolder(kCtx, docs));
  d->Pull();
  auto folders = d->DB->ListFileFolders(kCtx);
  VL_ASSERT_OK(folders);
  EXPECT_TRUE(folders->empty());
}

// Bytes stored on one device come back on another that only pulled the log.
TEST_F(FilespaceTest, SecondDeviceReadsTheStoredBytes) {
  Device* a = NewDevice();
  Device* b = NewDevice();
  // 3 MiB plus 123 bytes, 3145851 in all, so the body does not end on a round boundary. The reader
  // needs at least 450 pieces for it.
  base::Bytes big = Pattern((3 << 20) + 123, 77);
  base::Bytes small = base::ToBytes("tiny\n");
  VL_ASSERT_OK_AND_ASSIGN(auto fb, Put(a, Way::Streamed, "", "big.iso", big));
  VL_ASSERT_OK_AND_ASSIGN(auto fs, Put(a, Way::Whole, "", "small.txt", small));
  // This pull is all that `b` gets from `a`: names, sizes and ids come from the log, the contents
  // from the server on reading.
  b->Pull();
  auto listed = b->List();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].Name, "big.iso");
  EXPECT_EQ(listed[0].Size, fb.Size);
  EXPECT_EQ(listed[0].MIME, "text/plain");
  VL_ASSERT_OK_AND_ASSIGN(auto got_big, b->Files->ReadFile(kCtx, fb.UUID));
  EXPECT_TRUE(got_big == big);
  VL_ASSERT_OK_AND_ASSIGN(auto got_small, b->Files->ReadFile(kCtx, fs.UUID));
  EXPECT_EQ(got_small, small);
}

TEST_F(FilespaceTest, AlteredOrMissingObjectsAreNotHandedOutAsGood) {
  Device* d = NewDevice();
  VL_ASSERT_OK_AND_ASSIGN(auto f, Put(d, Way::Whole, "", "x", Pattern(10000, 3)));
  struct Case {
    const char* name;
    std::function<void(base::Bytes&)> alter;
    const char* error;
  } cases[] = {
      {"flipped byte", [](base::Bytes& b) { b[b.size() / 2] ^= 0x20; },
       "filespace: decrypt: chacha20poly1305: message authentication failed"},
      {"cut short", [](base::Bytes& b) { b.resize(b.size() - 10); },
       "filespace: decrypt: chacha20poly1305: message authentication failed"},
      {"cut in the id", [](base::Bytes& b) { b.resize(20); },
       "filespace: decrypt: crypto: blob truncated in uuid"},
      {"cut in the nonce", [](base::Bytes& b) { b.resize(60); },
       "filespace: decrypt: crypto: blob truncated"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Only the downloaded copy is altered. The stored object stays intact, so the cases do not
    // build on each other.
    d->Fetch->alter = tc.alter;
    EXPECT_THAT(d->Files->ReadFile(kCtx, f.UUID), FailedWithText(tc.error));
  }
  // Without the alteration, the next failure can come only from the fetch itself, as the "fetch"
  // prefix then confirms.
  d->Fetch->alter = nullptr;
  auto missing = d->Files->ReadFile(kCtx, base::NewUUID());
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Text(), testing::StartsWith("filespace: fetch: cloudapi: "));
}

}  // namespace
}  // namespace vellumark::filespace
