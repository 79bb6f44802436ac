#include "desktop/internal/imapclient/wire.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/format.h"
#include "base/utf8.h"

namespace vellumark::imapclient {
namespace {

// Nesting deeper than this is refused (a BODYSTRUCTURE is rarely deeper than 10).
constexpr int kMaxDepth = 100;

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

base::Error Malformed(std::string_view what) {
  return base::Errorf("imap: malformed response: %s", what);
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool AtEnd() const { return pos_ >= s_.size(); }
  // Precondition: not AtEnd(), as there is no bounds check.
  char Peek() const { return s_[pos_]; }
  size_t pos() const { return pos_; }
  void Seek(size_t p) { pos_ = p; }
  std::string_view Rest() const { return AtEnd() ? std::string_view() : s_.substr(pos_); }

  void SkipSpaces() {
    while (!AtEnd() && s_[pos_] == ' ') ++pos_;
  }

  // A word up to the next space (or the end).
  std::string_view Word() {
    size_t start = pos_;
    while (!AtEnd() && s_[pos_] != ' ') ++pos_;
    return s_.substr(start, pos_ - start);
  }

  // Values separated by spaces up to the end of the input.
  base::Result<std::vector<Value>> ValuesToEnd() {
    std::vector<Value> out;
    SkipSpaces();
    while (!AtEnd()) {
      out.push_back(VL_TRY(ReadValue(0)));
      SkipSpaces();
    }
    return out;
  }

  // Chooses the reader by the first character. A stray ')' falls through to ReadAtom, which
  // refuses it. Callers skip spaces first; `depth` counts the lists already open around this
  // value.
  base::Result<Value> ReadValue(int depth) {
    if (AtEnd()) return base::Fail(Malformed("unexpected end"));
    char c = Peek();
    if (c == '(') return ReadList(depth);
    if (c == '"') return ReadQuoted();
    if (c == '{') return ReadLiteral();
    return ReadAtom();
  }

 private:
  base::Result<Value> ReadList(int depth) {
    // ReadList and ReadValue call each other, so this limit bounds the stack a server can make us
    // use. The outermost list has depth 0, so 100 nested lists parse and the 101st fails.
    if (depth >= kMaxDepth) return base::Fail(Malformed("lists nested too deeply"));
    ++pos_;  // '('
    Value v;
    v.kind = Value::Kind::List;
    for (;;) {
      SkipSpaces();
      if (AtEnd()) return base::Fail(Malformed("unterminated list"));
      if (Peek() == ')') {
        ++pos_;
        return v;
      }
      // No space is required between elements: "((a)(b))" gives two inner lists, which is how
      // ENVELOPE writes its addresses.
      v.list.push_back(VL_TRY(ReadValue(depth + 1)));
    }
  }

  base::Result<Value> ReadQuoted() {
    ++pos_;  // '"'
    Value v;
    v.kind = Value::Kind::String;
    for (;;) {
      if (AtEnd()) return base::Fail(Malformed("unterminated quoted string"));
      char c = s_[pos_++];
      if (c == '"') return v;
      if (c == '\r' || c == '\n') return base::Fail(Malformed("line break in quoted string"));
      if (c == '\\') {
        if (AtEnd()) return base::Fail(Malformed("unterminated quoted string"));
        // The character after a backslash is taken as it is, so an escaped quote does not end the
        // string.
        c = s_[pos_++];
      }
      v.text.push_back(c);
    }
  }

  // Reads "{5}\r\nhello" as the string "hello". The content is taken by count, not scanned, so
  // quotes, parentheses and line breaks in it have no meaning.
  base::Result<Value> ReadLiteral() {
    ++pos_;  // '{'
    uint64_t n = 0;
    size_t digits = 0;
    while (!AtEnd() && std::isdigit(static_cast<unsigned char>(Peek()))) {
      // Checked before multiplying: up to this bound n * 10 + 9 still fits in 64 bits.
      if (n > (UINT64_MAX - 9) / 10) return base::Fail(Malformed("literal size too large"));
      n = n * 10 + static_cast<uint64_t>(Peek() - '0');
      ++pos_;
      ++digits;
    }
    if (digits == 0) return base::Fail(Malformed("literal without size"));
    if (!AtEnd() && Peek() == '+') ++pos_;
    if (AtEnd() || Peek() != '}') return base::Fail(Malformed("unterminated literal size"));
    ++pos_;
    if (!AtEnd() && Peek() == '\r') ++pos_;
    if (AtEnd() || Peek() != '\n') return base::Fail(Malformed("literal size not at end of line"));
    ++pos_;
    // Compares with what is left instead of computing pos_ + n, which could wrap for a huge n.
    if (n > s_.size() - pos_) return base::Fail(Malformed("truncated literal"));
    Value v;
    v.kind = Value::Kind::String;
    v.text.assign(s_.substr(pos_, n));
    pos_ += n;
    return v;
  }

  base::Result<Value> ReadAtom() {
    size_t start = pos_;
    while (!AtEnd()) {
      char c = Peek();
      if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '{' || c == '\r' || c == '\n') {
        break;
      }
      if (c == '[' && pos_ > start) {
        // A section such as BODY[HEADER.FIELDS (DATE FROM)] belongs to the atom.
        size_t close = s_.find(']', pos_);
        if (close == std::string_view::npos) return base::Fail(Malformed("unterminated section"));
        pos_ = close + 1;
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        return base::Fail(Malformed("control character"));
      }
      ++pos_;
    }
    if (pos_ == start) {
      return base::Fail(Malformed(base::Sprintf("unexpected character %q", s_.substr(pos_, 1))));
    }
    Value v;
    v.text.assign(s_.substr(start, pos_ - start));
    if (base::EqualFold(v.text, "NIL")) {
      v.kind = Value::Kind::Nil;
      v.text.clear();
      return v;
    }
    v.kind = Value::Kind::Atom;
    if (v.text.size() <= 19 && std::all_of(v.text.begin(), v.text.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c));
        })) {
      v.kind = Value::Kind::Number;
      for (char c : v.text) v.number = v.number * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

bool IsStatusName(std::string_view n) {
  return n == "OK" || n == "NO" || n == "BAD" || n == "BYE" || n == "PREAUTH";
}

// Data responses whose tokens the client reads; a parse error in any other is tolerated.
bool IsKnownData(std::string_view n) {
  static constexpr std::array<std::string_view, 12> kKnown = {
      "FETCH", "LIST",       "LSUB",   "STATUS",  "SEARCH", "ESEARCH",
      "FLAGS", "CAPABILITY", "EXISTS", "EXPUNGE", "RECENT", "ENABLED"};
  return std::find(kKnown.begin(), kKnown.end(), n) != kKnown.end();
}

// resp-text: an optional "[code args]" and free text.
void ParseRespText(Parser& p, Response& r) {
  p.SkipSpaces();
  std::string_view rest = p.Rest();
  if (!rest.empty() && rest.front() == '[') {
    // Without a closing bracket there is no code, and the whole remainder becomes the text.
    size_t close = rest.find(']');
    if (close != std::string_view::npos) {
      // For "[COPYUID 7 1:2 3:4] Done" this is "COPYUID 7 1:2 3:4": the code is COPYUID, the
      // arguments are the number 7 and the atoms 1:2 and 3:4, and the text is "Done".
      std::string_view inner = rest.substr(1, close - 1);
      size_t sp = inner.find(' ');
      r.code = Upper(inner.substr(0, sp));
      if (sp != std::string_view::npos) {
        auto args = Parser(inner.substr(sp + 1)).ValuesToEnd();
        // Arguments that do not parse are dropped, but the code is kept, so errors can still be
        // classified by it.
        if (args) r.codeArgs = std::move(*args);
      }
      rest.remove_prefix(close + 1);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    }
  }
  r.text.assign(rest);
}

}  // namespace

bool Value::IsAtom(std::string_view atom) const {
  return (kind == Kind::Atom || kind == Kind::Number) && base::EqualFold(text, atom);
}

// The view points into this Value and must not outlive it. Nil and List both give an empty view,
// so a caller that must tell them from an empty string has to check the kind.
std::string_view Value::Str() const {
  if (kind == Kind::Atom || kind == Kind::Number || kind == Kind::String) return text;
  return {};
}

base::Result<Response> ParseResponse(std::string_view frame) {
  Response r;
  if (frame.empty()) return base::Fail(Malformed("empty line"));
  Parser p(frame);
  if (frame.front() == '+') {
    r.kind = ResponseKind::Continuation;
    p.Seek(1);
    p.SkipSpaces();
    r.text.assign(p.Rest());
    return r;
  }
  std::string_view tag = p.Word();
  if (tag.empty()) return base::Fail(Malformed("missing tag"));
  if (tag == "*") {
    r.kind = ResponseKind::Untagged;
  } else {
    r.kind = ResponseKind::Tagged;
    r.tag.assign(tag);
  }
  p.SkipSpaces();
  std::string_view word = p.Word();
  if (word.empty()) return base::Fail(Malformed("missing response name"));
  // In "* 23 FETCH (...)" the number comes before the name. Parsing the word as a whole value
  // refuses mixtures such as "12abc", which would be an Atom.
  if (r.kind == ResponseKind::Untagged && std::isdigit(static_cast<unsigned char>(word[0]))) {
    auto num = Parser(word).ReadValue(0);
    if (!num || !num->IsNumber()) return base::Fail(Malformed("bad message number"));
    r.number = num->number;
    p.SkipSpaces();
    word = p.Word();
    if (word.empty()) return base::Fail(Malformed("missing response name"));
  }
  std::string name = Upper(word);
  if (!r.number && IsStatusName(name)) {
    r.status = std::move(name);
    // IMAP sends these two only untagged; a tagged response completes a command with OK, NO or
    // BAD.
    if (r.kind == ResponseKind::Tagged && (r.status == "BYE" || r.status == "PREAUTH")) {
      return base::Fail(Malformed("tagged " + r.status));
    }
    ParseRespText(p, r);
    return r;
  }
  if (r.kind == ResponseKind::Tagged) {
    return base::Fail(Malformed(base::Sprintf("tagged response with status %q", word)));
  }
  // Stored in upper case, so callers can compare it directly with names such as "FETCH".
  r.name = std::move(name);
  p.SkipSpaces();
  size_t fieldsAt = p.pos();
  auto fields = p.ValuesToEnd();
  if (fields) {
    r.fields = std::move(*fields);
  } else if (IsKnownData(r.name)) {
    return base::Fail(fields.error());
  } else {
    // The failed parse has moved the cursor, so go back and keep the complete remainder as text.
    // An unfamiliar extension response thus does not fail the command in progress.
    p.Seek(fieldsAt);
    r.text.assign(p.Rest());
  }
  return r;
}

base::Result<std::vector<Value>> ParseValues(std::string_view text) {
  return Parser(text).ValuesToEnd();
}

namespace {

// NIL means no addresses and gives an empty vector. Of the four elements the second, the source
// route, is dropped. NIL elements become empty strings, so group markers remain in the result as
// addresses without a host.
base::Result<std::vector<Address>> ParseAddressList(const Value& v) {
  std::vector<Address> out;
  if (v.IsNil()) return out;
  if (!v.IsList()) return base::Fail(Malformed("address list is not a list"));
  for (const Value& a : v.list) {
    if (!a.IsList() || a.list.size() != 4) return base::Fail(Malformed("bad address"));
    out.push_back(Address{std::string(a.list[0].Str()), std::string(a.list[2].Str()),
                          std::string(a.list[3].Str())});
  }
  return out;
}

}  // namespace

// Fields are taken by their fixed position; elements after the tenth are ignored. Strings are
// copied as sent: encoded words are not decoded and the Message-ID keeps its angle brackets.
base::Result<Envelope> ParseEnvelope(const Value& v) {
  if (!v.IsList() || v.list.size() < 10) return base::Fail(Malformed("bad envelope"));
  const auto& f = v.list;
  // Str() would silently turn a list into an empty string, so a list in a text field is refused
  // here. NIL is allowed and becomes empty.
  for (int i : {0, 1, 8, 9}) {
    if (f[i].IsList()) return base::Fail(Malformed("bad envelope field"));
  }
  Envelope e;
  e.date = f[0].Str();
  e.subject = f[1].Str();
  e.from = VL_TRY(ParseAddressList(f[2]));
  e.sender = VL_TRY(ParseAddressList(f[3]));
  e.replyTo = VL_TRY(ParseAddressList(f[4]));
  e.to = VL_TRY(ParseAddressList(f[5]));
  e.cc = VL_TRY(ParseAddressList(f[6]));
  e.bcc = VL_TRY(ParseAddressList(f[7]));
  e.inReplyTo = f[8].Str();
  e.messageID = f[9].Str();
  return e;
}

// Returns nullopt when a quoted string cannot carry the text (NUL, CR, LF or 8-bit bytes); the
// caller must then send it another way, such as a literal. An empty input gives a pair of quotes.
std::optional<std::string> QuoteArg(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u == 0 || u == '\r' || u == '\n' || u >= 0x80) return std::nullopt;
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

namespace {

// Modified base64: a character's index is its six-bit value, and ',' stands where ordinary base64
// has '/'. Encoding and decoding both use this table.
constexpr std::string_view kB64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

}  // namespace

// Decodes the code point at i and moves i past it. Requires i < s.size(). Invalid input gives
// U+FFFD and advances by one byte only, so a loop always progresses and picks up again at the next
// valid character. Example: E2 82 AC starts with 2, becomes 0x82, then 0x20AC.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = 0;
  char32_t cp = 0;
  if ((c & 0xe0) == 0xc0) {
    len = 2;
    cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3;
    cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4;
    cp = c & 0x07;
  } else {
    ++i;
    return 0xfffd;
  }
  if (i + len > s.size()) {
    ++i;
    return 0xfffd;
  }
  for (int k = 1; k < len; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) {
      ++i;
      return 0xfffd;
    }
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  // Smallest value allowed for each length, indexed by len. It refuses overlong forms: C0 80
  // decodes to 0, below the 0x80 that two bytes require.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    ++i;
    return 0xfffd;
  }
  i += len;
  return cp;
}

namespace {

// Writes the pending UTF-16 bytes as one shift, "&...-", without '=' padding, and empties them for
// the next run. For U+00C4 the bytes 00 C4 give the indexes 0, 12 and 16, hence "&AMQ-".
void FlushBase64(std::string& out, std::vector<uint8_t>& units) {
  if (units.empty()) return;
  out.push_back('&');
  size_t i = 0;
  for (; i + 3 <= units.size(); i += 3) {
    uint32_t n = (units[i] << 16) | (units[i + 1] << 8) | units[i + 2];
    for (int sh = 18; sh >= 0; sh -= 6) out.push_back(kB64[(n >> sh) & 63]);
  }
  size_t rem = units.size() - i;
  if (rem == 1) {
    uint32_t n = units[i] << 16;
    out.push_back(kB64[(n >> 18) & 63]);
    out.push_back(kB64[(n >> 12) & 63]);
  } else if (rem == 2) {
    uint32_t n = (units[i] << 16) | (units[i + 1] << 8);
    out.push_back(kB64[(n >> 18) & 63]);
    out.push_back(kB64[(n >> 12) & 63]);
    out.push_back(kB64[(n >> 6) & 63]);
  }
  out.push_back('-');
  units.clear();
}

}  // namespace

std::string EncodeMailboxName(std::string_view utf8) {
  std::string out;
  std::vector<uint8_t> units;  // UTF-16BE bytes of the pending run
  size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp = NextCodePoint(utf8, i);
    if (cp >= 0x20 && cp <= 0x7e) {
      // The pending run must go out before this character, or the order of the name would change.
      FlushBase64(out, units);
      out.push_back(static_cast<char>(cp));
      // A bare '&' would open a shift, so "AT&T" becomes "AT&-T".
      if (cp == '&') out.push_back('-');
      continue;
    }
    auto push16 = [&](char32_t u) {
      units.push_back(static_cast<uint8_t>(u >> 8));
      units.push_back(static_cast<uint8_t>(u & 0xff));
    };
    if (cp >= 0x10000) {
      // Splits into a surrogate pair: U+1F389 leaves 0xF389, whose upper bits give D83C and lower
      // ten bits DF89.
      cp -= 0x10000;
      push16(0xd800 + (cp >> 10));
      push16(0xdc00 + (cp & 0x3ff));
    } else {
      push16(cp);
    }
  }
  // Closes a run that reaches the end of the name.
  FlushBase64(out, units);
  return out;
}

base::Result<std::string> DecodeMailboxName(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return base::Fail(base::Errorf("imap: mailbox name %q: %s", s, why));
  };
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c > 0x7e) return bad("not 7-bit printable");
    if (c != '&') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // '-' is not in the base64 alphabet, so the first one ends the shift.
    size_t end = s.find('-', i + 1);
    if (end == std::string_view::npos) return bad("unterminated shift");
    if (end == i + 1) {
      out.push_back('&');
      i = end + 1;
      continue;
    }
    std::vector<uint8_t> bytes;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t k = i + 1; k < end; ++k) {
      size_t v = kB64.find(s[k]);
      if (v == std::string_view::npos) return bad("bad base64 character");
      // Old bits shift out at the top of acc, which does no harm: only the lowest `bits` bits are
      // still needed.
      acc = (acc << 6) | static_cast<uint32_t>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        bytes.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
      }
    }
    // Leftover bits must be zero padding and fewer than one whole character. "AMQ" has 18 bits:
    // two bytes and two zero bits.
    if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0) return bad("bad base64 padding");
    if (bytes.size() % 2 != 0) return bad("odd UTF-16 length");
    for (size_t k = 0; k < bytes.size(); k += 2) {
      char32_t u = (bytes[k] << 8) | bytes[k + 1];
      if (u >= 0xd800 && u <= 0xdbff) {
        if (k + 3 >= bytes.size()) return bad("lone surrogate");
        char32_t lo = (bytes[k + 2] << 8) | bytes[k + 3];
        if (lo < 0xdc00 || lo > 0xdfff) return bad("lone surrogate");
        u = 0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00);
        // Skips the low surrogate; the loop's own step covers the high one.
        k += 2;
      } else if (u >= 0xdc00 && u <= 0xdfff) {
        return bad("lone surrogate");
      } else if (u >= 0x20 && u <= 0x7e) {
        // EncodeMailboxName writes these characters directly, so this decoder does not accept them
        // in encoded form.
        return bad("printable ASCII inside a shift");
      }
      base::AppendUTF8(out, u);
    }
    i = end + 1;
  }
  return out;
}

// Joins runs of consecutive UIDs into ranges: {2, 3, 4, 7} gives "2:4,7". The order is kept and
// duplicates are not removed, so pass sorted, unique UIDs for the shortest set. An empty input
// gives an empty string, which is not a valid set in a command.
std::string FormatUIDSet(const std::vector<uint32_t>& uids) {
  std::string out;
  for (size_t i = 0; i < uids.size();) {
    size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!out.empty()) out.push_back(',');
    out += std::to_string(uids[i]);
    if (j > i) {
      out.push_back(':');
      out += std::to_string(uids[j]);
    }
    i = j + 1;
  }
  return out;
}

uint32_t ToUID(const Value& v) {
  if (!v.IsNumber() || v.number > UINT32_MAX) return 0;
  return static_cast<uint32_t>(v.number);
}

// Each pair of a FETCH response's item list, keyed by the upper-cased item name.
const Value* FetchItem(const Response& r, std::string_view name) {
  if (r.fields.empty() || !r.fields[0].IsList()) return nullptr;
  const auto& items = r.fields[0].list;
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    std::string_view key = items[i].Str();
    if (key.size() >= name.size() && items[i].kind == Value::Kind::Atom) {
      bool match = true;
      for (size_t k = 0; k < name.size() && match; ++k) {
        match = std::toupper(static_cast<unsigned char>(key[k])) == name[k];
      }
      // "BODY[]" also matches a reply that adds an origin ("BODY[]<0>").
      if (match && (key.size() == name.size() || key[name.size()] == '<')) return &items[i + 1];
    }
  }
  return nullptr;
}

}  // namespace vellumark::imapclient
