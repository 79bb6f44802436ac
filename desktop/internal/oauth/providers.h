// The sign-in providers a tenant configures, and which one serves an address.
//
// A provider is described by the tenant document's "oauth_providers" object, one entry
// per provider id ("google", "microsoft"):
//
//   {"google": {"name": "Google", "authorization_endpoint": "https://...",
//               "token_endpoint": "https://...", "revocation_endpoint": "https://...",
//               "client_id": "...", "client_secret": "...", "scopes": ["..."],
//               "imap_host": "imap.gmail.com", "imap_port": 993,
//               "mechanism": "XOAUTH2", "domains": ["gmail.com", "googlemail.com"],
//               "mx_domains": ["google.com", "googlemail.com"]},
//    "microsoft": {..., "tenant_discovery": "https://login.microsoftonline.com"}}
//
// Missing fields take the build's defaults for that id (the providers' public
// endpoints), so a tenant normally gives only its client id. A provider without a
// client id is absent: no sign-in is offered for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vellumark::oauth {

// The SASL mechanism the provider's IMAP server takes the access token with.
enum class Mechanism { XOAuth2, OAuthBearer };

struct Provider {
  std::string id;    // "google", "microsoft", or a tenant's own
  std::string name;  // shown on the button: "Sign in with <name>"
  std::string authorizationEndpoint;
  std::string tokenEndpoint;
  std::string revocationEndpoint;  // may be empty
  std::string clientId;
  // Installed applications get a client secret that is not secret (it ships in every
  // copy of the program); sent with token requests when set.
  std::string clientSecret;
  std::vector<std::string> scopes;
  std::string imapHost;
  int imapPort = 993;
  Mechanism mechanism = Mechanism::XOAuth2;
  // Address domains served by the provider; an entry ending in ".*" ("hotmail.*") matches
  // that label under any top-level suffix ("hotmail.com", "hotmail.co.uk").
  std::vector<std::string> domains;
  // Discovery for other domains (discover.h): a domain whose mail exchangers are hosts
  // under one of these domains ("google.com" matches "aspmx.l.google.com") is served by
  // the provider; with `tenantDiscovery` set, a domain whose
  // "<tenantDiscovery>/<domain>/v2.0/.well-known/openid-configuration" answers 200 is a
  // tenant of the provider.
  std::vector<std::string> mxDomains;
  std::string tenantDiscovery;
};

class Providers {
 public:
  Providers() = default;
  // The providers of a tenant document's "oauth_providers" value (null or absent: the
  // built-in ids without client ids, so none). A value of the wrong shape fails with
  // the key that is wrong.
  static base::Result<Providers> FromJSON(const base::Json& value);

  const std::vector<Provider>& All() const { return list_; }
  const Provider* Find(std::string_view id) const;
  // The provider serving `address` by its domain (ASCII case ignored), or nullptr.
  const Provider* ForAddress(std::string_view address) const;

 private:
  std::vector<Provider> list_;
};

// True when `domain` (lower case) matches the provider's `pattern`.
bool DomainMatches(std::string_view pattern, std::string_view domain);

std::string_view MechanismName(Mechanism m);  // "XOAUTH2" or "OAUTHBEARER"

}  // namespace vellumark::oauth
