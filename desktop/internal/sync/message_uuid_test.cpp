/*
 * Pins the UUID derivation to fixed answers, then checks the form and distinctness of its results
 * and the refusal of empty input.
 */
#include "desktop/internal/sync/message_uuid.h"

#include <set>
#include <string>

#include "base/testing.h"
#include "base/uuid.h"

namespace vellumark::sync {
namespace {

using base::testing::FailedWithText;

// Expected values computed by crypto/testdata/make_fixtures.py ("message_uuids").
TEST(DeriveMessageUUID, KnownAnswers) {
  // The first two cases differ only in the account, so they show that it enters the hash; the
  // third has non-ASCII text, which is hashed as its raw bytes.
  struct Case {
    const char* account;
    const char* message_id;
    const char* uuid;
  } cases[] = {
      {"acct-1", "<CAF=abc@mail.example>", "fdec806e-5b0d-4605-a227-d1bd84d86bd9"},
      {"acct-2", "<CAF=abc@mail.example>", "16e57f94-20ef-467b-8041-4df47ae7598b"},
      {"8f14e45f-ceea-4e7a-9d2b-1c3d5e7f9a0b", "<ăîș@exemplu.ro>",
       "06722e0b-ff18-4283-b69f-9318f401b457"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message_id);
    VL_ASSERT_OK_AND_ASSIGN(std::string u, DeriveMessageUUID(c.account, c.message_id));
    EXPECT_EQ(u, c.uuid);
    EXPECT_EQ(*DeriveMessageUUID(c.account, c.message_id), u);
  }
}

TEST(DeriveMessageUUID, VersionBitsAndSeparation) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = *DeriveMessageUUID("acct", "<m" + std::to_string(i) + "@x>");
    EXPECT_TRUE(base::IsUUID(u)) << u;
    // In the 8-4-4-4-12 text, index 14 opens the third group, the high nibble of byte 6, and index
    // 19 opens the fourth, from byte 8.
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    seen.insert(u);
  }
  // The set drops duplicates, so a single collision would leave fewer than 200.
  EXPECT_EQ(seen.size(), 200u);
  // The zero byte keeps the two inputs apart: moving text across the boundary changes it.
  EXPECT_NE(*DeriveMessageUUID("ab", "c"), *DeriveMessageUUID("a", "bc"));
}

TEST(DeriveMessageUUID, RequiresBothInputs) {
  // Either missing input gives this same text.
  const char* want = "sync: DeriveMessageUUID requires non-empty account id and message id";
  EXPECT_THAT(DeriveMessageUUID("", "<m@x>"), FailedWithText(want));
  EXPECT_THAT(DeriveMessageUUID("acct", ""), FailedWithText(want));
}

}  // namespace
}  // namespace vellumark::sync
