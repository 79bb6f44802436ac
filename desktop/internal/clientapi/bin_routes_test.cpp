// The recycle bin, message and account deletion routes end to end: an unlocked local API
// over the project's own archive server (in-process, on loopback) and a real state
// database. Messages and folders are put into the archive as records through the
// session's engine, as the archiving run would.
#include <ctime>
#include <filesystem>
#include <map>
#include <set>

#include "base/testing.h"
#include "base/uuid.h"
#include "desktop/internal/changelog/payloads.h"
#include "desktop/internal/clientapi/service.h"
#include "desktop/internal/keychain/keychain.h"
#include "desktop/internal/sync/engine.h"
#include "server/server.h"

namespace vellumark::clientapi {
namespace {

namespace fs = std::filesystem;

// One context for the calls that the tests make directly on the engine, the client and the
// database.
const base::Context& Ctx() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

class BinRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The UUID keeps tests that run at the same time, or remains of an aborted run, out of each
    // other's directory.
    dir_ = fs::temp_directory_path() / ("vl-binroutes-" + base::NewUUID());
    fs::create_directories(dir_);
    server::Options o;
    // Port 0 lets the system pick a free port; BaseURL tells the client which one it became.
    o.Listen = "127.0.0.1:0";
    o.DataDir = (dir_ / "server").string();
    o.LogRequests = false;
    auto srv = server::Server::Start(o);
    ASSERT_TRUE(srv.has_value()) << srv.error().Text();
    srv_ = std::move(*srv);
    client_ = std::move(*cloudapi::Client::New(srv_->BaseURL()));
    db_ = std::move(*statedb::DB::Open((dir_ / "state.db").string()));
    ServiceConfig c;
    // The service gets plain pointers, and the fixture stays the owner of what they point to.
    c.Client = client_.get();
    c.DB = db_.get();
    c.Keychain = &ks_;
    svc_ = Service::New(c);
    handler_ = svc_->Handler();
  }

  void TearDown() override {
    // The handler goes first because it calls into the service, then the service, then the server
    // it talks to, and last the files. The null checks are needed because TearDown also runs after
    // SetUp has stopped at a failed assertion.
    handler_ = nullptr;
    if (svc_) svc_->Shutdown();
    svc_.reset();
    if (srv_) srv_->Stop();
    fs::remove_all(dir_);
  }

  // Creates the archive and leaves the session unlocked. Tests that need an engine have to call it
  // first.
  void Onboard() {
    auto r = Post("/onboard", R"({"Email":"bin@example.org","Password":"correct horse"})");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Calls the handler directly, so the local API needs no socket; only the archive server is
  // reached over loopback.
  Response Post(const std::string& path, const std::string& body) {
    Request r;
    r.method = "POST";
    r.path = path;
    r.body = body;
    return handler_(r);
  }
  // Uses EXPECT because a function that returns a value cannot use ASSERT. A body that does not
  // parse comes back as a null value, on which the caller's comparisons fail.
  base::Json PostOK(const std::string& path, const base::Json& body = base::Json::object()) {
    auto r = Post(path, base::EncodeJSON(body));
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    auto j = base::ParseJSON(r.body);
    return j ? *j : base::Json();
  }
  // Expects a 500 and returns its error text.
  std::string PostErr(const std::string& path, const base::Json& body) {
    auto r = Post(path, base::EncodeJSON(body));
    EXPECT_EQ(r.status, 500) << path << ": " << r.body;
    auto j = base::ParseJSON(r.body);
    // A reply without an error text yields an empty string, which matches none of the expected
    // messages.
    return j && j->contains("error") ? (*j)["error"].get<std::string>() : "";
  }

  template <typename P>
  void Record(std::string_view op, const P& payload) {
    auto eng = svc_->engine();
    ASSERT_NE(eng, nullptr);
    std::string text = changelog::Encode(payload);
    auto seq = eng->AppendRecord(Ctx(), op, base::AsBytes(text));
    ASSERT_TRUE(seq.has_value()) << seq.error().Text();
    ASSERT_TRUE(eng->PullAndApply(Ctx()).has_value());
  }

  std::string AddAccount(const std::string& name) {
    changelog::AccountAddedPayload p;
    p.AccountUUID = base::NewUUID();
    p.DisplayName = name;
    p.Email = "someone@example.test";
    Record(changelog::op::kAccountAdded, p);
    return p.AccountUUID;
  }

  std::string AddMailFolder(const std::string& account, const std::string& name,
                            const std::string& parent, std::string id = "") {
    changelog::FolderCreatedPayload p;
    p.Tree = "mail";
    p.FolderUUID = id.empty() ? base::NewUUID() : id;
    p.ParentUUID = parent;
    p.Name = name;
    p.AccountUUID = account;
    Record(changelog::op::kFolderCreated, p);
    return p.FolderUUID;
  }

  std::vector<std::string> AddMessages(const std::string& account, int n,
                                       const std::string& folder = "INBOX") {
    std::vector<sync::Message> msgs;
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      changelog::MsgAddedPayload p;
      p.MsgUUID = base::NewUUID();
      p.AccountUUID = account;
      p.FolderUUID = folder;
      p.Subject = "message " + std::to_string(i);
      p.Sender = "sender@example.com";
      p.SentAt = 1700000000 + i;
      std::string raw = "Subject: " + p.Subject + "\r\n\r\nbody\r\n";
      msgs.push_back({p.MsgUUID, base::ToBytes(raw), base::ToBytes(changelog::Encode(p))});
      ids.push_back(p.MsgUUID);
    }
    auto eng = svc_->engine();
    EXPECT_NE(eng, nullptr);
    if (!eng) return ids;
    auto pushed = eng->PushMessages(Ctx(), msgs);
    EXPECT_TRUE(pushed.has_value()) << base::testing::ErrorText(pushed);
    EXPECT_TRUE(eng->PullAndApply(Ctx()).has_value());
    return ids;
  }

  // A request that fails counts as absent.
  bool OnServer(const std::string& id) {
    auto h = client_->HeadObject(Ctx(), id);
    return h.has_value() && h->Present;
  }

  // A set, because the tests compare which messages are there and not their order.
  std::set<std::string> AccountMessages(const std::string& account) {
    auto ids = db_->AccountMessageUUIDs(Ctx(), account);
    EXPECT_TRUE(ids.has_value());
    return ids ? std::set<std::string>(ids->begin(), ids->end()) : std::set<std::string>{};
  }

  // Members are destroyed in reverse order, so the service, were it still there, would go before
  // the keychain, database and client it points to.
  fs::path dir_;
  std::unique_ptr<server::Server> srv_;
  std::unique_ptr<cloudapi::Client> client_;
  std::unique_ptr<statedb::DB> db_;
  keychain::MemStore ks_;
  std::shared_ptr<Service> svc_;
  Handler handler_;
};

TEST_F(BinRoutesTest, EveryRouteIsLockedUntilUnlocked) {
  for (const char* path : {"/trash", "/deleteMessage", "/restoreMessage", "/purgeMessage",
                           "/moveMessage", "/deleteAccount", "/emptyBin"}) {
    SCOPED_TRACE(path);
    auto r = Post(path, "{}");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "{\"error\":\"archive is locked\"}\n");
  }
}

// Paths of binned items: the account's name before its folders, a folder that is no
// longer known, a parent loop, an account that is gone, and file folders.
TEST_F(BinRoutesTest, TrashShowsReadablePaths) {
  Onboard();
  std::string acct = AddAccount("Work Mail");
  std::string a = AddMailFolder(acct, "Projects", "");
  std::string b = AddMailFolder(acct, "2026", a);
  // Two folders that name each other as parent.
  std::string loop_x = base::NewUUID(), loop_y = base::NewUUID();
  // X names Y as its parent before Y exists, and the second record closes the loop. Both ids
  // therefore had to be chosen beforehand.
  AddMailFolder(acct, "X", loop_y, loop_x);
  AddMailFolder(acct, "Y", loop_x, loop_y);
  std::string unnamed = AddMailFolder(acct, "", a);

  struct Case {
    const char* name;
    std::string account, folder, want;
  };
  // In the loop case the walk goes from X to its parent Y and stops when it meets X again, which
  // gives "Y / X". The unnamed folder adds no part and no separator of its own. "INBOX" has no
  // folder record here, so just the account name is left, and an account id without a record
  // leaves just the folders.
  const Case cases[] = {
      {"nested", acct, b, "Work Mail / Projects / 2026"},
      {"unknown folder", acct, "INBOX", "Work Mail"},
      {"no folder", acct, "", "Work Mail"},
      {"parent loop", acct, loop_x, "Work Mail / Y / X"},
      {"unnamed folder", acct, unnamed, "Work Mail / Projects"},
      {"unknown account", base::NewUUID(), b, "Projects / 2026"},
  };
  // Keyed by message id, so the check does not depend on the order in which the bin lists the
  // messages.
  std::map<std::string, std::string> want;  // message id -> path
  for (const Case& c : cases) {
    // Each case has a message of its own, put in the bin straight away.
    std::string id = AddMessages(c.account, 1, c.folder).at(0);
    PostOK("/deleteMessage", {{"Uuid", id}});
    want[id] = c.want;
  }
  // An empty parent places Docs at the top level, with Old inside it.
  std::string docs = PostOK("/createFolder", {{"ParentUuid", ""}, {"Name", "Docs"}})["uuid"];
  std::string old = PostOK("/createFolder", {{"ParentUuid", docs}, {"Name", "Old"}})["uuid"];
  auto up = PostOK("/uploadFile", {{"FolderUuid", old},
                                   {"Name", "a.txt"},
                                   {"Mime", "text/plain"},
                                   {"DataB64", base::Base64Encode(base::AsBytes("hello"))}});
  std::string file = up["file"]["uuid"];
  PostOK("/deleteFile", {{"Uuid", file}});

  auto bin = PostOK("/trash");
  ASSERT_EQ(bin["messages"].size(), std::size(cases));
  EXPECT_EQ(bin["messagesTotal"], std::size(cases));
  for (const auto& m : bin["messages"]) {
    std::string id = m["uuid"];
    EXPECT_EQ(m["folderPath"], want[id]) << id;
    // Only the presence of these keys is checked; the path is the one value compared.
    for (const char* key : {"accountUuid", "folderUuid", "subject", "sender", "snippet", "sentAt",
                            "size", "hasAttachment"}) {
      EXPECT_TRUE(m.contains(key)) << key;
    }
  }
  ASSERT_EQ(bin["files"].size(), 1u);
  EXPECT_EQ(bin["files"][0]["uuid"], file);
  // No account name stands before the path of a file.
  EXPECT_EQ(bin["files"][0]["folderPath"], "Docs / Old");
}

// Each item says when it went to the bin; one a retention rule binned also says when the
// sweep erases it, by the archive's grace period. A deletion recorded without a time
// shows none.
TEST_F(BinRoutesTest, TrashTellsWhenItemsWereDeletedAndWillBeErased) {
  Onboard();
  std::string acct = AddAccount("Times");
  auto ids = AddMessages(acct, 3);
  changelog::RetentionConfigPayload grace;
  grace.GraceDays = 10;
  Record(changelog::op::kRetentionConfigSet, grace);
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  PostOK("/deleteMessage", {{"Uuid", ids[0]}});
  Record(changelog::op::kMsgDeleted,
         changelog::MsgDeletedPayload{.MsgUUID = ids[1], .RuleID = "rule", .BinnedAt = 5000});
  Record(changelog::op::kMsgDeleted, changelog::MsgDeletedPayload{.MsgUUID = ids[2]});
  std::string file =
      PostOK("/uploadFile", {{"FolderUuid", ""},
                             {"Name", "a.txt"},
                             {"Mime", "text/plain"},
                             {"DataB64", base::Base64Encode(base::AsBytes("x"))}})["file"]["uuid"];
  PostOK("/deleteFile", {{"Uuid", file}});
  const int64_t after = static_cast<int64_t>(std::time(nullptr));

  auto bin = PostOK("/trash");
  std::map<std::string, std::pair<int64_t, int64_t>> got;  // id -> deletedAt, eraseAt
  for (const auto& m : bin["messages"]) {
    got[m["uuid"]] = {m["deletedAt"].get<int64_t>(), m["eraseAt"].get<int64_t>()};
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_GE(got[ids[0]].first, before);
  EXPECT_LE(got[ids[0]].first, after);
  EXPECT_EQ(got[ids[0]].second, 0) << "only the user erases what the user deleted";
  EXPECT_EQ(got[ids[1]], (std::pair<int64_t, int64_t>{5000, 5000 + 10 * 86400}));
  EXPECT_EQ(got[ids[2]], (std::pair<int64_t, int64_t>{0, 0}));
  ASSERT_EQ(bin["files"].size(), 1u);
  EXPECT_GE(bin["files"][0]["deletedAt"].get<int64_t>(), before);
  EXPECT_LE(bin["files"][0]["deletedAt"].get<int64_t>(), after);

  // Restored and deleted again: the new time, not the old one.
  PostOK("/restoreMessage", {{"Uuid", ids[1]}});
  PostOK("/deleteMessage", {{"Uuid", ids[1]}});
  base::Json again = PostOK("/trash");
  for (const auto& m : again["messages"]) {
    if (m["uuid"] != ids[1]) continue;
    EXPECT_GE(m["deletedAt"].get<int64_t>(), before);
    EXPECT_EQ(m["eraseAt"], 0);
  }
}

// At most 200 messages a page, the most recently deleted first; the total says how many
// are in the bin, and later pages reach the rest.
TEST_F(BinRoutesTest, TrashListsAtMost200Messages) {
  Onboard();
  std::string acct = AddAccount("Bulk");
  auto ids = AddMessages(acct, 203);
  auto eng = svc_->engine();
  ASSERT_NE(eng, nullptr);
  std::vector<sync::RecordInput> records;
  for (const auto& id : ids) {
    changelog::MsgDeletedPayload p;
    p.MsgUUID = id;
    records.push_back({"msg_deleted", base::ToBytes(changelog::Encode(p))});
  }
  ASSERT_TRUE(eng->AppendRecords(Ctx(), records).has_value());
  ASSERT_TRUE(eng->PullAndApply(Ctx()).has_value());

  auto bin = PostOK("/trash");
  ASSERT_EQ(bin["messages"].size(), 200u);
  EXPECT_EQ(bin["messagesTotal"], 203);
  EXPECT_EQ(bin["messages"][0]["uuid"], ids.back());
  EXPECT_TRUE(bin["files"].is_array());

  struct Page {
    int64_t offset, limit;
    size_t rows;
    size_t first;  // index into ids of the first row
  };
  for (const Page& p : {Page{0, 0, 200, 202}, Page{100, 50, 50, 102}, Page{200, 200, 3, 2},
                        Page{203, 10, 0, 0}, Page{0, 1000, 200, 202}}) {
    SCOPED_TRACE(p.offset);
    auto page = PostOK("/trash", {{"Offset", p.offset}, {"Limit", p.limit}});
    ASSERT_EQ(page["messages"].size(), p.rows);
    EXPECT_EQ(page["messagesTotal"], 203);
    if (p.rows > 0) {
      EXPECT_EQ(page["messages"][0]["uuid"], ids[p.first]);
    }
  }
}

// The routes' answers by message state, with the texts the user sees.
TEST_F(BinRoutesTest, DeleteRestorePurgeAndMove) {
  Onboard();
  std::string acct = AddAccount("Work");
  auto ids = AddMessages(acct, 3);
  std::string never = base::NewUUID();

  EXPECT_EQ(PostErr("/purgeMessage", {{"Uuid", ids[0]}}), "message is not in the recycle bin");
  EXPECT_TRUE(OnServer(ids[0]));
  // An id that names no message is a bad request, never "permanently deleted".
  for (const char* route : {"/restoreMessage", "/purgeMessage", "/deleteMessage"}) {
    Response r = Post(route, base::EncodeJSON(base::Json{{"Uuid", never}}));
    EXPECT_EQ(r.status, 400) << route;
    EXPECT_EQ(base::ParseJSON(r.body)->at("error"), "bad request: Uuid names no archived message");
  }
  EXPECT_EQ(PostOK("/restoreMessage", {{"Uuid", ids[0]}}), base::Json({{"ok", true}}));

  PostOK("/deleteMessage", {{"Uuid", ids[0]}});
  PostOK("/deleteMessage", {{"Uuid", ids[0]}});
  EXPECT_EQ(PostOK("/trash")["messages"].size(), 1u);
  PostOK("/restoreMessage", {{"Uuid", ids[0]}});
  EXPECT_EQ(PostOK("/trash")["messages"].size(), 0u);

  // A purge removes the message and its object.
  PostOK("/deleteMessage", {{"Uuid", ids[1]}});
  PostOK("/purgeMessage", {{"Uuid", ids[1]}});
  EXPECT_FALSE(OnServer(ids[1]));
  EXPECT_EQ(PostOK("/trash")["messages"].size(), 0u);
  EXPECT_EQ(Post("/restoreMessage", base::EncodeJSON(base::Json{{"Uuid", ids[1]}})).status, 400);

  // A message whose object is already gone (a purge on another device, say) is purged
  // all the same.
  PostOK("/deleteMessage", {{"Uuid", ids[2]}});
  ASSERT_TRUE(client_->DeleteObject(Ctx(), ids[2]).has_value());
  PostOK("/purgeMessage", {{"Uuid", ids[2]}});
  EXPECT_EQ(PostOK("/trash")["messages"].size(), 0u);
  EXPECT_EQ(Post("/restoreMessage", base::EncodeJSON(base::Json{{"Uuid", ids[2]}})).status, 400);

  EXPECT_EQ(Post("/moveMessage", R"({"Uuid":"","FolderUuid":"Archive"})").status, 400);
  // Only into a folder the archive has.
  EXPECT_EQ(Post("/moveMessage",
                 base::EncodeJSON(base::Json{{"Uuid", ids[0]}, {"FolderUuid", "Archive"}}))
                .body,
            "{\"error\":\"bad request: FolderUuid names no mail folder\"}\n");
  AddMailFolder(acct, "Archive", "", "Archive");
  PostOK("/moveMessage", {{"Uuid", ids[0]}, {"FolderUuid", "Archive"}});
  auto m = PostOK("/message", {{"Uuid", ids[0]}});
  EXPECT_EQ(m["folderUuid"], "Archive");
}

// Emptying the bin erases every binned message and its object and leaves live mail;
// without an explicit confirmation it erases nothing.
TEST_F(BinRoutesTest, EmptyBinErasesOnlyWhatIsBinnedAndOnlyWhenConfirmed) {
  Onboard();
  std::string acct = AddAccount("Work");
  auto ids = AddMessages(acct, 4);
  for (int i = 0; i < 3; ++i) PostOK("/deleteMessage", {{"Uuid", ids[i]}});
  for (const char* body : {"", "{}", "{\"Confirm\":false}", "{\"Confirm\":\"yes\"}", "not json"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(Post("/emptyBin", body).status, 400);
  }
  EXPECT_EQ(PostOK("/trash")["messages"].size(), 3u);
  EXPECT_EQ(PostOK("/emptyBin", {{"Confirm", true}}), (base::Json{{"messages", 3}, {"files", 0}}));
  EXPECT_EQ(PostOK("/trash")["messages"].size(), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(OnServer(ids[i])) << i;
  EXPECT_TRUE(OnServer(ids[3]));
  EXPECT_EQ(AccountMessages(acct), std::set<std::string>{ids[3]});
  EXPECT_EQ(PostOK("/emptyBin", {{"Confirm", true}}), (base::Json{{"messages", 0}, {"files", 0}}));
}

// Removing an account keeps its mail; removing it with its archive erases every
// message (live and binned) and object first, with the work shown by /status.
TEST_F(BinRoutesTest, DeleteAccountWithAndWithoutErasure) {
  Onboard();
  std::string keep = AddAccount("Keep mail");
  std::string erase = AddAccount("Erase mail");
  auto kept = AddMessages(keep, 3);
  auto erased = AddMessages(erase, 120);
  PostOK("/deleteMessage", {{"Uuid", erased[0]}});

  PostOK("/deleteAccount", {{"AccountUuid", keep}, {"EraseArchive", false}});
  EXPECT_EQ(AccountMessages(keep), std::set<std::string>(kept.begin(), kept.end()));
  for (const auto& id : kept) EXPECT_TRUE(OnServer(id));

  PostOK("/deleteAccount", {{"AccountUuid", erase}, {"EraseArchive", true}});
  EXPECT_TRUE(AccountMessages(erase).empty());
  for (const auto& id : erased) EXPECT_FALSE(OnServer(id)) << id;
  EXPECT_TRUE(PostOK("/trash")["messages"].empty());
  auto accounts = PostOK("/accounts");
  EXPECT_TRUE(accounts.empty()) << accounts.dump();

  // The last report stays after the work ends: the deletion's figures, then the
  // removal of the account as the last step.
  auto sync = PostOK("/status")["sync"];
  EXPECT_EQ(sync["active"], false);
  EXPECT_EQ(sync["archived"], 120);
  EXPECT_EQ(sync["total"], 120);
  EXPECT_EQ(sync["phase"], "removing");
}

}  // namespace
}  // namespace vellumark::clientapi
