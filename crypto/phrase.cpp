// The recovery phrase: BIP-39 (English list) over 128 bits of entropy, and the phrase KEK
// derived from the entropy alone.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include <sodium.h>

#include "base/format.h"
#include "crypto/crypto.h"
#include "crypto/internal.h"

namespace vellumark::crypto {
namespace internal {
// The English word list, compiled in from bip39_english.txt (checked by its SHA-256 at
// configure time): 2048 lines, each ending with a line feed.
extern const std::string_view kEnglishWordList;
}  // namespace internal

namespace {

// Turns random entropy into a list of words and back, and derives a key-encryption key from the
// entropy. Creating a phrase and entering one later meet in the same derivation, so both give the
// same key. Because the key comes from the entropy and not from the text, the kind and amount of
// white space between words does not matter. Encoding and decoding share one word table, built on
// first use, and must agree on bit order: highest bit first, 11 bits a word.
constexpr std::string_view kPhraseKEKInfo = "vellumark-archive/v1/phrase_kek";
constexpr size_t kWordCount = 2048;

struct WordList {
  std::vector<std::string_view> words;   // in list order (index = 11-bit value)
  std::vector<std::string_view> sorted;  // for lookup; the English list is already sorted
  std::vector<uint16_t> index_of_sorted;
};

// The static is built once, even with several threads calling. Its views point into the
// compiled-in list, so they stay valid as long as the program runs.
const WordList& Words() {
  static const WordList list = [] {
    WordList l;
    std::string_view rest = internal::kEnglishWordList;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      // When no line feed is left, the count is npos and substr takes the rest.
      l.words.push_back(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    // The list's hash is checked when the build is configured; this guards the parsing.
    if (l.words.size() != kWordCount) std::abort();
    std::vector<uint16_t> order(l.words.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint16_t>(i);
    // Sorts positions instead of words, so each sorted entry keeps its list index. The comparison
    // is the one the binary search in EntropyFromMnemonic uses; the two must stay the same.
    std::sort(order.begin(), order.end(),
              [&](uint16_t a, uint16_t b) { return l.words[a] < l.words[b]; });
    for (uint16_t i : order) {
      l.sorted.push_back(l.words[i]);
      l.index_of_sorted.push_back(i);
    }
    return l;
  }();
  return list;
}

// Length of the UTF-8 white-space character at s[i] (ASCII blanks and the Unicode spaces),
// or 0 when s[i] does not start one.
size_t SpaceAt(std::string_view s, size_t i) {
  // Reads past the end yield 0, which matches none of the bytes tested below, so a sequence cut
  // off at the end of the string is not a space.
  auto c = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  unsigned char b = c(0);
  if (b == ' ' || (b >= '\t' && b <= '\r')) return 1;
  if (b == 0xC2 && (c(1) == 0x85 || c(1) == 0xA0)) return 2;  // NEL, NO-BREAK SPACE
  if (b == 0xE1 && c(1) == 0x9A && c(2) == 0x80) return 3;    // OGHAM SPACE MARK
  if (b == 0xE2 && c(1) == 0x80) {
    unsigned char t = c(2);
    // These third bytes stand for U+2000 to U+200A, U+2028, U+2029 and U+202F.
    if ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;
  }
  if (b == 0xE2 && c(1) == 0x81 && c(2) == 0x9F) return 3;  // MEDIUM MATHEMATICAL SPACE
  if (b == 0xE3 && c(1) == 0x80 && c(2) == 0x80) return 3;  // IDEOGRAPHIC SPACE
  return 0;
}

// The returned views point into s and must not outlive it. Leading, trailing and repeated spaces
// give no empty words.
std::vector<std::string_view> SplitWords(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    size_t sp = SpaceAt(s, i);
    if (sp > 0) {
      if (in_word) out.push_back(s.substr(start, i - start));
      in_word = false;
      i += sp;
    } else {
      if (!in_word) start = i;
      in_word = true;
      ++i;
    }
  }
  if (in_word) out.push_back(s.substr(start));
  return out;
}

}  // namespace

namespace internal {

std::span<const std::string_view> EnglishWords() { return Words().words; }

base::Result<std::string> MnemonicFromEntropy(base::ByteView entropy) {
  if (entropy.size() < 16 || entropy.size() > 32 || entropy.size() % 4 != 0) {
    return base::Fail(
        base::Errorf("bip39: entropy of %d bytes is not 16, 20, 24, 28 or 32", entropy.size()));
  }
  const WordList& list = Words();
  std::array<uint8_t, 32> digest = Sha256(entropy);
  size_t ent_bits = entropy.size() * 8;
  // One checksum bit for each 32 bits of entropy: 16 bytes give 128 + 4 = 132 bits, or 12 words;
  // 32 bytes give 256 + 8 = 264 bits, or 24 words.
  size_t total_bits = ent_bits + ent_bits / 32;
  // Presents entropy and checksum as one bit string: positions from ent_bits on come from the
  // start of the digest.
  auto bit = [&](size_t k) -> unsigned {
    uint8_t byte = k < ent_bits ? entropy[k / 8] : digest[(k - ent_bits) / 8];
    return (byte >> (7 - k % 8)) & 1;
  };
  std::string out;
  for (size_t w = 0; w < total_bits / 11; ++w) {
    unsigned idx = 0;
    // Eleven bits reach at most 2047, so the index always fits the list.
    for (size_t k = 0; k < 11; ++k) idx = (idx << 1) | bit(w * 11 + k);
    if (w > 0) out += ' ';
    out += list.words[idx];
  }
  return out;
}

base::Result<base::Bytes> EntropyFromMnemonic(std::string_view phrase) {
  std::vector<std::string_view> words = SplitWords(phrase);
  size_t n = words.size();
  if (n < 12 || n > 24 || n % 3 != 0) {
    return base::Fail(base::Errorf("bip39: %d words is not 12, 15, 18, 21 or 24", n));
  }
  const WordList& list = Words();
  size_t total_bits = n * 11;
  // Exact, since each three words carry 33 bits: 12 words give 132 * 32 / 33 = 128.
  size_t ent_bits = total_bits * 32 / 33;
  std::array<uint8_t, 33> bits{};  // at most 264 bits
  for (size_t w = 0; w < n; ++w) {
    // The match is byte for byte, so a capital letter or an abbreviation is refused.
    auto it = std::lower_bound(list.sorted.begin(), list.sorted.end(), words[w]);
    if (it == list.sorted.end() || *it != words[w]) {
      return base::Fail(base::Errorf("bip39: word %d is not in the list", w + 1));
    }
    unsigned idx = list.index_of_sorted[static_cast<size_t>(it - list.sorted.begin())];
    for (size_t k = 0; k < 11; ++k) {
      size_t pos = w * 11 + k;
      // Bit 0 of word 1 lands at position 11, which is mask 0x10 in byte 1.
      if ((idx >> (10 - k)) & 1) bits[pos / 8] |= static_cast<uint8_t>(0x80 >> (pos % 8));
    }
  }
  base::Bytes entropy(bits.begin(), bits.begin() + ent_bits / 8);
  std::array<uint8_t, 32> digest = Sha256(entropy);
  // Compares the 4 to 8 bits after the entropy with the start of its digest. This catches most
  // wrong or swapped words that are themselves in the list.
  for (size_t k = 0; k < total_bits - ent_bits; ++k) {
    size_t pos = ent_bits + k;
    unsigned have = (bits[pos / 8] >> (7 - pos % 8)) & 1;
    unsigned want = (digest[k / 8] >> (7 - k % 8)) & 1;
    if (have != want) {
      sodium_memzero(entropy.data(), entropy.size());
      sodium_memzero(bits.data(), bits.size());
      return base::Fail(base::Error::New("bip39: checksum mismatch"));
    }
  }
  sodium_memzero(bits.data(), bits.size());
  return entropy;
}

base::Result<base::Bytes> KEKFromEntropy(base::ByteView entropy) {
  base::Bytes kek(kKeySize);
  VL_TRY(Hkdf(entropy, {}, base::AsBytes(kPhraseKEKInfo), kek));
  return kek;
}

}  // namespace internal

base::Result<NewPhrase> NewRecoveryPhrase() {
  base::Bytes entropy(16);
  VL_TRYF(RandomFill(entropy), "crypto: bip39 entropy: %w");
  NewPhrase out;
  auto phrase = internal::MnemonicFromEntropy(entropy);
  if (!phrase) {
    base::Wipe(entropy);
    return base::Fail(base::Errorf("crypto: bip39 mnemonic: %w", phrase.error()));
  }
  out.Phrase = std::move(*phrase);
  auto kek = internal::KEKFromEntropy(entropy);
  // Wiped before the result is examined, so the entropy is cleared whether or not the derivation
  // worked.
  base::Wipe(entropy);
  out.KEK = VL_TRY(std::move(kek));
  return out;
}

base::Result<base::Bytes> RecoveryPhraseKEK(std::string_view phrase) {
  auto entropy = internal::EntropyFromMnemonic(phrase);
  // Word count, unknown word and checksum errors all become this one error, so callers do not
  // learn which check failed.
  if (!entropy) return base::Fail(ErrInvalidRecoveryPhrase);
  auto kek = internal::KEKFromEntropy(*entropy);
  base::Wipe(*entropy);
  return kek;
}

}  // namespace vellumark::crypto
