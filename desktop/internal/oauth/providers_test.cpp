/*
 * Feeds small tenant documents to Providers::FromJSON and checks the resulting table through
 * ForAddress, Find and All. The cases cover defaults filled in around a client id, entries left
 * out for want of one, fields replaced by the tenant, and the error text for malformed input.
 */
#include "desktop/internal/oauth/providers.h"

#include "base/testing.h"

namespace vellumark::oauth {
namespace {

// Dereferences the parse result without a check, so `text` must be valid JSON.
base::Json Doc(std::string_view text) { return *base::ParseJSON(text); }

TEST(Providers, AddressesMapToConfiguredProviders) {
  // "Microsoft" is capitalised on purpose: it must land on the built-in "microsoft" entry, whose
  // domains the cases below rely on.
  VL_ASSERT_OK_AND_ASSIGN(
      Providers table,
      Providers::FromJSON(Doc(R"({"google": {"client_id": "g-id", "client_secret": "not-secret"},
                                  "Microsoft": {"client_id": "m-id"}})")));
  struct Case {
    const char* address;
    const char* provider;  // "" for none
  } cases[] = {
      {"ana@gmail.com", "google"},
      {"Ana@GoogleMail.COM", "google"},
      {"b@outlook.com", "microsoft"},
      {"b@hotmail.com", "microsoft"},
      {"b@hotmail.co.uk", "microsoft"},
      {"b@live.fr", "microsoft"},
      {"b@msn.com", "microsoft"},
      {"b@hotmail.", ""},
      {"b@nothotmail.com", ""},
      {"b@mail.gmail.com", ""},
      {"b@example.com", ""},
      {"no-at-sign", ""},
      {"b@", ""},
  };
  // The misses mark the edges of matching: "mail.gmail.com" fails because a plain pattern does not
  // cover subdomains, "hotmail." because the wildcard needs a suffix, and "b@" because its domain
  // is empty.
  for (const auto& c : cases) {
    const Provider* p = table.ForAddress(c.address);
    EXPECT_EQ(p == nullptr ? "" : p->id, c.provider) << c.address;
  }
  const Provider* g = table.Find("google");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->clientSecret, "not-secret");
  // The document gave no scopes or host, so these values come from the built-in entry.
  EXPECT_EQ(g->scopes, std::vector<std::string>{"https://mail.google.com/"});
  EXPECT_EQ(g->imapHost, "imap.gmail.com");
  const Provider* m = table.Find("microsoft");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->scopes, (std::vector<std::string>{"https://outlook.office.com/IMAP.AccessAsUser.All",
                                                 "offline_access"}));
}

TEST(Providers, WithoutClientIdThereIsNoProvider) {
  // Three ways to have no client id: no document value, no entries, and an entry that sets some
  // other field.
  for (const char* doc : {"null", "{}", R"({"google": {"client_secret": "x"}})"}) {
    VL_ASSERT_OK_AND_ASSIGN(Providers table, Providers::FromJSON(Doc(doc)));
    EXPECT_TRUE(table.All().empty()) << doc;
    EXPECT_EQ(table.ForAddress("a@gmail.com"), nullptr) << doc;
  }
}

TEST(Providers, TenantEntriesOverrideAddressesForTests) {
  // "Example.org" and "oauthbearer" are spelled in unusual case to show that both are read without
  // regard to it.
  VL_ASSERT_OK_AND_ASSIGN(Providers table, Providers::FromJSON(Doc(R"({"google": {"client_id": "g",
          "authorization_endpoint": "http://127.0.0.1:9/a", "token_endpoint": "http://127.0.0.1:9/t",
          "imap_host": "127.0.0.1", "imap_port": 1993, "mechanism": "oauthbearer",
          "domains": ["Example.org"]}})")));
  const Provider* p = table.ForAddress("x@example.org");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->tokenEndpoint, "http://127.0.0.1:9/t");
  EXPECT_EQ(p->imapPort, 1993);
  EXPECT_EQ(p->mechanism, Mechanism::OAuthBearer);
  EXPECT_EQ(table.ForAddress("x@gmail.com"), nullptr);  // the domains were replaced
}

TEST(Providers, MalformedEntriesAreRefused) {
  struct Case {
    const char* doc;
    const char* error;
  } cases[] = {
      {R"([])", "oauth: providers: want an object, got array"},
      {R"({"google": 1})", "oauth: provider \"google\": want an object, got number"},
      {R"({"google": {"client_id": 7}})", "client_id"},
      {R"({"google": {"client_id": "x", "mechanism": "PLAIN"}})", "mechanism \"PLAIN\""},
      {R"({"google": {"client_id": "x", "imap_port": 70000}})", "imap_port 70000"},
      {R"({"other": {"client_id": "x"}})", "token_endpoint and imap_host are required"},
  };
  // `error` is matched as a part of the text, so a case can name just the offending key or value.
  // The "other" case has a client id but no built-in defaults, and therefore fails the check for
  // required fields.
  for (const auto& c : cases) {
    auto r = Providers::FromJSON(Doc(c.doc));
    // Must stop the test here, since the next line reads the error of a failed result.
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_THAT(r.error().Text(), ::testing::HasSubstr(c.error)) << c.doc;
  }
}

}  // namespace
}  // namespace vellumark::oauth
