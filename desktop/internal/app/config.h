// The build-time tenant configuration and the values derived from it at start.
//
// Everything here is a pure function of its inputs (the embedded document, the build's
// version text, an environment lookup), so start-up decisions can be tested without a
// process environment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vellumark::app {

struct TenantConfig {
  std::string ProductName;
  std::string BrandName;
  std::string Tagline;
  std::string ServerURL;
  std::string KeychainNamespace;
  std::string UpdateBaseURL;
  std::string SupportURL;
  // Public half of the release key that signs the update manifest: 32 bytes in
  // standard Base64. Empty: this build cannot verify, so it installs no update.
  std::string UpdatePublicKey;
  // The two services that choose the interface language from the user's country: one
  // echoes the caller's public address as text, the other answers
  // {"country_code": ...} at <CountryLookupURL>/<address>.
  std::string IPEchoURL;
  std::string CountryLookupURL;
  // The sign-in providers ("oauth_providers", see oauth::Providers) as JSON text; empty
  // when the document has none. A provider without a client id offers no sign-in.
  std::string OAuthProviders;
};

inline constexpr std::string_view kDefaultProductName = "Vellumark";
inline constexpr std::string_view kDefaultBrandName = "vellumark-archive";
inline constexpr std::string_view kDefaultTagline = "Zero-knowledge email archive";
inline constexpr std::string_view kDefaultServerURL = "http://127.0.0.1:8080";
inline constexpr std::string_view kDefaultUpdateBaseURL = "https://updates.vellumark.net/desktop/";
inline constexpr std::string_view kDefaultIPEchoURL = "https://api.ipify.org";
inline constexpr std::string_view kDefaultCountryLookupURL = "https://ipwho.is";
// Secret-store service name when neither VL_KEYCHAIN nor the tenant gives one.
inline constexpr std::string_view kFallbackKeychainService = "vellumark.desktop";
// Version text of a development build.
inline constexpr std::string_view kDevVersion = "0.0.0-dev";

// The tenant document compiled into this program (tenant.json beside this file).
std::string_view EmbeddedTenantDocument();
// This build's version text as compiled in (before trimming).
std::string_view BuildVersion();

// Decodes a tenant document. Keys match without regard to case; a key of the wrong
// type or a document that does not parse leaves those fields to their defaults.
// Defaults are filled in table order (KeychainNamespace copies the defaulted
// BrandName), then ServerURL loses every trailing "/" and UpdateBaseURL gets one.
TenantConfig ParseTenant(std::string_view document);

// Looks up an environment variable; an empty value counts as unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
EnvLookup ProcessEnv();

// Values derived once at start and held for the life of the process.
struct Runtime {
  TenantConfig Tenant;
  std::string Version;      // build version, surrounding white space removed
  std::string ManifestURL;  // Tenant.UpdateBaseURL + "version.json"
  bool DevMode = false;     // Version empty or exactly "0.0.0-dev"
};

Runtime LoadRuntime(std::string_view document, std::string_view version);
bool IsDevelopmentVersion(std::string_view version);

// The archive server base URL: VL_SERVER verbatim, else the tenant's.
std::string ServerBaseURL(const TenantConfig& tenant, const EnvLookup& env);
// The secret-store service name: VL_KEYCHAIN, else the tenant's namespace, else
// "vellumark.desktop".
std::string KeychainService(const TenantConfig& tenant, const EnvLookup& env);
// The state database path: VL_STATE; else <config dir>/vellumark/state.db, creating the
// folder (mode 0700) and ignoring a failure to do so; else the relative "vl-state.db"
// when no configuration directory is known (XDG_CONFIG_HOME relative, no HOME).
std::string StatePath(const EnvLookup& env);

}  // namespace vellumark::app
