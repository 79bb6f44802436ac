// libFuzzer target: a record envelope from JSON text, through the wire decoder, the
// envelope and header checks, chain verification, decryption and the chain hash. With the
// first input byte odd, the decoded envelope is re-signed by the trusted device and put on
// the expected chain position, so that the fuzzer also reaches decryption and the payload
// hash check. Failures must be clean errors; nothing may crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <sodium.h>

#include "base/bytes.h"
#include "base/json.h"
#include "crypto/record.h"
#include "desktop/internal/changelog/changelog.h"
#include "proto/api.h"

using namespace vellumark;

namespace {

// The ADK and the first device of crypto/testdata/fixtures.json, so that the seed records
// in testdata/fuzz verify and open as they are.
struct Keys {
  base::Bytes adk =
      *base::HexDecode("101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f");
  base::Bytes pub = base::Bytes(32);
  base::Bytes priv = base::Bytes(64);
  std::vector<crypto::DeviceKey> trusted;
  Keys() {
    if (sodium_init() < 0) std::abort();
    base::Bytes seed(32, 0x21);
    crypto_sign_seed_keypair(pub.data(), priv.data(), seed.data());
    trusted = {
        {"fuzz-device", pub},
        {"short-key", base::Bytes(5)},
        {"yUXL8qVgIAIUHi-5",
         *base::HexDecode("e7f162a10bec559afea195e4dce84b69568d5d2cb0963eb446c0685e2b17f2f0")}};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Keys keys;
  if (size == 0) return 0;
  const bool resign = data[0] & 1;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  auto json = base::ParseJSON(text);
  if (!json) return 0;
  proto::RecordEnvelope env;
  if (!proto::RecordEnvelopeFromJSON(*json, &env)) return 0;

  const base::Bytes genesis = crypto::GenesisHash();
  if (resign && env.PayloadCiphertext.size() <= crypto::kMaxPayloadCiphertext &&
      env.RecordUUID.size() <= crypto::kMaxHeaderField &&
      env.Op.size() <= crypto::kMaxHeaderField &&
      env.PayloadHash.size() <= crypto::kMaxHeaderField) {
    env.Seq = 1;
    env.PrevHash = genesis;
    env.CreatedDeviceID = "fuzz-device";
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
    crypto_sign_detached(env.DeviceSignature.data(), nullptr, msg.data(), msg.size(),
                         keys.priv.data());
  }

  std::vector<proto::RecordEnvelope> batch{env};
  auto verified = changelog::VerifyAndDecrypt(batch, env.Seq, env.PrevHash, keys.trusted, keys.adk);
  auto chain = changelog::ChainHash(env);
  if (verified && env.Seq != 0) {
    // An accepted record carries the chain hash that ChainHash reports for it. A record
    // not yet appended (seq 0) has no chain hash of its own: ChainHash refuses it, while
    // verification from start sequence 0 may accept it.
    if (!chain || verified->ChainHash != *chain || verified->Records.size() != 1) std::abort();
  }
  return 0;
}
