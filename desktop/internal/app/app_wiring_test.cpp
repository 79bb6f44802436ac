// The composition root: what App::New refuses, and that the parts it builds share what
// they must. Runs without the private services: the archive server is the in-memory
// one and the mail server a scripted Mailbox.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/testing.h"
#include "base/uuid.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/statedb/db.h"
#include "desktop/internal/sync/adapters.h"
#include "desktop/internal/sync/engine.h"
#include "desktop/internal/sync/fakes_testing.h"

namespace vellumark::app {
namespace {

// Builds App objects over a fresh state database and sync engine for each test and observes them
// from outside. Complete() hands the fixture's engine, database and server to App::New, with
// callbacks that answer locally in place of a network. One test spoils a single field at a time;
// the other connects an account, archives it and compares purge decisions before and after. Logins
// reach listing_ through the Connect callback, so a test fills it before connecting. Each Ctx()
// call starts its own one-minute limit.
base::Context Ctx() { return base::Context::Background().WithTimeout(std::chrono::minutes(1)); }

// A mail server with the given listing and no mail.
class ListedMailbox final : public Mailbox {
 public:
  explicit ListedMailbox(std::vector<imapclient::ListEntry> listing)
      : listing_(std::move(listing)) {}
  base::Result<std::vector<imapclient::ListEntry>> ListMailboxes(const base::Context&) override {
    return listing_;
  }
  base::Result<uint32_t> MessageCount(const base::Context&, std::string_view) override {
    return 0u;
  }
  base::Result<imapclient::FetchResult> FetchSince(const base::Context&, std::string_view, uint32_t,
                                                   uint32_t, int, int64_t) override {
    imapclient::FetchResult r;
    // The same non-zero number on each fetch: it differs from the 0 of a cursor not yet written,
    // and a later run does not see the mailbox as renumbered.
    r.UIDValidity = 7;
    // Ends syncMailbox's loop after its first pass, so no further batch is staged.
    r.Done = true;
    // Matters only once a cursor exists; on the first run the folder and its cursor are still
    // recorded.
    r.Empty = true;
    return r;
  }
  base::Status Logout(const base::Context&) override { return base::Ok(); }
  base::Result<uint32_t> UIDValidityOf(const base::Context&, std::string_view) override {
    return 7u;
  }
  base::Result<std::pair<uint32_t, bool>> SearchByMessageID(const base::Context&, std::string_view,
                                                            std::string_view) override {
    return std::pair<uint32_t, bool>{0, false};
  }
  base::Result<imapclient::MessageIDMapResult> MessageIDMap(const base::Context&,
                                                            std::string_view) override {
    return imapclient::MessageIDMapResult{};
  }
  base::Result<std::vector<uint32_t>> PresentUIDs(const base::Context&, std::string_view,
                                                  const std::vector<uint32_t>&) override {
    return std::vector<uint32_t>{};
  }
  base::Result<std::vector<uint32_t>> MoveToTrash(const base::Context&, std::string_view,
                                                  std::string_view,
                                                  const std::vector<uint32_t>&) override {
    return std::vector<uint32_t>{};
  }

 private:
  std::vector<imapclient::ListEntry> listing_;
};

class AppWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = statedb::DB::Open(dir_.Path("state.db"));
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
    // libsodium writes both keys into the caller's buffers, so they need their full size
    // beforehand.
    base::Bytes priv(crypto_sign_SECRETKEYBYTES), pub(crypto_sign_PUBLICKEYBYTES);
    crypto_sign_keypair(pub.data(), priv.data());
    // The public key is stored under the same device id that the engine gets with the private key
    // below; the two must stay a pair.
    VL_ASSERT_OK(db_->SeedRootDevice(Ctx(), "dev-a", pub, ""));
    stores_ = std::make_unique<sync::DBStores>(db_.get());
    sync::EngineConfig ec;
    ec.ADK = adk_;
    ec.DevicePriv = priv;
    ec.DeviceID = "dev-a";
    ec.Server = &server_;
    // One adapter over db_ fills all four store roles, and Complete() passes the same db_ as
    // Store, so the engine and the App work on one database.
    ec.Messages = stores_.get();
    ec.Chain = stores_.get();
    ec.State = stores_.get();
    ec.Devices = stores_.get();
    auto e = sync::Engine::New(std::move(ec));
    ASSERT_TRUE(e.has_value()) << e.error().Text();
    engine_ = std::move(*e);
  }

  Config Complete() {
    Config c;
    c.ADK = adk_;
    c.DeviceID = "dev-a";
    // Borrowed pointers: the fixture keeps ownership, so an App must be gone before the fixture
    // is. Both tests hold theirs as locals.
    c.Engine = engine_.get();
    c.Store = db_.get();
    c.Connect = [this](const base::Context&, const std::string&, int, std::string_view,
                       std::string_view) -> base::Result<std::unique_ptr<Mailbox>> {
      // Each login gets a new mailbox with its own copy of listing_ as it is at that moment; host
      // and credentials are ignored.
      return std::unique_ptr<Mailbox>(std::make_unique<ListedMailbox>(listing_));
    };
    c.Detect = [](const base::Context&, std::string_view,
                  std::string_view) -> base::Result<std::pair<std::string, int>> {
      return std::pair<std::string, int>{"imap.example.test", 993};
    };
    c.Server = &server_;
    return c;
  }

  base::testing::TempDir dir_{"vl-app-wiring"};
  base::Bytes adk_ = base::RandomBytes(32);
  sync::MemBackend server_;
  // Members are destroyed in reverse order: the engine goes before the stores it points to, and
  // those before the database.
  std::unique_ptr<statedb::DB> db_;
  std::unique_ptr<sync::DBStores> stores_;
  std::unique_ptr<sync::Engine> engine_;
  std::vector<imapclient::ListEntry> listing_;
};

TEST_F(AppWiringTest, RefusesAConfigWithoutWhatItNeeds) {
  struct Case {
    const char* name;
    void (*spoil)(Config&);
    // Compared as a prefix; the ADK case, 31 bytes instead of 32, pins only the start of the
    // message.
    const char* error;
  } cases[] = {
      {"no engine", [](Config& c) { c.Engine = nullptr; }, "app: no sync engine"},
      {"no store", [](Config& c) { c.Store = nullptr; }, "app: no state database"},
      {"no connector", [](Config& c) { c.Connect = nullptr; }, "app: no IMAP connector"},
      {"short ADK", [](Config& c) { c.ADK.pop_back(); }, "app: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one spoiled field never carries over into the next.
    Config cfg = Complete();
    c.spoil(cfg);
    auto a = App::New(std::move(cfg));
    ASSERT_FALSE(a.has_value());
    EXPECT_TRUE(a.error().Text().starts_with(c.error)) << a.error().Text();
  }
  // The unspoiled configuration must pass, which ties the refusals above to the spoiled field.
  VL_ASSERT_OK(App::New(Complete()));
}

// Archiving learns the mailboxes' roles from the server's listing; provider purge (and
// its dry run, through the App) must see what archiving learnt.
TEST_F(AppWiringTest, RolesLearntByArchivingReachProviderPurge) {
  // Names and attributes contradict each other on purpose, so an answer shows which of the two
  // decided it. No entry is marked unselectable, so all three are archived.
  listing_ = {{"INBOX", {}}, {"Old stuff", {"\\Trash"}}, {"Trash", {"\\Archive"}}};
  VL_ASSERT_OK_AND_ASSIGN(auto a, App::New(Complete()));
  VL_ASSERT_OK_AND_ASSIGN(std::string acc,
                          a->ConnectAccount(Ctx(), "ann@unknown-provider.test", "", "pw"));

  // Before any run: by the names alone.
  EXPECT_FALSE(a->LeftOutOfPurge(acc, "Old stuff"));
  EXPECT_TRUE(a->LeftOutOfPurge(acc, "Trash"));

  // SyncAccount notes the listing's roles before it fetches anything, so an account without mail
  // is enough here.
  VL_ASSERT_OK_AND_ASSIGN(int64_t archived, a->SyncAccount(Ctx(), acc));
  EXPECT_EQ(archived, 0);
  // Both answers flip: the attribute now outweighs the name.
  EXPECT_TRUE(a->LeftOutOfPurge(acc, "Old stuff"));
  EXPECT_FALSE(a->LeftOutOfPurge(acc, "Trash"));
  EXPECT_FALSE(a->LeftOutOfPurge(acc, "INBOX"));
}

}  // namespace
}  // namespace vellumark::app
