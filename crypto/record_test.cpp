/*
 * Checks record signing, chain hashing, chain verification and the matching snapshot operations
 * against stored fixture values. The helpers rebuild the fixture records with fixed nonces, so
 * sealing and signing give the same bytes on each run and can be compared exactly. The failure
 * tests start from a valid copy, apply a small edit and compare the error text, which also pins
 * down the order in which the checks run.
 */
#include "crypto/record.h"

#include <functional>
#include <vector>

#include "base/testing.h"
#include "crypto/internal.h"
#include "crypto/snapshot.h"
#include "crypto/testdata/fixtures.h"

namespace vellumark::crypto {
namespace {

using base::testing::FailedWithText;
using testdata::Fixtures;
using testdata::Hex;

// The copy has no bound of its own, so `b` must not be longer than kNonceSize; a shorter one would
// leave trailing zeros.
std::array<uint8_t, kNonceSize> Nonce(const base::Bytes& b) {
  std::array<uint8_t, kNonceSize> n{};
  std::copy(b.begin(), b.end(), n.begin());
  return n;
}

base::Bytes Priv() { return Hex(Fixtures()["device"]["priv"]); }
std::string DeviceID() { return Fixtures()["device"]["id"]; }
// One device signs the fixture records and the snapshot, so a single entry is enough for
// verification to succeed.
std::vector<DeviceKey> Trusted() { return {{DeviceID(), Hex(Fixtures()["device"]["pub"])}}; }

// The fixture records, rebuilt and signed by this package.
std::vector<LogRecordHeader> FixtureHeaders() {
  ObjectCipher cipher = *ObjectCipher::New(Hex(Fixtures()["adk"]));
  std::vector<LogRecordHeader> out;
  for (const auto& r : Fixtures()["records"]) {
    LogRecordHeader h;
    // The fields are set before SignRecord runs, because later changes to a signed field would
    // invalidate the signature. PayloadHash is left out here since SignRecord computes it.
    h.Seq = r["seq"];
    h.RecordUUID = r["record_uuid"];
    h.Op = r["op"];
    // Taken from the fixture and not from the previous loop step, so a wrong chain hash in the
    // code under test cannot hide itself by feeding the next record.
    h.PrevHash = Hex(r["prev_hash"]);
    h.CreatedDeviceID = DeviceID();
    // Uses the stored nonce; Seal would draw a random one and the ciphertext could not be
    // compared.
    h.PayloadCiphertext =
        *cipher.SealWithNonce(kKindLog, h.RecordUUID, Hex(r["payload"]), Nonce(Hex(r["nonce"])));
    // Signs over the plaintext payload's hash, while the sealed form of the same payload is
    // already in the header.
    EXPECT_TRUE(SignRecord(Priv(), Hex(r["payload"]), h).has_value());
    out.push_back(std::move(h));
  }
  return out;
}

TEST(Record, GenesisHash) {
  EXPECT_EQ(GenesisHash(), Hex(Fixtures()["genesis"]));
  // Guards against hashing the shorter string that is also the text of the chain prefix.
  auto d = Sha256(base::AsBytes(std::string_view("chain/v1")));
  EXPECT_NE(GenesisHash(), base::Bytes(d.begin(), d.end()));
}

// The comparisons follow the flow of data: ciphertext and payload hash go into the signed bytes,
// these into the signature, and both into the chain hash. The first mismatch therefore points to
// the stage that went wrong.
TEST(Record, SignedBytesSignatureAndChainHashMatchIndependentEncoder) {
  std::vector<LogRecordHeader> headers = FixtureHeaders();
  const auto& records = Fixtures()["records"];
  ASSERT_EQ(headers.size(), records.size());
  for (size_t i = 0; i < headers.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& r = records[i];
    // A copy, as Seq is changed further down.
    LogRecordHeader h = headers[i];
    EXPECT_EQ(h.PayloadCiphertext, Hex(r["payload_ciphertext"]));
    EXPECT_EQ(h.PayloadHash, Hex(r["payload_hash"]));
    EXPECT_EQ(SignedBytes(View(h)), Hex(r["signed_bytes"]));
    EXPECT_EQ(h.DeviceSignature, Hex(r["device_signature"]));
    EXPECT_EQ(ChainHash(View(h)), Hex(r["chain_hash"]));
    // Changing Seq alone must give another known chain hash, which shows that the number is hashed
    // and in the expected byte order.
    h.Seq = 9;
    EXPECT_EQ(ChainHash(View(h)), Hex(r["chain_hash_at_seq_9"]));
  }
}

TEST(VerifyChain, AcceptsTheFixtureChain) {
  std::vector<LogRecordHeader> headers = FixtureHeaders();
  VL_ASSERT_OK_AND_ASSIGN(base::Bytes head, VerifyChain(headers, 1, GenesisHash(), Trusted()));
  // Index 1 has to be the last record for this to hold, so the test relies on the fixture having
  // exactly two.
  EXPECT_EQ(head, Hex(Fixtures()["records"][1]["chain_hash"]));
  // The second record alone continues from the first one's chain hash.
  VL_ASSERT_OK_AND_ASSIGN(
      head, VerifyChain(std::span(headers).subspan(1), 2, ChainHash(View(headers[0])), Trusted()));
  // The result equals that of the full run, so splitting a chain over several calls does not
  // change the outcome.
  EXPECT_EQ(head, Hex(Fixtures()["records"][1]["chain_hash"]));
  // An empty batch returns the previous hash.
  EXPECT_EQ(*VerifyChain(std::span<const LogRecordHeader>(), 7, base::Bytes(32, 9), Trusted()),
            base::Bytes(32, 9));
}

// A signed record can be given another sequence number without signing it again, which lets the
// number be assigned after signing. The chain hash does change with it.
TEST(VerifyChain, SequenceIsOutsideTheSignature) {
  LogRecordHeader h = FixtureHeaders()[0];
  base::Bytes first = ChainHash(View(h));
  h.Seq = 41;
  // The record still carries the genesis hash as PrevHash, so genesis must be passed as the
  // previous hash even though the sequence starts at 41.
  VL_ASSERT_OK_AND_ASSIGN(base::Bytes head,
                          VerifyChain(std::span(&h, 1), 41, GenesisHash(), Trusted()));
  EXPECT_NE(head, first);
  EXPECT_EQ(head, ChainHash(View(h)));
}

// Cases that edit h[1] expect seq 2 in the message, which shows that the first record passed.
// Changing h[1].PrevHash also spoils that record's signature, yet "broken chain" is expected
// because the link is compared first. The altered ciphertext and op leave sizes, sequence and
// links intact, so the signature check is what catches them.
TEST(VerifyChain, Errors) {
  const std::vector<LogRecordHeader> good = FixtureHeaders();
  const std::string dev = DeviceID();
  struct Case {
    const char* name;
    // Gets the batch, the start sequence and the trusted devices, each of which it may change.
    // Skipping and reordering give the same message, because in both a record with seq 2 arrives
    // where 1 is expected.
    std::function<void(std::vector<LogRecordHeader>&, uint64_t&, std::vector<DeviceKey>&)> edit;
    // A string and not a pointer, since some texts are put together at run time with the device
    // ID. A 31-byte key is reported as an unknown signer because it never enters the lookup table.
    std::string want;
  } cases[] = {
      {"op too long", [](auto& h, auto&, auto&) { h[0].Op = std::string(65, 'o'); },
       "crypto: at seq 1: crypto: Op too long (65 > 64)"},
      {"signature of 63 bytes", [](auto& h, auto&, auto&) { h[1].DeviceSignature.resize(63); },
       "crypto: at seq 2: crypto: DeviceSignature must be 64 bytes, got 63"},
      {"gap", [](auto&, uint64_t& start, auto&) { start = 0; },
       "crypto: gap or rollback at seq 0 (got 1)"},
      {"skipped record", [](auto& h, auto&, auto&) { h.erase(h.begin()); },
       "crypto: gap or rollback at seq 1 (got 2)"},
      {"reordered", [](auto& h, auto&, auto&) { std::swap(h[0], h[1]); },
       "crypto: gap or rollback at seq 1 (got 2)"},
      {"broken chain", [](auto& h, auto&, auto&) { h[1].PrevHash[31] ^= 1; },
       "crypto: broken chain at seq 2"},
      {"short prev hash", [](auto& h, auto&, auto&) { h[1].PrevHash.pop_back(); },
       "crypto: broken chain at seq 2"},
      {"unknown signer", [](auto&, auto&, auto& t) { t[0].DeviceID = "someone-else"; },
       "crypto: unknown signer device \"" + dev + "\" at seq 1"},
      {"trusted key of 31 bytes", [](auto&, auto&, auto& t) { t[0].Pub.pop_back(); },
       "crypto: unknown signer device \"" + dev + "\" at seq 1"},
      {"empty signature", [](auto& h, auto&, auto&) { h[0].DeviceSignature.clear(); },
       "crypto: missing or wrong-size signature at seq 1"},
      {"bad signature", [](auto& h, auto&, auto&) { h[1].DeviceSignature[5] ^= 1; },
       "crypto: bad device signature at seq 2"},
      {"altered ciphertext", [](auto& h, auto&, auto&) { h[0].PayloadCiphertext[50] ^= 1; },
       "crypto: bad device signature at seq 1"},
      {"altered op", [](auto& h, auto&, auto&) { h[0].Op = "msg_deleted"; },
       "crypto: bad device signature at seq 1"},
      {"signed by another key",
       [](auto&, auto&, auto& t) { t[0].Pub = Hex(Fixtures()["device_ids"][0]["pub"]); },
       "crypto: bad device signature at seq 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case keep one edit from leaking into the next.
    std::vector<LogRecordHeader> h = good;
    // Matches the first fixture record; the "gap" case sets it to 0, so that record 1 is then
    // refused.
    uint64_t start = 1;
    std::vector<DeviceKey> trusted = Trusted();
    c.edit(h, start, trusted);
    EXPECT_THAT(VerifyChain(h, start, GenesisHash(), trusted), FailedWithText(c.want));
  }
}

// Each limit is tried at its edge or beyond it: 64 passes and 65 fails for the short fields.
TEST(ValidateLogRecordHeader, Limits) {
  struct Case {
    const char* name;
    std::function<void(LogRecordHeader&)> edit;
    const char* want;  // nullptr: passes
  } cases[] = {
      {"all at their limits",
       [](auto& h) {
         // These edits make the signature wrong for the record, but the size check does not verify
         // signatures, so the case still passes.
         h.RecordUUID.assign(64, 'u');
         h.Op.assign(64, 'o');
         h.PrevHash.assign(64, 1);
         h.PayloadHash.assign(64, 2);
         h.CreatedDeviceID.assign(64, 'd');
         // Exactly 1024 * 1024 bytes, the largest ciphertext accepted; the later case adds one
         // byte.
         h.PayloadCiphertext.assign(1048576, 3);
       },
       nullptr},
      {"empty signature", [](auto& h) { h.DeviceSignature.clear(); }, nullptr},
      {"uuid", [](auto& h) { h.RecordUUID.assign(65, 'u'); },
       "crypto: RecordUUID too long (65 > 64)"},
      {"op", [](auto& h) { h.Op.assign(65, 'o'); }, "crypto: Op too long (65 > 64)"},
      {"prev hash", [](auto& h) { h.PrevHash.assign(100, 1); },
       "crypto: PrevHash too long (100 > 64)"},
      {"payload hash", [](auto& h) { h.PayloadHash.assign(65, 1); },
       "crypto: PayloadHash too long (65 > 64)"},
      {"device", [](auto& h) { h.CreatedDeviceID.assign(65, 'd'); },
       "crypto: CreatedDeviceID too long (65 > 64)"},
      {"ciphertext", [](auto& h) { h.PayloadCiphertext.assign(1048577, 0); },
       "crypto: PayloadCiphertext too long (1048577 > 1048576)"},
      {"signature", [](auto& h) { h.DeviceSignature.assign(65, 0); },
       "crypto: DeviceSignature must be 64 bytes, got 65"},
      {"first rule wins",
       [](auto& h) {
         // Op is set first but RecordUUID is reported, so the order of the checks decides and not
         // the order of the edits.
         h.Op.assign(70, 'o');
         h.RecordUUID.assign(80, 'u');
       },
       "crypto: RecordUUID too long (80 > 64)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecordHeader h = FixtureHeaders()[0];
    c.edit(h);
    if (c.want == nullptr) {
      VL_EXPECT_OK(ValidateLogRecordHeader(h));
    } else {
      EXPECT_THAT(ValidateLogRecordHeader(h), FailedWithText(c.want));
    }
  }
}

// A bare 32-byte Ed25519 seed is refused, because the expected form also holds the public key.
TEST(SignRecord, RequiresA64ByteKey) {
  LogRecordHeader h;
  EXPECT_THAT(SignRecord(base::Bytes(32), base::ToBytes("{}"), h),
              FailedWithText("crypto: device private key must be 64 bytes, got 32"));
}

// Leaves DeviceSignature empty; tests that need a signed envelope call SignSnapshot on the result.
SnapshotEnvelope FixtureSnapshot() {
  const auto& s = Fixtures()["snapshot"];
  SnapshotEnvelope env;
  env.SnapshotUUID = s["uuid"];
  env.SupersedesThroughSeq = s["seq"];
  env.LastLogHash = Hex(s["last_log_hash"]);
  env.BodyHash = Hex(s["body_hash"]);
  env.CreatedDeviceID = DeviceID();
  return env;
}

TEST(Snapshot, SignedBytesAndSignatureMatchIndependentEncoder) {
  const auto& s = Fixtures()["snapshot"];
  SnapshotEnvelope env = FixtureSnapshot();
  // Compared before signing, so a wrong encoding shows up here and not just as a signature
  // mismatch.
  EXPECT_EQ(SnapshotSignedBytes(env), Hex(s["signed_bytes"]));
  VL_ASSERT_OK(SignSnapshot(Priv(), env));
  EXPECT_EQ(env.DeviceSignature, Hex(s["device_signature"]));
  // The body is passed separately, as the envelope carries its hash.
  VL_EXPECT_OK(VerifySnapshot(Hex(s["body"]), env.LastLogHash, Trusted(), env));
  // The body is the sealed image: it opens under the snapshot UUID.
  EXPECT_TRUE(Open(kKindMetaDB, env.SnapshotUUID, Hex(s["body"]), Hex(Fixtures()["adk"])));
}

// Some edits break more than one rule, and the expected text tells which check comes first. The
// altered sequence leaves sizes, body and chain hash valid, so its failure shows that the
// signature covers SupersedesThroughSeq, unlike Seq in a log record.
TEST(Snapshot, VerifyErrorsInOrder) {
  const base::Bytes body = Hex(Fixtures()["snapshot"]["body"]);
  SnapshotEnvelope good = FixtureSnapshot();
  ASSERT_TRUE(SignSnapshot(Priv(), good));
  const std::string dev = DeviceID();
  struct Case {
    const char* name;
    // The arguments are the body, the expected last log hash, the trusted devices and the
    // envelope, in that order.
    std::function<void(base::Bytes&, base::Bytes&, std::vector<DeviceKey>&, SnapshotEnvelope&)>
        edit;
    std::string want;
  } cases[] = {
      {"no body",
       [](auto& b, auto&, auto&, auto& e) {
         b.clear();
         // An empty BodyHash also has the wrong size, so this case proves that the missing body is
         // reported before the hash sizes.
         e.BodyHash.clear();
       },
       "crypto: snapshot body must be supplied for binding check"},
      {"short body hash", [](auto&, auto&, auto&, auto& e) { e.BodyHash.pop_back(); },
       "crypto: snapshot envelope has wrong-size hash fields"},
      {"long last hash", [](auto&, auto&, auto&, auto& e) { e.LastLogHash.push_back(0); },
       "crypto: snapshot envelope has wrong-size hash fields"},
      {"short signature", [](auto&, auto&, auto&, auto& e) { e.DeviceSignature.pop_back(); },
       "crypto: snapshot signature has wrong length"},
      {"swapped body", [](auto& b, auto&, auto&, auto&) { b.back() ^= 1; },
       "crypto: snapshot body does not match signed BodyHash (server may be swapping bodies)"},
      {"other chain", [](auto&, auto& x, auto&, auto&) { x[0] ^= 1; },
       "crypto: snapshot LastLogHash does not match chain at seq 2"},
      {"unknown signer", [](auto&, auto&, auto& t, auto&) { t[0].DeviceID = "other"; },
       "crypto: unknown snapshot signer \"" + dev + "\""},
      {"bad pubkey", [](auto&, auto&, auto& t, auto&) { t[0].Pub.resize(33); },
       "crypto: snapshot signer device \"" + dev + "\" has wrong-length pubkey"},
      {"first match decides",
       [](auto&, auto&, auto& t, auto&) {
         // Puts a 31-byte key for the same device ahead of the good one. The snapshot check stops
         // at that first entry, whereas VerifyChain skips keys of the wrong size.
         t.insert(t.begin(), DeviceKey{Fixtures()["device"]["id"], base::Bytes(31)});
       },
       "crypto: snapshot signer device \"" + dev + "\" has wrong-length pubkey"},
      {"altered sequence", [](auto&, auto&, auto&, auto& e) { e.SupersedesThroughSeq = 3; },
       "crypto: bad snapshot signature from device \"" + dev + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Bytes b = body;
    SnapshotEnvelope env = good;
    // Copied before the edit, so a case can change the expected hash and the envelope's own hash
    // independently.
    base::Bytes expected = env.LastLogHash;
    std::vector<DeviceKey> trusted = Trusted();
    c.edit(b, expected, trusted, env);
    EXPECT_THAT(VerifySnapshot(b, expected, trusted, env), FailedWithText(c.want));
  }
}

// A snapshot is refused when its sequence lies below the local high-water mark: 10 against 12
// fails.
TEST(Snapshot, RequireFresh) {
  SnapshotEnvelope env = FixtureSnapshot();
  env.SupersedesThroughSeq = 10;
  EXPECT_THAT(RequireFreshSnapshot(12, env),
              FailedWithText("crypto: snapshot at seq 10 would regress local high-water 12 "
                             "(server may be rolling back)"));
  env.SupersedesThroughSeq = 12;
  // Equality is allowed, since a snapshot at the mark loses nothing.
  VL_EXPECT_OK(RequireFreshSnapshot(12, env));
  // A mark of 0 accepts this snapshot as well.
  VL_EXPECT_OK(RequireFreshSnapshot(0, env));
}

}  // namespace
}  // namespace vellumark::crypto
