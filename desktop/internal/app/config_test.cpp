/*
 * Checks the start-up configuration through its public functions, from document parsing to the
 * state path. Documents are passed as literals and variables through FakeEnv, so results do not
 * depend on the caller's environment; two tests also read the document and version compiled into
 * the build. The state path test works on real folders under a temporary directory, since creating
 * them is part of the behaviour under test.
 */
#include "desktop/internal/app/config.h"

#include <cstdlib>
#include <filesystem>
#include <map>

#include <sys/stat.h>

#include "base/bytes.h"
#include "base/testing.h"
#include "desktop/internal/oauth/providers.h"

namespace vellumark::app {
namespace {

// Follows the EnvLookup rule that an empty value counts as unset, so fallbacks behave as they do
// with ProcessEnv. The lambda owns the map, so the lookup can outlive the call's arguments.
EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

// mkdtemp replaces the X's in place and returns a pointer into the same buffer, so the template
// must be a writable string; the path copies it before the buffer goes away.
std::filesystem::path TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vl-app-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

TEST(Tenant, EmbeddedDocumentSetsEveryKey) {
  TenantConfig t = ParseTenant(EmbeddedTenantDocument());
  EXPECT_EQ(t.ProductName, "Vellumark");
  EXPECT_EQ(t.BrandName, "vellumark-archive");
  EXPECT_EQ(t.Tagline, "Zero-knowledge email archive");
  EXPECT_EQ(t.KeychainNamespace, "vellumark-archive");
  // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
  // with". The built-in server default is plain http, so this also shows that the document
  // supplied its own address.
  EXPECT_EQ(t.ServerURL.rfind("https://", 0), 0u);
  EXPECT_NE(t.ServerURL.back(), '/');
  EXPECT_EQ(t.UpdateBaseURL.back(), '/');
  EXPECT_FALSE(t.SupportURL.empty());
  // The release key that the update manifest's signature is checked against.
  auto key = base::Base64Decode(t.UpdatePublicKey);
  ASSERT_TRUE(key.has_value());
  // The size is that of the decoded key, not of its Base64 text.
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(t.IPEchoURL.rfind("https://", 0), 0u);
  EXPECT_EQ(t.CountryLookupURL.rfind("https://", 0), 0u);
}

TEST(Tenant, LocaleServiceAddresses) {
  TenantConfig none = ParseTenant("{}");
  EXPECT_EQ(none.IPEchoURL, kDefaultIPEchoURL);
  EXPECT_EQ(none.CountryLookupURL, kDefaultCountryLookupURL);
  TenantConfig own = ParseTenant(
      R"({"ip_echo_url":"https://ip.example/echo","country_lookup_url":"https://geo.example/c/"})");
  EXPECT_EQ(own.IPEchoURL, "https://ip.example/echo");
  // The trailing slash survives: only ServerURL and UpdateBaseURL are normalised.
  EXPECT_EQ(own.CountryLookupURL, "https://geo.example/c/");
}

// Each row is a document and the fields expected from it. The second lacks its closing brace, so
// even the complete product_name before the break is dropped. The third loses three slashes from
// the server address, gains one on the update address, and takes "acme" as namespace because its
// own is empty. The fourth has a number for product_name, yet the tagline and the upper-case
// SUPPORT_URL are still read.
TEST(Tenant, DefaultsAndNormalisation) {
  struct Case {
    const char* name;
    const char* doc;
    // Filled by position, in the order TenantConfig declares its members up to SupportURL;
    // reordering that struct shifts these expectations.
    TenantConfig want;
  } cases[] = {
      {"empty object",
       "{}",
       {"Vellumark", "vellumark-archive", "Zero-knowledge email archive", "http://127.0.0.1:8080",
        "vellumark-archive", std::string(kDefaultUpdateBaseURL), ""}},
      {"malformed document keeps defaults",
       "{\"product_name\": \"X\"",
       {"Vellumark", "vellumark-archive", "Zero-knowledge email archive", "http://127.0.0.1:8080",
        "vellumark-archive", std::string(kDefaultUpdateBaseURL), ""}},
      {"trailing slashes and brand as keychain",
       R"({"brand_name":"acme","server_url":"https://a.example///","update_base_url":"https://u.example/d","keychain_namespace":""})",
       {"Vellumark", "acme", "Zero-knowledge email archive", "https://a.example", "acme",
        "https://u.example/d/", ""}},
      {"wrong type leaves that field only",
       R"({"product_name":5,"tagline":"T","SUPPORT_URL":"https://s"})",
       {"Vellumark", "vellumark-archive", "T", "http://127.0.0.1:8080", "vellumark-archive",
        std::string(kDefaultUpdateBaseURL), "https://s"}},
  };
  // The row's name is added to each failure message, as the line number alone would not tell the
  // rows apart.
  for (const auto& c : cases) {
    TenantConfig got = ParseTenant(c.doc);
    EXPECT_EQ(got.ProductName, c.want.ProductName) << c.name;
    EXPECT_EQ(got.BrandName, c.want.BrandName) << c.name;
    EXPECT_EQ(got.Tagline, c.want.Tagline) << c.name;
    EXPECT_EQ(got.ServerURL, c.want.ServerURL) << c.name;
    EXPECT_EQ(got.KeychainNamespace, c.want.KeychainNamespace) << c.name;
    EXPECT_EQ(got.UpdateBaseURL, c.want.UpdateBaseURL) << c.name;
    EXPECT_EQ(got.SupportURL, c.want.SupportURL) << c.name;
  }
}

// The wrongly typed product_name comes first to show that it does not keep the providers from
// being read.
TEST(Tenant, SignInProvidersTravelAsTheirJSON) {
  TenantConfig t =
      ParseTenant(R"({"product_name": 5, "oauth_providers": {"google": {"client_id": "g-id"}}})");
  auto providers = oauth::Providers::FromJSON(*base::ParseJSON(t.OAuthProviders));
  ASSERT_TRUE(providers.has_value()) << providers.error().Text();
  // Must be an ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(providers->ForAddress("a@gmail.com"), nullptr);
  EXPECT_EQ(providers->ForAddress("a@gmail.com")->clientId, "g-id");
  // A string where an object belongs is treated like a missing key.
  EXPECT_EQ(ParseTenant(R"({"oauth_providers": "google"})").OAuthProviders, "");
  EXPECT_EQ(ParseTenant("{}").OAuthProviders, "");
}

TEST(Runtime, VersionManifestAndDevMode) {
  Runtime r = LoadRuntime(R"({"update_base_url":"https://u.example/x"})", " 0.0.21\n");
  EXPECT_EQ(r.Version, "0.0.21");
  EXPECT_EQ(r.ManifestURL, "https://u.example/x/version.json");
  EXPECT_FALSE(r.DevMode);
  EXPECT_TRUE(LoadRuntime("{}", "0.0.0-dev").DevMode);
  // Two spaces trim to an empty version, which counts as development.
  EXPECT_TRUE(LoadRuntime("{}", "  ").DevMode);
  // Pins the version compiled into the build, so raising that version means changing this line
  // too.
  EXPECT_EQ(Runtime(LoadRuntime(EmbeddedTenantDocument(), BuildVersion())).Version, "0.0.21");
}

TEST(Environment, ServerAndKeychain) {
  TenantConfig t = ParseTenant(R"({"brand_name":"acme","server_url":"https://a.example/"})");
  EXPECT_EQ(ServerBaseURL(t, FakeEnv({})), "https://a.example");
  // The override keeps its trailing slash, while the tenant's address above has lost its own.
  EXPECT_EQ(ServerBaseURL(t, FakeEnv({{"VL_SERVER", "http://127.0.0.1:9/"}})),
            "http://127.0.0.1:9/");
  EXPECT_EQ(ServerBaseURL(t, FakeEnv({{"VL_SERVER", ""}})), "https://a.example");
  EXPECT_EQ(KeychainService(t, FakeEnv({})), "acme");
  EXPECT_EQ(KeychainService(t, FakeEnv({{"VL_KEYCHAIN", "k"}})), "k");
  // Built without ParseTenant, so the namespace is still empty and the last fallback is reached.
  TenantConfig blank;
  EXPECT_EQ(KeychainService(blank, FakeEnv({})), "vellumark.desktop");
}

TEST(StatePath, Rules) {
  auto dir = TempDir();
  // VL_STATE wins although a usable configuration folder is also given.
  EXPECT_EQ(StatePath(FakeEnv({{"VL_STATE", "/x/y.db"}, {"XDG_CONFIG_HOME", dir}})), "/x/y.db");
  EXPECT_EQ(StatePath(FakeEnv({{"XDG_CONFIG_HOME", "relative/cfg"}})), "vl-state.db");
  EXPECT_EQ(StatePath(FakeEnv({})), "vl-state.db");

  // XDG_CONFIG_HOME wins over HOME; the folder is created private.
  auto path =
      StatePath(FakeEnv({{"XDG_CONFIG_HOME", (dir / "cfg").string()}, {"HOME", "/nonexistent"}}));
  EXPECT_EQ(path, (dir / "cfg" / "vellumark" / "state.db").string());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "cfg" / "vellumark").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Without XDG_CONFIG_HOME: ~/.config/vellumark/state.db.
  auto home = dir / "home";
  // Only the home folder is made here; StatePath has to create both levels below it.
  std::filesystem::create_directory(home);
  EXPECT_EQ(StatePath(FakeEnv({{"HOME", home.string()}})),
            (home / ".config" / "vellumark" / "state.db").string());
  EXPECT_TRUE(std::filesystem::is_directory(home / ".config" / "vellumark"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vellumark::app
