/*
 * Turns a tenant document, a version text and an environment lookup into the settings the program
 * starts with. ParseTenant decodes and normalises the document, and LoadRuntime builds on its
 * result, so the manifest address can be joined by plain concatenation. The remaining lookups let
 * an environment variable win over the tenant's value or a built-in path. Only StatePath touches
 * the disk, creating the folders its answer needs.
 */
#include "desktop/internal/app/config.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>

#include "base/format.h"
#include "base/json.h"

namespace vellumark::app {

// A namespace-scope const is local to its source file by default; extern makes this name refer to
// a definition elsewhere in the program.
extern const std::string_view kTenantDocument;

std::string_view EmbeddedTenantDocument() { return kTenantDocument; }
std::string_view BuildVersion() { return VL_BUILD_VERSION; }

namespace {

// An empty string in the document counts the same as an absent key.
void Default(std::string& field, std::string_view value) {
  if (field.empty()) field = value;
}

}  // namespace

TenantConfig ParseTenant(std::string_view document) {
  TenantConfig t;
  if (auto fields = base::FieldReader::Parse(document)) {
    // Each field decodes on its own: one of the wrong type does not stop the others.
    (void)fields->Str("product_name", &t.ProductName)
        .Str("brand_name", &t.BrandName)
        .Str("tagline", &t.Tagline)
        .Str("server_url", &t.ServerURL)
        .Str("keychain_namespace", &t.KeychainNamespace)
        .Str("update_base_url", &t.UpdateBaseURL)
        .Str("support_url", &t.SupportURL)
        .Str("ip_echo_url", &t.IPEchoURL)
        .Str("country_lookup_url", &t.CountryLookupURL)
        .Str("update_public_key", &t.UpdatePublicKey)
        .Done();
    // Kept as text for a later parse; any value but an object leaves the field empty.
    if (const base::Json* providers = fields->Find("oauth_providers");
        providers != nullptr && providers->is_object()) {
      t.OAuthProviders = providers->dump();
    }
  }
  Default(t.ProductName, kDefaultProductName);
  Default(t.BrandName, kDefaultBrandName);
  Default(t.Tagline, kDefaultTagline);
  Default(t.ServerURL, kDefaultServerURL);
  // Must follow the BrandName default, or a document with neither key would leave the namespace
  // empty.
  Default(t.KeychainNamespace, t.BrandName);
  Default(t.UpdateBaseURL, kDefaultUpdateBaseURL);
  Default(t.IPEchoURL, kDefaultIPEchoURL);
  Default(t.CountryLookupURL, kDefaultCountryLookupURL);
  while (!t.ServerURL.empty() && t.ServerURL.back() == '/') t.ServerURL.pop_back();
  if (t.UpdateBaseURL.empty() || t.UpdateBaseURL.back() != '/') t.UpdateBaseURL += '/';
  return t;
}

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminating null, which a string_view does not promise, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
  };
}

bool IsDevelopmentVersion(std::string_view version) {
  return version.empty() || version == kDevVersion;
}

Runtime LoadRuntime(std::string_view document, std::string_view version) {
  Runtime r;
  r.Tenant = ParseTenant(document);
  r.Version = std::string(base::TrimSpace(version));
  r.ManifestURL = r.Tenant.UpdateBaseURL + "version.json";
  r.DevMode = IsDevelopmentVersion(r.Version);
  return r;
}

std::string ServerBaseURL(const TenantConfig& tenant, const EnvLookup& env) {
  if (auto v = env("VL_SERVER")) return *v;
  return tenant.ServerURL;
}

std::string KeychainService(const TenantConfig& tenant, const EnvLookup& env) {
  if (auto v = env("VL_KEYCHAIN")) return *v;
  // ParseTenant always fills the namespace, so the fallback serves a TenantConfig built another
  // way.
  if (!tenant.KeychainNamespace.empty()) return tenant.KeychainNamespace;
  return std::string(kFallbackKeychainService);
}

std::string StatePath(const EnvLookup& env) {
  if (auto v = env("VL_STATE")) return *v;
  std::filesystem::path config;
  if (auto xdg = env("XDG_CONFIG_HOME")) {
    config = *xdg;
    // A relative value ends the search here; HOME is not tried.
    if (!config.is_absolute()) return "vl-state.db";
  } else if (auto home = env("HOME")) {
    config = std::filesystem::path(*home) / ".config";
  } else {
    return "vl-state.db";
  }
  std::filesystem::path dir = config / "vellumark";
  // Every folder created on the way is private to the user; a failure surfaces when
  // the database is opened.
  std::filesystem::path partial;
  // mkdir makes one level at a time, so the path grows from "/" downwards; folders already there
  // keep their mode.
  for (const auto& part : dir) {
    partial /= part;
    (void)::mkdir(partial.c_str(), 0700);
  }
  return (dir / "state.db").string();
}

}  // namespace vellumark::app
