/*
 * Exercises the key hierarchy from the bottom up: the HKDF and Argon2id primitives, password keys
 * and their limits, sealed objects, ADK wraps, and recovery phrases. Known-answer tests feed
 * fixtures or published vectors through entry points that take a fixed nonce, because the public
 * sealing and wrapping calls draw a random one and their output cannot be compared with a stored
 * blob. Round-trip tests then run those public calls under fresh keys. Error tests compare
 * complete error texts, often on input with several faults at once, so rewording an error or
 * reordering the checks makes them fail. The nonce test also forks the process, and its child must
 * leave without returning to the test runner.
 */
#include "crypto/crypto.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing.h"
#include "crypto/internal.h"
#include "crypto/testdata/fixtures.h"

namespace vellumark::crypto {
namespace {

using base::testing::FailedWith;
using base::testing::FailedWithText;
using testdata::Fixtures;
using testdata::Hex;

// The decoded value is dereferenced without a check, so the argument must be valid hex.
base::Bytes H(std::string_view hex) { return *base::HexDecode(hex); }
// Copies the whole input into a 24-byte array, so the input must not be longer than kNonceSize; a
// shorter one would leave zeros at the end.
std::array<uint8_t, kNonceSize> Nonce(const base::Bytes& b) {
  std::array<uint8_t, kNonceSize> n{};
  std::copy(b.begin(), b.end(), n.begin());
  return n;
}
// The ADK under which the fixture blobs and wraps were made. Tests that don't compare with
// fixtures mostly draw their own from NewADK.
base::Bytes Adk() { return Hex(Fixtures()["adk"]); }

// RFC 5869, appendix A, test cases 1 to 3 (SHA-256).
TEST(Hkdf, Rfc5869Vectors) {
  // The output lengths are not multiples of the 32-byte hash, so the last block has to be cut: 42
  // bytes take one full block plus 10 bytes, and 82 bytes take two full blocks plus 18.
  struct Case {
    const char* name;
    base::Bytes ikm, salt, info;
    size_t len;
    const char* okm;
  } cases[] = {
      {"basic", H("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), H("000102030405060708090a0b0c"),
       H("f0f1f2f3f4f5f6f7f8f9"), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"long inputs",
       H("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627"
         "28292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f"),
       H("606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f8081828384858687"
         "88898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf"),
       H("b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7"
         "d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"),
       82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"empty salt and info",
       H("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
       {},
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Hkdf takes the wanted length from the size of its output span, so the buffer must have its
    // final size before the call.
    base::Bytes out(c.len);
    VL_ASSERT_OK(internal::Hkdf(c.ikm, c.salt, c.info, out));
    EXPECT_EQ(base::HexEncode(out), c.okm);
  }
  // HKDF numbers its blocks with a single byte starting at 1, which caps the output at 255 * 32 =
  // 8160 bytes. This asks for 8161, one byte more, and must get an error rather than a wrapped
  // counter.
  base::Bytes too_long(255 * 32 + 1);
  EXPECT_FALSE(internal::Hkdf({}, {}, {}, too_long).has_value());
}

// RFC 9106, section 5.3 (Argon2id with secret and associated data).
TEST(Argon2id, Rfc9106Vector) {
  // The vector needs the raw function: DeriveMasterKey accepts neither a secret nor associated
  // data, and 32 KiB is far below the 8192 KiB that ValidateKDFParams demands. It is also the
  // least memory Argon2 allows for 4 lanes, 8 KiB for each.
  base::Bytes out(32);
  VL_ASSERT_OK(internal::Argon2id(base::Bytes(32, 0x01), base::Bytes(16, 0x02),
                                  base::Bytes(8, 0x03), base::Bytes(12, 0x04), 3, 32, 4, out));
  EXPECT_EQ(base::HexEncode(out),
            "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// Master keys computed by the argon2 command-line tool, including the default parameters.
TEST(DeriveMasterKey, MatchesArgon2Tool) {
  for (const auto& c : Fixtures()["kdf"]) {
    // The fixtures supply the three cost settings; version 1 and key length 32 are fixed because
    // validation accepts no other values in the cases tested here.
    KDFParams p{1, c["time_cost"].get<uint32_t>(), c["memory_kib"].get<uint32_t>(),
                c["parallelism"].get<uint8_t>(), 32};
    // Parallelism is a uint8_t, which a stream would print as a character, hence the cast to int.
    SCOPED_TRACE(testing::Message()
                 << "t=" << p.TimeCost << " m=" << p.MemoryKiB << " p=" << int(p.Parallelism));
    VL_ASSERT_OK_AND_ASSIGN(MasterKey mk, DeriveMasterKey(Hex(c["password"]), Hex(c["salt"]), p));
    EXPECT_EQ(mk, Hex(c["master_key"]));
    // Derived from the master key just computed, so the pair of checks covers the whole path from
    // password to server credential.
    VL_ASSERT_OK_AND_ASSIGN(AuthSecret as, DeriveAuthSecret(mk));
    EXPECT_EQ(as, Hex(c["auth_secret"]));
  }
}

// A trailing space must change the key. If the password were trimmed or normalised anywhere on the
// way, both calls would agree, and master keys derived elsewhere from the exact bytes would no
// longer match.
TEST(DeriveMasterKey, PasswordBytesAreTakenAsGiven) {
  base::Bytes salt(32, 7);
  // Passes, memory and lanes all sit at their lower limits, which keeps the two derivations quick.
  KDFParams p{1, 1, 8192, 1, 32};
  auto a = DeriveMasterKey(base::AsBytes("secret"), salt, p);
  auto b = DeriveMasterKey(base::AsBytes("secret "), salt, p);
  VL_ASSERT_OK(a);
  VL_ASSERT_OK(b);
  EXPECT_NE(*a, *b);
}

TEST(DeriveMasterKey, SaltIsCheckedBeforeParameters) {
  // These parameters would fail validation by themselves, so getting the salt error for the
  // 16-byte salt proves that the salt is looked at first. The second call has a good salt and lets
  // the parameter error through.
  KDFParams bad{9, 0, 0, 0, 0};
  EXPECT_THAT(DeriveMasterKey(base::AsBytes("pw"), base::Bytes(16), bad),
              FailedWithText("crypto: salt must be 32 bytes"));
  EXPECT_THAT(
      DeriveMasterKey(base::AsBytes("pw"), base::Bytes(32), KDFParams{1, 3, 4096, 4, 32}),
      FailedWithText("crypto: KDFParams.MemoryKiB must be in [8192, 2097152] KiB, got 4096"));
}

TEST(ValidateKDFParams, ReportsFirstViolatedRule) {
  // The first two valid rows sit on the lower and upper limits, and the rejected rows step just
  // past them, such as 8191 and 2097153 KiB. Rows with two faults pin the order: version 2 with
  // key length 16 reports the version, and 0 passes with 4096 KiB reports the passes.
  struct Case {
    KDFParams p;
    const char* want;  // nullptr: valid
  } cases[] = {
      {{1, 1, 8192, 1, 32}, nullptr},
      {{1, 64, 2097152, 16, 32}, nullptr},
      {kDefaultKDFParams, nullptr},
      {{2, 3, 262144, 4, 16}, "crypto: unsupported KDFParams version 2"},
      {{0, 3, 262144, 4, 32}, "crypto: unsupported KDFParams version 0"},
      {{1, 3, 262144, 4, 16}, "crypto: KDFParams.KeyLen must be 32, got 16"},
      {{1, 0, 4096, 4, 32}, "crypto: KDFParams.TimeCost must be in [1, 64], got 0"},
      {{1, 65, 262144, 4, 32}, "crypto: KDFParams.TimeCost must be in [1, 64], got 65"},
      {{1, 3, 8191, 4, 32}, "crypto: KDFParams.MemoryKiB must be in [8192, 2097152] KiB, got 8191"},
      {{1, 3, 2097153, 4, 32},
       "crypto: KDFParams.MemoryKiB must be in [8192, 2097152] KiB, got 2097153"},
      {{1, 3, 262144, 0, 32}, "crypto: KDFParams.Parallelism must be in [1, 16], got 0"},
      {{1, 3, 262144, 17, 32}, "crypto: KDFParams.Parallelism must be in [1, 16], got 17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << int(c.p.Version) << "," << c.p.TimeCost << "," << c.p.MemoryKiB << ","
                 << int(c.p.Parallelism) << "," << c.p.KeyLen);
    if (c.want == nullptr) {
      VL_EXPECT_OK(ValidateKDFParams(c.p));
    } else {
      EXPECT_THAT(ValidateKDFParams(c.p), FailedWithText(c.want));
    }
  }
}

TEST(Sealed, MatchesIndependentEncoder) {
  VL_ASSERT_OK_AND_ASSIGN(ObjectCipher cipher, ObjectCipher::New(Adk()));
  for (const auto& c : Fixtures()["sealed"]) {
    std::string kind = c["kind"], id = c["id"];
    SCOPED_TRACE(kind);
    // Checked apart from the blob so that a mismatch in key derivation can be told from one in the
    // header or the encryption.
    auto key = cipher.ObjectKey(kind, id);
    EXPECT_EQ(base::HexEncode(key), c["object_key"].get<std::string>());
    VL_ASSERT_OK_AND_ASSIGN(base::Bytes blob, cipher.SealWithNonce(kind, id, Hex(c["plaintext"]),
                                                                   Nonce(Hex(c["nonce"]))));
    EXPECT_EQ(base::HexEncode(blob), c["blob"].get<std::string>());
    // Opens the fixture's blob, not the one just sealed, and through the free function, so
    // decoding is tested independently of this code's own encoder.
    VL_ASSERT_OK_AND_ASSIGN(base::Bytes opened, Open(kind, id, Hex(c["blob"]), Adk()));
    EXPECT_EQ(opened, Hex(c["plaintext"]));
  }
}

TEST(Sealed, HeaderLayout) {
  // "imapcreds" with an empty id: 01 09 "imapcreds" 00.
  VL_ASSERT_OK_AND_ASSIGN(base::Bytes h, internal::EncodeHeader(1, kKindIMAPCreds, ""));
  EXPECT_EQ(base::HexEncode(h),
            "0109696d61706372656473"
            "00");
  // A "log" object with a UUID id: a 42-byte header, 82 bytes of overhead in all.
  std::string uuid = "0b7e5c1a-3f2d-4c8e-9a61-2d5f0e4b7c39";
  VL_ASSERT_OK_AND_ASSIGN(base::Bytes blob, Seal(kKindLog, uuid, base::Bytes(100, 'x'), Adk()));
  // The header is 3 fixed bytes plus 3 for "log" and 36 for the UUID, which makes 42. The 24-byte
  // nonce and 16-byte tag bring the overhead to 82, and 100 bytes of plaintext give 182.
  EXPECT_EQ(blob.size(), 182u);
  VL_ASSERT_OK_AND_ASSIGN(h, internal::EncodeHeader(1, kKindLog, uuid));
  EXPECT_EQ(h.size(), 42u);
  // The header stands unencrypted at the start of the blob, which is what lets Open report header
  // problems before it decrypts.
  EXPECT_TRUE(std::equal(h.begin(), h.end(), blob.begin()));
}

TEST(Sealed, RoundTripAndFreshNonces) {
  base::Bytes adk = *NewADK();
  base::Bytes pt = base::ToBytes("Bună ziua");
  auto a = Seal(kKindMsg, "id-1", pt, adk);
  auto b = Seal(kKindMsg, "id-1", pt, adk);
  VL_ASSERT_OK(a);
  VL_ASSERT_OK(b);
  // Kind, id, plaintext and key are the same in both calls, so the blobs can differ only through
  // the nonce.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*Open(kKindMsg, "id-1", *a, adk), pt);
  EXPECT_EQ(*Open(kKindMsg, "id-1", *b, adk), pt);

  VL_ASSERT_OK_AND_ASSIGN(base::Bytes empty, Seal(kKindFile, "f", {}, adk));
  // An empty plaintext is legal and still costs the full overhead: 3 header bytes, 24 of nonce and
  // 16 of tag make 43, plus 4 for "file" and 1 for "f".
  EXPECT_EQ(empty.size(), 43u + 4 + 1);
  VL_ASSERT_OK_AND_ASSIGN(base::Bytes opened, Open(kKindFile, "f", empty, adk));
  EXPECT_TRUE(opened.empty());

  // The cipher object and the free functions agree.
  VL_ASSERT_OK_AND_ASSIGN(ObjectCipher cipher, ObjectCipher::New(adk));
  EXPECT_EQ(*cipher.Open(kKindMsg, "id-1", *a), pt);
}

// Nonces come from a buffer per thread: never the same twice, across its refills, on
// other threads, or in the child of a fork (which copies the parent's buffer).
TEST(Sealed, NoncesAreNeverReused) {
  using N = std::array<uint8_t, kNonceSize>;
  // Uses EXPECT because a fatal ASSERT returns without a value and cannot be used in a lambda that
  // returns one.
  auto next = [] {
    N n{};
    EXPECT_TRUE(internal::RandomNonce(n).has_value());
    return n;
  };
  std::set<N> seen;
  // A thousand nonces draw 24,000 bytes on this thread; insert reports false as soon as one of
  // them repeats.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(next()).second) << i;
  N other{};
  // The join comes before the read of `other`, so the two threads never touch it at the same time.
  std::thread([&] { other = next(); }).join();
  EXPECT_TRUE(seen.insert(other).second);

  int fds[2];
  // The pipe must exist before the fork so that parent and child share it.
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    N n = next();
    // _exit skips the exit handlers and stream flushing inherited from the parent; returning or
    // calling exit would run the rest of the test program or its teardown a second time in the
    // child.
    _exit(write(fds[1], n.data(), n.size()) == static_cast<ssize_t>(n.size()) ? 0 : 1);
  }
  N child{};
  // A pipe delivers a write this small in one piece, so a single read gets the full 24 bytes.
  ASSERT_EQ(read(fds[0], child.data(), child.size()), static_cast<ssize_t>(child.size()));
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  close(fds[1]);
  // Drawn after the fork on purpose: a child that went on using its copy of the buffer would
  // produce exactly the nonce the parent takes next. Comparing with the earlier nonces alone would
  // miss that.
  N parent = next();
  EXPECT_NE(child, parent);
  EXPECT_TRUE(seen.insert(child).second);
}

TEST(Sealed, IdLengthLimits) {
  base::Bytes adk = *NewADK();
  // The header stores each length in one byte, so 255 is the longest id that fits and must survive
  // a round trip.
  std::string id255(255, 'i');
  VL_ASSERT_OK_AND_ASSIGN(base::Bytes blob, Seal(kKindMsg, id255, base::ToBytes("x"), adk));
  EXPECT_EQ(*Open(kKindMsg, id255, blob, adk), base::ToBytes("x"));
  EXPECT_THAT(Seal(kKindMsg, std::string(256, 'i'), {}, adk),
              FailedWithText("crypto: uuid exceeds 255 bytes (got 256)"));
  // Both strings are too long here, and the kind has to be the one reported.
  EXPECT_THAT(Seal(std::string(256, 'k'), std::string(300, 'i'), {}, adk),
              FailedWithText("crypto: kind \"" + std::string(256, 'k') + "\" exceeds 255 bytes"));
  EXPECT_THAT(Seal(kKindMsg, "x", {}, base::Bytes(16)),
              FailedWithText("crypto: adk must be 32 bytes, got 16"));
}

TEST(Sealed, OpenErrors) {
  base::Bytes adk = *NewADK();
  base::Bytes good = *Seal(kKindMsg, "m1", base::ToBytes("hello"), adk);
  // Eight bytes: version 1, length 3, "msg", length 2, "m1". It matches what the cases ask for, so
  // blobs built on it get past the header checks.
  base::Bytes header = *internal::EncodeHeader(1, kKindMsg, "m1");
  // Appends n filler bytes in place of nonce, ciphertext and tag.
  auto with_tail = [&](size_t n) {
    base::Bytes b = header;
    b.resize(b.size() + n, 0xAB);
    return b;
  };
  base::Bytes v2 = good;
  v2[0] = 2;
  // The rows walk through the checks in order. A blob that ends right after the kind is still
  // "truncated in kind", because that step also needs the id length byte. The row with version 2
  // and a cut kind reports the cut, so the lengths are parsed before the version is judged. After
  // the header at least 24 + 16 = 40 bytes must follow: 39 is a truncation, while 40 reaches
  // decryption and fails there.
  struct Case {
    const char* name;
    std::string kind, id;
    base::Bytes blob;
    std::string want;
  } cases[] = {
      {"empty", "msg", "m1", {}, "crypto: blob too short for header"},
      {"two bytes", "msg", "m1", {1, 3}, "crypto: blob too short for header"},
      {"kind cut", "msg", "m1", {1, 3, 'm', 's'}, "crypto: blob truncated in kind"},
      {"no id length", "msg", "m1", {1, 3, 'm', 's', 'g'}, "crypto: blob truncated in kind"},
      {"id cut", "msg", "m1", {1, 3, 'm', 's', 'g', 2, 'm'}, "crypto: blob truncated in uuid"},
      {"version 2", "msg", "m1", v2, "crypto: unsupported sealed version 2"},
      {"version after lengths", "msg", "m1", {2, 3, 'm', 's'}, "crypto: blob truncated in kind"},
      {"kind mismatch", "file", "m1", good, "crypto: kind mismatch (got \"msg\", want \"file\")"},
      {"uuid mismatch", "msg", "m2", good, "crypto: uuid mismatch (got \"m1\", want \"m2\")"},
      {"39 bytes after header", "msg", "m1", with_tail(39), "crypto: blob truncated"},
      {"40 bytes after header", "msg", "m1", with_tail(40),
       "chacha20poly1305: message authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Open(c.kind, c.id, c.blob, adk), FailedWithText(c.want));
  }
  // The header matches, so a wrong ADK shows up as an authentication failure and not as a header
  // error.
  EXPECT_THAT(Open(kKindMsg, "m1", good, *NewADK()), FailedWith(ErrAuthentication));
}

TEST(Sealed, EveryByteIsAuthenticated) {
  base::Bytes adk = *NewADK();
  base::Bytes blob = *Seal(kKindLog, "r1", base::ToBytes("payload"), adk);
  // Flips in the header are caught by comparison or parsing, for instance version 1 becoming 0 or
  // kind length 3 becoming 2; flips in the nonce, ciphertext or tag are left to the
  // authentication. The loop therefore accepts whichever error comes.
  for (size_t i = 0; i < blob.size(); ++i) {
    base::Bytes b = blob;
    b[i] ^= 0x01;
    EXPECT_FALSE(Open(kKindLog, "r1", b, adk).has_value()) << "byte " << i;
  }
  // Changing the stored id together with the expected id reaches decryption and fails.
  base::Bytes b = blob;
  // Index 7 is the second character of the id: version, kind length, three bytes of "log", id
  // length, then 'r' and '1'. With the expected id changed as well the comparison passes, but the
  // object key is derived from "log:r2" and no longer fits the ciphertext.
  b[3 + 3 + 1] = '2';  // "r1" -> "r2"
  EXPECT_THAT(Open(kKindLog, "r2", b, adk), FailedWith(ErrAuthentication));
}

TEST(Wrap, MatchesIndependentEncoder) {
  for (const auto& c : Fixtures()["wraps"]) {
    std::string tag = c["tag"];
    SCOPED_TRACE(tag);
    // The fixed nonce makes the wrap reproducible, so the whole blob can be compared.
    VL_ASSERT_OK_AND_ASSIGN(WrappedADK w, internal::WrapADKWithNonce(Adk(), Hex(c["kek"]), tag,
                                                                     Nonce(Hex(c["nonce"]))));
    EXPECT_EQ(w.FactorTag, tag);
    EXPECT_EQ(base::HexEncode(w.Blob), c["blob"].get<std::string>());
    EXPECT_EQ(w.Blob.size(), kWrapBlobSize);
    // Base64 turns each 3 bytes into 4 characters: 73 bytes fill 25 groups, the last one padded,
    // which gives 100.
    EXPECT_EQ(base::Base64Encode(w.Blob).size(), 100u);
    VL_ASSERT_OK_AND_ASSIGN(ADK adk, UnwrapADK(tag, w.Blob, Hex(c["kek"])));
    EXPECT_EQ(adk, Adk());
  }
}

TEST(Wrap, Errors) {
  // Any 32 random bytes can serve as a KEK, so NewADK supplies it too. The ADK itself later plays
  // the wrong KEK.
  base::Bytes adk = *NewADK(), kek = *NewADK();
  VL_ASSERT_OK_AND_ASSIGN(WrappedADK w, WrapADK(adk, kek, "device:AAAAAAAAAAAAAAAA"));
  EXPECT_EQ(*UnwrapADK("device:AAAAAAAAAAAAAAAA", w.Blob, kek), adk);

  base::Bytes v2 = w.Blob;
  v2[0] = 2;
  // Version, nonce and tag take 1 + 24 + 16 = 41 bytes, the shortest blob that is handed to
  // decryption. Cut to this length its last 16 bytes are not a valid tag, so it fails there, while
  // 40 bytes fail the length check.
  base::Bytes b41(w.Blob.begin(), w.Blob.begin() + 41);
  struct Case {
    const char* name;
    std::string tag;
    base::Bytes blob, kek;
    std::string want;
  } cases[] = {
      {"empty tag", "", w.Blob, kek, "crypto: WrappedADK has empty FactorTag"},
      {"40 bytes", "device:AAAAAAAAAAAAAAAA", base::Bytes(w.Blob.begin(), w.Blob.begin() + 40), kek,
       "crypto: wrapped adk too short"},
      {"41 bytes", "device:AAAAAAAAAAAAAAAA", b41, kek,
       "crypto: unwrap adk: chacha20poly1305: message authentication failed"},
      {"version 2", "device:AAAAAAAAAAAAAAAA", v2, kek, "crypto: unsupported wrap version 2"},
      {"other device", "device:BBBBBBBBBBBBBBBB", w.Blob, kek,
       "crypto: unwrap adk: chacha20poly1305: message authentication failed"},
      {"wrong kek", "device:AAAAAAAAAAAAAAAA", w.Blob, adk,
       "crypto: unwrap adk: chacha20poly1305: message authentication failed"},
      {"short kek", "device:AAAAAAAAAAAAAAAA", w.Blob, base::Bytes(31),
       "crypto: new XChaCha20-Poly1305: chacha20poly1305: bad key length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(UnwrapADK(c.tag, c.blob, c.kek), FailedWithText(c.want));
  }
  // The same failure as in the table, now matched by sentinel: callers must be able to recognise
  // ErrAuthentication behind the "crypto: unwrap adk: " prefix.
  EXPECT_THAT(UnwrapADK("device:BBBBBBBBBBBBBBBB", w.Blob, kek), FailedWith(ErrAuthentication));

  // A 41-byte blob whose tag authenticates an empty plaintext reaches the length check.
  base::Bytes forged(41);
  // Byte 0 is the version, bytes 1 to 24 stay zero as the nonce, and bytes 25 to 40 receive the
  // tag.
  forged[0] = 1;
  // The explicit length 8 keeps the terminating zero byte of "wrap/v1", which separates the label
  // from the factor tag. Without it the tag would not verify and the case would end in an
  // authentication error instead of the length check.
  const std::string ad = std::string("wrap/v1", 8) + "phrase";
  // With no message the call writes just the 16-byte tag, which exactly fills the rest of the
  // buffer.
  crypto_aead_xchacha20poly1305_ietf_encrypt(forged.data() + 25, nullptr, nullptr, 0,
                                             reinterpret_cast<const uint8_t*>(ad.data()), ad.size(),
                                             nullptr, forged.data() + 1, kek.data());
  EXPECT_THAT(UnwrapADK("phrase", forged, kek),
              FailedWithText("crypto: unwrapped adk has wrong length"));

  EXPECT_THAT(WrapADK(adk, kek, ""),
              FailedWithText("crypto: WrapADK requires a non-empty FactorTag"));
  EXPECT_THAT(WrapADK(adk, base::Bytes(16), "phrase"),
              FailedWithText("crypto: new XChaCha20-Poly1305: chacha20poly1305: bad key length"));
  EXPECT_THAT(WrapADK(base::Bytes(31), kek, "phrase"),
              FailedWithText("crypto: adk must be 32 bytes, got 31"));
}

TEST(Bip39, MatchesReferenceImplementation) {
  for (const auto& c : Fixtures()["bip39"]) {
    std::string words = c["mnemonic"];
    SCOPED_TRACE(words);
    // Encoding and decoding are compared with the fixture separately; a mere round trip would also
    // pass if both shared the same mistake.
    VL_ASSERT_OK_AND_ASSIGN(std::string m, internal::MnemonicFromEntropy(Hex(c["entropy"])));
    EXPECT_EQ(m, words);
    VL_ASSERT_OK_AND_ASSIGN(base::Bytes e, internal::EntropyFromMnemonic(words));
    EXPECT_EQ(e, Hex(c["entropy"]));
    VL_ASSERT_OK_AND_ASSIGN(base::Bytes kek, RecoveryPhraseKEK(words));
    EXPECT_EQ(kek, Hex(c["kek"]));
  }
}

// Vectors from the BIP-39 document itself.
TEST(Bip39, PublishedVectors) {
  // Each word carries 11 bits: 128 bits of entropy and 4 of checksum make 12 words, 256 and 8 make
  // 24. For 16 zero bytes the checksum bits are 0011, so the last word has index 3, "about", after
  // eleven times index 0, "abandon".
  struct Case {
    const char* entropy;
    const char* words;
  } cases[] = {
      {"00000000000000000000000000000000",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "about"},
      {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
       "legal winner thank year wave sausage worth useful legal winner thank yellow"},
      {"80808080808080808080808080808080",
       "letter advice cage absurd amount doctor acoustic avoid letter advice cage above"},
      {"ffffffffffffffffffffffffffffffff", "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon art"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    EXPECT_EQ(*internal::MnemonicFromEntropy(H(c.entropy)), c.words);
    EXPECT_EQ(*internal::EntropyFromMnemonic(c.words), H(c.entropy));
  }
  // A word's position is its 11-bit value, so the list needs 2^11 = 2048 entries in fixed order;
  // the first and last words guard against a shift.
  EXPECT_EQ(internal::EnglishWords().size(), 2048u);
  EXPECT_EQ(internal::EnglishWords().front(), "abandon");
  EXPECT_EQ(internal::EnglishWords().back(), "zoo");
}

TEST(RecoveryPhrase, InvalidPhrases) {
  const std::string good =
      "legal winner thank year wave sausage worth useful legal winner thank yellow";
  // Letter case is not folded, 11 and 13 words are not lengths BIP-39 knows, and the control
  // character \x01 is not white space, so it stays part of the last word and makes it unknown.
  const char* bad[] = {
      "",
      "legal winner thank year wave sausage worth useful legal winner thank thank",  // checksum
      "legal winner thank year wave sausage worth useful legal winner thank yelow",  // not a word
      "LEGAL WINNER THANK YEAR WAVE SAUSAGE WORTH USEFUL LEGAL WINNER THANK YELLOW",
      "legal winner thank year wave sausage worth useful legal winner thank",  // 11 words
      "legal winner thank year wave sausage worth useful legal winner thank yellow yellow",
      "legal winner thank year wave sausage worth useful legal winner thank yellow\x01",
  };
  for (const char* p : bad) {
    SCOPED_TRACE(p);
    // The same text for each kind of mistake: the error does not tell a bad checksum from an
    // unknown word or a wrong count.
    EXPECT_THAT(RecoveryPhraseKEK(p), FailedWithText("crypto: invalid recovery phrase"));
    EXPECT_THAT(RecoveryPhraseKEK(p), FailedWith(ErrInvalidRecoveryPhrase));
  }
  VL_ASSERT_OK_AND_ASSIGN(base::Bytes kek, RecoveryPhraseKEK(good));
  // Leading, trailing and repeated blanks, tabs, line ends, the no-break space U+00A0 and the
  // ideographic space U+3000 count as separators. The KEK comes from the decoded entropy and not
  // from the text, so these spellings must give the same key.
  const char* spellings[] = {
      "  legal winner\tthank year\nwave sausage  worth useful\r\nlegal winner thank yellow \n",
      "legal\u00a0winner\u3000thank year wave sausage worth useful legal winner thank yellow",
  };
  for (const char* s : spellings) {
    SCOPED_TRACE(s);
    EXPECT_EQ(*RecoveryPhraseKEK(s), kek);
  }
}

TEST(RecoveryPhrase, NewPhraseIsTwelveWordsWithItsKEK) {
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    VL_ASSERT_OK_AND_ASSIGN(NewPhrase p, NewRecoveryPhrase());
    size_t spaces = std::count(p.Phrase.begin(), p.Phrase.end(), ' ');
    // Eleven separators stand for twelve words.
    EXPECT_EQ(spaces, 11u);
    EXPECT_EQ(p.KEK.size(), 32u);
    // The KEK handed out with a new phrase must equal the one derived when the phrase is typed in
    // later; otherwise an ADK wrapped under it could not be recovered.
    EXPECT_EQ(*RecoveryPhraseKEK(p.Phrase), p.KEK);
    seen.insert(p.Phrase);
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST(Random, KeysAndSaltsAreFresh) {
  base::Bytes a = *NewADK(), b = *NewADK(), s = *NewArchiveSalt();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(s.size(), 32u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vellumark::crypto
