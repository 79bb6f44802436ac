/*
 * Turns the change-log payload structs into JSON text and back. For each payload type a Fields
 * overload names its keys once, and the visitor passed in decides the direction: Encoder copies
 * members into a JSON object, Decoder fills members from a parsed one. EncodeAny and DecodeAny
 * wrap that walk, and the macro at the end publishes them as an Encode and Decode pair for each
 * payload type. Empty or zero members may be left out when encoding, which works because DecodeAny
 * resets the target before it reads, so a missing key can come back as the member's default.
 */
#include "desktop/internal/statedb/payloads.h"

#include "base/json.h"

namespace vellumark::statedb {
namespace {

// These two name the third argument of the visitor calls. Only Encoder acts on it: kAlways writes
// the key even for an empty string, 0 or false, kOmitEmpty drops the key then.
constexpr bool kAlways = true;
constexpr bool kOmitEmpty = false;

// The writing visitor. Its methods take the same arguments in the same order as Decoder's, because
// the Fields templates are compiled against both.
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
  // There is no flag here because the optional carries the choice itself: no value leaves the key
  // out, while an empty vector is still written as an empty array.
  void List(const char* key, const std::optional<std::vector<std::string>>& v) {
    if (v.has_value()) j_[key] = *v;
  }
  std::string Text() {
    std::string out = base::EncodeJSON(j_);
    // The encoded text ends in a line feed that must not become part of the payload, so exactly
    // one character is dropped.
    out.pop_back();  // the line feed
    return out;
  }

 private:
  base::OrderedJson j_ = base::OrderedJson::object();
};

// The reading visitor. It holds the reader by reference, so the reader must outlive it. Nothing is
// returned from the single reads; DecodeAny asks the reader for the outcome once at the end.
class Decoder {
 public:
  explicit Decoder(base::FieldReader& r) : r_(r) {}
  // The flag is ignored when reading, so kAlways does not by itself make a key mandatory on
  // decode.
  void Str(const char* key, std::string& v, bool) { r_.Str(key, &v); }
  void Int(const char* key, int64_t& v, bool) { r_.Int(key, &v); }
  void Bool(const char* key, bool& v, bool) { r_.Bool(key, &v); }
  void List(const char* key, std::optional<std::vector<std::string>>& v) {
    const base::Json* found = r_.Find(key);
    // A missing key and an explicit null both leave the optional unset, while an empty array sets
    // it to an empty vector. This mirrors Encoder::List, so "no list" and "empty list" stay
    // distinct through a round trip.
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
  // The key strings are the encoded format. Renaming one changes both directions at once, and text
  // encoded earlier under the old key would no longer fill the member.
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
}
// With MsgUUID "m1" and an empty FolderUUID only msg_uuid is written; decoding that text yields an
// empty FolderUUID again.
template <typename V>
void Fields(V& v, MsgMovedPayload& p) {
  v.Str("msg_uuid", p.MsgUUID, kAlways);
  v.Str("folder_uuid", p.FolderUUID, kOmitEmpty);
}
template <typename V>
void Fields(V& v, MsgDeletedPayload& p) {
  v.Str("msg_uuid", p.MsgUUID, kAlways);
  v.Str("rule_id", p.RuleID, kOmitEmpty);
  v.Int("binned_at", p.BinnedAt, kOmitEmpty);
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
  v.Str("name", p.Name, kOmitEmpty);
  v.Int("updated_at", p.UpdatedAt, kAlways);
}
template <typename V>
void Fields(V& v, FileDeletedPayload& p) {
  v.Str("file_uuid", p.FileUUID, kAlways);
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
  // Written even when false, so a disabled rule says so explicitly instead of by a missing key.
  v.Bool("enabled", p.Enabled, kAlways);
  v.Int("max_age_days", p.MaxAgeDays, kOmitEmpty);
  v.Str("sender_kind", p.SenderKind, kOmitEmpty);
  v.Str("sender_value", p.SenderValue, kOmitEmpty);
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
  // Fields takes its payload by non-const reference because Decoder writes through it, so encoding
  // a const payload needs a copy.
  T copy = p;
  Fields(e, copy);
  return e.Text();
}

template <typename T>
base::Status DecodeAny(base::ByteView b, T* p) {
  // Text that does not parse returns here, before *p is touched. Once parsing succeeds *p is
  // reset, so a later failure from Done leaves it overwritten.
  auto reader = VL_TRY(base::FieldReader::Parse(base::AsText(b)));
  Decoder d(reader);
  *p = T{};
  Fields(d, *p);
  return reader.Done();
}

}  // namespace

// Placed outside the unnamed namespace so that the overloads can be linked from other files. A new
// payload type needs both a Fields overload and a line in this list.
#define VL_STATEDB_PAYLOAD(T)                             \
  std::string Encode(const T& p) { return EncodeAny(p); } \
  base::Status Decode(base::ByteView b, T* p) { return DecodeAny(b, p); }
VL_STATEDB_PAYLOAD(MsgAddedPayload)
VL_STATEDB_PAYLOAD(MsgMovedPayload)
VL_STATEDB_PAYLOAD(MsgDeletedPayload)
VL_STATEDB_PAYLOAD(FileAddedPayload)
VL_STATEDB_PAYLOAD(FileMovedPayload)
VL_STATEDB_PAYLOAD(FileDeletedPayload)
VL_STATEDB_PAYLOAD(FolderCreatedPayload)
VL_STATEDB_PAYLOAD(FolderRenamedPayload)
VL_STATEDB_PAYLOAD(FolderDeletedPayload)
VL_STATEDB_PAYLOAD(AccountAddedPayload)
VL_STATEDB_PAYLOAD(AccountUpdatedPayload)
VL_STATEDB_PAYLOAD(AccountRemovedPayload)
VL_STATEDB_PAYLOAD(CredentialUpdatedPayload)
VL_STATEDB_PAYLOAD(CredentialRevokedPayload)
VL_STATEDB_PAYLOAD(CursorAdvancedPayload)
VL_STATEDB_PAYLOAD(RetentionRulePayload)
VL_STATEDB_PAYLOAD(RetentionRuleDeletedPayload)
VL_STATEDB_PAYLOAD(RetentionConfigPayload)
VL_STATEDB_PAYLOAD(PurgeConfigPayload)
#undef VL_STATEDB_PAYLOAD

}  // namespace vellumark::statedb
