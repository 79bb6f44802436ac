/*
 * Tests building, verifying and decrypting log records, on a prepared fixture chain and on chains
 * made here. The fixture checks the code against values it did not produce itself, while MakeChain
 * links new records as a server would number them. The error cases damage a copy of the fixture
 * and, where the fault lies behind the signature check, use Resigned to sign the damaged record
 * again. Expected texts are compared whole, which also pins down the check that reports each
 * fault.
 */
#include "desktop/internal/changelog/changelog.h"

#include <functional>
#include <string>
#include <vector>

#include <sodium.h>

#include "base/testing.h"
#include "base/uuid.h"
#include "crypto/record.h"
#include "crypto/testdata/fixtures.h"

namespace vellumark::changelog {
namespace {

using base::testing::FailedWith;
using base::testing::FailedWithText;
using crypto::testdata::Fixtures;
using crypto::testdata::Hex;

base::Bytes Adk() { return Hex(Fixtures()["adk"]); }
base::Bytes Priv() { return Hex(Fixtures()["device"]["priv"]); }
std::string DeviceID() { return Fixtures()["device"]["id"]; }
std::vector<crypto::DeviceKey> Trusted() {
  // The fixture device is second, so the lookup of a signer must go past an entry that does not
  // match.
  return {{"other-device", base::Bytes(32, 1)}, {DeviceID(), Hex(Fixtures()["device"]["pub"])}};
}

// The records of the fixture as the server would serve them.
std::vector<proto::RecordEnvelope> FixtureEnvelopes() {
  std::vector<proto::RecordEnvelope> out;
  for (const auto& r : Fixtures()["records"]) {
    out.push_back({r["seq"], r["record_uuid"], r["op"], Hex(r["prev_hash"]), Hex(r["payload_hash"]),
                   DeviceID(), Hex(r["payload_ciphertext"]), Hex(r["device_signature"])});
  }
  return out;
}

// A chain of records made by Make, with sequence numbers start, start+1, ...
std::vector<proto::RecordEnvelope> MakeChain(const std::vector<std::string>& payloads,
                                             uint64_t start, base::Bytes prev,
                                             std::string op = "msg_added") {
  std::vector<proto::RecordEnvelope> out;
  for (const std::string& p : payloads) {
    auto env = Make(Priv(), DeviceID(), op, {Adk(), prev, base::AsBytes(p)});
    EXPECT_TRUE(env.has_value());
    // Must be set before ChainHash, which refuses Seq 0. It changes after Make has signed, and the
    // chain still verifies, so the signature does not depend on the number.
    env->Seq = start++;
    // Becomes the PrevHash of the next record, which is what links the chain.
    prev = *ChainHash(*env);
    out.push_back(std::move(*env));
  }
  return out;
}

TEST(Make, BuildsASignedSealedRecord) {
  const std::string payload = R"({"name":"Inbox"})";
  base::Bytes prev = crypto::GenesisHash();
  VL_ASSERT_OK_AND_ASSIGN(proto::RecordEnvelope env, Make(Priv(), DeviceID(), "folder_created",
                                                          {Adk(), prev, base::AsBytes(payload)}));
  EXPECT_EQ(env.Seq, 0u);
  EXPECT_TRUE(base::IsUUID(env.RecordUUID));
  // In the 8-4-4-4-12 text form, index 14 is the version digit and index 19 the variant digit.
  EXPECT_EQ(env.RecordUUID[14], '4');
  EXPECT_NE(std::string("89ab").find(env.RecordUUID[19]), std::string::npos);
  EXPECT_EQ(env.Op, "folder_created");
  EXPECT_EQ(env.PrevHash, prev);
  EXPECT_EQ(env.CreatedDeviceID, DeviceID());
  // The hash is taken over the plaintext, so it can be checked only after decryption.
  auto digest = crypto::Sha256(base::AsBytes(payload));
  EXPECT_EQ(env.PayloadHash, base::Bytes(digest.begin(), digest.end()));
  EXPECT_EQ(env.DeviceSignature.size(), 64u);
  EXPECT_EQ(*crypto::Open(crypto::kKindLog, env.RecordUUID, env.PayloadCiphertext, Adk()),
            base::ToBytes(payload));
  // Two records never share a UUID.
  auto again = Make(Priv(), DeviceID(), "folder_created", {Adk(), prev, base::AsBytes(payload)});
  EXPECT_NE(again->RecordUUID, env.RecordUUID);

  EXPECT_THAT(Make(base::Bytes(32), DeviceID(), "x", {Adk(), prev, {}}),
              FailedWithText("changelog: device private key must be 64 bytes, got 32"));
  // The private key is valid here, so the short ADK gets as far as the sealing step, which reports
  // it.
  EXPECT_THAT(Make(Priv(), DeviceID(), "x", {base::Bytes(31), prev, {}}),
              FailedWithText("crypto: adk must be 32 bytes, got 31"));
}

TEST(VerifyAndDecrypt, IndependentFixtureChain) {
  std::vector<proto::RecordEnvelope> envs = FixtureEnvelopes();
  VL_ASSERT_OK_AND_ASSIGN(Verified v,
                          VerifyAndDecrypt(envs, 1, crypto::GenesisHash(), Trusted(), Adk()));
  const auto& records = Fixtures()["records"];
  // Stops the test on a wrong count, before the loop indexes into the records.
  ASSERT_EQ(v.Records.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(v.Records[i].Seq, records[i]["seq"].get<uint64_t>());
    EXPECT_EQ(v.Records[i].RecordUUID, records[i]["record_uuid"].get<std::string>());
    EXPECT_EQ(v.Records[i].Op, records[i]["op"].get<std::string>());
    EXPECT_EQ(v.Records[i].Payload, Hex(records[i]["payload"]));
    EXPECT_EQ(*ChainHash(envs[i]), Hex(records[i]["chain_hash"]));
  }
  EXPECT_EQ(v.ChainHash, Hex(records[1]["chain_hash"]));
}

TEST(VerifyAndDecrypt, RoundTripOfMadeRecords) {
  // Starts at 5 with an arbitrary previous hash, since a batch may continue a chain anywhere. The
  // records get 5, 6 and 7, and the middle one has an empty payload, which must survive the round
  // trip.
  std::vector<proto::RecordEnvelope> envs =
      MakeChain({R"({"a":1})", "", R"({"c":"ș"})"}, 5, base::Bytes(32, 0xEE));
  VL_ASSERT_OK_AND_ASSIGN(Verified v,
                          VerifyAndDecrypt(envs, 5, base::Bytes(32, 0xEE), Trusted(), Adk()));
  ASSERT_EQ(v.Records.size(), 3u);
  EXPECT_EQ(v.Records[0].Payload, base::ToBytes(R"({"a":1})"));
  EXPECT_TRUE(v.Records[1].Payload.empty());
  EXPECT_EQ(v.Records[2].Seq, 7u);
  EXPECT_EQ(v.ChainHash, *ChainHash(envs[2]));

  // An operation nobody knows verifies and decrypts like any other.
  std::vector<proto::RecordEnvelope> odd = MakeChain({"{}"}, 1, crypto::GenesisHash(), "future_op");
  VL_ASSERT_OK_AND_ASSIGN(v, VerifyAndDecrypt(odd, 1, crypto::GenesisHash(), Trusted(), Adk()));
  EXPECT_EQ(v.Records[0].Op, "future_op");

  // An empty batch returns the previous hash.
  VL_ASSERT_OK_AND_ASSIGN(v, VerifyAndDecrypt({}, 9, base::Bytes(32, 3), Trusted(), Adk()));
  EXPECT_TRUE(v.Records.empty());
  EXPECT_EQ(v.ChainHash, base::Bytes(32, 3));
}

// A record signed by the fixture device after `edit` changed its header fields.
proto::RecordEnvelope Resigned(proto::RecordEnvelope env,
                               const std::function<void(proto::RecordEnvelope&)>& edit) {
  edit(env);
  // The signature is left empty because these are the fields from which the bytes to be signed are
  // built.
  crypto::LogRecordView h{env.Seq,
                          env.RecordUUID,
                          env.Op,
                          env.PrevHash,
                          env.PayloadHash,
                          env.CreatedDeviceID,
                          env.PayloadCiphertext,
                          {}};
  base::Bytes msg = crypto::SignedBytes(h);
  env.DeviceSignature.resize(64);
  // Writes exactly 64 bytes, so the buffer is resized first. The length output may be null, as it
  // is fixed for Ed25519.
  crypto_sign_detached(env.DeviceSignature.data(), nullptr, msg.data(), msg.size(), Priv().data());
  return env;
}

TEST(VerifyAndDecrypt, Errors) {
  const std::vector<proto::RecordEnvelope> good = FixtureEnvelopes();
  const std::string uuid1 = good[0].RecordUUID;
  struct Case {
    const char* name;
    // Changes the batch, the expected first sequence or the previous hash. Each argument starts
    // out valid, so the edit is the only cause of the error.
    std::function<void(std::vector<proto::RecordEnvelope>&, uint64_t&, base::Bytes&)> edit;
    // The ciphertext limits count Base64 characters, 4 for every 3 bytes begun. 1048833 bytes give
    // 349611 groups or 1398444 characters, exactly the limit, and one byte more gives 1398448. The
    // smaller size thus passes the text check and fails at the header limit of 1048576 bytes.
    std::string want;
  } cases[] = {
      {"oversized op at index 1", [](auto& e, auto&, auto&) { e[1].Op.assign(685, 'o'); },
       "changelog: record 1: changelog: field op too large (685 > 684)"},
      {"oversized ciphertext",
       [](auto& e, auto&, auto&) { e[0].PayloadCiphertext.resize(1048834); },
       "changelog: record 0: changelog: payload_ciphertext too large (1398448 > 1398444)"},
      {"ciphertext at the text limit reaches the header check",
       [](auto& e, auto&, auto&) { e[0].PayloadCiphertext.resize(1048833); },
       "crypto: at seq 1: crypto: PayloadCiphertext too long (1048833 > 1048576)"},
      {"op of 65 bytes passes the text check only",
       [](auto& e, auto&, auto&) { e[0].Op.assign(65, 'o'); },
       "crypto: at seq 1: crypto: Op too long (65 > 64)"},
      {"gap", [](auto&, uint64_t& start, auto&) { start = 0; },
       "crypto: gap or rollback at seq 0 (got 1)"},
      {"batch starting one late",
       [](auto& e, uint64_t& start, auto&) {
         // The batch now begins at sequence 2 while 1 is still expected.
         e.erase(e.begin());
         start = 1;
       },
       "crypto: gap or rollback at seq 1 (got 2)"},
      {"wrong previous hash", [](auto&, auto&, base::Bytes& prev) { prev[0] ^= 1; },
       "crypto: broken chain at seq 1"},
      {"empty signature", [](auto& e, auto&, auto&) { e[1].DeviceSignature.clear(); },
       "crypto: missing or wrong-size signature at seq 2"},
      {"payload hash of another payload",
       [](auto& e, auto&, auto&) {
         // Signed again after one bit of the hash is flipped, as the record would otherwise be
         // refused for its signature and never reach the payload comparison.
         e[0] = Resigned(e[0], [](auto& r) { r.PayloadHash[0] ^= 1; });
         // Record 1 is linked to the edited record and signed again, so that the chain holds and
         // the payload hash is the only fault left.
         e[1].PrevHash = *ChainHash(e[0]);
         e[1] = Resigned(e[1], [](auto&) {});
       },
       "changelog: payload hash mismatch at seq 1"},
      {"payload hash of 31 bytes",
       [](auto& e, auto&, auto&) {
         // Leaves 31 bytes that are all correct, so only the comparison of lengths can catch it.
         e[0] = Resigned(e[0], [](auto& r) { r.PayloadHash.pop_back(); });
         e[1].PrevHash = *ChainHash(e[0]);
         e[1] = Resigned(e[1], [](auto&) {});
       },
       "changelog: payload hash mismatch at seq 1"},
      {"payload sealed under another record",
       [](auto& e, auto&, auto&) {
         // The borrowed ciphertext is intact but was sealed under the UUID of record 0. This is
         // the last record, so no later one has to be linked again.
         e[1] = Resigned(e[1], [&](auto& r) { r.PayloadCiphertext = e[0].PayloadCiphertext; });
       },
       "changelog: decrypt seq 2: crypto: uuid mismatch (got \"" + uuid1 + "\", want \"" +
           good[1].RecordUUID + "\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case, so that edits do not add up.
    std::vector<proto::RecordEnvelope> envs = good;
    uint64_t start = 1;
    base::Bytes prev = crypto::GenesisHash();
    c.edit(envs, start, prev);
    EXPECT_THAT(VerifyAndDecrypt(envs, start, prev, Trusted(), Adk()), FailedWithText(c.want));
  }
  // The chain is verified without the ADK, so a wrong key goes unnoticed until the first payload
  // is opened, hence sequence 1.
  EXPECT_THAT(VerifyAndDecrypt(good, 1, crypto::GenesisHash(), Trusted(), *crypto::NewADK()),
              FailedWithText("changelog: decrypt seq 1: chacha20poly1305: message "
                             "authentication failed"));
  EXPECT_THAT(VerifyAndDecrypt(good, 1, crypto::GenesisHash(), Trusted(), *crypto::NewADK()),
              FailedWith(crypto::ErrAuthentication));
  // With no trusted devices even a correctly signed record is refused, and the error names its
  // signer.
  EXPECT_THAT(VerifyAndDecrypt(good, 1, crypto::GenesisHash(), {}, Adk()),
              FailedWithText("crypto: unknown signer device \"" + DeviceID() + "\" at seq 1"));
}

TEST(ChainHash, Errors) {
  proto::RecordEnvelope env = FixtureEnvelopes()[0];
  env.Seq = 0;
  EXPECT_THAT(ChainHash(env),
              FailedWithText("changelog: ChainHash requires a backend-assigned Seq (got 0)"));
  // Any number but 0 gets past the first check, so that the oversized UUID is what fails.
  env.Seq = 3;
  env.RecordUUID.assign(700, 'u');
  EXPECT_THAT(ChainHash(env), FailedWithText("changelog: field record_uuid too large (700 > 684)"));
}

}  // namespace
}  // namespace vellumark::changelog
