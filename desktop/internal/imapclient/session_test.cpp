// Tests against the private Dovecot started by scripts/imap-test-server (run them through
// scripts/with-services); they skip when IMAP_HOST is not set.
#include "desktop/internal/imapclient/session.h"

#include <algorithm>
#include <cstdlib>
#include <random>

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include "base/format.h"
#include "base/testing.h"

namespace vellumark::imapclient {
namespace {

using base::testing::FailedWith;

struct Server {
  std::string host;
  int imapPort = 0;    // STARTTLS required
  int imapsPort = 0;   // implicit TLS
  int nomovePort = 0;  // implicit TLS, no MOVE capability
  std::string user, password, user3, password3;
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The server from the environment, with its CA trusted by OpenSSL; nullopt to skip.
std::optional<Server> TestServer() {
  if (Env("IMAP_HOST").empty()) return std::nullopt;
  // Before the first TLS connection of the process: trust the throwaway CA.
  setenv("SSL_CERT_FILE", Env("IMAP_CA").c_str(), 1);
  Server s;
  s.host = Env("IMAP_HOST");
  s.imapPort = std::atoi(Env("IMAP_PORT").c_str());
  s.imapsPort = std::atoi(Env("IMAPS_PORT").c_str());
  s.nomovePort = std::atoi(Env("IMAP_NOMOVE_PORT").c_str());
  s.user = Env("IMAP_USER");
  s.password = Env("IMAP_PASSWORD");
  s.user3 = Env("IMAP_USER3");
  s.password3 = Env("IMAP_PASSWORD3");
  return s;
}

#define REQUIRE_SERVER(var)                                                                \
  auto var##_opt = TestServer();                                                           \
  if (!var##_opt) GTEST_SKIP() << "IMAP_HOST not set (run through scripts/with-services)"; \
  const Server& var = *var##_opt

std::string UniqueName(std::string_view prefix) {
  static std::mt19937_64 rng(std::random_device{}());
  return base::Sprintf("%s-%x", prefix, rng());
}

base::Context Ctx() { return base::Context::Background().WithTimeout(std::chrono::minutes(2)); }

std::string Message(int n, std::string_view messageID, std::string_view subject = "") {
  std::string m;
  if (!messageID.empty()) m += base::Sprintf("Message-ID: <%s>\r\n", messageID);
  m += "From: Test Sender <sender@example.com>\r\nTo: alice@example.com\r\n";
  m += "Date: Tue, 15 Dec 2026 08:00:00 +0000\r\n";
  m += base::Sprintf("Subject: %s\r\n",
                     subject.empty() ? base::Sprintf("message %d", n) : std::string(subject));
  m += base::Sprintf("\r\nBody of message %d.\r\n", n);
  return m;
}

base::Status Create(Session& s, const std::string& mailbox) {
  Command cmd("CREATE");
  cmd.Mailbox(mailbox);
  VL_TRY(s.client().Execute(Ctx(), cmd));
  return base::Ok();
}

base::Status Append(Session& s, const std::string& mailbox, const std::string& raw) {
  Command cmd("APPEND");
  cmd.Mailbox(mailbox).Str(raw);
  VL_TRY(s.client().Execute(Ctx(), cmd));
  return base::Ok();
}

std::unique_ptr<Session> MustConnect(const Server& srv, int port = 0) {
  auto s = Connect(Ctx(), srv.host, port == 0 ? srv.imapsPort : port, srv.user, srv.password);
  EXPECT_TRUE(s.has_value()) << base::testing::ErrorText(s);
  return s ? std::move(*s) : nullptr;
}

TEST(Login, SucceedsAndRejects) {
  REQUIRE_SERVER(srv);
  auto ok = Connect(Ctx(), srv.host, srv.imapsPort, srv.user, srv.password);
  VL_ASSERT_OK(ok);
  EXPECT_TRUE((*ok)->client().HasCapability("IMAP4rev1"));
  VL_EXPECT_OK((*ok)->Logout(Ctx()));

  auto bad = Connect(Ctx(), srv.host, srv.imapsPort, srv.user, "wrong password");
  EXPECT_THAT(bad, FailedWith(ErrAuthFailed));
  EXPECT_THAT(base::testing::ErrorText(bad),
              ::testing::StartsWith("imapclient: authentication failed: imap: LOGIN: NO "
                                    "[AUTHENTICATIONFAILED]"));
  EXPECT_EQ(base::testing::ErrorText(bad).find("wrong password"), std::string::npos);

  // A password with quotes, a backslash, a space and non-ASCII letters goes as a literal.
  auto quoted = Connect(Ctx(), srv.host, srv.imapsPort, srv.user3, srv.password3);
  VL_ASSERT_OK(quoted);
  (*quoted)->Close();
}

TEST(Login, DialFailureNamesTheAddress) {
  REQUIRE_SERVER(srv);
  // A closed port: take one from a socket we bind and close again.
  auto s = Connect(Ctx(), srv.host, 1, srv.user, srv.password);
  EXPECT_THAT(base::testing::ErrorText(s),
              ::testing::StartsWith(base::Sprintf("imapclient: dial TLS %s:1: ", srv.host)));
}

TEST(Login, CertificateMustMatchTheHost) {
  REQUIRE_SERVER(srv);
  // The certificate names localhost, 127.0.0.1 and ::1. This machine's own name, when it
  // resolves to 127.0.0.1, reaches the same server under a name the certificate lacks.
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  bool loopback =
      getaddrinfo(name, nullptr, &hints, &res) == 0 &&
      reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  if (res != nullptr) freeaddrinfo(res);
  if (!loopback || std::string_view(name) == "localhost") {
    GTEST_SKIP() << "no other name for 127.0.0.1 here";
  }
  auto s = Connect(Ctx(), name, srv.imapsPort, srv.user, srv.password);
  EXPECT_THAT(base::testing::ErrorText(s), ::testing::HasSubstr("certificate verify failed"));
  auto byName = Connect(Ctx(), "localhost", srv.imapsPort, srv.user, srv.password);
  VL_EXPECT_OK(byName);
}

TEST(Login, StartTLSIsUsedAndPlaintextLoginRefused) {
  REQUIRE_SERVER(srv);
  // The server refuses LOGIN before STARTTLS on this port; the client never tries it.
  auto plain = Dial(Ctx(), srv.host, srv.imapPort, false);
  VL_ASSERT_OK(plain);
  Client c(std::move(*plain));
  VL_ASSERT_OK(c.ReadGreeting(Ctx()));
  EXPECT_TRUE(c.HasCapability("LOGINDISABLED"));
  EXPECT_TRUE(c.HasCapability("STARTTLS"));
  auto refused = c.Login(Ctx(), srv.user, srv.password);
  EXPECT_THAT(base::testing::ErrorText(refused), ::testing::HasSubstr("unencrypted"));
  // Nothing was sent: the connection still answers in order.
  VL_EXPECT_OK(c.Execute(Ctx(), Command("NOOP")));

  auto s = ConnectWith(Ctx(), srv.host, srv.imapPort, "starttls", "srv", srv.user, srv.password);
  VL_ASSERT_OK(s);
  EXPECT_TRUE((*s)->client().Secure());
  EXPECT_FALSE((*s)->client().HasCapability("LOGINDISABLED"));
  VL_EXPECT_OK((*s)->Logout(Ctx()));

  auto bad = ConnectWith(Ctx(), srv.host, srv.imapPort, "starttls", "srv", srv.user, "nope");
  EXPECT_THAT(bad, FailedWith(ErrAuthFailed));

  auto refusedPort = ConnectWith(Ctx(), srv.host, 1, "starttls", "srv", srv.user, "x");
  EXPECT_THAT(base::testing::ErrorText(refusedPort),
              ::testing::StartsWith(base::Sprintf("imapclient: STARTTLS %s:1: ", srv.host)));
}

TEST(Mailboxes, ListTrashAndUTF7Names) {
  REQUIRE_SERVER(srv);
  auto s = MustConnect(srv);
  ASSERT_TRUE(s);
  std::string name = UniqueName("Ärger & 日本語 🎉");
  VL_ASSERT_OK(Create(*s, name));
  auto names = s->ListMailboxes(Ctx());
  VL_ASSERT_OK(names);
  EXPECT_THAT(*names, ::testing::Contains(name));
  EXPECT_THAT(*names, ::testing::Contains("INBOX"));
  EXPECT_THAT(*names, ::testing::IsSupersetOf({"Trash", "Sent", "Drafts", "Junk", "Archive"}));

  auto trash = s->TrashMailbox(Ctx());
  VL_ASSERT_OK(trash);
  EXPECT_EQ(*trash, "Trash");

  // The non-ASCII name works in every command that names a mailbox.
  VL_ASSERT_OK(Append(*s, name, Message(1, "utf7-1@test")));
  auto count = s->MessageCount(Ctx(), name);
  VL_ASSERT_OK(count);
  EXPECT_EQ(*count, 1u);
  auto fetched = s->FetchSince(Ctx(), name, 0, 0, 0);
  VL_ASSERT_OK(fetched);
  ASSERT_EQ(fetched->Messages.size(), 1u);
  EXPECT_EQ(fetched->Messages[0].MessageID, "utf7-1@test");
  VL_EXPECT_OK(s->Logout(Ctx()));
}

TEST(Mailboxes, MissingMailbox) {
  REQUIRE_SERVER(srv);
  auto s = MustConnect(srv);
  ASSERT_TRUE(s);
  std::string box = UniqueName("src");
  VL_ASSERT_OK(Create(*s, box));
  VL_ASSERT_OK(Append(*s, box, Message(1, "m1@test")));
  // COPY/MOVE to a mailbox that does not exist answers [TRYCREATE].
  auto st = s->MoveToTrash(Ctx(), box, UniqueName("no-such-trash"), {1});
  EXPECT_THAT(st, FailedWith(ErrMailboxNotFound));
  // The session stays usable after a failed command.
  auto count = s->MessageCount(Ctx(), box);
  VL_ASSERT_OK(count);
  EXPECT_EQ(*count, 1u);
  // SELECT of a missing mailbox fails (Dovecot gives no response code here).
  EXPECT_FALSE(s->FetchSince(Ctx(), UniqueName("missing"), 0, 0, 0).has_value());
}

TEST(FetchSince, BatchesAndCursorRules) {
  REQUIRE_SERVER(srv);
  auto s = MustConnect(srv);
  ASSERT_TRUE(s);
  std::string box = UniqueName("batches");
  VL_ASSERT_OK(Create(*s, box));

  // A mailbox that never held a message.
  auto empty = s->FetchSince(Ctx(), box, 0, 0, 200);
  VL_ASSERT_OK(empty);
  EXPECT_TRUE(empty->Messages.empty());
  EXPECT_EQ(empty->LastUID, 0u);
  EXPECT_TRUE(empty->Done);
  EXPECT_NE(empty->UIDValidity, 0u);

  for (int i = 1; i <= 450; ++i) {
    VL_ASSERT_OK(Append(*s, box, Message(i, base::Sprintf("batch-%d@test", i))));
  }
  uint32_t validity = 0, last = 0;
  std::vector<size_t> sizes;
  std::vector<bool> dones;
  uint32_t expectUID = 1;
  for (int call = 0; call < 3; ++call) {
    auto r = s->FetchSince(Ctx(), box, validity, last, 200);
    VL_ASSERT_OK(r);
    sizes.push_back(r->Messages.size());
    dones.push_back(r->Done);
    for (const auto& m : r->Messages) {
      EXPECT_EQ(m.UID, expectUID);
      EXPECT_EQ(m.MessageID, base::Sprintf("batch-%d@test", expectUID));
      EXPECT_EQ(m.Subject, base::Sprintf("message %d", expectUID));
      ++expectUID;
    }
    validity = r->UIDValidity;
    last = r->LastUID;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{200, 200, 50}));
  EXPECT_EQ(dones, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(last, 450u);

  // Up to date: nothing, done, last UID unchanged.
  auto again = s->FetchSince(Ctx(), box, validity, last, 200);
  VL_ASSERT_OK(again);
  EXPECT_TRUE(again->Messages.empty());
  EXPECT_TRUE(again->Done);
  EXPECT_EQ(again->LastUID, 450u);

  // A stored UIDVALIDITY that is not the server's restarts at UID 1.
  auto renumbered = s->FetchSince(Ctx(), box, validity + 1, 440, 0);
  VL_ASSERT_OK(renumbered);
  ASSERT_FALSE(renumbered->Messages.empty());
  EXPECT_EQ(renumbered->Messages.front().UID, 1u);
  EXPECT_EQ(renumbered->Messages.size(), 200u);  // the default limit
  EXPECT_EQ(renumbered->UIDValidity, validity);
  EXPECT_FALSE(renumbered->Done);

  // Messages expunged at the top: the range search would answer the highest remaining
  // UID, which was covered already and is not fetched again.
  VL_ASSERT_OK(s->MoveToTrash(Ctx(), box, "Trash", {449, 450}));
  auto afterExpunge = s->FetchSince(Ctx(), box, validity, 448, 0);
  VL_ASSERT_OK(afterExpunge);
  EXPECT_TRUE(afterExpunge->Messages.empty());
  EXPECT_EQ(afterExpunge->LastUID, 450u);
  EXPECT_TRUE(afterExpunge->Done);
}

TEST(Messages, SearchAndMessageIDMap) {
  REQUIRE_SERVER(srv);
  auto s = MustConnect(srv);
  ASSERT_TRUE(s);
  std::string box = UniqueName("ids");
  VL_ASSERT_OK(Create(*s, box));
  VL_ASSERT_OK(Append(*s, box, Message(1, "unique-1@test")));
  VL_ASSERT_OK(Append(*s, box, Message(2, "dup@test")));
  VL_ASSERT_OK(Append(*s, box, Message(3, "dup@test")));
  VL_ASSERT_OK(Append(*s, box, Message(4, "")));
  // Dovecot sends this subject (8-bit, with quotes) as a literal inside ENVELOPE.
  VL_ASSERT_OK(Append(*s, box, Message(5, "literal-5@test", "Grüße \"quoted\" \\ {3}")));

  auto one = s->SearchByMessageID(Ctx(), box, "unique-1@test");
  VL_ASSERT_OK(one);
  EXPECT_EQ(*one, (std::pair<uint32_t, bool>{1, true}));
  auto dup = s->SearchByMessageID(Ctx(), box, "dup@test");
  VL_ASSERT_OK(dup);
  EXPECT_FALSE(dup->second);
  // The server's header search matches substrings: a part of another message's id is
  // not that message.
  auto part = s->SearchByMessageID(Ctx(), box, "nique-1@test");
  VL_ASSERT_OK(part);
  EXPECT_FALSE(part->second);
  auto none = s->SearchByMessageID(Ctx(), box, "absent@test");
  VL_ASSERT_OK(none);
  EXPECT_FALSE(none->second);
  auto emptyID = s->SearchByMessageID(Ctx(), box, "");
  VL_ASSERT_OK(emptyID);
  EXPECT_FALSE(emptyID->second);

  auto map = s->MessageIDMap(Ctx(), box);
  VL_ASSERT_OK(map);
  EXPECT_EQ(map->IDs,
            (std::map<std::string, uint32_t>{{"unique-1@test", 1}, {"literal-5@test", 5}}));
  auto validity = s->UIDValidityOf(Ctx(), box);
  VL_ASSERT_OK(validity);
  EXPECT_EQ(map->UIDValidity, *validity);

  // The raw ENVELOPE of message 5 really carries a literal.
  std::vector<std::string> subjects;
  Command cmd("UID FETCH");
  cmd.Raw("5 (ENVELOPE)");
  VL_ASSERT_OK(s->client().Execute(Ctx(), cmd, [&](Response& r) -> base::Status {
    if (r.name == "FETCH") {
      const auto& items = r.fields[0].list;
      auto it = std::find_if(items.begin(), items.end(),
                             [](const Value& v) { return v.IsAtom("ENVELOPE"); });
      if (it == items.end() || it + 1 == items.end()) return base::Ok();
      auto e = ParseEnvelope(*(it + 1));
      if (!e) return base::Fail(e.error());
      subjects.push_back(e->subject);
    }
    return base::Ok();
  }));
  EXPECT_EQ(subjects, std::vector<std::string>{"Grüße \"quoted\" \\ {3}"});

  std::string emptyBox = UniqueName("empty");
  VL_ASSERT_OK(Create(*s, emptyBox));
  auto emptyMap = s->MessageIDMap(Ctx(), emptyBox);
  VL_ASSERT_OK(emptyMap);
  EXPECT_TRUE(emptyMap->IDs.empty());
  EXPECT_NE(emptyMap->UIDValidity, 0u);
}

// Every UID of a mailbox after an expunge, and the raw bytes of asked-for UIDs only (those
// gone or never there are left out), both without marking anything seen.
TEST(Messages, MailboxUIDsAndFetchRaw) {
  REQUIRE_SERVER(srv);
  auto s = MustConnect(srv);
  ASSERT_TRUE(s);
  std::string box = UniqueName("uids");
  VL_ASSERT_OK(Create(*s, box));
  for (int i = 1; i <= 4; ++i) VL_ASSERT_OK(Append(*s, box, Message(i, "")));
  {
    Command sel("SELECT");
    sel.Mailbox(box);
    VL_ASSERT_OK(s->client().Execute(Ctx(), sel));
    Command store("UID STORE");
    store.Raw("2 +FLAGS.SILENT (\\Deleted)");
    VL_ASSERT_OK(s->client().Execute(Ctx(), store));
    VL_ASSERT_OK(s->client().Execute(Ctx(), Command("EXPUNGE")));
  }
  VL_ASSERT_OK_AND_ASSIGN(auto listed, s->MailboxUIDs(Ctx(), box));
  EXPECT_EQ(listed.UIDs, (std::vector<uint32_t>{1, 3, 4}));
  EXPECT_EQ(listed.Exists, 3u);
  VL_ASSERT_OK_AND_ASSIGN(auto validity, s->UIDValidityOf(Ctx(), box));
  EXPECT_EQ(listed.UIDValidity, validity);

  VL_ASSERT_OK_AND_ASSIGN(auto raw, s->FetchRaw(Ctx(), box, {4, 2, 9, 1, 4}));
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(base::ToText(raw.at(1)), Message(1, ""));
  EXPECT_EQ(base::ToText(raw.at(4)), Message(4, ""));
  VL_ASSERT_OK_AND_ASSIGN(auto none, s->FetchRaw(Ctx(), box, {}));
  EXPECT_TRUE(none.empty());
  // Read-only: nothing became \Seen.
  VL_ASSERT_OK(s->UIDValidityOf(Ctx(), box));
  Command search("UID SEARCH");
  search.Raw("SEEN");
  std::vector<uint32_t> seen;
  VL_ASSERT_OK(s->client().Execute(Ctx(), search, [&](Response& r) -> base::Status {
    if (r.name == "SEARCH") {
      for (const auto& v : r.fields) seen.push_back(static_cast<uint32_t>(v.number));
    }
    return base::Ok();
  }));
  EXPECT_TRUE(seen.empty());

  std::string emptyBox = UniqueName("uids-empty");
  VL_ASSERT_OK(Create(*s, emptyBox));
  VL_ASSERT_OK_AND_ASSIGN(auto empty, s->MailboxUIDs(Ctx(), emptyBox));
  EXPECT_TRUE(empty.UIDs.empty());
  EXPECT_EQ(empty.Exists, 0u);
  EXPECT_NE(empty.UIDValidity, 0u);
}

// MoveToTrash with UID MOVE, and on the instance without MOVE with COPY, STORE and
// EXPUNGE (that instance also lacks LITERAL+, so APPEND waits for continuations).
TEST(MoveToTrash, MoveAndFallback) {
  REQUIRE_SERVER(srv);
  for (int port : {srv.imapsPort, srv.nomovePort}) {
    SCOPED_TRACE(port);
    auto s = MustConnect(srv, port);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->client().HasCapability("MOVE"), port == srv.imapsPort);
    std::string box = UniqueName("move");
    std::string trash = UniqueName("trash");
    VL_ASSERT_OK(Create(*s, box));
    VL_ASSERT_OK(Create(*s, trash));
    for (int i = 1; i <= 5; ++i) {
      VL_ASSERT_OK(Append(*s, box, Message(i, base::Sprintf("move-%d@test", i))));
    }
    // A message flagged \Deleted but not moved must survive the fallback's expunge.
    Command select("SELECT");
    select.Mailbox(box);
    VL_ASSERT_OK(s->client().Execute(Ctx(), select));
    Command flag("UID STORE");
    flag.Raw("5 +FLAGS.SILENT (\\Deleted)");
    VL_ASSERT_OK(s->client().Execute(Ctx(), flag));

    auto nothing = s->MoveToTrash(Ctx(), box, trash, {});
    VL_ASSERT_OK(nothing);
    EXPECT_TRUE(nothing->empty());
    auto moved_uids = s->MoveToTrash(Ctx(), box, trash, {4, 2, 3, 2, 0});
    VL_ASSERT_OK(moved_uids);
    EXPECT_EQ(*moved_uids, (std::vector<uint32_t>{2, 3, 4}));
    // The same UIDs again: they are gone, so nothing moves and nothing is reported.
    auto again = s->MoveToTrash(Ctx(), box, trash, {2, 3, 4, 99});
    VL_ASSERT_OK(again);
    EXPECT_TRUE(again->empty());
    auto present = s->PresentUIDs(Ctx(), box, {5, 1, 2, 99, 3});
    VL_ASSERT_OK(present);
    EXPECT_EQ(*present, (std::vector<uint32_t>{1, 5}));
    auto left = s->MessageIDMap(Ctx(), box);
    VL_ASSERT_OK(left);
    EXPECT_EQ(left->IDs, (std::map<std::string, uint32_t>{{"move-1@test", 1}, {"move-5@test", 5}}));
    auto moved = s->MessageIDMap(Ctx(), trash);
    VL_ASSERT_OK(moved);
    EXPECT_EQ(moved->IDs.size(), 3u);
    EXPECT_TRUE(moved->IDs.count("move-2@test"));
    EXPECT_TRUE(moved->IDs.count("move-4@test"));
    VL_EXPECT_OK(s->Logout(Ctx()));
  }
}

TEST(AutoConnect, UsesDiscoveredServerAndStopsOnRejection) {
  REQUIRE_SERVER(srv);
  auto resolver = [&](const base::Context&, const std::string& service, const std::string&,
                      const std::string&) -> base::Result<std::vector<SRVRecord>> {
    if (service == "imaps") return std::vector<SRVRecord>{{"127.0.0.1.", srv.imapsPort}};
    return std::vector<SRVRecord>{{"127.0.0.1", srv.imapPort}};
  };
  std::vector<DiscoverOption> opts = {
      WithResolver(resolver), WithHTTPGetter([](const base::Context&, const std::string&, size_t) {
        return base::Result<HTTPResponse>(HTTPResponse{404, ""});
      })};
  // Dovecot strips the domain from the login name. An SRV target is used only within the
  // address's own domain, so the address's domain is the loopback address itself (the
  // test server's certificate names it).
  std::string address = srv.user + "@127.0.0.1";
  auto ok = AutoConnect(Ctx(), address, srv.password, opts);
  ASSERT_TRUE(ok.has_value()) << ok.error().error.Text();
  EXPECT_EQ(ok->server, (ServerConfig{"127.0.0.1", srv.imapsPort, "tls", "srv"}));
  VL_EXPECT_OK(ok->session->Logout(Ctx()));

  auto rejected = AutoConnect(Ctx(), address, "wrong", opts);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_TRUE(base::Is(rejected.error().error, ErrAuthFailed)) << rejected.error().error.Text();
  EXPECT_EQ(rejected.error().server, (ServerConfig{"127.0.0.1", srv.imapsPort, "tls", "srv"}));
}

}  // namespace
}  // namespace vellumark::imapclient
