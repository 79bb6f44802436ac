/*
 * Pins the envelope limits at their exact boundaries, with the full error texts, and the device id
 * rule. The limits are tried first on bare lengths, then on a real record whose lengths come from
 * TextSizes. The hand-written id check is compared with the published pattern, so changing one
 * without the other fails here when a listed id tells them apart.
 */
#include "proto/record.h"

#include <regex>
#include <string>

#include "base/testing.h"

namespace vellumark::proto {
namespace {

using base::testing::FailedWithText;

TEST(EnvelopeText, Limits) {
  struct Case {
    const char* name;
    // Given in member order: ciphertext, prev_hash, payload_hash, device_signature, op,
    // record_uuid, created device.
    EnvelopeTextSizes sizes;
    const char* want;  // nullptr: passes
  } cases[] = {
      {"at the limits", {1398444, 684, 684, 684, 684, 684, 684}, nullptr},
      {"ciphertext",
       {1398445, 0, 0, 0, 0, 0, 0},
       "changelog: payload_ciphertext too large (1398445 > 1398444)"},
      {"prev_hash", {0, 685, 0, 0, 0, 0, 0}, "changelog: field prev_hash too large (685 > 684)"},
      {"payload_hash",
       {0, 0, 700, 0, 0, 0, 0},
       "changelog: field payload_hash too large (700 > 684)"},
      {"device_signature",
       {0, 0, 0, 685, 0, 0, 0},
       "changelog: field device_signature too large (685 > 684)"},
      {"op", {0, 0, 0, 0, 685, 0, 0}, "changelog: field op too large (685 > 684)"},
      {"record_uuid",
       {0, 0, 0, 0, 0, 685, 0},
       "changelog: field record_uuid too large (685 > 684)"},
      {"created device",
       {0, 0, 0, 0, 0, 0, 685},
       "changelog: field created_device too large (685 > 684)"},
      {"ciphertext first",
       {1398445, 685, 0, 0, 0, 0, 0},
       "changelog: payload_ciphertext too large (1398445 > 1398444)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want == nullptr) {
      VL_EXPECT_OK(CheckEnvelopeText(c.sizes));
    } else {
      EXPECT_THAT(CheckEnvelopeText(c.sizes), FailedWithText(c.want));
    }
  }
}

// The sizes of a decoded envelope are those of its Base64 text on the wire.
TEST(EnvelopeText, DecodedFieldsAreMeasuredAsTheirBase64) {
  RecordEnvelope env;
  // The largest size that fits: 1048833 / 3 = 349611 full groups of four characters, with no
  // padding.
  env.PayloadCiphertext.resize(1048833);  // 1,398,444 characters of Base64
  env.PrevHash.resize(513);               // 684 characters
  env.Op = std::string(65, 'o');          // too long for a header, fine for the envelope
  EnvelopeTextSizes s = TextSizes(env);
  // Compares the computed length with the output of the real encoder.
  EXPECT_EQ(s.PayloadCiphertext, base::Base64Encode(env.PayloadCiphertext).size());
  EXPECT_EQ(s.PrevHash, 684u);
  VL_EXPECT_OK(CheckEnvelopeText(env));
  // One byte more opens another group: 349612 * 4 = 1398448.
  env.PayloadCiphertext.resize(1048834);
  EXPECT_THAT(CheckEnvelopeText(env),
              FailedWithText("changelog: payload_ciphertext too large (1398448 > 1398444)"));
  // The ciphertext is checked first, so left oversized it would hide the signature error expected
  // below.
  env.PayloadCiphertext.clear();
  // 514 bytes need 172 groups, hence 688 characters.
  env.DeviceSignature.resize(514);
  EXPECT_THAT(CheckEnvelopeText(env),
              FailedWithText("changelog: field device_signature too large (688 > 684)"));
}

TEST(DeviceIDPattern, AgreesWithTheRegularExpression) {
  const std::regex re{std::string(kDeviceIDPattern)};
  // Covers both length bounds, characters outside the set, an embedded NUL (kept by the explicit
  // length 5) and a trailing newline.
  const std::string cases[] = {"",
                               "a",
                               "Zz09_-",
                               "q1w2e3r4t5y6u7i8",
                               std::string(64, 'x'),
                               std::string(65, 'x'),
                               "has space",
                               "plus+slash/",
                               "pad=",
                               "ș",
                               std::string("nul\0x", 5),
                               "line\n"};
  for (const std::string& id : cases) {
    SCOPED_TRACE(id);
    // regex_match must consume the whole string, so a valid prefix is not enough.
    EXPECT_EQ(IsValidDeviceID(id), std::regex_match(id, re));
  }
}

}  // namespace
}  // namespace vellumark::proto
