// Finding the IMAP server of a mail address: the built-in provider table and Discover,
// which collects candidate server settings from the table, DNS service records
// (RFC 6186), autoconfiguration documents and guessed host names. Discovery never
// connects to an IMAP server and never proposes an unencrypted one.
//
// Everything here keeps no state between calls and may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vellumark::imapclient {

struct Provider {
  std::string Name;
  std::string Host;
  int Port = 0;
  bool RequiresAppPassword = false;
  std::string ManualURL;  // help page on app passwords; empty when none
};

// The provider of the address's domain (the text after its last "@", trimmed and
// lower-cased) and whether the table knows it.
std::pair<Provider, bool> Detect(std::string_view address);

// Transport security of a candidate.
inline constexpr std::string_view kSecurityTLS = "tls";            // TLS from the first byte
inline constexpr std::string_view kSecurityStartTLS = "starttls";  // upgraded with STARTTLS

struct ServerConfig {
  std::string Host;
  int Port = 0;
  std::string Security;  // "tls" or "starttls"
  std::string Source;    // "provider", "srv", "autoconfig" or "guess"

  // "host:port", the host bracketed when it contains a colon.
  std::string Addr() const;
  bool operator==(const ServerConfig&) const = default;
};

struct SRVRecord {
  std::string Target;
  int Port = 0;
};

// Looks up the SRV records of _service._proto.domain, in RFC 2782 order.
using SRVResolver = std::function<base::Result<std::vector<SRVRecord>>(
    const base::Context& ctx, const std::string& service, const std::string& proto,
    const std::string& domain)>;

struct HTTPResponse {
  int Status = 0;
  std::string Body;  // at most the getter's body cap
};

// GET of one address. Reads at most `maxBody` bytes of the body; the rest (up to the same
// amount again) is read and dropped so the connection can be reused.
using HTTPGetter = std::function<base::Result<HTTPResponse>(
    const base::Context& ctx, const std::string& url, size_t maxBody)>;

// The public ISP database of mail clients; the domain's document is at base + "/v1.1/" +
// domain.
inline constexpr std::string_view kDefaultISPDBBase = "https://autoconfig.thunderbird.net";
inline constexpr std::chrono::seconds kAutoconfigTimeout{6};
inline constexpr size_t kAutoconfigMaxBody = size_t{1} << 20;

struct DiscoverConfig {
  SRVResolver resolver;  // default: the system resolver (GIO)
  HTTPGetter http;       // default: libsoup, total time-out httpTimeout per request
  std::chrono::milliseconds httpTimeout = kAutoconfigTimeout;
  // The autoconfiguration document addresses for a domain, in the order tried. Default:
  // https://autoconfig.<domain>/mail/config-v1.1.xml,
  // https://<domain>/.well-known/autoconfig/mail/config-v1.1.xml, <ispdbBase>/v1.1/<domain>.
  std::function<std::vector<std::string>(const std::string& domain)> autoconfigURLs;
  std::string ispdbBase = std::string(kDefaultISPDBBase);
};

using DiscoverOption = std::function<void(DiscoverConfig&)>;

DiscoverOption WithResolver(SRVResolver resolver);
DiscoverOption WithHTTPGetter(HTTPGetter getter);
DiscoverOption WithAutoconfigURLs(std::function<std::vector<std::string>(const std::string&)> f);

// The ordered, duplicate-free candidates for an address or bare domain; empty when the
// input is not a domain or nothing usable is found. Never fails: a failing source adds
// nothing.
std::vector<ServerConfig> Discover(const base::Context& ctx, std::string_view addressOrDomain,
                                   const std::vector<DiscoverOption>& options = {});

// The IMAP servers of an autoconfiguration document (config-v1.1.xml) with a secure
// socket type, in document order, with source "autoconfig". Fails when the document is
// not well-formed XML with a clientConfig root.
base::Result<std::vector<ServerConfig>> ParseAutoconfig(std::string_view xml);

// Whether an SRV record of `domain` may name `target`: the domain itself, a host below
// it, or a server of the built-in provider table (case-insensitive, a final dot
// ignored). Any other host would be handed the user's mail password on the word of
// one DNS answer, so discovery passes over it.
bool TrustedSRVTarget(std::string_view target, std::string_view domain);

// The system's SRV lookup (GIO), and a libsoup GET with the given total time-out.
base::Result<std::vector<SRVRecord>> SystemResolveSRV(const base::Context& ctx,
                                                      const std::string& service,
                                                      const std::string& proto,
                                                      const std::string& domain);
HTTPGetter SoupGetter(std::chrono::milliseconds timeout);

// The reply of the local API's "/detectProvider" route for the request field "Email":
// {"name", "requiresAppPassword", "manualUrl", "known"}. Always answered with status 200.
base::OrderedJson DetectProviderReply(std::string_view email);

}  // namespace vellumark::imapclient
