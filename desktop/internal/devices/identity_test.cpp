/*
 * Tests fresh identities, the id derivation against a fixed answer, and the accepted shape of an
 * id.
 */
#include "desktop/internal/devices/identity.h"

#include <set>

#include "base/testing.h"

namespace vellumark::devices {
namespace {

TEST(DeviceID, NewIdentityDerivesA16CharacterURLSafeID) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    VL_ASSERT_OK_AND_ASSIGN(Identity id, NewIdentity());
    ASSERT_EQ(id.Pub.size(), kPublicKeySize);
    ASSERT_EQ(id.Priv.size(), kPrivateKeySize);
    // The private key carries its public half.
    EXPECT_TRUE(std::equal(id.Pub.begin(), id.Pub.end(), id.Priv.begin() + 32));
    EXPECT_EQ(id.ID, DeriveID(id.Pub));
    EXPECT_EQ(id.ID.size(), 16u);
    // These three characters occur in standard padded Base64 but not in the URL-safe unpadded
    // form.
    EXPECT_EQ(id.ID.find_first_of("+/="), std::string::npos) << id.ID;
    EXPECT_TRUE(ValidID(id.ID));
    seen.insert(id.ID);
  }
  // The set drops repeats, so 64 entries mean that no two rounds produced the same id.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(DeviceID, DeriveIDKnownAnswer) {
  // SHA-256 of 32 zero bytes starts 66687aadf862bd776c8fc18b; its URL-safe Base64.
  base::Bytes zero(32, 0);
  // Pins the hash, the cut to 12 bytes and the alphabet together: a change to one of them would
  // give existing keys new ids.
  EXPECT_EQ(DeriveID(zero), "Zmh6rfhivXdsj8GL");
}

// The cases sit on both sides of the length limit, 64 passing and 65 failing, and try characters
// outside the set, including multi-byte ones.
TEST(DeviceID, ValidIDPattern) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"", false},
      {"a", true},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"abc-DEF_09", true},
      {"has blank", false},
      {"plus+", false},
      {"slash/", false},
      {"pad=", false},
      {"dot.", false},
      {"ünï", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidID(c.id), c.ok) << c.id;
}

}  // namespace
}  // namespace vellumark::devices
