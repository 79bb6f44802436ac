/*
 * Checks two readings of a sender's text: the lower-cased address and domain used for matching,
 * and the name and address as written for showing. Each test walks a table of inputs and expected
 * results, and the two share no state. The checks are EXPECT ones, so a failing row is reported
 * and the rows after it still run.
 */
#include "desktop/internal/senderaddr/senderaddr.h"

#include <gtest/gtest.h>

namespace vellumark::senderaddr {
namespace {

// Two empty expected strings mean the text is refused. "user@example..com" is no valid mailbox,
// since nothing stands between its two periods, yet it has one "@" and none of the barred
// characters, so it comes back whole. "a@b@c" fails as a mailbox too, and its second "@" bars the
// fallback.
TEST(ParseTest, Cases) {
  struct Case {
    const char* name;
    const char* text;
    const char* addr;
    const char* domain;
  } cases[] = {
      {"bare address", "user@example.com", "user@example.com", "example.com"},
      {"display name and mixed case", "Ștefan Popescu <Stefan.Popescu@Example.RO>",
       "stefan.popescu@example.ro", "example.ro"},
      {"quoted display name", "\"Doe, John\" <JD@Mail.Example.org>", "jd@mail.example.org",
       "mail.example.org"},
      {"display name with period", "John Q. Public <john@example.com>", "john@example.com",
       "example.com"},
      {"angle address alone", "<a@b.c>", "a@b.c", "b.c"},
      {"surrounding white space", "  \t a@b.c \n", "a@b.c", "b.c"},
      {"comment after address", "a@b.c (work)", "a@b.c", "b.c"},
      {"comment in display name", "Ann (sales) <ann@b.c>", "ann@b.c", "b.c"},
      {"quoted local part", "\"john doe\"@example.com", "john doe@example.com", "example.com"},
      {"domain literal", "x <u@[10.0.0.1]>", "u@[10.0.0.1]", "[10.0.0.1]"},
      {"non-ASCII address lower-cased", "ȘTEFAN@EXAMPLE.RO", "ștefan@example.ro", "example.ro"},
      {"empty", "", "", ""},
      {"only spaces", "   ", "", ""},
      {"ends in at", "foo@", "", ""},
      {"starts with at", "@example.com", "", ""},
      {"no at", "John Doe", "", ""},
      {"name without address", "name <no-at-sign>", "", ""},
      {"space and one at, not an address", "john doe@example.com", "", ""},
      {"address after loose words", "John Doe john@example.com", "", ""},
      {"two addresses", "a@b.c, d@e.f", "", ""},
      {"group", "team: a@b.c;", "", ""},
      {"two at signs", "a@b@c", "", ""},
      {"unterminated angle", "Ann <ann@b.c", "", ""},
      {"trailing text", "<a@b.c> extra", "", ""},
      {"fallback keeps odd but single address", "user@example..com", "user@example..com",
       "example..com"},
      {"fallback refuses quote", "\"x@y", "", ""},
  };
  for (const Case& c : cases) {
    auto [addr, domain] = Parse(c.text);
    EXPECT_EQ(addr, c.addr) << c.name;
    EXPECT_EQ(domain, c.domain) << c.name;
  }
}

TEST(DisplayTest, NameAsWrittenAndAddressBesideIt) {
  const std::pair<const char*, Shown> cases[] = {
      {"Zoë Ångström <zoe@example.se>", {"Zoë Ångström", "zoe@example.se"}},
      {"\"Łukasz Wąsik\" <LW@Example.PL>", {"Łukasz Wąsik", "LW@Example.PL"}},
      {"\"Doe, John\" <john.doe@example.com>", {"Doe, John", "john.doe@example.com"}},
      {"\"Say \\\"hi\\\"\" <a@b.c>", {"Say \"hi\"", "a@b.c"}},
      {"'Ann' <ann@x.org>", {"Ann", "ann@x.org"}},
      {"  <bare@x.org>  ", {"", "bare@x.org"}},
      {"bare@x.org", {"", "bare@x.org"}},
      {"bob@x.org (Bob Smith)", {"Bob Smith", "bob@x.org"}},
      {"Team <team>", {"Team", ""}},
      {"Mailer Daemon", {"Mailer Daemon", ""}},
      {"", {"", ""}},
      {"A <a@x.org> extra <b@y.org>", {"A <a@x.org> extra", "b@y.org"}},
  };
  // Shown compares both members, so a row passes only when name and address match together.
  for (const auto& [in, want] : cases) EXPECT_EQ(Display(in), want) << in;
}

}  // namespace
}  // namespace vellumark::senderaddr
