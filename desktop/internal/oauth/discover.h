// Which sign-in provider serves an address whose domain is not in the provider table:
// a company domain whose mail is hosted by Google or Microsoft.
//
// The domain's mail exchangers are looked up in the DNS; a provider whose `mxDomains`
// hold them serves the domain ("aspmx.l.google.com" is under "google.com"). A domain
// whose mail passes through another host first can still be a provider's tenant: a
// provider with `tenantDiscovery` is asked for the domain's OpenID configuration, and
// answers 200 for its tenants.
//
// Both questions are bounded in time (about two seconds each), and the outcome for a
// domain is kept for the life of the Discovery; a failed lookup is asked again next time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/internal/oauth/providers.h"

namespace vellumark::oauth {

// How long one DNS question waits for its answer.
inline constexpr std::chrono::seconds kDNSTimeout{2};

// The mail exchangers of `domain` (lower case), most preferred first, asked of `server`
// ("127.0.0.1:5353" or an IPv4 address for port 53; empty: the system's resolver). A
// domain that does not exist or has no MX records gives an empty list. No answer in time
// fails with ErrDeadlineExceeded; a reply that cannot be read fails.
base::Result<std::vector<std::string>> LookupMX(std::string_view domain, const std::string& server);

// The exchange names of the MX records of a DNS reply, most preferred first.
base::Result<std::vector<std::string>> ParseMXReply(const unsigned char* msg, size_t len);

// True for a domain name a lookup may be asked for: dot-separated labels of letters,
// digits and hyphens, a top-level label of two letters or more.
bool LooksLikeDomain(std::string_view domain);

struct DiscoveryOptions {
  std::string dnsServer;  // as for LookupMX
  // The HTTP status of a GET of `url`; empty: libsoup, bounded like the DNS question.
  std::function<base::Result<int>(const base::Context& ctx, const std::string& url)> httpStatus;
};

class Discovery {
 public:
  explicit Discovery(Providers providers, DiscoveryOptions options = {});

  // The id of the provider serving `address`: by the provider table, its mail exchangers
  // or a tenant document; "" when none does. Fails only when a question could not be
  // answered (the DNS did not answer in time, a broken reply, the tenant document's
  // server unreachable); the caller then offers no provider.
  base::Result<std::string> ProviderFor(const base::Context& ctx, std::string_view address);

 private:
  base::Result<std::string> Discover(const base::Context& ctx, const std::string& domain);

  const Providers providers_;
  const DiscoveryOptions opts_;
  std::mutex mu_;
  std::map<std::string, std::string> known_;  // domain -> provider id or ""; guarded by mu_
};

}  // namespace vellumark::oauth
