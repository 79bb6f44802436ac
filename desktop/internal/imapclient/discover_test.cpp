/*
 * Checks how server settings are found for a mail address and how the connect step walks through
 * them. Most Discover tests inject a scripted SRV resolver and a list of document addresses, which
 * point at a loopback DocServer, and then compare the whole ordered candidate list. The
 * AutoConnectWith cases replace the HTTP getter and the connector too, so no socket is opened for
 * them. The order of candidates is part of what is tested: provider, SRV, autoconfiguration,
 * guesses. Guesses holds the expected tail of that list, so a change to the guessing rules has to
 * be made there as well.
 */
#include "desktop/internal/imapclient/discover.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/format.h"
#include "base/testing.h"
#include "desktop/internal/imapclient/session.h"

namespace vellumark::imapclient {
namespace {

base::Context Bg() { return base::Context::Background(); }

}  // namespace

// GoogleTest finds this overload by argument-dependent lookup, which does not look into an unnamed
// namespace. That is why the unnamed namespace is closed above and reopened below; inside it,
// failures would no longer print candidates in this readable form.
void PrintTo(const ServerConfig& c, std::ostream* os) {
  *os << c.Host << ":" << c.Port << "/" << c.Security << "/" << c.Source;
}

namespace {

TEST(Detect, ProviderTable) {
  struct Case {
    const char* address;
    bool known;
    const char* name;
  } cases[] = {
      {"someone@gmail.com", true, "Gmail"},
      {"  Someone@GoogleMail.COM \t", true, "Gmail"},
      {"a@b@yahoo.co.uk", true, "Yahoo"},
      {"x@hotmail.com", true, "Outlook"},
      {"x@me.com", true, "iCloud"},
      {"x@gmx.de", true, "GMX"},
      {"x@example.com", false, ""},
      {"gmail.com", false, ""},
      {"x@", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto [p, known] = Detect(c.address);
    EXPECT_EQ(known, c.known) << c.address;
    EXPECT_EQ(p.Name, c.name) << c.address;
  }
  // The table: 20 domains over five providers, each on port 993; only GMX needs no app
  // password and has no help page.
  std::map<std::string, int> perProvider;
  for (const char* d :
       {"gmail.com",   "googlemail.com", "yahoo.com", "yahoo.co.uk",    "yahoo.fr",
        "yahoo.de",    "yahoo.it",       "ymail.com", "rocketmail.com", "outlook.com",
        "hotmail.com", "live.com",       "msn.com",   "hotmail.co.uk",  "icloud.com",
        "me.com",      "mac.com",        "gmx.com",   "gmx.net",        "gmx.de"}) {
    auto [p, known] = Detect(std::string("u@") + d);
    ASSERT_TRUE(known) << d;
    // Counting by name catches a domain filed under the wrong provider, which the checks on port
    // and help page alone could miss: 2 + 7 + 5 + 3 + 3 makes the 20 domains.
    ++perProvider[p.Name];
    EXPECT_EQ(p.Port, 993);
    EXPECT_FALSE(p.Host.empty());
    EXPECT_EQ(p.RequiresAppPassword, p.Name != "GMX");
    EXPECT_EQ(p.ManualURL.empty(), p.Name == "GMX");
    if (!p.ManualURL.empty()) {
      // With start position 0, rfind can match only at the beginning, so this is a prefix test.
      EXPECT_EQ(p.ManualURL.rfind("https://", 0), 0u);
    }
  }
  EXPECT_EQ(perProvider,
            (std::map<std::string, int>{
                {"Gmail", 2}, {"Yahoo", 7}, {"Outlook", 5}, {"iCloud", 3}, {"GMX", 3}}));
}

TEST(DetectProviderReply, KnownAndUnknown) {
  // Comparing the encoded text fixes the key order and the final newline as well as the values. An
  // unknown domain still gets all four keys, with empty strings rather than missing ones.
  EXPECT_EQ(base::EncodeJSON(DetectProviderReply("unknown@example.org")),
            "{\"name\":\"\",\"requiresAppPassword\":false,\"manualUrl\":\"\",\"known\":false}\n");
  base::OrderedJson gmx = DetectProviderReply("me@GMX.net");
  EXPECT_EQ(gmx["name"], "GMX");
  EXPECT_EQ(gmx["known"], true);
  EXPECT_EQ(gmx["requiresAppPassword"], false);
  EXPECT_EQ(gmx["manualUrl"], "");
  base::OrderedJson gmail = DetectProviderReply("me@gmail.com");
  EXPECT_EQ(gmail["requiresAppPassword"], true);
  EXPECT_NE(gmail["manualUrl"], "");
  EXPECT_EQ(DetectProviderReply("no-at-sign")["known"], false);
}

// Of the seven incoming servers three survive. Dropped are the pop3 one, the plain socket, the
// empty host name and port 0. The first survivor also shows that type and socket type ignore case
// and that surrounding blanks are trimmed from the host and socket type.
TEST(ParseAutoconfig, Subset) {
  const char* doc = R"(<?xml version="1.0" encoding="UTF-8"?>
<clientConfig version="1.1">
  <emailProvider id="example.com">
    <domain>example.com</domain>
    <incomingServer type="pop3"><hostname>pop.example.com</hostname><port>995</port>
      <socketType>SSL</socketType></incomingServer>
    <incomingServer type="IMAP">
      <hostname> imap.example.com </hostname><port>993</port><socketType> ssl </socketType>
      <username>%EMAILADDRESS%</username>
    </incomingServer>
    <incomingServer type="imap"><hostname>plain.example.com</hostname><port>143</port>
      <socketType>plain</socketType></incomingServer>
    <incomingServer type="imap"><hostname>st.example.com</hostname><port>143</port>
      <socketType>STARTTLS</socketType></incomingServer>
    <incomingServer type="imap"><hostname>tls.example.com</hostname><port>10993</port>
      <socketType>TLS</socketType></incomingServer>
    <incomingServer type="imap"><hostname></hostname><port>993</port>
      <socketType>SSL</socketType></incomingServer>
    <incomingServer type="imap"><hostname>zero.example.com</hostname><port>0</port>
      <socketType>SSL</socketType></incomingServer>
    <outgoingServer type="smtp"><hostname>smtp.example.com</hostname></outgoingServer>
  </emailProvider>
</clientConfig>)";
  auto r = ParseAutoconfig(doc);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, (std::vector<ServerConfig>{
                    {"imap.example.com", 993, "tls", "autoconfig"},
                    {"st.example.com", 143, "starttls", "autoconfig"},
                    {"tls.example.com", 10993, "tls", "autoconfig"},
                }));
  // These inputs must give an error and not an empty list. The last one is balanced and has a
  // clientConfig root, so its refusal rests on the DOCTYPE and the external entity it declares.
  for (const char* bad : {"", "<html><body>not here</body></html>", "<clientConfig><oops>",
                          "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><clientConfig>"
                          "&e;</clientConfig>"}) {
    EXPECT_FALSE(ParseAutoconfig(bad).has_value()) << bad;
  }
}

// A loopback HTTP/1.1 server for autoconfiguration documents. Each path maps to a status
// and body; "/slow" never answers. Requests are counted per path.
class DocServer {
 public:
  struct Doc {
    int status = 200;
    std::string body;
  };

  // The port is left at 0 so that the kernel picks a free one, and getsockname reads it back for
  // URL. Tests can then run side by side without agreeing on a port.
  explicit DocServer(std::map<std::string, Doc> docs) : docs_(std::move(docs)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket is listening and the port is known. A client that connects
    // before the first accept simply waits in the backlog.
    thread_ = std::thread([this] { Run(); });
  }
  // The order matters. Shutting the socket down wakes the blocked accept, and the accepting thread
  // must be joined before workers_ is walked, because Run appends to it. A worker returns only
  // when its read reports the end of the connection or an error, so the last loop waits until the
  // clients have dropped their connections.
  ~DocServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (auto& t : workers_) t.join();
  }

  std::string URL(const std::string& path) const {
    return base::Sprintf("http://127.0.0.1:%d%s", port_, path);
  }
  // Asking for a path that was never requested inserts a zero entry, so the answer is 0. The lock
  // is needed because workers may be counting at the same time.
  int Count(const std::string& path) {
    std::lock_guard lock(mu_);
    return counts_[path];
  }

 private:
  void Run() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // One thread per connection, so a client stuck on "/slow" does not hold up the others. Only
      // this thread touches workers_ until the destructor has joined it, hence no lock.
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }

  // Answers requests on one connection until the client closes it. Only the header block is
  // parsed, so a request with a body would have that body taken for the start of the next request;
  // the GETs used here have none.
  void Serve(int c) {
    std::string req;
    char buf[4096];
    while (true) {
      // A request may arrive in several reads, and one read may hold more than one request. Bytes
      // after the blank line stay in req for the next round, and this loop is skipped if they
      // already form a whole header block.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) {
          close(c);
          return;
        }
        req.append(buf, static_cast<size_t>(n));
      }
      size_t end = req.find("\r\n\r\n");
      std::string head = req.substr(0, end);
      req.erase(0, end + 4);
      size_t sp1 = head.find(' ');
      // The path lies between the first two spaces. For "GET /a HTTP/1.1" they are at 3 and 6, so
      // two characters are taken from position 4, giving "/a".
      std::string path = head.substr(sp1 + 1, head.find(' ', sp1 + 1) - sp1 - 1);
      {
        // Counted before any reply, so a "/slow" request shows up too. The block ends the lock
        // before the reads and writes below, which may wait for a long time.
        std::lock_guard lock(mu_);
        ++counts_[path];
      }
      if (path == "/slow") {
        // Keeps the connection open and silent until the client gives up, so that the client's own
        // time-out has to end the request.
        while (read(c, buf, sizeof buf) > 0) {
        }
        close(c);
        return;
      }
      // docs_ does not change after construction, so the workers read it without the lock.
      auto it = docs_.find(path);
      Doc d = it == docs_.end() ? Doc{404, "not found"} : it->second;
      // The connection stays open after the reply, so the client needs Content-Length to know
      // where the body ends.
      std::string out =
          base::Sprintf("HTTP/1.1 %d X\r\nContent-Length: %d\r\n\r\n", d.status, d.body.size()) +
          d.body;
      // A single write may take only part of the reply, which matters for the body of more than a
      // megabyte in the fall-through test.
      size_t off = 0;
      while (off < out.size()) {
        ssize_t n = write(c, out.data() + off, out.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    }
  }

  std::map<std::string, Doc> docs_;
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
  // Guards counts_, the one field that the workers change.
  std::mutex mu_;
  std::map<std::string, int> counts_;
};

// The servers text goes in as raw XML, so callers can join several Incoming results or append an
// XML comment as padding.
std::string Autoconfig(const std::string& servers) {
  return "<?xml version=\"1.0\"?><clientConfig version=\"1.1\"><emailProvider id=\"x\">" + servers +
         "</emailProvider></clientConfig>";
}

std::string Incoming(const char* type, const char* host, int port, const char* socket) {
  return base::Sprintf(
      "<incomingServer type=\"%s\"><hostname>%s</hostname><port>%d</port>"
      "<socketType>%s</socketType></incomingServer>",
      type, host, port, socket);
}

// Fails instead of returning an empty list, so tests using it also show that a resolver error does
// not end the discovery.
SRVResolver NoSRV() {
  return [](const base::Context&, const std::string&, const std::string&,
            const std::string&) -> base::Result<std::vector<SRVRecord>> {
    return base::Fail(base::Error::New("no records"));
  };
}

// The six guesses in the order Discover must return them: the TLS hosts on port 993 first, then
// STARTTLS on 143. They appear in this full form only if no earlier source has already offered the
// same host, port and security.
std::vector<ServerConfig> Guesses(const std::string& d) {
  return {{"imap." + d, 993, "tls", "guess"},
          {"mail." + d, 993, "tls", "guess"},
          {d, 993, "tls", "guess"},
          {"imap.mail." + d, 993, "tls", "guess"},
          {"imap." + d, 143, "starttls", "guess"},
          {"mail." + d, 143, "starttls", "guess"}};
}

std::vector<ServerConfig> Concat(std::vector<ServerConfig> a, const std::vector<ServerConfig>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Discover, InputAndGuesses) {
  // With no documents configured every path answers 404, so only the guesses can remain.
  DocServer http({});
  std::vector<std::string> seenDomains;
  auto opts = std::vector<DiscoverOption>{
      WithResolver([&](const base::Context&, const std::string&, const std::string&,
                       const std::string& domain) -> base::Result<std::vector<SRVRecord>> {
        seenDomains.push_back(domain);
        return std::vector<SRVRecord>{};
      }),
      WithAutoconfigURLs([&](const std::string&) {
        return std::vector<std::string>{http.URL("/a"), http.URL("/b"), http.URL("/c")};
      })};
  auto want = Guesses("example.org");
  EXPECT_EQ(Discover(Bg(), "  Someone@Example.ORG \t", opts), want);
  EXPECT_EQ(Discover(Bg(), "example.org", opts), want);
  EXPECT_EQ(Discover(Bg(), "a@b@example.org", opts), want);
  // Three calls with two SRV lookups each, one for "imaps" and one for a second service, all with
  // the trimmed, lower-cased domain. This is checked before the non-ASCII domain below adds
  // lookups of its own.
  EXPECT_EQ(seenDomains, (std::vector<std::string>(6, "example.org")));
  // The guesses need no source to answer, so an empty list means that the input itself was
  // refused.
  EXPECT_TRUE(Discover(Bg(), "localhost", opts).empty());
  EXPECT_TRUE(Discover(Bg(), "", opts).empty());
  EXPECT_TRUE(Discover(Bg(), "user@", opts).empty());
  // Text that would change the addresses built from it is not a domain.
  EXPECT_TRUE(Discover(Bg(), "x@evil.com/path?", opts).empty());
  EXPECT_TRUE(Discover(Bg(), "x@a b.com", opts).empty());
  // A non-ASCII domain is used in its ASCII form.
  auto idn = Discover(Bg(), "x@bücher.example", opts);
  ASSERT_FALSE(idn.empty());
  EXPECT_EQ(idn[0].Host, "imap.xn--bcher-kva.example");
}

// An SRV answer may only point into the address's own domain or at a built-in provider:
// any other host would receive the mail password on the word of one DNS reply.
TEST(Discover, SRVTargetsOnlyInTheDomainOrAmongProviders) {
  struct Case {
    const char* target;
    const char* domain;
    bool trusted;
  } cases[] = {
      {"example.com", "example.com", true},
      {"imap.example.com.", "example.com", true},
      {"IMAP.Mail.Example.COM", "example.com", true},
      {"imap.gmail.com", "example.com", true},  // a server of the provider table
      {"outlook.office365.com.", "example.com", true},
      {"evil.com", "example.com", false},
      {"example.com.evil.net", "example.com", false},
      {"badexample.com", "example.com", false},  // a suffix, but not a subdomain
      {"com", "example.com", false},
      {"gmail.com", "example.com", false},  // a provider's domain, not its server
      {"", "example.com", false},
      {".", "example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrustedSRVTarget(c.target, c.domain), c.trusted) << c.target << " for " << c.domain;
  }

  // Discovery itself: a hostile target is not offered; the domain's own and the
  // guesses remain.
  auto resolver = [](const base::Context&, const std::string& service, const std::string&,
                     const std::string&) -> base::Result<std::vector<SRVRecord>> {
    // The outside host comes first in the answer. Finding mx.example.org at the front therefore
    // shows that one refused record does not discard the records after it; its final dot must be
    // gone as well.
    if (service == "imaps") {
      return std::vector<SRVRecord>{{"collector.evil.net.", 993}, {"mx.example.org.", 993}};
    }
    return std::vector<SRVRecord>{};
  };
  auto got =
      Discover(Bg(), "user@example.org",
               {WithResolver(resolver),
                WithAutoconfigURLs([](const std::string&) { return std::vector<std::string>{}; })});
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], (ServerConfig{"mx.example.org", 993, "tls", "srv"}));
  for (const auto& c : got) EXPECT_NE(c.Host, "collector.evil.net");
}

TEST(Discover, SourcesInOrderWithoutDuplicates) {
  DocServer http({{"/first",
                   {200, Autoconfig(Incoming("imap", "IMAP.Example.com", 993, "SSL") +
                                    Incoming("imap", "ac.example.com", 143, "STARTTLS"))}}});
  auto resolver = [](const base::Context&, const std::string& service, const std::string& proto,
                     const std::string&) -> base::Result<std::vector<SRVRecord>> {
    EXPECT_EQ(proto, "tcp");
    // Records of "imaps" become "tls" candidates, those of the other service "starttls". Here the
    // first repeats the provider's server once its final dot is removed, and "." names no host, so
    // both are dropped.
    if (service == "imaps") {
      return std::vector<SRVRecord>{
          {"imap.gmail.com.", 993}, {".", 993}, {"srv.example.com", 993}, {"srv.gmail.com", 993}};
    }
    // Same host and port as the provider's server, but offered with STARTTLS. Security counts when
    // duplicates are compared, so this candidate stays, while the empty target is dropped.
    return std::vector<SRVRecord>{{"imap.gmail.com", 993}, {"", 143}};
  };
  auto got = Discover(Bg(), "user@gmail.com",
                      {WithResolver(resolver), WithAutoconfigURLs([&](const std::string&) {
                         return std::vector<std::string>{http.URL("/first"), http.URL("/second"),
                                                         http.URL("/third")};
                       })});
  auto guesses = Guesses("gmail.com");
  auto want = Concat(
      {
          {"imap.gmail.com", 993, "tls", "provider"},
          // srv.example.com is outside the address's domain: passed over.
          {"srv.gmail.com", 993, "tls", "srv"},
          {"imap.gmail.com", 993, "starttls", "srv"},
          {"IMAP.Example.com", 993, "tls", "autoconfig"},
          {"ac.example.com", 143, "starttls", "autoconfig"},
      },
      // imap.gmail.com:993 with TLS is the provider's candidate already.
      std::vector<ServerConfig>(guesses.begin() + 1, guesses.end()));
  EXPECT_EQ(got, want);
  // The first document answered: the other two were never asked for.
  EXPECT_EQ(http.Count("/first"), 1);
  EXPECT_EQ(http.Count("/second"), 0);
  EXPECT_EQ(http.Count("/third"), 0);
}

TEST(Discover, AutoconfigFallsThroughUselessDocuments) {
  // The server entry lies within the first 1,048,576 bytes, and the 1,100,000 characters of XML
  // comment push the closing tags beyond them. A candidate big.example.com would thus mean that a
  // cut document had been used in part.
  std::string big = Autoconfig(Incoming("imap", "big.example.com", 993, "SSL") + "<!--" +
                               std::string(1100000, 'x') + "-->");
  // Each document before "/good" is useless for its own reason: no secure IMAP server, a valid
  // document under status 500, the wrong root, too large. "/missing" and "/third" are not listed
  // and would answer 404.
  DocServer http({
      {"/pop-only",
       {200, Autoconfig(Incoming("pop3", "pop.example.com", 995, "SSL") +
                        Incoming("imap", "plain.example.com", 143, "plain"))}},
      {"/error", {500, Autoconfig(Incoming("imap", "err.example.com", 993, "SSL"))}},
      {"/garbage", {200, "<html>"}},
      {"/huge", {200, big}},
      {"/good", {200, Autoconfig(Incoming("imap", "good.example.com", 993, "SSL"))}},
  });
  auto run = [&](std::vector<std::string> paths) {
    std::vector<std::string> urls;
    for (const auto& p : paths) urls.push_back(http.URL(p));
    auto got = Discover(
        Bg(), "example.com",
        {WithResolver(NoSRV()), WithAutoconfigURLs([urls](const std::string&) { return urls; })});
    std::vector<std::string> hosts;
    for (const auto& c : got) {
      if (c.Source == "autoconfig") hosts.push_back(c.Host);
    }
    // example.com is not in the provider table and the resolver fails, so apart from the
    // autoconfiguration hosts exactly the six guesses must be there.
    EXPECT_EQ(got.size(), hosts.size() + 6);
    return hosts;
  };
  EXPECT_EQ(run({"/pop-only", "/good", "/third"}), std::vector<std::string>{"good.example.com"});
  EXPECT_EQ(run({"/error", "/garbage", "/good"}), std::vector<std::string>{"good.example.com"});
  // A document over 1 MiB is cut and then fails to parse.
  EXPECT_EQ(run({"/huge", "/missing", "/good"}), std::vector<std::string>{"good.example.com"});
  EXPECT_EQ(run({"/pop-only", "/missing", "/error"}), std::vector<std::string>{});
  EXPECT_EQ(http.Count("/third"), 0);
}

TEST(Discover, SlowAutoconfigIsBoundedByTheTimeout) {
  DocServer http({{"/good", {200, Autoconfig(Incoming("imap", "good.example.com", 993, "SSL"))}}});
  // An option is any function that edits the DiscoverConfig, so the test can install a getter with
  // a short limit directly.
  DiscoverOption shortTimeout = [](DiscoverConfig& c) {
    c.http = SoupGetter(std::chrono::milliseconds(1500));
  };
  auto start = std::chrono::steady_clock::now();
  auto got =
      Discover(Bg(), "example.com",
               {WithResolver(NoSRV()), shortTimeout, WithAutoconfigURLs([&](const std::string&) {
                  return std::vector<std::string>{http.URL("/slow"), http.URL("/good")};
                })});
  // The limit is far above the 1.5 seconds of the getter, so a busy machine does not fail the
  // test. What counts is that the call returns although "/slow" never answers.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // One candidate from "/good", which is reached only if the time-out moves on to the next
  // address, plus the six guesses.
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0], (ServerConfig{"good.example.com", 993, "tls", "autoconfig"}));
}

// A rejected password ends the walk when the server came from the provider table or an SRV record,
// but not when its host was guessed. Other failures move on to the next candidate. Only hosts are
// recorded, so in the last case imap.gmail.com appears twice: on port 993 from the provider and on
// 143 as a guess.
TEST(AutoConnect, WalkRules) {
  struct Case {
    const char* name;
    std::string rejectingSource;  // candidates of this source reject the password
    std::string acceptHost;       // the host that accepts (empty: none)
    std::vector<std::string> wantTried;
    std::string wantError;  // prefix; empty: success
  } cases[] = {
      {"provider rejection stops the walk",
       "provider",
       "",
       {"imap.gmail.com"},
       "imapclient: authentication failed"},
      {"srv rejection stops the walk",
       "srv",
       "",
       {"imap.gmail.com", "srv.gmail.com"},
       "imapclient: authentication failed"},
      {"guess rejection does not stop",
       "guess",
       "gmail.com",
       {"imap.gmail.com", "srv.gmail.com", "mail.gmail.com", "gmail.com"},
       ""},
      {"every failure",
       "",
       "",
       {"imap.gmail.com", "srv.gmail.com", "mail.gmail.com", "gmail.com", "imap.mail.gmail.com",
        "imap.gmail.com", "mail.gmail.com"},
       "imapclient: no working IMAP server for \"gmail.com\": refused mail.gmail.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> tried;
    auto connector = [&](const base::Context&, const ServerConfig& s, std::string_view user,
                         std::string_view) -> base::Result<std::unique_ptr<Session>> {
      EXPECT_EQ(user, "me@gmail.com");
      tried.push_back(s.Host);
      // Tested before the rejecting source: in the guess case gmail.com is itself a guess and must
      // still be accepted. An empty acceptHost matches no candidate.
      if (s.Host == c.acceptHost) return std::make_unique<Session>(nullptr);
      if (s.Source == c.rejectingSource) {
        // Wrapping ErrAuthFailed is what sets a rejected password apart from the plain refusal
        // below.
        return base::Fail(base::Errorf("%w: imap: LOGIN: NO", base::Error::From(ErrAuthFailed)));
      }
      return base::Fail(base::Errorf("refused %s", s.Host));
    };
    auto r = AutoConnectWith(
        Bg(), "me@gmail.com", "pw",
        {WithResolver([](const base::Context&, const std::string& service, const std::string&,
                         const std::string&) -> base::Result<std::vector<SRVRecord>> {
           if (service == "imaps") return std::vector<SRVRecord>{{"srv.gmail.com", 993}};
           return base::Fail(base::Error::New("none"));
         }),
         WithHTTPGetter([](const base::Context&, const std::string&, size_t) {
           return base::Result<HTTPResponse>(HTTPResponse{404, ""});
         })},
        connector);
    EXPECT_EQ(tried, c.wantTried);
    if (c.wantError.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().error.Text();
      EXPECT_EQ(r->server.Host, c.acceptHost);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().error.Text(), ::testing::StartsWith(c.wantError));
    }
  }
  // "localhost" gives no candidates, so there is nothing to connect to and the error differs from
  // the one for servers that were tried and failed.
  auto none = AutoConnect(Bg(), "nobody@localhost", "pw", {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().error.Text(),
            "imapclient: could not determine settings for \"localhost\"");
}

}  // namespace
}  // namespace vellumark::imapclient
