/*
 * Checks the text helpers EqualFold, TrimSpace, KindName and HTMLEscape against tables of inputs
 * and expected results. Each test walks its own table and puts the current row in a scoped trace,
 * so that a failure names the input behind it. The tests share no state.
 */
#include "base/format.h"

#include "base/json.h"
#include "base/testing.h"

namespace vellumark::base {
namespace {

// The text helpers every package shares (header names, IMAP flags, replies).
TEST(TextHelpers, EqualFoldAndTrimSpace) {
  struct FoldCase {
    std::string_view a, b;
    bool equal;
  } folds[] = {
      {"Content-Type", "content-type", true},
      {"\\Noselect", "\\NOSELECT", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"[", "{", false},                // 0x5b and 0x7b differ by the case bit but are not letters
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: only ASCII folds
  };
  for (const auto& c : folds) {
    SCOPED_TRACE(::testing::Message() << c.a << " / " << c.b);
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal);
    // The swapped order catches a comparison that folds or measures just one side, as with "abc"
    // against "abcd".
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal);
  }

  // Only ASCII white space is trimmed, vertical tab and form feed included, so the UTF-8 no-break
  // space 0xc2 0xa0 stays.
  struct TrimCase {
    std::string_view in, want;
  } trims[] = {
      {"  x y \t\r\n", "x y"},    {"\v\fx\f\v", "x"}, {" \t ", ""}, {"", ""},
      {"\xc2\xa0x", "\xc2\xa0x"},
  };
  for (const auto& c : trims) {
    SCOPED_TRACE(::testing::Message() << Quote(c.in));
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(TextHelpers, KindNameOfEachJSONKind) {
  struct Case {
    Json value;
    const char* want;
  } cases[] = {
      {"s", "string"},
      {true, "bool"},
      {1, "number"},
      {-1, "number"},
      {1.5, "number"},
      {Json::array(), "array"},
      {Json::object(), "object"},
      {nullptr, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_STREQ(KindName(c.value), c.want);
  }
}

TEST(HTMLEscape, WritesEveryMarkupCharacterAsAReference) {
  struct Case {
    const char* in;
    const char* want;
  };
  // An ampersand is escaped even where it already starts a reference, so escaping twice changes
  // the text again.
  const Case cases[] = {
      {"", ""},
      {"plain text, ünïcode", "plain text, ünïcode"},
      {"<script>x</script>", "&lt;script&gt;x&lt;/script&gt;"},
      {"a & b", "a &amp; b"},
      {"&amp;", "&amp;amp;"},
      {R"(" onload="x)", "&#34; onload=&#34;x"},
      {"it's", "it&#39;s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(HTMLEscape(c.in), c.want);
  }
}

}  // namespace
}  // namespace vellumark::base
