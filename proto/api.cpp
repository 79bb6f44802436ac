#include "proto/api.h"

#include <limits>
#include <optional>
#include <type_traits>

#include "base/bytes.h"
#include "base/format.h"

namespace vellumark::proto {
namespace {

using base::Json;
using base::OrderedJson;

const char* KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

// Reads keys of one JSON object; the first error is kept.
class Reader {
 public:
  explicit Reader(const Json& j) {
    if (j.is_object()) {
      obj_ = &j;
    } else if (!j.is_null()) {
      err_ = base::Errorf("proto: expected an object, got %s", KindName(j));
    }
  }

  Reader& Str(const char* key, std::string* out) {
    if (const Json* v = Find(key)) {
      if (!v->is_string()) return Bad(key, *v, "string");
      *out = v->get<std::string>();
    }
    return *this;
  }
  Reader& Bool(const char* key, bool* out) {
    if (const Json* v = Find(key)) {
      if (!v->is_boolean()) return Bad(key, *v, "bool");
      *out = v->get<bool>();
    }
    return *this;
  }
  template <typename T>
  Reader& Int(const char* key, T* out) {
    if (const Json* v = Find(key)) {
      if (v->is_number_unsigned()) {
        uint64_t n = v->get<uint64_t>();
        if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) return Range(key);
        *out = static_cast<T>(n);
      } else if (v->is_number_integer()) {
        int64_t n = v->get<int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
          if (n < 0 || static_cast<uint64_t>(n) > std::numeric_limits<T>::max()) {
            return Range(key);
          }
        } else {
          if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) {
            return Range(key);
          }
        }
        *out = static_cast<T>(n);
      } else {
        return Bad(key, *v, "integer");
      }
    }
    return *this;
  }
  Reader& StrList(const char* key, std::vector<std::string>* out) {
    if (const Json* v = Find(key)) {
      if (!v->is_array()) return Bad(key, *v, "array");
      std::vector<std::string> list;
      for (const Json& e : *v) {
        if (!e.is_string()) return Bad(key, e, "string element");
        list.push_back(e.get<std::string>());
      }
      *out = std::move(list);
    }
    return *this;
  }
  template <typename T>
  Reader& Sub(const char* key, T* out) {
    if (const Json* v = Find(key)) {
      if (auto st = FromJSON(*v, out); !st) return Nested(key, st.error());
    }
    return *this;
  }
  template <typename T, typename F>
  Reader& List(const char* key, std::vector<T>* out, F decode) {
    if (const Json* v = Find(key)) {
      if (!v->is_array()) return Bad(key, *v, "array");
      std::vector<T> list;
      list.reserve(v->size());
      for (const Json& e : *v) {
        T item;
        if (auto st = decode(e, &item); !st) return Nested(key, st.error());
        list.push_back(std::move(item));
      }
      *out = std::move(list);
    }
    return *this;
  }
  template <typename T>
  Reader& List(const char* key, std::vector<T>* out) {
    return List(key, out, [](const Json& e, T* item) { return FromJSON(e, item); });
  }

  base::Status Done() const {
    if (err_) return base::Fail(*err_);
    return base::Ok();
  }

 private:
  const Json* Find(const char* key) {
    if (err_ || obj_ == nullptr) return nullptr;
    auto it = obj_->find(key);
    if (it == obj_->end() || it->is_null()) return nullptr;
    return &*it;
  }
  Reader& Bad(const char* key, const Json& v, const char* want) {
    err_ = base::Errorf("proto: %s: expected %s, got %s", key, want, KindName(v));
    return *this;
  }
  Reader& Range(const char* key) {
    err_ = base::Errorf("proto: %s: number out of range", key);
    return *this;
  }
  Reader& Nested(const char* key, const base::Error& cause) {
    std::string text = cause.Text();
    if (text.rfind("proto: ", 0) == 0) text.erase(0, 7);
    err_ = base::Error::Wrapped(base::Sprintf("proto: %s: %s", key, text), cause);
    return *this;
  }

  const Json* obj_ = nullptr;
  std::optional<base::Error> err_;
};

template <typename T>
OrderedJson ListJSON(const std::vector<T>& items) {
  OrderedJson a = OrderedJson::array();
  for (const T& v : items) a.push_back(ToJSON(v));
  return a;
}

}  // namespace

OrderedJson ToJSON(const ErrorBody& v) {
  OrderedJson j = {{"code", v.Code}};
  if (!v.Message.empty()) j["message"] = v.Message;
  if (v.RetryAfterMs != 0) j["retry_after_ms"] = v.RetryAfterMs;
  return j;
}
base::Status FromJSON(const Json& j, ErrorBody* o) {
  return Reader(j)
      .Str("code", &o->Code)
      .Str("message", &o->Message)
      .Int("retry_after_ms", &o->RetryAfterMs)
      .Done();
}

OrderedJson ToJSON(const KDFParams& v) {
  return {{"version", v.Version},
          {"time_cost", v.TimeCost},
          {"memory_kib", v.MemoryKiB},
          {"parallelism", v.Parallelism},
          {"key_len", v.KeyLen}};
}
base::Status FromJSON(const Json& j, KDFParams* o) {
  return Reader(j)
      .Int("version", &o->Version)
      .Int("time_cost", &o->TimeCost)
      .Int("memory_kib", &o->MemoryKiB)
      .Int("parallelism", &o->Parallelism)
      .Int("key_len", &o->KeyLen)
      .Done();
}

OrderedJson ToJSON(const WrappedADK& v) { return {{"factor_tag", v.FactorTag}, {"blob", v.Blob}}; }
base::Status FromJSON(const Json& j, WrappedADK* o) {
  return Reader(j).Str("factor_tag", &o->FactorTag).Str("blob", &o->Blob).Done();
}

OrderedJson ToJSON(const SaltRequest& v) { return {{"username", v.Username}}; }
base::Status FromJSON(const Json& j, SaltRequest* o) {
  return Reader(j).Str("username", &o->Username).Done();
}

OrderedJson ToJSON(const SaltResponse& v) {
  return {{"salt", v.Salt}, {"kdf_params", ToJSON(v.KDF)}};
}
base::Status FromJSON(const Json& j, SaltResponse* o) {
  return Reader(j).Str("salt", &o->Salt).Sub("kdf_params", &o->KDF).Done();
}

OrderedJson ToJSON(const RegisterRequest& v) {
  return {{"username", v.Username},      {"salt", v.Salt},
          {"kdf_params", ToJSON(v.KDF)}, {"auth_secret", v.AuthSecret},
          {"wraps", ListJSON(v.Wraps)},  {"phrase_verifier", v.PhraseVerifier}};
}
base::Status FromJSON(const Json& j, RegisterRequest* o) {
  return Reader(j)
      .Str("username", &o->Username)
      .Str("salt", &o->Salt)
      .Sub("kdf_params", &o->KDF)
      .Str("auth_secret", &o->AuthSecret)
      .List("wraps", &o->Wraps)
      .Str("phrase_verifier", &o->PhraseVerifier)
      .Done();
}

OrderedJson ToJSON(const RegisterResponse& v) {
  return {{"archive_id", v.ArchiveID}, {"session_token", v.SessionToken}};
}
base::Status FromJSON(const Json& j, RegisterResponse* o) {
  return Reader(j).Str("archive_id", &o->ArchiveID).Str("session_token", &o->SessionToken).Done();
}

OrderedJson ToJSON(const LoginRequest& v) {
  OrderedJson j = {{"username", v.Username}, {"auth_secret", v.AuthSecret}};
  if (!v.DeviceID.empty()) j["device_id"] = v.DeviceID;
  return j;
}
base::Status FromJSON(const Json& j, LoginRequest* o) {
  return Reader(j)
      .Str("username", &o->Username)
      .Str("auth_secret", &o->AuthSecret)
      .Str("device_id", &o->DeviceID)
      .Done();
}

OrderedJson ToJSON(const WrapsManifest& v) {
  return {
      {"has_password", v.HasPassword}, {"has_phrase", v.HasPhrase}, {"device_ids", v.DeviceIDs}};
}
base::Status FromJSON(const Json& j, WrapsManifest* o) {
  return Reader(j)
      .Bool("has_password", &o->HasPassword)
      .Bool("has_phrase", &o->HasPhrase)
      .StrList("device_ids", &o->DeviceIDs)
      .Done();
}

OrderedJson ToJSON(const EntitlementEnvelope& v) {
  return {{"payload", v.Payload}, {"signature", v.Signature}};
}
base::Status FromJSON(const Json& j, EntitlementEnvelope* o) {
  return Reader(j).Str("payload", &o->Payload).Str("signature", &o->Signature).Done();
}

OrderedJson ToJSON(const LoginResponse& v) {
  return {{"session_token", v.SessionToken},
          {"archive_id", v.ArchiveID},
          {"wraps", ToJSON(v.Wraps)},
          {"entitlement", ToJSON(v.Entitlement)}};
}
base::Status FromJSON(const Json& j, LoginResponse* o) {
  return Reader(j)
      .Str("session_token", &o->SessionToken)
      .Str("archive_id", &o->ArchiveID)
      .Sub("wraps", &o->Wraps)
      .Sub("entitlement", &o->Entitlement)
      .Done();
}

OrderedJson ToJSON(const WrapsResponse& v) { return {{"wraps", ListJSON(v.Wraps)}}; }
base::Status FromJSON(const Json& j, WrapsResponse* o) {
  return Reader(j).List("wraps", &o->Wraps).Done();
}

OrderedJson ToJSON(const RecoverRequest& v) { return {{"username", v.Username}}; }
base::Status FromJSON(const Json& j, RecoverRequest* o) {
  return Reader(j).Str("username", &o->Username).Done();
}

OrderedJson ToJSON(const RecoverResponse& v) {
  return {{"recovery_token", v.RecoveryToken}, {"wraps", ListJSON(v.Wraps)}};
}
base::Status FromJSON(const Json& j, RecoverResponse* o) {
  return Reader(j).Str("recovery_token", &o->RecoveryToken).List("wraps", &o->Wraps).Done();
}

OrderedJson ToJSON(const ResetRequest& v) {
  return {{"recovery_token", v.RecoveryToken}, {"salt", v.Salt},
          {"kdf_params", ToJSON(v.KDF)},       {"auth_secret", v.AuthSecret},
          {"wraps", ListJSON(v.Wraps)},        {"phrase_verifier", v.PhraseVerifier}};
}
base::Status FromJSON(const Json& j, ResetRequest* o) {
  return Reader(j)
      .Str("recovery_token", &o->RecoveryToken)
      .Str("salt", &o->Salt)
      .Sub("kdf_params", &o->KDF)
      .Str("auth_secret", &o->AuthSecret)
      .List("wraps", &o->Wraps)
      .Str("phrase_verifier", &o->PhraseVerifier)
      .Done();
}

OrderedJson ToJSON(const ChangeCredentialsRequest& v) {
  OrderedJson j = {{"old_auth_secret", v.OldAuthSecret},
                   {"salt", v.Salt},
                   {"kdf_params", ToJSON(v.KDF)},
                   {"auth_secret", v.AuthSecret},
                   {"wraps", ListJSON(v.Wraps)}};
  if (!v.DeviceID.empty()) j["device_id"] = v.DeviceID;
  return j;
}
base::Status FromJSON(const Json& j, ChangeCredentialsRequest* o) {
  return Reader(j)
      .Str("old_auth_secret", &o->OldAuthSecret)
      .Str("salt", &o->Salt)
      .Sub("kdf_params", &o->KDF)
      .Str("auth_secret", &o->AuthSecret)
      .List("wraps", &o->Wraps)
      .Str("device_id", &o->DeviceID)
      .Done();
}

OrderedJson ToJSON(const ChangeCredentialsResponse& v) {
  return {{"session_token", v.SessionToken}};
}
base::Status FromJSON(const Json& j, ChangeCredentialsResponse* o) {
  return Reader(j).Str("session_token", &o->SessionToken).Done();
}

OrderedJson ToJSON(const UsageResponse& v) {
  return {{"stored_bytes", v.StoredBytes}, {"quota_bytes", v.QuotaBytes}};
}
base::Status FromJSON(const Json& j, UsageResponse* o) {
  return Reader(j).Int("stored_bytes", &o->StoredBytes).Int("quota_bytes", &o->QuotaBytes).Done();
}

OrderedJson RecordEnvelopeToJSON(const RecordEnvelope& v) {
  return {{"seq", v.Seq},
          {"record_uuid", v.RecordUUID},
          {"op", v.Op},
          {"prev_hash", base::Base64Encode(v.PrevHash)},
          {"payload_hash", base::Base64Encode(v.PayloadHash)},
          {"created_device_id", v.CreatedDeviceID},
          {"payload_ciphertext", base::Base64Encode(v.PayloadCiphertext)},
          {"device_signature", base::Base64Encode(v.DeviceSignature)}};
}

namespace {

// Reads one envelope. A field that is not Base64 is no shape error: it is left in
// `*bytes_err` (the first such field's error), so that a reader can tell a corrupt
// record from a malformed reply.
base::Status readEnvelope(const Json& j, RecordEnvelope* o, std::optional<base::Error>* bytes_err) {
  std::string prev, payload_hash, ciphertext, signature;
  VL_TRY(Reader(j)
             .Int("seq", &o->Seq)
             .Str("record_uuid", &o->RecordUUID)
             .Str("op", &o->Op)
             .Str("prev_hash", &prev)
             .Str("payload_hash", &payload_hash)
             .Str("created_device_id", &o->CreatedDeviceID)
             .Str("payload_ciphertext", &ciphertext)
             .Str("device_signature", &signature)
             .Done());
  struct Field {
    const char* name;
    const std::string* text;
    base::Bytes* out;
  } fields[] = {{"prev_hash", &prev, &o->PrevHash},
                {"payload_hash", &payload_hash, &o->PayloadHash},
                {"payload_ciphertext", &ciphertext, &o->PayloadCiphertext},
                {"device_signature", &signature, &o->DeviceSignature}};
  for (const Field& f : fields) {
    auto bytes = base::Base64Decode(*f.text);
    if (!bytes) {
      *bytes_err = base::Errorf("proto: %s: %w", f.name, bytes.error());
      return base::Ok();
    }
    *f.out = std::move(*bytes);
  }
  return base::Ok();
}

}  // namespace

base::Status RecordEnvelopeFromJSON(const Json& j, RecordEnvelope* o) {
  std::optional<base::Error> bytes_err;
  VL_TRY(readEnvelope(j, o, &bytes_err));
  if (bytes_err) return base::Fail(*bytes_err);
  return base::Ok();
}

OrderedJson ToJSON(const LogAppendRequest& v) {
  OrderedJson records = OrderedJson::array();
  for (const RecordEnvelope& r : v.Records) records.push_back(RecordEnvelopeToJSON(r));
  OrderedJson j = {{"records", std::move(records)}};
  if (v.CheckHead) j["check_head"] = true;
  if (v.ExpectedPrevSeq != 0) j["expected_prev_seq"] = v.ExpectedPrevSeq;
  return j;
}
base::Status FromJSON(const Json& j, LogAppendRequest* o) {
  return Reader(j)
      .List("records", &o->Records, RecordEnvelopeFromJSON)
      .Bool("check_head", &o->CheckHead)
      .Int("expected_prev_seq", &o->ExpectedPrevSeq)
      .Done();
}

OrderedJson ToJSON(const LogAppendResponse& v) { return {{"assigned_seq", v.AssignedSeq}}; }
base::Status FromJSON(const Json& j, LogAppendResponse* o) {
  return Reader(j)
      .List("assigned_seq", &o->AssignedSeq,
            [](const Json& e, uint64_t* n) -> base::Status {
              if (!e.is_number_unsigned() && !(e.is_number_integer() && e.get<int64_t>() >= 0)) {
                return base::Fail(base::Error::New("proto: expected a sequence number"));
              }
              *n = e.get<uint64_t>();
              return base::Ok();
            })
      .Done();
}

OrderedJson ToJSON(const LogPullResponse& v) {
  OrderedJson records = OrderedJson::array();
  for (const RecordEnvelope& r : v.Records) records.push_back(RecordEnvelopeToJSON(r));
  return {{"records", std::move(records)}, {"high_water", v.HighWater}};
}
base::Status FromJSON(const Json& j, LogPullResponse* o) {
  std::vector<std::optional<base::Error>> bytes_errs;
  VL_TRY(Reader(j)
             .List("records", &o->Records,
                   [&bytes_errs](const Json& e, RecordEnvelope* r) {
                     bytes_errs.emplace_back();
                     return readEnvelope(e, r, &bytes_errs.back());
                   })
             .Int("high_water", &o->HighWater)
             .Done());
  for (size_t i = 0; i < o->Records.size() && i < bytes_errs.size(); ++i) {
    if (!bytes_errs[i]) continue;
    o->Undecodable = UndecodableRecord{o->Records[i].Seq, bytes_errs[i]->Text()};
    o->Records.resize(i);
    break;
  }
  return base::Ok();
}

OrderedJson ToJSON(const UploadResponse& v) { return {{"stored", v.Stored}, {"size", v.Size}}; }
base::Status FromJSON(const Json& j, UploadResponse* o) {
  return Reader(j).Bool("stored", &o->Stored).Int("size", &o->Size).Done();
}

OrderedJson ToJSON(const SnapshotRequest& v) {
  return {{"supersedes_through_seq", v.SupersedesThroughSeq},
          {"last_log_hash", v.LastLogHash},
          {"body_hash", v.BodyHash},
          {"snapshot_uuid", v.SnapshotUUID},
          {"created_device_id", v.CreatedDeviceID},
          {"device_signature", v.DeviceSignature}};
}
base::Status FromJSON(const Json& j, SnapshotRequest* o) {
  return Reader(j)
      .Int("supersedes_through_seq", &o->SupersedesThroughSeq)
      .Str("last_log_hash", &o->LastLogHash)
      .Str("body_hash", &o->BodyHash)
      .Str("snapshot_uuid", &o->SnapshotUUID)
      .Str("created_device_id", &o->CreatedDeviceID)
      .Str("device_signature", &o->DeviceSignature)
      .Done();
}

OrderedJson ToJSON(const SnapshotResponse& v) { return {{"accepted_seq", v.AcceptedSeq}}; }
base::Status FromJSON(const Json& j, SnapshotResponse* o) {
  return Reader(j).Int("accepted_seq", &o->AcceptedSeq).Done();
}

OrderedJson ToJSON(const EventEnvelope& v) {
  return {{"archive_id", v.ArchiveID}, {"event", v.Event}, {"seq", v.Seq}};
}
base::Status FromJSON(const Json& j, EventEnvelope* o) {
  return Reader(j)
      .Str("archive_id", &o->ArchiveID)
      .Str("event", &o->Event)
      .Int("seq", &o->Seq)
      .Done();
}

OrderedJson ToJSON(const DeviceLinkMsg& v) {
  OrderedJson j = {{"type", v.Type}};
  if (!v.RequestID.empty()) j["request_id"] = v.RequestID;
  if (!v.DeviceID.empty()) j["device_id"] = v.DeviceID;
  if (!v.SigningPub.empty()) j["signing_pub"] = v.SigningPub;
  if (!v.Name.empty()) j["name"] = v.Name;
  if (v.Approved) j["approved"] = true;
  if (!v.TrustAnchor.empty()) j["trust_anchor"] = v.TrustAnchor;
  return j;
}
base::Status FromJSON(const Json& j, DeviceLinkMsg* o) {
  if (!j.is_object()) {
    return base::Fail(base::Errorf("proto: expected an object, got %s", KindName(j)));
  }
  return Reader(j)
      .Str("type", &o->Type)
      .Str("request_id", &o->RequestID)
      .Str("device_id", &o->DeviceID)
      .Str("signing_pub", &o->SigningPub)
      .Str("name", &o->Name)
      .Bool("approved", &o->Approved)
      .Str("trust_anchor", &o->TrustAnchor)
      .Done();
}

}  // namespace vellumark::proto
