/*
 * Checks the piecewise streams against the one-shot functions, which serve as the reference: same
 * sealed bytes, same plaintext, same errors, same hash. Each comparison runs over several ways of
 * cutting the input, because the carried-over state between calls is where a streaming version can
 * differ. Inputs come from seeded generators, so a failure can be repeated.
 */
#include "crypto/stream.h"

#include <random>
#include <string>
#include <vector>

#include "base/testing.h"

namespace vellumark::crypto {
namespace {

using base::testing::FailedWith;
using base::testing::FailedWithText;

// The standard fixes the output of mt19937 for a given seed, so the bytes are the same on every
// run and platform.
base::Bytes Pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  base::Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

ObjectCipher Cipher() { return *ObjectCipher::New(Pattern(32, 7)); }

// Splits `n` bytes into pieces whose sizes follow `sizes` cyclically.
std::vector<std::pair<size_t, size_t>> Pieces(size_t n, const std::vector<size_t>& sizes) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t at = 0, i = 0;
  while (at < n) {
    // The last piece is cut to what remains. For 210 bytes and sizes 1, 200, 3 the lengths are 1,
    // 200, 3, 1, 5. With `n` 0 there are no pieces, so the stream goes straight to Finish.
    size_t len = std::min(n - at, sizes[i++ % sizes.size()]);
    out.emplace_back(at, len);
    at += len;
  }
  return out;
}

// Plaintext sizes around the 64-byte block and the 16-byte padding, and piece patterns
// that cut blocks at every kind of place.
const size_t kSizes[] = {0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 1000, 70001};
// Single bytes exercise each step of header parsing and tag holding; 63 then 65 stops one byte
// short of a block and then lands on a boundary at 128. The last entry exceeds every size above,
// so the input arrives in one call.
const std::vector<size_t> kSplits[] = {{1}, {7}, {64}, {63, 65}, {1, 200, 3}, {1 << 20}};

TEST(SealStream, SameBytesAsOneShotSealForEverySplit) {
  ObjectCipher c = Cipher();
  std::array<uint8_t, kNonceSize> nonce{};
  // The products run from 0 to 253, so all nonce bytes differ and a misplaced one changes the
  // result.
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(i * 11);
  for (size_t n : kSizes) {
    base::Bytes plain = Pattern(n, static_cast<uint32_t>(n));
    auto want = c.SealWithNonce(kKindFile, "id-1", plain, nonce);
    VL_ASSERT_OK(want);
    ASSERT_EQ(static_cast<int64_t>(want->size()), SealedSize(kKindFile, "id-1", n));
    for (const auto& split : kSplits) {
      SCOPED_TRACE(testing::Message() << "size " << n << " first piece " << split[0]);
      auto s = SealStream::NewWithNonce(c, kKindFile, "id-1", static_cast<int64_t>(n), nonce);
      VL_ASSERT_OK(s);
      base::Bytes got(s->Prefix().begin(), s->Prefix().end());
      for (auto [at, len] : Pieces(n, split)) {
        base::Bytes out(len);
        VL_ASSERT_OK(s->Update(base::ByteView(plain).subspan(at, len), out));
        got.insert(got.end(), out.begin(), out.end());
      }
      auto tag = s->Finish();
      VL_ASSERT_OK(tag);
      got.insert(got.end(), tag->begin(), tag->end());
      EXPECT_EQ(got, *want);
    }
  }
}

TEST(SealStream, RefusesMoreOrLessThanAnnounced) {
  ObjectCipher c = Cipher();
  auto more = SealStream::New(c, kKindFile, "x", 3);
  VL_ASSERT_OK(more);
  // As large as the input below, so the size-mismatch check passes and the announced-size check is
  // the one that fires.
  base::Bytes out(4);
  EXPECT_THAT(more->Update(base::Bytes(4), out),
              FailedWithText("crypto: more plaintext than the announced 3 bytes"));
  auto less = SealStream::New(c, kKindFile, "x", 3);
  VL_ASSERT_OK(less);
  out.resize(2);
  VL_ASSERT_OK(less->Update(base::Bytes(2), out));
  EXPECT_THAT(less->Finish(),
              FailedWithText("crypto: plaintext ended after 2 of the announced 3 bytes"));
  // Past the block counter's range the keystream would repeat.
  VL_EXPECT_OK(SealStream::New(c, kKindFile, "x", kMaxSealedPlaintext));
  // 2^38 - 64 is 274877906880, so this is one byte over. Both calls are cheap, as no buffer is
  // sized by the announced length.
  EXPECT_THAT(SealStream::New(c, kKindFile, "x", kMaxSealedPlaintext + 1),
              FailedWithText("crypto: 274877906881 bytes exceed the largest sealed object "
                             "(274877906880 bytes)"));
}

// Appends to `*plain`, so callers pass it empty. The first failing Write returns at once and
// Finish is not reached; an error found only at the end comes from Finish.
base::Status OpenInPieces(const ObjectCipher& c, std::string_view kind, std::string_view id,
                          base::ByteView blob, const std::vector<size_t>& split,
                          base::Bytes* plain) {
  auto o = VL_TRY(OpenStream::New(c, kind, id, [plain](base::ByteView p) {
    plain->insert(plain->end(), p.begin(), p.end());
    return base::Ok();
  }));
  for (auto [at, len] : Pieces(blob.size(), split)) VL_TRY(o.Write(blob.subspan(at, len)));
  return o.Finish();
}

TEST(OpenStream, OpensOneShotSealsForEverySplit) {
  ObjectCipher c = Cipher();
  for (size_t n : kSizes) {
    base::Bytes plain = Pattern(n, static_cast<uint32_t>(n) + 1);
    auto blob = c.Seal(kKindFile, "0f6c", plain);
    VL_ASSERT_OK(blob);
    for (const auto& split : kSplits) {
      SCOPED_TRACE(testing::Message() << "size " << n << " first piece " << split[0]);
      base::Bytes got;
      VL_ASSERT_OK(OpenInPieces(c, kKindFile, "0f6c", *blob, split, &got));
      EXPECT_EQ(got, plain);
    }
  }
}

// Every failure Open reports, reported the same way in pieces.
TEST(OpenStream, FailsLikeOpen) {
  ObjectCipher c = Cipher();
  base::Bytes blob = *c.Seal(kKindFile, "abc", Pattern(300, 3));
  auto flipped = [&](size_t at) {
    // Works on a copy, so each case has one changed bit and `blob` stays intact for the others.
    base::Bytes b = blob;
    b[at] ^= 1;
    return b;
  };
  // With a 4-byte kind and a 3-byte id the header is 10 bytes and the ciphertext starts at 34. So
  // index 12 lies in the nonce, 100 in the ciphertext, and a cut at 20 leaves 10 nonce bytes.
  struct Case {
    const char* name;
    base::Bytes blob;
    std::string kind, id;
  } cases[] = {
      {"altered ciphertext", flipped(100), "file", "abc"},
      {"altered tag", flipped(blob.size() - 1), "file", "abc"},
      {"altered nonce", flipped(3 + 4 + 3 + 2), "file", "abc"},
      {"truncated by one byte", base::Bytes(blob.begin(), blob.end() - 1), "file", "abc"},
      {"truncated in the nonce", base::Bytes(blob.begin(), blob.begin() + 20), "file", "abc"},
      {"truncated in the kind", base::Bytes(blob.begin(), blob.begin() + 4), "file", "abc"},
      {"empty", {}, "file", "abc"},
      {"other kind", blob, "msg", "abc"},
      {"other id", blob, "file", "abd"},
      {"other version", flipped(0), "file", "abc"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The expected text comes from Open itself, so the two cannot drift apart unnoticed.
    auto want = c.Open(tc.kind, tc.id, tc.blob);
    ASSERT_FALSE(want.has_value());
    for (const auto& split : kSplits) {
      // Not compared: plaintext may already have been handed out before the failure shows.
      base::Bytes got;
      auto st = OpenInPieces(c, tc.kind, tc.id, tc.blob, split, &got);
      EXPECT_THAT(st, FailedWithText(want.error().Text()));
      // Matching text alone would not prove that callers can recognize the error by its identity.
      if (want.error().Is(ErrAuthentication)) {
        EXPECT_THAT(st, FailedWith(ErrAuthentication));
      }
    }
  }
}

TEST(Sha256Stream, MatchesOneShotHash) {
  base::Bytes data = Pattern(100000, 9);
  Sha256Stream h;
  // The first two pieces end at 4096, a multiple of SHA-256's 64-byte block; the third ends at
  // 4429, inside one.
  for (auto [at, len] : Pieces(data.size(), {1, 4095, 333})) {
    h.Update(base::ByteView(data).subspan(at, len));
  }
  EXPECT_EQ(h.Final(), Sha256(data));
}

}  // namespace
}  // namespace vellumark::crypto
