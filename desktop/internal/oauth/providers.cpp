/*
 * Builds the table of usable sign-in providers and looks entries up by id or by mail address.
 * FromJSON starts from the built-in entries, lays the tenant's fields over them through
 * ReadProvider, and keeps in list_ those that have a client id. ReadProvider stores domains in
 * lower case because ForAddress lowers the address's domain and DomainMatches compares exactly.
 * Lookups return pointers into list_, so a result must not outlive its Providers object.
 */
#include "desktop/internal/oauth/providers.h"

#include <cctype>

#include "base/format.h"

namespace vellumark::oauth {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, so a char above 0x7F has to pass
  // through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The built-in providers: their public endpoints, scopes and IMAP servers. The client
// ids belong to the tenant.
std::vector<Provider> Builtins() {
  Provider google;
  google.id = "google";
  google.name = "Google";
  google.authorizationEndpoint = "https://accounts.google.com/o/oauth2/v2/auth";
  google.tokenEndpoint = "https://oauth2.googleapis.com/token";
  google.revocationEndpoint = "https://oauth2.googleapis.com/revoke";
  google.scopes = {"https://mail.google.com/"};
  google.imapHost = "imap.gmail.com";
  google.domains = {"gmail.com", "googlemail.com"};
  google.mxDomains = {"google.com", "googlemail.com"};

  Provider microsoft;
  microsoft.id = "microsoft";
  microsoft.name = "Microsoft";
  microsoft.authorizationEndpoint =
      "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";
  microsoft.tokenEndpoint = "https://login.microsoftonline.com/common/oauth2/v2.0/token";
  microsoft.scopes = {"https://outlook.office.com/IMAP.AccessAsUser.All", "offline_access"};
  microsoft.imapHost = "outlook.office365.com";
  microsoft.domains = {"outlook.com", "hotmail.*", "live.*", "msn.com"};
  microsoft.mxDomains = {"mail.protection.outlook.com"};
  microsoft.tenantDiscovery = "https://login.microsoftonline.com";
  return {google, microsoft};
}

// Overwrites the fields that the entry names and leaves the rest of *p as it came in, which is how
// defaults survive. On failure *p may be partly changed; FromJSON then drops the whole table.
base::Status ReadProvider(const base::Json& v, Provider* p) {
  base::FieldReader f(v);
  std::string mechanism;
  // Read as 64 bits so that the range check comes before the narrowing to int: 70000 is reported
  // as it was written.
  int64_t port = p->imapPort;
  f.Str("name", &p->name)
      .Str("authorization_endpoint", &p->authorizationEndpoint)
      .Str("token_endpoint", &p->tokenEndpoint)
      .Str("revocation_endpoint", &p->revocationEndpoint)
      .Str("client_id", &p->clientId)
      .Str("client_secret", &p->clientSecret)
      .StrList("scopes", &p->scopes)
      .Str("imap_host", &p->imapHost)
      .Int("imap_port", &port)
      .Str("mechanism", &mechanism)
      .StrList("domains", &p->domains)
      .StrList("mx_domains", &p->mxDomains)
      .Str("tenant_discovery", &p->tenantDiscovery);
  VL_TRY(f.Done());
  if (port <= 0 || port > 65535)
    return base::Fail(base::Errorf("imap_port %d is out of range", port));
  p->imapPort = static_cast<int>(port);
  // An absent or empty mechanism matches no branch and keeps the value already in *p.
  std::string m = Lower(mechanism);
  if (m == "xoauth2") {
    p->mechanism = Mechanism::XOAuth2;
  } else if (m == "oauthbearer") {
    p->mechanism = Mechanism::OAuthBearer;
  } else if (!m.empty()) {
    return base::Fail(base::Errorf("mechanism %q is not XOAUTH2 or OAUTHBEARER", mechanism));
  }
  for (auto& d : p->domains) d = Lower(d);
  for (auto& d : p->mxDomains) d = Lower(d);
  while (!p->tenantDiscovery.empty() && p->tenantDiscovery.back() == '/')
    p->tenantDiscovery.pop_back();
  return base::Ok();
}

}  // namespace

std::string_view MechanismName(Mechanism m) {
  return m == Mechanism::OAuthBearer ? "OAUTHBEARER" : "XOAUTH2";
}

bool DomainMatches(std::string_view pattern, std::string_view domain) {
  // For "hotmail.*" the label is "hotmail.", dot included: "hotmail.co.uk" matches,
  // "nothotmail.com" does not start with it, and "hotmail." has nothing after it. A bare ".*" is
  // too short for this branch and is compared literally.
  if (pattern.size() > 2 && pattern.substr(pattern.size() - 2) == ".*") {
    std::string_view label = pattern.substr(0, pattern.size() - 1);  // "hotmail."
    return domain.size() > label.size() && domain.substr(0, label.size()) == label &&
           domain.back() != '.';
  }
  return pattern == domain;
}

base::Result<Providers> Providers::FromJSON(const base::Json& value) {
  Providers out;
  std::vector<Provider> all = Builtins();
  if (!value.is_null()) {
    if (!value.is_object()) {
      return base::Fail(
          base::Errorf("oauth: providers: want an object, got %s", base::KindName(value)));
    }
    for (const auto& [key, entry] : value.items()) {
      // Ids are compared in lower case, so "Microsoft" changes the built-in entry instead of
      // adding a second one.
      std::string id = Lower(key);
      Provider* p = nullptr;
      for (auto& b : all) {
        if (b.id == id) p = &b;
      }
      if (p == nullptr) {
        // push_back may move the vector's elements, so p is taken after it and is not kept beyond
        // this round of the loop.
        all.push_back(Provider{});
        p = &all.back();
        p->id = id;
        p->name = key;
      }
      if (!entry.is_object()) {
        return base::Fail(
            base::Errorf("oauth: provider %q: want an object, got %s", key, base::KindName(entry)));
      }
      if (auto st = ReadProvider(entry, p); !st) {
        return base::Fail(base::Errorf("oauth: provider %q: %w", key, st.error()));
      }
    }
  }
  for (auto& p : all) {
    // Skipped before the check for required fields: an incomplete entry without a client id is
    // left out, not an error.
    if (p.clientId.empty()) continue;
    if (p.authorizationEndpoint.empty() || p.tokenEndpoint.empty() || p.imapHost.empty()) {
      return base::Fail(base::Errorf(
          "oauth: provider %q: authorization_endpoint, token_endpoint and imap_host are required",
          p.id));
    }
    out.list_.push_back(std::move(p));
  }
  return out;
}

const Provider* Providers::Find(std::string_view id) const {
  for (const auto& p : list_) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

const Provider* Providers::ForAddress(std::string_view address) const {
  size_t at = address.rfind('@');
  // "b@" has its '@' at 1 and size 2, so there is no domain to look up.
  if (at == std::string_view::npos || at + 1 >= address.size()) return nullptr;
  std::string domain = Lower(address.substr(at + 1));
  // When two providers claim a domain the earlier one in list_ wins; built-ins come before the
  // tenant's own ids.
  for (const auto& p : list_) {
    for (const auto& d : p.domains) {
      if (DomainMatches(d, domain)) return &p;
    }
  }
  return nullptr;
}

}  // namespace vellumark::oauth
