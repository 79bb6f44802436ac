/*
 * Works out which sign-in provider serves a mail address, going from the cheapest evidence to the
 * dearest. The provider table is consulted first, then the outcomes already kept, then the
 * domain's MX records, and last the tenant documents over HTTP. DNS replies are parsed apart from
 * the lookup, so the parser can be fed raw bytes. An empty id is a settled "none", whereas an
 * error means a question went unanswered. The map of kept outcomes is the state that calls share,
 * under a mutex.
 */
#include "desktop/internal/oauth/discover.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <libsoup/soup.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include "base/format.h"
#include "desktop/internal/glibio/glibio.h"

namespace vellumark::oauth {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Matches whole labels, not bare suffixes: "aspmx.l.google.com" has a dot at index 18 - 10 - 1 = 7
// and is under "google.com", while "evilgoogle.com" has an "l" at index 3 and is not. The size
// test comes first so that the index cannot wrap below zero. Both arguments must already be in the
// same case.
bool Under(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}

// Sets the resolver state to ask only `server` ("a.b.c.d" or "a.b.c.d:port").
base::Status UseServer(res_state st, const std::string& server) {
  std::string host = server;
  int port = 53;
  if (size_t colon = server.rfind(':'); colon != std::string::npos) {
    host = server.substr(0, colon);
    std::string p = server.substr(colon + 1);
    // At most five digits reach stoi, so it can neither throw nor overflow; 99999 still gets
    // through here and is refused by the range check.
    if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c));
        })) {
      return base::Fail(base::Errorf("dns server %q: bad port", server));
    }
    port = std::stoi(p);
    if (port <= 0 || port > 65535)
      return base::Fail(base::Errorf("dns server %q: bad port", server));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return base::Fail(base::Errorf("dns server %q is not an IPv4 address", server));
  }
  // Overwrites the first server the resolver was initialised with; a count of one makes it
  // disregard the rest.
  st->nsaddr_list[0] = addr;
  st->nscount = 1;
  return base::Ok();
}

base::Result<int> SoupStatus(const base::Context& ctx, const std::string& url) {
  glibio::GObjectPtr<SoupSession> session(soup_session_new_with_options(
      "timeout", static_cast<guint>(kDNSTimeout.count()), "user-agent", "vellumark", nullptr));
  glibio::GObjectPtr<SoupMessage> msg(soup_message_new("GET", url.c_str()));
  if (!msg) return base::Fail(base::Errorf("bad address %q", url));
  // The session's timeout applies to socket inactivity, so a server that trickles bytes could
  // outlast it; this context bounds the request as a whole.
  base::Context bounded = ctx.WithTimeout(kDNSTimeout);
  glibio::ContextCancellable cancel(bounded);
  GError* err = nullptr;
  GBytes* body = soup_session_send_and_read(session.get(), msg.get(), cancel.get(), &err);
  // A null body means the exchange itself failed. An HTTP error such as 400 still yields a body,
  // and its status is returned as a normal result.
  if (body == nullptr) return base::Fail(cancel.Failure(err));
  g_bytes_unref(body);
  return static_cast<int>(soup_message_get_status(msg.get()));
}

}  // namespace

bool LooksLikeDomain(std::string_view d) {
  if (d.empty() || d.size() > 253) return false;
  size_t start = 0;
  std::string_view last;
  for (;;) {
    size_t dot = d.find('.', start);
    std::string_view label = d.substr(start, dot == std::string_view::npos ? d.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // start is still 0 when no dot was found, so "workspace" is refused here, and "workspace.t" by
  // the length of its last label.
  if (start == 0 || last.size() < 2) return false;  // one label, or a one-letter top label
  return std::all_of(last.begin(), last.end(),
                     [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

base::Result<std::vector<std::string>> ParseMXReply(const unsigned char* msg, size_t len) {
  ns_msg parsed;
  if (ns_initparse(msg, static_cast<int>(len), &parsed) != 0) {
    return base::Fail(base::Error::New("dns reply is malformed"));
  }
  std::vector<std::pair<int, std::string>> found;
  int count = ns_msg_count(parsed, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&parsed, ns_s_an, i, &rr) != 0) {
      return base::Fail(base::Error::New("dns reply is malformed"));
    }
    // An answer section may also carry other records, such as a CNAME leading to the MX set; these
    // are skipped, not treated as damage.
    if (ns_rr_type(rr) != ns_t_mx || ns_rr_class(rr) != ns_c_in) continue;
    // Two bytes of preference and at least one of name; the root name alone takes a single zero
    // byte.
    if (ns_rr_rdlen(rr) < 3) return base::Fail(base::Error::New("dns reply: short MX record"));
    const unsigned char* rd = ns_rr_rdata(rr);
    int preference = (rd[0] << 8) | rd[1];
    char name[NS_MAXDNAME];
    // Names may be compressed with pointers to earlier parts of the message, so expansion needs
    // the bounds of the whole message, not just this record.
    if (dn_expand(ns_msg_base(parsed), ns_msg_end(parsed), rd + 2, name, sizeof name) < 0) {
      return base::Fail(base::Error::New("dns reply: MX record with a malformed name"));
    }
    std::string host = Lower(name);
    while (!host.empty() && host.back() == '.') host.pop_back();
    // An exchange that is the root name ends up empty and is dropped, so a domain declaring that
    // it takes no mail looks like one without MX records.
    if (!host.empty()) found.emplace_back(preference, std::move(host));
  }
  // Lower numbers are preferred: records with 20 and 10 come out as 10, 20. Being stable, the sort
  // keeps equal preferences in reply order.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [pref, host] : found) out.push_back(std::move(host));
  return out;
}

base::Result<std::vector<std::string>> LookupMX(std::string_view domain,
                                                const std::string& server) {
  std::string name(domain);
  struct __res_state st;
  std::memset(&st, 0, sizeof st);
  if (res_ninit(&st) != 0) return base::Fail(base::Error::New("dns: resolver unavailable"));
  // Releases the resolver state on every return below, so it is set up only once initialisation
  // has succeeded.
  struct Closer {
    res_state s;
    ~Closer() { res_nclose(s); }
  } closer{&st};
  if (!server.empty()) {
    if (auto ok = UseServer(&st, server); !ok)
      return base::Fail(base::Errorf("dns: %w", ok.error()));
  }
  // One second per question and server, at most two tries in all: a resolver that does
  // not answer holds the caller about two seconds.
  if (st.nscount > 2) st.nscount = 2;
  st.retrans = static_cast<int>(kDNSTimeout.count()) / 2;
  // With one server, two tries of one second each; with two servers, one try each. UseServer has
  // to run earlier, since it sets the count this depends on.
  st.retry = st.nscount == 1 ? 2 : 1;
  st.options &= ~static_cast<unsigned long>(RES_DNSRCH | RES_DEFNAMES);
  unsigned char answer[NS_PACKETSZ * 4];
  int n = res_nquery(&st, name.c_str(), ns_c_in, ns_t_mx, answer, sizeof answer);
  if (n < 0) {
    switch (st.res_h_errno) {
      // Both are definite answers, not failures, so the caller can go on to the tenant documents
      // and keep the outcome.
      case HOST_NOT_FOUND:
      case NO_DATA:
        return std::vector<std::string>{};
      case TRY_AGAIN:
        return base::Fail(base::Error::Wrapped("dns: no answer in time",
                                               base::Error::From(base::ErrDeadlineExceeded)));
      default:
        return base::Fail(base::Error::New("dns: the server refused or sent a broken reply"));
    }
  }
  // The resolver can report the full length of a reply larger than the buffer; the cap keeps the
  // parser within the bytes actually stored.
  auto hosts = ParseMXReply(answer, static_cast<size_t>(std::min<int>(n, sizeof answer)));
  if (!hosts) return base::Fail(base::Errorf("dns: %w", hosts.error()));
  return hosts;
}

Discovery::Discovery(Providers providers, DiscoveryOptions options)
    : providers_(std::move(providers)), opts_(std::move(options)) {}

base::Result<std::string> Discovery::ProviderFor(const base::Context& ctx,
                                                 std::string_view address) {
  if (const Provider* p = providers_.ForAddress(address)) return p->id;
  size_t at = address.rfind('@');
  if (at == std::string_view::npos) return std::string();
  std::string domain = Lower(address.substr(at + 1));
  while (!domain.empty() && domain.back() == '.') domain.pop_back();
  // Besides sparing lookups for half-typed addresses, this keeps characters like "/" out of the
  // URL that Discover builds from the domain.
  if (!LooksLikeDomain(domain)) return std::string();
  {
    // The lock is not held during Discover, so a slow domain does not hold up others. Two callers
    // may therefore ask about the same new domain at once, and the later one overwrites the entry.
    std::lock_guard lock(mu_);
    if (auto it = known_.find(domain); it != known_.end()) return it->second;
  }
  // A failure returns from here, before the map is written, which is why it is asked again next
  // time; an empty id does get stored.
  std::string id = VL_TRYF(Discover(ctx, domain), "oauth: discover the provider: %w");
  std::lock_guard lock(mu_);
  known_[domain] = id;
  return id;
}

base::Result<std::string> Discovery::Discover(const base::Context& ctx, const std::string& domain) {
  bool asksMX = false, asksTenant = false;
  for (const auto& p : providers_.All()) {
    asksMX = asksMX || !p.mxDomains.empty();
    asksTenant = asksTenant || !p.tenantDiscovery.empty();
  }
  if (asksMX) {
    // A DNS failure ends the discovery here, without trying the tenant documents. The lookup takes
    // no context, so cancelling ctx does not cut it short.
    auto hosts = VL_TRY(LookupMX(domain, opts_.dnsServer));
    // Hosts form the outer loop, so the most preferred exchanger that matches decides, ahead of
    // the order of the provider table.
    for (const auto& host : hosts) {
      for (const auto& p : providers_.All()) {
        for (const auto& d : p.mxDomains) {
          if (Under(host, d)) return p.id;
        }
      }
    }
  }
  if (!asksTenant) return std::string();
  auto status = opts_.httpStatus ? opts_.httpStatus : SoupStatus;
  for (const auto& p : providers_.All()) {
    if (p.tenantDiscovery.empty()) continue;
    std::string url = p.tenantDiscovery + "/" + domain + "/v2.0/.well-known/openid-configuration";
    int code = VL_TRYF(status(ctx, url), "tenant document: %w");
    // The first provider in table order to answer 200 wins; other statuses below 500 move on to
    // the next one.
    if (code == 200) return p.id;
    // Unknown tenants are answered 400 (or 404); a server error says nothing.
    if (code >= 500) return base::Fail(base::Errorf("tenant document: HTTP %d", code));
  }
  return std::string();
}

}  // namespace vellumark::oauth
