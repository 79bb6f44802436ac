/*
 * Runs UpdateTrusted over tables of records and compares the whole map afterwards, for accepted
 * records as well as rejected ones, then checks the exact JSON of the payloads.
 */
#include "desktop/internal/devices/devices.h"

#include "base/testing.h"

namespace vellumark::devices {
namespace {

using base::testing::FailedWithText;

base::ByteView B(std::string_view s) { return base::AsBytes(s); }

// Builds the Base64 text of a 32-byte key filled with one character, so Key('b') decodes to the
// same bytes as the map value `b` in the tables.
std::string Key(char fill) {
  return base::Base64Encode(base::Bytes(32, static_cast<uint8_t>(fill)));
}

TEST(UpdateTrustedTest, PairRevokeAndOtherOps) {
  struct Case {
    const char* name;
    TrustedMap before;
    std::string op;
    std::string payload;
    TrustedMap after;
  };
  base::Bytes a(32, 'a'), b(32, 'b');
  Case cases[] = {
      {"pair adds",
       {{"d1", a}},
       "device_paired",
       Encode(PairedPayload{"d2", Key('b'), "Laptop"}),
       {{"d1", a}, {"d2", b}}},
      {"pair replaces key",
       {{"d1", a}},
       "device_paired",
       Encode(PairedPayload{"d1", Key('b'), ""}),
       {{"d1", b}}},
      {"revoke removes",
       {{"d1", a}, {"d2", b}},
       "device_revoked",
       Encode(RevokedPayload{"d2"}),
       {{"d1", a}}},
      {"revoke of the only device keeps it",
       {{"d1", a}},
       "device_revoked",
       Encode(RevokedPayload{"d1"}),
       {{"d1", a}}},
      {"revoke of an absent device",
       {{"d1", a}, {"d2", b}},
       "device_revoked",
       Encode(RevokedPayload{"d9"}),
       {{"d1", a}, {"d2", b}}},
      {"other op ignored even with junk payload",
       {{"d1", a}},
       "msg_added",
       "not json",
       {{"d1", a}}},
  };
  for (Case& c : cases) {
    // The update works on a copy, which leaves the table row as it was written.
    TrustedMap m = c.before;
    VL_EXPECT_OK(UpdateTrusted(m, c.op, B(c.payload)));
    EXPECT_EQ(m, c.after) << c.name;
  }
}

TEST(UpdateTrustedTest, Errors) {
  struct Case {
    std::string op;
    std::string payload;
    std::string error;
  } cases[] = {
      {"device_paired", "{", "devices: decode paired payload: json: "},
      {"device_paired", R"({"device_id":7})", "devices: decode paired payload: "},
      {"device_paired", Encode(PairedPayload{"", Key('a'), ""}),
       "devices: paired payload has empty device id"},
      {"device_paired", Encode(PairedPayload{"d", "!!", ""}),
       "devices: paired pubkey not base64: "},
      {"device_paired", Encode(PairedPayload{"d", base::Base64Encode(base::Bytes(31, 1)), ""}),
       "devices: paired pubkey must be 32 bytes, got 31"},
      {"device_revoked", "[1]", "devices: decode revoked payload: "},
      {"device_revoked", "{}", "devices: revoked payload has empty device id"},
  };
  for (const Case& c : cases) {
    // Two entries are needed: with a single one, the rule that keeps the last key could hide a
    // wrong removal.
    TrustedMap m = {{"d1", base::Bytes(32, 'a')}, {"d2", base::Bytes(32, 'b')}};
    TrustedMap before = m;
    auto st = UpdateTrusted(m, c.op, B(c.payload));
    ASSERT_FALSE(st.has_value()) << c.payload;
    // rfind with position 0 can match only at the start, so this is a prefix test. Several rows
    // give just the fixed part of the message and leave the decoder's own text open.
    EXPECT_EQ(st.error().Text().rfind(c.error, 0), 0u) << st.error().Text();
    EXPECT_EQ(m, before);
  }
}

TEST(PayloadTest, EncodingOmitsEmptyName) {
  EXPECT_EQ(Encode(PairedPayload{"d1", "a2V5", ""}), R"({"device_id":"d1","public_key":"a2V5"})");
  EXPECT_EQ(Encode(PairedPayload{"d1", "a2V5", "Ann's <pc>"}),
            R"({"device_id":"d1","public_key":"a2V5","name":"Ann's \u003cpc\u003e"})");
  VL_ASSERT_OK_AND_ASSIGN(auto p, DecodePaired(B(R"({"device_id":"x","public_key":"k"})")));
  EXPECT_EQ(p.DeviceID, "x");
  EXPECT_EQ(p.Name, "");
}

}  // namespace
}  // namespace vellumark::devices
