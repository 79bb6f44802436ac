/*
 * Turns change-log payloads into JSON text and back, with one `Fields` list per payload type that
 * names its keys. The list is a template over a visitor: `Encoder` writes the fields into a JSON
 * object, while `Decoder` and `FastDecoder` fill them from parsed input. `Decode` first tries
 * `FlatObject` with `FastDecoder`, and when either refuses the input it starts again with the
 * general reader, which alone produces errors. The fast path may therefore refuse anything, but
 * what it accepts must match the general result.
 */
#include "desktop/internal/changelog/payloads.h"

#include "base/json.h"
#include "base/utf8.h"

namespace vellumark::changelog {
namespace {

// Values for the `always` argument in the field lists. They matter only to `Encoder`; both
// decoders ignore them, so a missing kAlways key is not refused by the visitor.
constexpr bool kAlways = true;
constexpr bool kOmitEmpty = false;

// The writing visitor. Its methods take const references where the decoders take mutable ones, so
// the same `Fields` call compiles for either direction. Keys enter the object in the order of the
// field list.
class Encoder {
 public:
  void Str(const char* key, const std::string& v, bool always) {
    if (always || !v.empty()) j_[key] = v;
  }
  void Int(const char* key, const int64_t& v, bool always) {
    if (always || v != 0) j_[key] = v;
  }
  void Bool(const char* key, const bool& v, bool always) {
    if (always || v) j_[key] = v;
  }
  void List(const char* key, const std::optional<std::vector<std::string>>& v) {
    if (v.has_value()) j_[key] = *v;
  }
  // Presence decides here, not content: a present empty text is written as an empty text, and only
  // an absent one drops the key.
  void OptStr(const char* key, const std::optional<std::string>& v) {
    if (v.has_value()) j_[key] = *v;
  }
  std::string Text() {
    std::string out = base::EncodeJSON(j_);
    out.pop_back();  // the line feed
    return out;
  }

 private:
  base::OrderedJson j_ = base::OrderedJson::object();
};

// The reading visitor of the general path. Its calls return nothing; the outcome is collected in
// the `FieldReader`, and `DecodeGeneral` asks for it with `Done` after the last field.
class Decoder {
 public:
  explicit Decoder(base::FieldReader& r) : r_(r) {}
  void Str(const char* key, std::string& v, bool) { r_.Str(key, &v); }
  void Int(const char* key, int64_t& v, bool) { r_.Int(key, &v); }
  void Bool(const char* key, bool& v, bool) { r_.Bool(key, &v); }
  void OptStr(const char* key, std::optional<std::string>& v) { r_.OptStr(key, &v); }
  void List(const char* key, std::optional<std::vector<std::string>>& v) {
    const base::Json* found = r_.Find(key);
    // A missing key and a null both leave the list absent, while an empty array gives a present,
    // empty list.
    if (found == nullptr || found->is_null()) return;
    std::vector<std::string> list;
    r_.StrList(key, &list);
    v = std::move(list);
  }

 private:
  base::FieldReader& r_;
};

// One field list per payload serves both directions.

template <typename V>
void Fields(V& v, MsgAddedPayload& p) {
  // The key texts are the stored format: a renamed key would no longer match the records already
  // written. The order of calls sets only the order of writing, since both decoders look keys up
  // by name.
  v.Str("msg_uuid", p.MsgUUID, kAlways);
  v.Str("account_uuid", p.AccountUUID, kAlways);
  v.Str("folder_uuid", p.FolderUUID, kOmitEmpty);
  v.Str("rfc822_message_id", p.RFC822MessageID, kOmitEmpty);
  v.Str("subject", p.Subject, kOmitEmpty);
  v.Str("sender", p.Sender, kOmitEmpty);
  v.Str("snippet", p.Snippet, kOmitEmpty);
  v.Int("sent_at", p.SentAt, kOmitEmpty);
  v.Int("size_ciphertext", p.SizeCiphertext, kAlways);
  v.Bool("has_attachment", p.HasAttachment, kOmitEmpty);
  v.Str("content_digest", p.ContentDigest, kOmitEmpty);
  v.Int("content_size", p.ContentSize, kOmitEmpty);
  // Unlike the texts above, this field keeps "no flags" (present and empty) apart from "not known"
  // (absent).
  v.OptStr("flags", p.Flags);
}
template <typename V>
void Fields(V& v, MsgFolderPayload& p) {
  v.Str("msg_uuid", p.MsgUUID, kAlways);
  v.Str("folder_uuid", p.FolderUUID, kAlways);
}
template <typename V>
void Fields(V& v, MsgMovedPayload& p) {
  v.Str("msg_uuid", p.MsgUUID, kAlways);
  // An empty folder is left out here, whereas `MsgFolderPayload` writes its folder even when
  // empty.
  v.Str("folder_uuid", p.FolderUUID, kOmitEmpty);
}
template <typename V>
void Fields(V& v, MsgDeletedPayload& p) {
  v.Str("msg_uuid", p.MsgUUID, kAlways);
  v.Str("rule_id", p.RuleID, kOmitEmpty);
  v.Int("binned_at", p.BinnedAt, kOmitEmpty);
  v.Int("deleted_at", p.DeletedAt, kOmitEmpty);
}
template <typename V>
void Fields(V& v, FileAddedPayload& p) {
  v.Str("file_uuid", p.FileUUID, kAlways);
  v.Str("folder_uuid", p.FolderUUID, kOmitEmpty);
  v.Str("name", p.Name, kAlways);
  v.Str("mime", p.MIME, kOmitEmpty);
  v.Int("size_ciphertext", p.SizeCiphertext, kAlways);
  v.Int("created_at", p.CreatedAt, kAlways);
  v.Int("updated_at", p.UpdatedAt, kAlways);
  v.Str("content_hash", p.ContentHash, kOmitEmpty);
}
template <typename V>
void Fields(V& v, FileMovedPayload& p) {
  v.Str("file_uuid", p.FileUUID, kAlways);
  v.Str("folder_uuid", p.FolderUUID, kOmitEmpty);
  // An empty name is omitted, so after decoding it cannot be told from a name that was not sent.
  v.Str("name", p.Name, kOmitEmpty);
  v.Int("updated_at", p.UpdatedAt, kAlways);
}
template <typename V>
void Fields(V& v, FileDeletedPayload& p) {
  v.Str("file_uuid", p.FileUUID, kAlways);
  v.Int("deleted_at", p.DeletedAt, kOmitEmpty);
}
template <typename V>
void Fields(V& v, FolderCreatedPayload& p) {
  v.Str("tree", p.Tree, kAlways);
  v.Str("folder_uuid", p.FolderUUID, kAlways);
  v.Str("parent_uuid", p.ParentUUID, kOmitEmpty);
  v.Str("name", p.Name, kAlways);
  v.Str("account_uuid", p.AccountUUID, kOmitEmpty);
}
template <typename V>
void Fields(V& v, FolderRenamedPayload& p) {
  v.Str("tree", p.Tree, kAlways);
  v.Str("folder_uuid", p.FolderUUID, kAlways);
  v.Str("name", p.Name, kAlways);
}
template <typename V>
void Fields(V& v, FolderDeletedPayload& p) {
  v.Str("tree", p.Tree, kAlways);
  v.Str("folder_uuid", p.FolderUUID, kAlways);
}
template <typename V>
void Fields(V& v, AccountAddedPayload& p) {
  v.Str("account_uuid", p.AccountUUID, kAlways);
  v.Str("display_name", p.DisplayName, kOmitEmpty);
  v.Str("email", p.Email, kOmitEmpty);
  v.Str("provider", p.Provider, kOmitEmpty);
  v.Str("host", p.Host, kOmitEmpty);
  // Port 0 and a missing port read back the same, as do a false `requires_app_pw` and a missing
  // one.
  v.Int("port", p.Port, kOmitEmpty);
  v.Bool("requires_app_pw", p.RequiresAppPW, kOmitEmpty);
  v.Str("credential_uuid", p.CredentialUUID, kOmitEmpty);
  v.Str("credential_type", p.CredentialType, kOmitEmpty);
  v.Str("secret_ciphertext", p.SecretCiphertext, kOmitEmpty);
  v.Str("device_id", p.DeviceID, kOmitEmpty);
}
template <typename V>
void Fields(V& v, AccountUpdatedPayload& p) {
  v.Str("account_uuid", p.AccountUUID, kAlways);
  // Omission hides clearing: an update that sets one of these fields to empty, 0 or false decodes
  // exactly like one that does not mention it.
  v.Str("display_name", p.DisplayName, kOmitEmpty);
  v.Str("provider", p.Provider, kOmitEmpty);
  v.Str("host", p.Host, kOmitEmpty);
  v.Int("port", p.Port, kOmitEmpty);
  v.Bool("requires_app_pw", p.RequiresAppPW, kOmitEmpty);
}
template <typename V>
void Fields(V& v, AccountRemovedPayload& p) {
  v.Str("account_uuid", p.AccountUUID, kAlways);
}
template <typename V>
void Fields(V& v, CredentialUpdatedPayload& p) {
  v.Str("account_uuid", p.AccountUUID, kAlways);
  // The credential fields are written even when empty, while `AccountAddedPayload` leaves out the
  // empty ones.
  v.Str("credential_uuid", p.CredentialUUID, kAlways);
  v.Str("credential_type", p.CredentialType, kAlways);
  v.Str("secret_ciphertext", p.SecretCiphertext, kAlways);
}
template <typename V>
void Fields(V& v, CredentialRevokedPayload& p) {
  v.Str("account_uuid", p.AccountUUID, kAlways);
}
template <typename V>
void Fields(V& v, CursorAdvancedPayload& p) {
  v.Str("account_uuid", p.AccountUUID, kAlways);
  v.Str("folder_uuid", p.FolderUUID, kOmitEmpty);
  v.Int("uidvalidity", p.UIDValidity, kOmitEmpty);
  v.Int("uid_next", p.UIDNext, kOmitEmpty);
  v.Str("history_id", p.HistoryID, kOmitEmpty);
}
template <typename V>
void Fields(V& v, RetentionRulePayload& p) {
  v.Str("rule_id", p.RuleID, kAlways);
  v.Str("name", p.Name, kAlways);
  // Written even when false, so a disabled rule says so explicitly in its record.
  v.Bool("enabled", p.Enabled, kAlways);
  v.Int("max_age_days", p.MaxAgeDays, kOmitEmpty);
  v.Str("sender_kind", p.SenderKind, kOmitEmpty);
  v.Str("sender_value", p.SenderValue, kOmitEmpty);
  // This list call makes `FastDecoder` refuse every payload of this type, even one without the
  // key, so retention rules are read by the general decoder.
  v.List("folders", p.Folders);
  v.Str("created_device_id", p.CreatedDeviceID, kOmitEmpty);
  v.Int("created_at", p.CreatedAt, kOmitEmpty);
}
template <typename V>
void Fields(V& v, RetentionRuleDeletedPayload& p) {
  v.Str("rule_id", p.RuleID, kAlways);
}
template <typename V>
void Fields(V& v, RetentionConfigPayload& p) {
  // Zero is written out: a grace period of 0 gives an object with `grace_days` 0, not an empty
  // object.
  v.Int("grace_days", p.GraceDays, kAlways);
}
template <typename V>
void Fields(V& v, PurgeConfigPayload& p) {
  v.Bool("enabled", p.Enabled, kAlways);
  v.Int("older_than_days", p.OlderThanDays, kAlways);
}

template <typename T>
std::string EncodeAny(const T& p) {
  Encoder e;
  // `Fields` takes a mutable reference because the decoders share it, so a const payload has to be
  // copied first. `Encoder` leaves the copy unchanged.
  T copy = p;
  Fields(e, copy);
  return e.Text();
}

// Text that does not parse returns before `*p` is touched. After that `*p` is reset, so old values
// do not survive for missing keys, but an error from `Done` comes after fields have been assigned;
// callers must not use `*p` on failure.
template <typename T>
base::Status DecodeGeneral(base::ByteView b, T* p) {
  auto reader = VL_TRY(base::FieldReader::Parse(base::AsText(b)));
  Decoder d(reader);
  *p = T{};
  Fields(d, *p);
  return reader.Done();
}

// A reader of the shape producers write: one flat JSON object whose values are texts,
// integers, booleans or null. It accepts only input that the general decoder reads the
// same way: anything else (nested values, fractions, duplicate keys, malformed UTF-8,
// keys that are not exactly a field's name, too many keys) makes `Parse` or the field
// reads report failure, and the general decoder then gives the result or the error.
// Applying a large log decodes millions of payloads, and building a document for each
// cost more than a tenth of the apply time.
class FlatObject {
 public:
  enum class Kind { kNull, kText, kInt, kBool };
  // One key with its value. `number` holds integers and also booleans, as 1 or 0; `text` is
  // meaningful only for kText and may otherwise hold leftovers from an earlier parse. `key` points
  // into the parsed input, so it must not be used after that buffer is gone.
  struct Member {
    std::string_view key;
    Kind kind = Kind::kNull;
    std::string text;
    int64_t number = 0;
    bool used = false;
  };

  // Returns true only when the whole input is one object with nothing but white space around it.
  // After a false result the members are incomplete and must not be read. An empty object succeeds
  // with no members.
  bool Parse(std::string_view in) {
    in_ = in;
    pos_ = 0;
    size_ = 0;
    SkipSpace();
    if (!Eat('{')) return false;
    SkipSpace();
    if (Eat('}')) return AtEnd();
    for (;;) {
      if (size_ == kMaxMembers) return false;
      Member& m = members_[size_];
      // Slots are reused between parses, and `ReadValue` relies on this reset: null leaves the
      // kind as it is, and false leaves the number at 0.
      m.kind = Kind::kNull;
      m.number = 0;
      m.used = false;
      if (!ReadText(&key_)) return false;
      // Field names have no escapes, so a key is the text between its quotes.
      m.key = in_.substr(text_start_ + 1, pos_ - text_start_ - 2);
      if (m.key.size() != key_.size()) return false;
      for (size_t i = 0; i < size_; ++i) {
        if (members_[i].key == m.key) return false;
      }
      SkipSpace();
      if (!Eat(':')) return false;
      SkipSpace();
      if (!ReadValue(m)) return false;
      // Counted only once the value is complete, so the duplicate check above compares with
      // earlier members only.
      ++size_;
      SkipSpace();
      if (Eat('}')) return AtEnd();
      if (!Eat(',')) return false;
      // A trailing comma fails on the next round, where `ReadText` finds a brace instead of a
      // quote.
      SkipSpace();
    }
  }

  // The member with exactly this key, or nullptr.
  Member* Find(std::string_view key) {
    for (size_t i = 0; i < size_; ++i) {
      if (members_[i].key == key) return &members_[i];
    }
    return nullptr;
  }

  // A key that no field asked for makes this false, which leaves unknown keys to the general
  // decoder.
  bool AllUsed() const {
    for (size_t i = 0; i < size_; ++i) {
      if (!members_[i].used) return false;
    }
    return true;
  }

 private:
  // The longest field list, that of `MsgAddedPayload`, has 13 keys. A list with more than 16 would
  // still decode, but full payloads would take the general path.
  static constexpr size_t kMaxMembers = 16;

  bool AtEnd() {
    SkipSpace();
    return pos_ == in_.size();
  }
  void SkipSpace() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool Eat(char c) {
    if (pos_ < in_.size() && in_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Near the end of the input `substr` returns fewer characters and the comparison fails. It needs
  // `pos_` to be at most the input size, which holds throughout the class. What follows the word
  // is checked by the caller.
  bool EatWord(std::string_view w) {
    if (in_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }
  bool ReadValue(Member& m) {
    if (pos_ >= in_.size()) return false;
    char c = in_[pos_];
    if (c == '"') {
      m.kind = Kind::kText;
      return ReadText(&m.text);
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      m.kind = Kind::kInt;
      return ReadInt(&m.number);
    }
    if (EatWord("true")) {
      m.kind = Kind::kBool;
      m.number = 1;
      return true;
    }
    if (EatWord("false")) {
      m.kind = Kind::kBool;
      return true;
    }
    if (EatWord("null")) return true;
    return false;
  }

  // An integer without fraction or exponent that fits in 64 signed bits.
  bool ReadInt(int64_t* out) {
    bool negative = Eat('-');
    size_t start = pos_;
    uint64_t v = 0;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') {
      // Keeps `v * 10 + 9` within 64 unsigned bits. The limit, 1844674407370955160, is above any
      // prefix of a number that fits in int64_t, so no acceptable value is lost here.
      if (v > (UINT64_MAX - 9) / 10) return false;
      v = v * 10 + static_cast<uint64_t>(in_[pos_] - '0');
      ++pos_;
    }
    size_t digits = pos_ - start;
    // Refuses a lone minus sign and leading zeros such as 007, while a single 0 passes.
    if (digits == 0 || (digits > 1 && in_[start] == '0')) return false;
    if (pos_ < in_.size() && (in_[pos_] == '.' || in_[pos_] == 'e' || in_[pos_] == 'E')) {
      return false;
    }
    if (negative) {
      if (v > static_cast<uint64_t>(INT64_MAX))
        return false;  // -2^63 is left to the general reader
      *out = -static_cast<int64_t>(v);
    } else {
      if (v > static_cast<uint64_t>(INT64_MAX)) return false;
      *out = static_cast<int64_t>(v);
    }
    return true;
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool ReadHex4(uint32_t* out) {
    // `pos_` does not exceed the size, so the unsigned subtraction cannot wrap. The position moves
    // only after all four digits are valid; 00e9 gives 14 * 16 + 9 = 233.
    if (in_.size() - pos_ < 4) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = Hex(in_[pos_ + i]);
      if (h < 0) return false;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    pos_ += 4;
    *out = v;
    return true;
  }
  // Reads a quoted text and appends its decoded form, leaving `pos_` just after the closing quote.
  // A text that is cut off fails.
  bool ReadText(std::string* out) {
    if (!Eat('"')) return false;
    text_start_ = pos_ - 1;
    // Also gives a defined state to a string whose content `FastDecoder` moved out in an earlier
    // decode.
    out->clear();
    for (;;) {
      // Copy the run of plain ASCII in one step.
      size_t run = pos_;
      while (run < in_.size()) {
        unsigned char c = static_cast<unsigned char>(in_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out->append(in_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= in_.size()) return false;
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // JSON does not allow raw control characters inside a text.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        char32_t rune;
        size_t n = base::DecodeRune(in_, pos_, &rune);
        if (n == 0) return false;
        out->append(in_.data() + pos_, n);
        pos_ += n;
        continue;
      }
      // A backslash escape.
      ++pos_;
      if (pos_ >= in_.size()) return false;
      char e = in_[pos_++];
      switch (e) {
        case '"':
          out->push_back('"');
          break;
        case '\\':
          out->push_back('\\');
          break;
        case '/':
          out->push_back('/');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!ReadHex4(&cp)) return false;
          // A low surrogate is valid only as the second half of a pair, which the next branch
          // consumes.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo = 0;
            if (!EatWord("\\u") || !ReadHex4(&lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            // For example D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          base::AppendUTF8(*out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
  size_t text_start_ = 0;  // the opening quote of the text read last
  std::string key_;
  Member members_[kMaxMembers];
  size_t size_ = 0;
};

// Reads fields from a `FlatObject`; `ok()` is false when a value has another type than
// its field, or the payload has a list field (left to the general decoder).
class FastDecoder {
 public:
  explicit FastDecoder(FlatObject& o) : o_(o) {}
  void Str(const char* key, std::string& v, bool) {
    // Moving empties the member, so a field list must not name the same key twice.
    if (auto* m = Take(key, FlatObject::Kind::kText)) v = std::move(m->text);
  }
  void Int(const char* key, int64_t& v, bool) {
    if (auto* m = Take(key, FlatObject::Kind::kInt)) v = m->number;
  }
  void Bool(const char* key, bool& v, bool) {
    if (auto* m = Take(key, FlatObject::Kind::kBool)) v = m->number != 0;
  }
  void OptStr(const char* key, std::optional<std::string>& v) {
    if (auto* m = Take(key, FlatObject::Kind::kText)) v = std::move(m->text);
  }
  void List(const char*, std::optional<std::vector<std::string>>&) { ok_ = false; }
  bool ok() const { return ok_ && o_.AllUsed(); }

 private:
  // Marks the member as used even when it is null or of the wrong type. Null returns nullptr
  // without an error, so the field keeps its default as if the key were missing; a wrong type
  // sends the whole payload to the general decoder.
  FlatObject::Member* Take(const char* key, FlatObject::Kind kind) {
    FlatObject::Member* m = o_.Find(key);
    if (m == nullptr) return nullptr;
    m->used = true;
    if (m->kind == FlatObject::Kind::kNull) return nullptr;
    if (m->kind != kind) {
      ok_ = false;
      return nullptr;
    }
    return m;
  }

  FlatObject& o_;
  bool ok_ = true;
};

template <typename T>
base::Status DecodeAny(base::ByteView b, T* p) {
  // Kept per thread so that the member table is not built anew for each payload. Its views into
  // `b` outlive this call, but the next `Parse` resets the count before they could be read.
  thread_local FlatObject flat;
  if (flat.Parse(base::AsText(b))) {
    // Decoding goes into a local value, so a refusal halfway leaves `*p` untouched and nothing
    // from the fast attempt reaches the general decoder.
    T fast{};
    FastDecoder d(flat);
    Fields(d, fast);
    if (d.ok()) {
      *p = std::move(fast);
      return base::Ok();
    }
  }
  return DecodeGeneral(b, p);
}

}  // namespace

// Defines the three functions that payloads.h declares for each type. A new payload needs its
// struct, a `Fields` overload above, and an entry in both lists.
#define VL_CHANGELOG_PAYLOAD(T)                                           \
  std::string Encode(const T& p) { return EncodeAny(p); }                 \
  base::Status Decode(base::ByteView b, T* p) { return DecodeAny(b, p); } \
  base::Status DecodeWithoutFastPath(base::ByteView b, T* p) { return DecodeGeneral(b, p); }
VL_CHANGELOG_PAYLOAD(MsgAddedPayload)
VL_CHANGELOG_PAYLOAD(MsgMovedPayload)
VL_CHANGELOG_PAYLOAD(MsgFolderPayload)
VL_CHANGELOG_PAYLOAD(MsgDeletedPayload)
VL_CHANGELOG_PAYLOAD(FileAddedPayload)
VL_CHANGELOG_PAYLOAD(FileMovedPayload)
VL_CHANGELOG_PAYLOAD(FileDeletedPayload)
VL_CHANGELOG_PAYLOAD(FolderCreatedPayload)
VL_CHANGELOG_PAYLOAD(FolderRenamedPayload)
VL_CHANGELOG_PAYLOAD(FolderDeletedPayload)
VL_CHANGELOG_PAYLOAD(AccountAddedPayload)
VL_CHANGELOG_PAYLOAD(AccountUpdatedPayload)
VL_CHANGELOG_PAYLOAD(AccountRemovedPayload)
VL_CHANGELOG_PAYLOAD(CredentialUpdatedPayload)
VL_CHANGELOG_PAYLOAD(CredentialRevokedPayload)
VL_CHANGELOG_PAYLOAD(CursorAdvancedPayload)
VL_CHANGELOG_PAYLOAD(RetentionRulePayload)
VL_CHANGELOG_PAYLOAD(RetentionRuleDeletedPayload)
VL_CHANGELOG_PAYLOAD(RetentionConfigPayload)
VL_CHANGELOG_PAYLOAD(PurgeConfigPayload)
#undef VL_CHANGELOG_PAYLOAD

}  // namespace vellumark::changelog
