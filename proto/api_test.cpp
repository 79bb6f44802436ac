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

// The page decoder parses one record at a time; it must agree with the decoding of the
// whole parsed document on every shape, good or bad.
TEST(Wire, LogPageDecodedRecordByRecordAgreesWithTheWholeDocument) {
  const char* cases[] = {
      R"({"records":[],"high_water":0})",
      R"({"records":[{"seq":1,"op":"a","extra":[1,{"x":[2]}]},{"seq":2}],"high_water":2})",
      R"({"high_water":5,"records":[{"seq":5,"prev_hash":"AA=="}],"other":{"records":[1]}})",
      R"({"Records":[{"seq":3}],"High_Water":3})",
      R"({"records":null,"high_water":4})",
      R"({"high_water":4})",
      R"(null)",
      R"({"records":[{"seq":1},7],"high_water":2})",
      R"({"records":[[1]],"high_water":2})",
      R"({"records":5,"high_water":2})",
      R"({"records":[{"seq":-1}],"high_water":2})",
      R"({"records":[{"seq":1,"device_signature":"%%"},{"seq":2}],"high_water":2})",
      R"({"records":[{"seq":1}],"high_water":"x"})",
      R"([{"seq":1}])",
      R"({"records":[{"seq":1})",
      R"({"records":[{"seq":1}]} trailing)",
      R"({"records":[{"seq":1},{"seq":2}],"high_water":2,"records":[{"seq":3}]})",
      R"({"records":[{"seq":"x"}],"records":[{"seq":3}]})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto whole = [&]() -> base::Result<LogPullResponse> {
      auto j = VL_TRY(base::ParseJSON(text));
      LogPullResponse v;
      VL_TRY(FromJSON(j, &v));
      return v;
    }();
    auto paged = Decode<LogPullResponse>(text);
    ASSERT_EQ(paged.has_value(), whole.has_value())
        << ErrorText(paged) << " / " << ErrorText(whole);
    if (!whole) continue;
    EXPECT_EQ(paged->Records, whole->Records);
    EXPECT_EQ(paged->HighWater, whole->HighWater);
    EXPECT_EQ(paged->Undecodable.has_value(), whole->Undecodable.has_value());
    if (whole->Undecodable) {
      EXPECT_EQ(paged->Undecodable->Seq, whole->Undecodable->Seq);
      EXPECT_EQ(paged->Undecodable->Cause, whole->Undecodable->Cause);
    }
  }
  // A page longer than any reader accepts is not read past its first refused record, so
  // a reply of millions of tiny elements costs no more than 4,097 records.
  std::string huge = R"({"records":[)";
  for (size_t i = 0; i < 200000; ++i) huge += i == 0 ? "{}" : ",{}";
  huge += ", this is never read";
  VL_ASSERT_OK_AND_ASSIGN(LogPullResponse full, Decode<LogPullResponse>(huge));
  EXPECT_EQ(full.Records.size(), kMaxPullRecords + 1);
  EXPECT_EQ(full.HighWater, 0u);
}

}  // namespace
}  // namespace vellumark::proto
