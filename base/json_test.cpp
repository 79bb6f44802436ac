/*
 * Pins down the exact bytes of encoded JSON, how FieldReader matches keys, and its error texts.
 * Readers are built from literal bodies, and each getter chain ends in Done, where recorded errors
 * surface.
 */
#include "base/json.h"

#include "base/testing.h"

namespace vellumark::base {
namespace {

TEST(JSON, EncodeEscapesAndSortsKeys) {
  // Keys come out in byte order: "Z" (0x5A) before "a" (0x61) before "b".
  Json v = {{"b", "<a href=\"x\">&</a>"}, {"a", 1}, {"Z", "line\u2028sep\u2029"}};
  EXPECT_EQ(EncodeJSON(v),
            "{\"Z\":\"line\\u2028sep\\u2029\",\"a\":1,"
            "\"b\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\"}\n");
  OrderedJson o;
  o["zeta"] = 1;
  o["alpha"] = 2;
  EXPECT_EQ(EncodeJSON(o), "{\"zeta\":1,\"alpha\":2}\n");
  // Invalid UTF-8 becomes U+FFFD instead of failing.
  EXPECT_EQ(EncodeJSON(Json("a\xff")), "\"a\xEF\xBF\xBD\"\n");
}

TEST(FieldReader, MatchesKeysWithoutCaseAndIgnoresUnknown) {
  // "email" and "LIMIT" are found only by case folding, "AQI=" decodes to the bytes 1 and 2, and
  // the null under "N" must leave "keep" in place.
  auto r = FieldReader::Parse(
      R"({"email":"a@b.c","LIMIT":7,"Extra":{"x":1},"Flag":true,"Names":["x","y"],"Blob":"AQI=","N":null})");
  VL_ASSERT_OK(r);
  std::string email;
  int64_t limit = 0;
  bool flag = false;
  std::vector<std::string> names;
  Bytes blob;
  std::string untouched = "keep";
  std::optional<int64_t> missing;
  VL_ASSERT_OK(r->Str("Email", &email)
                   .Int("Limit", &limit)
                   .Bool("Flag", &flag)
                   .StrList("Names", &names)
                   .Base64("Blob", &blob)
                   .Str("N", &untouched)
                   .OptInt("Missing", &missing)
                   .Done());
  EXPECT_EQ(email, "a@b.c");
  EXPECT_EQ(limit, 7);
  EXPECT_TRUE(flag);
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(blob, (Bytes{1, 2}));
  EXPECT_EQ(untouched, "keep");
  EXPECT_FALSE(missing.has_value());
}

TEST(FieldReader, ExactKeyWinsOverCaseFold) {
  auto r = FieldReader::Parse(R"({"uuid":"lower","Uuid":"exact"})");
  VL_ASSERT_OK(r);
  std::string v;
  VL_ASSERT_OK(r->Str("Uuid", &v).Done());
  EXPECT_EQ(v, "exact");
}

TEST(FieldReader, Errors) {
  struct Case {
    const char* body;
    const char* want_prefix;
  } cases[] = {
      {"{", "json: "},
      {"[1]", "json: cannot unmarshal array into an object"},
      {R"({"Email":5})", "json: cannot unmarshal number into field Email of type string"},
      {R"({"Limit":1.5})", "json: cannot unmarshal number into field Limit of type int64"},
      {R"({"Blob":"!!"})", "json: field Blob: illegal base64 data"},
  };
  for (const auto& c : cases) {
    auto r = FieldReader::Parse(c.body);
    // The first two bodies already fail in Parse, the rest only in Done; `s` carries either error
    // to the same checks.
    Status s = r.has_value() ? Status(Ok()) : Status(Fail(r.error()));
    if (r) {
      std::string email;
      int64_t limit = 0;
      Bytes blob;
      s = r->Str("Email", &email).Int("Limit", &limit).Base64("Blob", &blob).Done();
    }
    ASSERT_FALSE(s.has_value()) << c.body;
    // rfind from position 0 can match only at the start, so this tests a prefix and leaves the
    // rest, such as the parser's own wording, open.
    EXPECT_EQ(s.error().Text().rfind(c.want_prefix, 0), 0u) << s.error().Text();
  }
}

}  // namespace
}  // namespace vellumark::base
