/*
 * Checks the Base64 and hex codecs against known vectors, full byte-range round trips and
 * malformed input, and checks the shape of generated UUIDs. The rejection lists matter as much as
 * the round trips, since they pin down how strict the decoders are.
 */
#include "base/bytes.h"

#include "base/testing.h"
#include "base/uuid.h"

namespace vellumark::base {
namespace {

TEST(Base64, StandardRoundTripAndVectors) {
  // RFC 4648 section 10.
  struct Case {
    const char* plain;
    const char* std;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(AsBytes(c.plain)), c.std);
    EXPECT_EQ(Base64URLEncode(AsBytes(c.plain)), c.url);
    auto d = Base64Decode(c.std);
    VL_ASSERT_OK(d);
    EXPECT_EQ(AsText(*d), c.plain);
    auto u = Base64URLDecode(c.url);
    VL_ASSERT_OK(u);
    EXPECT_EQ(AsText(*u), c.plain);
  }
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(*Base64Decode(Base64Encode(all)), all);
  EXPECT_EQ(*Base64URLDecode(Base64URLEncode(all)), all);
  // The bits split into 111110, 111111 and 1111 plus two zero bits: 62, 63 and 60. The first two
  // are the characters in which the alphabets differ.
  EXPECT_EQ(Base64URLEncode(Bytes{0xfb, 0xff}), "-_8");
}

TEST(Base64, StrictDecodingRejects) {
  // Covers missing, short and surplus padding, a lone character, set unused bits, white space, the
  // other alphabet, and data after "=".
  const char* bad_std[] = {
      "Zg", "Zg=", "Zg===", "Z===", "Zh==", "Zm9v\n", " Zm9v", "Zm-_", "Zm9v=Zm9v"};
  for (const char* t : bad_std) EXPECT_FALSE(Base64Decode(t).has_value()) << t;
  const char* bad_url[] = {"Zg==", "Z", "Zh", "Zm+/", "Zm9v\n"};
  for (const char* t : bad_url) EXPECT_FALSE(Base64URLDecode(t).has_value()) << t;
}

TEST(Hex, RoundTripAndErrors) {
  EXPECT_EQ(HexEncode(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(*HexDecode("00ABff"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_THAT(HexDecode("abc"), testing::FailedWithText("encoding/hex: odd length hex string"));
  EXPECT_THAT(HexDecode("zz"), testing::FailedWithText("encoding/hex: invalid byte: \"z\""));
}

TEST(UUID, LayoutAndVersion) {
  for (int i = 0; i < 100; ++i) {
    std::string u = NewUUID();
    ASSERT_TRUE(IsUUID(u)) << u;
    // In the 8-4-4-4-12 layout, index 14 starts the third group (version) and index 19 the fourth
    // (variant).
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
  }
  EXPECT_NE(NewUUID(), NewUUID());
  // The first group has twelve digits instead of eight. The next case fails only because of its
  // upper-case letters.
  EXPECT_FALSE(IsUUID("0123456789ab-cdef-0123-4567-89abcdef0123"));
  EXPECT_FALSE(IsUUID("01234567-89AB-cdef-0123-456789abcdef"));
  EXPECT_TRUE(IsUUID("01234567-89ab-cdef-0123-456789abcdef"));
}

}  // namespace
}  // namespace vellumark::base
