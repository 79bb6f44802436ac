// XChaCha20-Poly1305 (IETF) in pieces, byte for byte what
// crypto_aead_xchacha20poly1305_ietf_encrypt computes in one call: the subkey is
// HChaCha20 of the key and the first 16 nonce bytes; ChaCha20 (IETF, 96-bit nonce of four
// zero bytes and the last 8 nonce bytes) block 0 keys Poly1305 and blocks 1.. encrypt;
// the tag covers the associated data and the ciphertext, each padded to 16 bytes, and
// their two lengths as little-endian 64-bit numbers.
#include "crypto/stream.h"

#include <algorithm>
#include <cstring>

#include <openssl/sha.h>
#include <sodium.h>

#include "base/format.h"
#include "crypto/internal.h"

namespace vellumark::crypto {
namespace {

// Seals and opens objects piece by piece, so that large ones need not be held in memory, and
// hashes streams alongside. AEADState carries the keystream position and Poly1305 state for both
// directions. A SealStream is told the plaintext size at creation, encrypts through Update and
// gives the tag in Finish once exactly that many bytes have passed. An OpenStream collects header
// and nonce, keys itself, and passes plaintext to its sink while holding back the last 16 bytes as
// the possible tag. That plaintext is unverified until Finish succeeds, so the receiver must not
// rely on it earlier.
constexpr size_t kBlock = 64;
constexpr uint8_t kSealedVersion = 1;
constexpr uint8_t kZeroPad[16] = {};

// Shifting makes the byte order independent of the host: 258 is stored as 2, 1 and six zeros.
void StoreLE64(uint8_t out[8], uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// --- SHA-256 --------------------------------------------------------------------------------

struct Sha256Stream::State {
  SHA256_CTX ctx;
};

Sha256Stream::Sha256Stream() : st_(std::make_unique<State>()) { SHA256_Init(&st_->ctx); }
// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
Sha256Stream::~Sha256Stream() = default;
void Sha256Stream::Update(base::ByteView data) {
  SHA256_Update(&st_->ctx, data.data(), data.size());
}
// Ends the hash: the context is not initialised again, so neither Update nor Final may follow.
std::array<uint8_t, 32> Sha256Stream::Final() {
  std::array<uint8_t, 32> out;
  SHA256_Final(out.data(), &st_->ctx);
  return out;
}

// The overhead for kind "log" and a 36-byte id is 3 + 3 + 36 + 24 + 16 = 82, so 1000 bytes seal to
// 1082.
int64_t SealedSize(std::string_view kind, std::string_view object_id, int64_t plaintext_size) {
  return static_cast<int64_t>(3 + kind.size() + object_id.size() + kNonceSize + kTagSize) +
         plaintext_size;
}

int64_t PlaintextSize(std::string_view kind, std::string_view object_id, int64_t sealed_size) {
  int64_t plain = sealed_size - SealedSize(kind, object_id, 0);
  // A size below the overhead gives 0, the same as a sealed empty plaintext, so 0 does not show
  // that a blob is well formed.
  return plain > 0 ? plain : 0;
}

// --- The cipher state shared by both directions ----------------------------------------------

namespace {

// ChaCha20 keystream position, Poly1305 state and lengths of one message.
struct AEADState {
  uint8_t subkey[crypto_stream_chacha20_ietf_KEYBYTES];
  uint8_t nonce[crypto_stream_chacha20_ietf_NONCEBYTES];
  crypto_onetimeauth_poly1305_state poly;
  uint8_t keystream[kBlock];  // the block that `pos` is inside of, when pos % 64 != 0
  uint64_t pos = 0;           // message bytes processed
  uint64_t ad_len = 0;

  // Needs a 24-byte nonce and the complete associated data, since Poly1305 must take that data
  // before any ciphertext.
  void Init(const std::array<uint8_t, kKeySize>& key, base::ByteView xnonce, base::ByteView ad) {
    crypto_core_hchacha20(subkey, xnonce.data(), key.data(), nullptr);
    std::memset(nonce, 0, 4);
    std::memcpy(nonce + 4, xnonce.data() + crypto_core_hchacha20_INPUTBYTES, 8);
    uint8_t block0[kBlock] = {};
    crypto_stream_chacha20_ietf(block0, sizeof block0, nonce, subkey);
    // Poly1305 uses the first 32 bytes of block 0; the rest is discarded, and message encryption
    // starts at block 1.
    crypto_onetimeauth_poly1305_init(&poly, block0);
    sodium_memzero(block0, sizeof block0);
    crypto_onetimeauth_poly1305_update(&poly, ad.data(), ad.size());
    // Unsigned wraparound gives the distance to the next multiple of 16: 42 bytes need 6 zeros, 48
    // need none.
    crypto_onetimeauth_poly1305_update(&poly, kZeroPad, (0x10 - ad.size()) & 0xf);
    ad_len = ad.size();
  }

  // XORs the keystream over `in` into `out` (same length), continuing at `pos`.
  void Xor(const uint8_t* in, uint8_t* out, size_t n) {
    // Uses up the block left by an earlier call. After 150 bytes, pos % 64 is 22, so the next 42
    // bytes come from keystream[22..63] before a new block is needed.
    while (n > 0 && pos % kBlock != 0) {
      *out++ = *in++ ^ keystream[pos % kBlock];
      ++pos;
      --n;
    }
    // Here pos is a multiple of 64 unless n is 0, so whole blocks can go straight to libsodium.
    // From pos 0, 150 bytes take blocks 1 and 2 here and leave 22 bytes for block 3.
    size_t whole = n - n % kBlock;
    if (whole > 0) {
      crypto_stream_chacha20_ietf_xor_ic(out, in, whole, nonce,
                                         static_cast<uint32_t>(1 + pos / kBlock), subkey);
      in += whole;
      out += whole;
      pos += whole;
      n -= whole;
    }
    if (n > 0) {
      // XOR over zeros yields the raw keystream. The full block is kept although only n bytes are
      // used now, because the next call continues inside it.
      std::memset(keystream, 0, sizeof keystream);
      crypto_stream_chacha20_ietf_xor_ic(keystream, keystream, kBlock, nonce,
                                         static_cast<uint32_t>(1 + pos / kBlock), subkey);
      for (size_t i = 0; i < n; ++i) out[i] = in[i] ^ keystream[i];
      pos += n;
    }
  }

  // Finalises the Poly1305 state, so it may run only once, after the last Xor and its matching
  // Poly1305 update.
  void Tag(uint8_t out[kTagSize]) {
    crypto_onetimeauth_poly1305_update(&poly, kZeroPad, (0x10 - pos) & 0xf);
    uint8_t lens[16];
    StoreLE64(lens, ad_len);
    StoreLE64(lens + 8, pos);
    crypto_onetimeauth_poly1305_update(&poly, lens, sizeof lens);
    crypto_onetimeauth_poly1305_final(&poly, out);
  }

  ~AEADState() {
    sodium_memzero(subkey, sizeof subkey);
    sodium_memzero(keystream, sizeof keystream);
    sodium_memzero(&poly, sizeof poly);
  }
};

}  // namespace

// --- Sealing ----------------------------------------------------------------------------

struct SealStream::State {
  AEADState aead;
  // The plaintext size promised at creation; Update keeps aead.pos from exceeding it.
  uint64_t announced = 0;
};

SealStream::SealStream() = default;
SealStream::SealStream(SealStream&&) noexcept = default;
SealStream& SealStream::operator=(SealStream&&) noexcept = default;
SealStream::~SealStream() = default;

base::Result<SealStream> SealStream::New(const ObjectCipher& cipher, std::string_view kind,
                                         std::string_view object_id, int64_t plaintext_size) {
  std::array<uint8_t, kNonceSize> nonce;
  VL_TRYF(RandomFill(nonce), "crypto: read random nonce: %w");
  return NewWithNonce(cipher, kind, object_id, plaintext_size, nonce);
}

base::Result<SealStream> SealStream::NewWithNonce(const ObjectCipher& cipher, std::string_view kind,
                                                  std::string_view object_id,
                                                  int64_t plaintext_size,
                                                  std::span<const uint8_t, kNonceSize> nonce) {
  if (plaintext_size < 0) return base::Fail(base::Error::New("crypto: negative plaintext size"));
  // The 32-bit block counter of ChaCha20 (IETF) bounds one message at 256 GiB - 64 bytes.
  if (static_cast<uint64_t>(plaintext_size) > kMaxSealedPlaintext) {
    return base::Fail(base::Errorf("crypto: %d bytes exceed the largest sealed object (%d bytes)",
                                   plaintext_size, kMaxSealedPlaintext));
  }
  internal::EnsureSodium();
  SealStream s;
  s.prefix_ = VL_TRY(internal::EncodeHeader(kSealedVersion, kind, object_id));
  // Taken before the nonce is appended, because the associated data is the header alone while
  // prefix_ carries both.
  size_t header = s.prefix_.size();
  s.prefix_.insert(s.prefix_.end(), nonce.begin(), nonce.end());
  s.st_ = std::make_unique<State>();
  std::array<uint8_t, kKeySize> key = cipher.ObjectKey(kind, object_id);
  s.st_->aead.Init(key, base::ByteView(nonce.data(), nonce.size()),
                   base::ByteView(s.prefix_.data(), header));
  sodium_memzero(key.data(), key.size());
  s.st_->announced = static_cast<uint64_t>(plaintext_size);
  return s;
}

base::Status SealStream::Update(base::ByteView in, std::span<uint8_t> out) {
  AEADState& a = st_->aead;
  if (out.size() != in.size()) return base::Fail(base::Error::New("crypto: output size mismatch"));
  // Comparing with the remainder avoids an overflowing sum, and pos <= announced keeps the
  // subtraction from wrapping.
  if (in.size() > st_->announced - a.pos) {
    return base::Fail(
        base::Errorf("crypto: more plaintext than the announced %d bytes", st_->announced));
  }
  a.Xor(in.data(), out.data(), in.size());
  // The tag covers ciphertext, so this has to follow the XOR and read `out`.
  crypto_onetimeauth_poly1305_update(&a.poly, out.data(), out.size());
  return base::Ok();
}

base::Result<std::array<uint8_t, kTagSize>> SealStream::Finish() {
  AEADState& a = st_->aead;
  // A short stream is refused with its state untouched, so the remaining bytes can still be
  // supplied. After a success the tag has been finalised and the stream is finished.
  if (a.pos != st_->announced) {
    return base::Fail(base::Errorf("crypto: plaintext ended after %d of the announced %d bytes",
                                   a.pos, st_->announced));
  }
  std::array<uint8_t, kTagSize> tag;
  a.Tag(tag.data());
  return tag;
}

// --- Opening ----------------------------------------------------------------------------

namespace {

// The header checks of Open, in their order.
base::Result<internal::SealedHeader> CheckHeader(base::ByteView head, std::string_view kind,
                                                 std::string_view object_id) {
  // Only names and version are judged here; missing bytes after the header are reported by
  // OpenStream::Finish, when the blob's end is known.
  internal::SealedHeader h = VL_TRY(internal::DecodeHeader(head));
  if (h.Version != kSealedVersion) {
    return base::Fail(base::Errorf("crypto: unsupported sealed version %d", h.Version));
  }
  if (h.Kind != kind) {
    return base::Fail(base::Errorf("crypto: kind mismatch (got %q, want %q)", h.Kind, kind));
  }
  if (h.ObjectID != object_id) {
    return base::Fail(
        base::Errorf("crypto: uuid mismatch (got %q, want %q)", h.ObjectID, object_id));
  }
  return h;
}

}  // namespace

struct OpenStream::State {
  // The cipher and names are owned copies because the key is derived only once the header has
  // arrived, which may be several Write calls later.
  ObjectCipher cipher;
  std::string kind, id;
  Sink out;
  base::Bytes head;        // header and nonce
  bool started = false;    // header checked, cipher keyed
  uint8_t held[kTagSize];  // the last bytes seen: the tag when the blob ends here
  size_t held_len = 0;
  AEADState aead;
  base::Bytes buf;  // plaintext of one piece
  // Set by a header or sink error and by Finish before it compares tags; later Write and Finish
  // calls are then refused.
  bool failed = false;
};

OpenStream::OpenStream() = default;
OpenStream::OpenStream(OpenStream&&) noexcept = default;
OpenStream& OpenStream::operator=(OpenStream&&) noexcept = default;
OpenStream::~OpenStream() = default;

base::Result<OpenStream> OpenStream::New(const ObjectCipher& cipher, std::string_view kind,
                                         std::string_view object_id, Sink out) {
  internal::EnsureSodium();
  OpenStream o;
  o.st_ = std::unique_ptr<State>(
      new State{cipher, std::string(kind), std::string(object_id), std::move(out)});
  return o;
}

base::Status OpenStream::Write(base::ByteView piece) {
  State& s = *st_;
  if (s.failed) return base::Fail(base::Error::New("crypto: open stream already failed"));
  // The header (version, kind length, kind, id length, id), then the nonce.
  auto need = [&]() -> size_t {
    // Returns the total head length required as far as it is known. For kind "log" and a 36-byte
    // id it grows from 2 to 6 to 66, and each length byte is read only after it has arrived.
    if (s.head.size() < 2) return 2;
    size_t k = s.head[1];
    if (s.head.size() < 3 + k) return 3 + k;
    return 3 + k + s.head[2 + k] + kNonceSize;
  };
  while (!s.started && !piece.empty()) {
    size_t take = std::min(piece.size(), need() - s.head.size());
    s.head.insert(s.head.end(), piece.begin(), piece.begin() + static_cast<ptrdiff_t>(take));
    piece = piece.subspan(take);
    // Either the next field is now known to be needed or the piece is used up; in the latter case
    // the loop ends and the next Write resumes from `head`.
    if (s.head.size() < need()) continue;
    auto h = CheckHeader(s.head, s.kind, s.id);
    if (!h) {
      s.failed = true;
      return base::Fail(h.error());
    }
    std::array<uint8_t, kKeySize> key = s.cipher.ObjectKey(s.kind, s.id);
    s.aead.Init(key, base::ByteView(s.head.data() + h->Size, kNonceSize),
                base::ByteView(s.head.data(), h->Size));
    sodium_memzero(key.data(), key.size());
    s.started = true;
  }
  if (piece.empty()) return base::Ok();

  // Everything but the last 16 bytes seen so far is ciphertext.
  auto decrypt = [&](base::ByteView ct) -> base::Status {
    // Authenticates the ciphertext, as the sealing side does, before it is decrypted in steps of
    // at most 256 KiB, which bounds `buf`.
    crypto_onetimeauth_poly1305_update(&s.aead.poly, ct.data(), ct.size());
    constexpr size_t kPiece = 256 << 10;
    while (!ct.empty()) {
      size_t n = std::min(ct.size(), kPiece);
      s.buf.resize(n);
      s.aead.Xor(ct.data(), s.buf.data(), n);
      if (auto st = s.out(base::ByteView(s.buf.data(), n)); !st) {
        s.failed = true;
        return st;
      }
      ct = ct.subspan(n);
    }
    return base::Ok();
  };
  // With 16 or more new bytes, everything held must be ciphertext and goes first to keep the
  // order. Holding 16 and receiving 100 decrypts 16 + 84 and holds the last 16.
  if (piece.size() >= kTagSize) {
    VL_TRY(decrypt(base::ByteView(s.held, s.held_len)));
    VL_TRY(decrypt(piece.first(piece.size() - kTagSize)));
    std::memcpy(s.held, piece.data() + piece.size() - kTagSize, kTagSize);
    s.held_len = kTagSize;
    return base::Ok();
  }
  size_t total = s.held_len + piece.size();
  if (total > kTagSize) {
    // Holding 10 and receiving 9 makes 19, so 3 bytes spill, 7 move to the front and the 9 are
    // appended. As the piece is under 16 bytes, spill stays below held_len.
    size_t spill = total - kTagSize;  // from the front of `held`
    VL_TRY(decrypt(base::ByteView(s.held, spill)));
    std::memmove(s.held, s.held + spill, s.held_len - spill);
    s.held_len -= spill;
  }
  std::memcpy(s.held + s.held_len, piece.data(), piece.size());
  s.held_len += piece.size();
  return base::Ok();
}

base::Status OpenStream::Finish() {
  State& s = *st_;
  if (s.failed) return base::Fail(base::Error::New("crypto: open stream already failed"));
  if (!s.started) {
    // A short blob fails as Open reports it: header problems first.
    VL_TRY(CheckHeader(s.head, s.kind, s.id));
    return base::Fail(base::Error::New("crypto: blob truncated"));
  }
  // The header and nonce arrived, but too few bytes followed to form a tag.
  if (s.held_len < kTagSize) return base::Fail(base::Error::New("crypto: blob truncated"));
  uint8_t tag[kTagSize];
  s.aead.Tag(tag);
  s.failed = true;  // nothing may follow
  // Compares in constant time, so timing does not reveal how many tag bytes matched.
  if (crypto_verify_16(tag, s.held) != 0) return base::Fail(ErrAuthentication);
  return base::Ok();
}

}  // namespace vellumark::crypto
