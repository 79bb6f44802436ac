/*
 * Tests error chains, the propagation macros and the text formatter together, since wrapping with
 * %w depends on all three. The small functions at the top give the macros an enclosing function to
 * return from. The tests then check both the printed text and what can still be found in the
 * chain.
 */
#include "base/error.h"

#include "base/format.h"
#include "base/testing.h"

namespace vellumark::base {
namespace {

constexpr Sentinel ErrThing{"thing: not found"};
constexpr Sentinel ErrOther{"other"};

struct HttpDetail {
  int status;
  std::string code;
};

Result<int> FailsWithThing() { return Fail(ErrThing); }

Result<int> Propagates() {
  int v = VL_TRY(FailsWithThing());
  return v + 1;
}

Result<int> PropagatesWithContext() {
  // The macro adds the error as the last argument, so only the value for %q is given here.
  int v = VL_TRYF(FailsWithThing(), "layer: read %q: %w", "a b");
  return v;
}

Status VoidChain(bool fail) {
  // Both branches must have type Status for the conditional to compile. On failure the macro
  // returns before Ok() is reached.
  VL_TRY(fail ? Status(Fail(ErrOther)) : Ok());
  return Ok();
}

TEST(Error, SentinelIdentitySurvivesWrapping) {
  Error inner = Error::From(ErrThing);
  // The sentinel ends up two wraps deep, so finding it requires walking the chain.
  Error wrapped = Errorf("outer: %w", Errorf("middle %d: %w", 3, inner));
  EXPECT_EQ(wrapped.Text(), "outer: middle 3: thing: not found");
  EXPECT_TRUE(Is(wrapped, ErrThing));
  EXPECT_FALSE(Is(wrapped, ErrOther));
  // A different error with the same text is not the sentinel.
  EXPECT_FALSE(Is(Error::New("thing: not found"), ErrThing));
  // %v prints the text but does not keep the cause.
  EXPECT_FALSE(Is(Errorf("outer: %v", inner), ErrThing));
}

TEST(Error, TypedDetailFoundThroughChain) {
  Error api = Error::WithDetail(HttpDetail{409, "seq_mismatch"}, "cloudapi: 409 seq_mismatch");
  // Each Wrap puts its prefix in front, so the last one applied is printed first.
  Error wrapped = api.Wrap("sync: append").Wrap("clientapi");
  EXPECT_EQ(wrapped.Text(), "clientapi: sync: append: cloudapi: 409 seq_mismatch");
  const HttpDetail* d = As<HttpDetail>(wrapped);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->status, 409);
  EXPECT_EQ(d->code, "seq_mismatch");
  // The detail contains an int, but the lookup matches the exact stored type, not its members.
  EXPECT_EQ(As<int>(wrapped), nullptr);
}

TEST(Error, TryPropagatesAndWraps) {
  EXPECT_THAT(Propagates(), testing::FailedWith(ErrThing));
  auto r = PropagatesWithContext();
  EXPECT_THAT(r, testing::FailedWithText("layer: read \"a b\": thing: not found"));
  EXPECT_THAT(r, testing::FailedWith(ErrThing));
  VL_EXPECT_OK(VoidChain(false));
  EXPECT_THAT(VoidChain(true), testing::FailedWith(ErrOther));
}

TEST(Format, Verbs) {
  // The large number is the highest uint64_t, which would print as -1 if it passed through a
  // signed type. %x prints a number without leading zeros but gives each byte of a string two
  // digits. A verb without an argument leaves a visible marker.
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {Sprintf("a %s b", "x"), "a x b"},
      {Sprintf("%d/%d", -5, uint64_t{18446744073709551615ull}), "-5/18446744073709551615"},
      {Sprintf("%q", "Ștefan \"x\""), "\"Ștefan \\\"x\\\"\""},
      {Sprintf("%v %v", true, 1.5), "true 1.5"},
      {Sprintf("%x %x", 255, "\x01\xff"), "ff 01ff"},
      {Sprintf("100%% %s"), "100% %!s(MISSING)"},
      {Sprintf("%w", Error::New("boom")), "boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, QuoteEscapes) {
  // Inputs are std::string with an explicit length where needed, because an embedded NUL would end
  // a plain literal early. In the truncated case both bytes of the unfinished character are
  // escaped one by one.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"a\\b", R"("a\\b")"},
      {"tab\there\nnl\r\a\b\f\v", R"("tab\there\nnl\r\a\b\f\v")"},
      {std::string("\x1b[0m\x7f", 5), R"("\x1b[0m\x7f")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"bad \xff\xfe utf8", R"("bad \xff\xfe utf8")"},
      {"truncated \xe2\x82", R"("truncated \xe2\x82")"},
      {"emoji 😀 é", "\"emoji 😀 é\""},
      {"nbsp\u00a0 zw\u200b ls\u2028", R"("nbsp\u00a0 zw\u200b ls\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vellumark::base
