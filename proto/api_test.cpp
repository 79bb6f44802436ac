#include "proto/api.h"

#include <string>

#include "base/testing.h"

namespace vellumark::proto {
namespace {

using base::testing::ErrorText;

TEST(APIWire, OptionalKeysAreOmittedWhenEmpty) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  } cases[] = {
      {"error body, code only", Encode(ErrorBody{"internal", "", 0}), R"({"code":"internal"})"},
      {"error body, full", Encode(ErrorBody{"rate_limited", "slow down", 1500}),
       R"({"code":"rate_limited","message":"slow down","retry_after_ms":1500})"},
      {"append without head check", Encode(LogAppendRequest{}), R"({"records":[]})"},
      {"append with head check", Encode(LogAppendRequest{{}, true, 7}),
       R"({"records":[],"check_head":true,"expected_prev_seq":7})"},
      {"denial", Encode(DeviceLinkMsg{.Type = "join_decision", .RequestID = "r1"}),
       R"({"type":"join_decision","request_id":"r1"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want + "\n") << c.name;
  }
}

TEST(APIWire, RoundTripsNestedTypes) {
  LoginResponse in;
  in.SessionToken = "tok";
  in.ArchiveID = "a1";
  in.Wraps = {true, false, {"dev1", "dev2"}};
  in.Entitlement = {"eyJ4IjoxfQ==", "c2ln"};
  auto out = Decode<LoginResponse>(Encode(in));
  VL_ASSERT_OK(out);
  EXPECT_EQ(out->SessionToken, "tok");
  EXPECT_EQ(out->Wraps.DeviceIDs, (std::vector<std::string>{"dev1", "dev2"}));
  EXPECT_TRUE(out->Wraps.HasPassword);
  EXPECT_EQ(out->Entitlement.Payload, "eyJ4IjoxfQ==");

  RecordEnvelope rec{3, "u", "msg_added", {1, 2}, {3}, "dev", {4, 5, 6}, {}};
  LogPullResponse pull{{rec}, 9};
  auto back = Decode<LogPullResponse>(Encode(pull));
  VL_ASSERT_OK(back);
  ASSERT_EQ(back->Records.size(), 1u);
  EXPECT_EQ(back->Records[0], rec);
  EXPECT_EQ(back->HighWater, 9u);
}

// The phrase verifier travels with registration and the password reset under its own
// key; the server reads it from exactly that key.
TEST(APIWire, PhraseVerifierTravelsWithRegistrationAndReset) {
  RegisterRequest reg;
  reg.Username = "u";
  reg.PhraseVerifier = "dmVyaWZpZXI=";
  EXPECT_NE(Encode(reg).find(R"("phrase_verifier":"dmVyaWZpZXI=")"), std::string::npos);
  auto reg_back = Decode<RegisterRequest>(Encode(reg));
  VL_ASSERT_OK(reg_back);
  EXPECT_EQ(reg_back->PhraseVerifier, "dmVyaWZpZXI=");

  ResetRequest reset;
  reset.RecoveryToken = "t";
  reset.PhraseVerifier = "dmVyaWZpZXI=";
  EXPECT_NE(Encode(reset).find(R"("phrase_verifier":"dmVyaWZpZXI=")"), std::string::npos);
  auto reset_back = Decode<ResetRequest>(R"({"recovery_token":"t","phrase_verifier":"dg=="})");
  VL_ASSERT_OK(reset_back);
  EXPECT_EQ(reset_back->PhraseVerifier, "dg==");
}

TEST(APIWire, RejectsWrongTypesAndRanges) {
  struct Case {
    std::string json;
    std::string want;
  } cases[] = {
      {R"({"kdf_params":{"version":256}})", "proto: kdf_params: version: number out of range"},
      {R"({"kdf_params":{"time_cost":-1}})", "proto: kdf_params: time_cost: number out of range"},
      {R"({"salt":5})", "proto: salt: expected string, got number"},
      {R"([1])", "proto: expected an object, got array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorText(Decode<SaltResponse>(c.json)), c.want) << c.json;
  }
  // An append carrying a field that is not Base64 is refused as a whole.
  EXPECT_EQ(ErrorText(Decode<LogAppendRequest>(R"({"records":[{"prev_hash":"!!"}]})"))
                .rfind("proto: records: prev_hash: ", 0),
            0u);
  // A pulled page keeps the records before such a record and names it, so that the
  // reader can fail verification at it instead of calling the reply broken.
  auto page = Decode<LogPullResponse>(
      R"({"records":[{"seq":7,"prev_hash":"AA=="},{"seq":8,"payload_ciphertext":"!!"},)"
      R"({"seq":9}],"high_water":9})");
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  ASSERT_EQ(page->Records.size(), 1u);
  EXPECT_EQ(page->Records[0].Seq, 7u);
  EXPECT_EQ(page->HighWater, 9u);
  ASSERT_TRUE(page->Undecodable.has_value());
  EXPECT_EQ(page->Undecodable->Seq, 8u);
  EXPECT_TRUE(page->Undecodable->Cause.starts_with("proto: payload_ciphertext: "))
      << page->Undecodable->Cause;
  // A malformed shape is still an error of the whole reply.
  EXPECT_FALSE(Decode<LogPullResponse>(R"({"records":[{"seq":"x"}]})").has_value());
}

}  // namespace
}  // namespace vellumark::proto
