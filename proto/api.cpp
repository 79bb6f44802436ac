/*
 * Turns the wire messages into JSON and back. A type with a field list has its keys named once:
 * Writer and ReadFields both walk that list, so the two directions cannot drift apart. Reading
 * goes through Reader, which stops at its first error and leaves the target of an absent or null
 * field as it was. Log records are converted by hand, since their byte fields travel as Base64 and
 * a corrupt record is told apart from a malformed reply. Decode takes a pulled page apart while it
 * is being parsed, so the document does not hold the records as well.
 */
#include "proto/api.h"

#include <concepts>
#include <limits>
#include <optional>
#include <type_traits>

#include "base/bytes.h"
#include "base/format.h"

namespace vellumark::proto {
namespace {

using base::Json;
using base::OrderedJson;

// Reads keys of one JSON object; the first error is kept.
class Reader {
 public:
  // Null counts as an empty object: no error, and the reads leave their targets alone. The reader
  // points into `j`, which has to outlive it.
  explicit Reader(const Json& j) {
    if (j.is_object()) {
      obj_ = &j;
    } else if (!j.is_null()) {
      err_ = base::Errorf("proto: expected an object, got %s", base::KindName(j));
    }
  }

  // Types are checked and not converted. On a mismatch the target keeps its value and the error
  // names the key.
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
      // The parser stores non-negative integers as unsigned, and is_number_integer is true for
      // them too. This branch therefore comes first; read as int64_t, a value above its maximum
      // would come out wrong.
      if (v->is_number_unsigned()) {
        uint64_t n = v->get<uint64_t>();
        if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) return Range(key);
        *out = static_cast<T>(n);
      } else if (v->is_number_integer()) {
        int64_t n = v->get<int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
          // The sign is tested first: for a uint64_t target, -1 would cast to
          // 18446744073709551615, which is not above the maximum and would pass.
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
      // Filled aside and moved in at the end, so a bad element leaves the target untouched and a
      // good list replaces the old content.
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
        T item{};
        // `decode` decides what an element may be: a FromJSON built on Reader accepts null and
        // yields a default item. The error names the list's key, not the element's index.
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

  // One field by its C++ type (the field-list visitor's entry).
  Reader& Field(const char* key, std::string* out) { return Str(key, out); }
  // bool is an integral type too. A plain overload wins over an equally good template, which keeps
  // bools away from Int.
  Reader& Field(const char* key, bool* out) { return Bool(key, out); }
  template <typename T>
  requires std::is_integral_v<T> Reader& Field(const char* key, T* out) { return Int(key, out); }
  Reader& Field(const char* key, std::vector<std::string>* out) { return StrList(key, out); }
  // A vector is a class as well, but this overload is more specialised than the class one below,
  // so lists come here and nested messages go there.
  template <typename T>
  Reader& Field(const char* key, std::vector<T>* out) {
    return List(key, out);
  }
  template <typename T>
  requires std::is_class_v<T> Reader& Field(const char* key, T* out) { return Sub(key, out); }

  base::Status Done() const {
    if (err_) return base::Fail(*err_);
    return base::Ok();
  }

 private:
  // Returns null once an error is recorded, which turns the rest of a call chain into no-ops and
  // so keeps the first error. An explicit null reads like an absent key.
  const Json* Find(const char* key) {
    if (err_ || obj_ == nullptr) return nullptr;
    auto it = obj_->find(key);
    if (it == obj_->end() || it->is_null()) return nullptr;
    return &*it;
  }
  Reader& Bad(const char* key, const Json& v, const char* want) {
    err_ = base::Errorf("proto: %s: expected %s, got %s", key, want, base::KindName(v));
    return *this;
  }
  Reader& Range(const char* key) {
    err_ = base::Errorf("proto: %s: number out of range", key);
    return *this;
  }
  Reader& Nested(const char* key, const base::Error& cause) {
    std::string text = cause.Text();
    // Drops the inner prefix of 7 characters so that it appears once: "proto: version: number out
    // of range" under kdf_params becomes "proto: kdf_params: version: number out of range".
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

// Whether a field is left out of the JSON when it holds its zero value ("", 0, false).
enum class Omit { kNever, kWhenEmpty };

// Writes the fields a field list visits, in its order.
class Writer {
 public:
  template <typename F>
  void operator()(const char* key, const F& field, Omit omit = Omit::kNever) {
    // A type without == could not compile the comparison, so its fields are written whatever
    // `omit` says. Where it applies, a retry_after_ms of 0 leaves the key out.
    if constexpr (std::equality_comparable<F>) {
      if (omit == Omit::kWhenEmpty && field == F{}) return;
    }
    j_[key] = Value(field);
  }
  OrderedJson Take() { return std::move(j_); }

 private:
  template <typename F>
  static OrderedJson Value(const F& field) {
    // Strings and string lists also have begin(), so they have to be caught here; the next branch
    // would call ToJSON on their elements.
    if constexpr (std::is_same_v<F, std::string> || std::is_same_v<F, bool> ||
                  std::is_integral_v<F> || std::is_same_v<F, std::vector<std::string>>) {
      return field;
    } else if constexpr (requires { field.begin(); }) {
      return ListJSON(field);
    } else {
      return ToJSON(field);
    }
  }
  // Starts as an object, so a message whose fields are all omitted is written as {} and not as
  // null.
  OrderedJson j_ = OrderedJson::object();
};

// Reads the fields a field list visits, in its order; the first error is kept.
class ReadFields {
 public:
  explicit ReadFields(const Json& j) : r_(j) {}
  // `Omit` plays no part in reading: an absent key is accepted for every field and leaves it as it
  // was, which is how an omitted zero value comes back in a fresh object.
  template <typename F>
  void operator()(const char* key, F& field, Omit = Omit::kNever) {
    r_.Field(key, &field);
  }
  base::Status Done() const { return r_.Done(); }

 private:
  Reader r_;
};

// The one field list of a wire type: `v(key, field[, omit])` for each key in wire order.
// Both directions of the codec (VL_PROTO_CODEC below) are made from it.
#define VL_PROTO_FIELDS(T)                           \
  template <typename V, typename S>                  \
  requires std::is_same_v<std::remove_const_t<S>, T> \
  void Fields(V& v, S& o)

// S is deduced as const ErrorBody for writing and as plain ErrorBody for reading, so one list
// serves both. A key added here changes both directions, and its place sets the order on the wire.
VL_PROTO_FIELDS(ErrorBody) {
  v("code", o.Code);
  v("message", o.Message, Omit::kWhenEmpty);
  v("retry_after_ms", o.RetryAfterMs, Omit::kWhenEmpty);
}
VL_PROTO_FIELDS(KDFParams) {
  v("version", o.Version);
  v("time_cost", o.TimeCost);
  v("memory_kib", o.MemoryKiB);
  v("parallelism", o.Parallelism);
  v("key_len", o.KeyLen);
}
VL_PROTO_FIELDS(WrappedADK) {
  v("factor_tag", o.FactorTag);
  v("blob", o.Blob);
}
VL_PROTO_FIELDS(SaltRequest) { v("username", o.Username); }
VL_PROTO_FIELDS(SaltResponse) {
  v("salt", o.Salt);
  v("kdf_params", o.KDF);
}
VL_PROTO_FIELDS(RegisterRequest) {
  v("username", o.Username);
  v("salt", o.Salt);
  v("kdf_params", o.KDF);
  v("auth_secret", o.AuthSecret);
  v("wraps", o.Wraps);
  v("phrase_verifier", o.PhraseVerifier);
}
VL_PROTO_FIELDS(RegisterResponse) {
  v("archive_id", o.ArchiveID);
  v("session_token", o.SessionToken);
}
VL_PROTO_FIELDS(LoginRequest) {
  v("username", o.Username);
  v("auth_secret", o.AuthSecret);
  v("device_id", o.DeviceID, Omit::kWhenEmpty);
}
VL_PROTO_FIELDS(WrapsManifest) {
  v("has_password", o.HasPassword);
  v("has_phrase", o.HasPhrase);
  v("device_ids", o.DeviceIDs);
}
VL_PROTO_FIELDS(EntitlementEnvelope) {
  v("payload", o.Payload);
  v("signature", o.Signature);
}
VL_PROTO_FIELDS(LoginResponse) {
  v("session_token", o.SessionToken);
  v("archive_id", o.ArchiveID);
  v("wraps", o.Wraps);
  v("entitlement", o.Entitlement);
}
VL_PROTO_FIELDS(WrapsResponse) { v("wraps", o.Wraps); }
VL_PROTO_FIELDS(RecoverRequest) { v("username", o.Username); }
VL_PROTO_FIELDS(RecoverResponse) {
  v("recovery_token", o.RecoveryToken);
  v("wraps", o.Wraps);
}
VL_PROTO_FIELDS(ResetRequest) {
  v("recovery_token", o.RecoveryToken);
  v("salt", o.Salt);
  v("kdf_params", o.KDF);
  v("auth_secret", o.AuthSecret);
  v("wraps", o.Wraps);
  v("phrase_verifier", o.PhraseVerifier);
}
VL_PROTO_FIELDS(ChangeCredentialsRequest) {
  v("old_auth_secret", o.OldAuthSecret);
  v("salt", o.Salt);
  v("kdf_params", o.KDF);
  v("auth_secret", o.AuthSecret);
  v("wraps", o.Wraps);
  v("device_id", o.DeviceID, Omit::kWhenEmpty);
}
VL_PROTO_FIELDS(ChangeCredentialsResponse) { v("session_token", o.SessionToken); }
VL_PROTO_FIELDS(UsageResponse) {
  v("stored_bytes", o.StoredBytes);
  v("quota_bytes", o.QuotaBytes);
  v("archive_created_at", o.ArchiveCreatedAt, Omit::kWhenEmpty);
}
VL_PROTO_FIELDS(UploadResponse) {
  v("stored", o.Stored);
  v("size", o.Size);
}
VL_PROTO_FIELDS(BatchUploadResponse) { v("results", o.Results); }
VL_PROTO_FIELDS(DeleteRequest) {
  v("kind", o.Kind);
  v("ids", o.IDs);
}
VL_PROTO_FIELDS(SnapshotRequest) {
  v("supersedes_through_seq", o.SupersedesThroughSeq);
  v("last_log_hash", o.LastLogHash);
  v("body_hash", o.BodyHash);
  v("snapshot_uuid", o.SnapshotUUID);
  v("created_device_id", o.CreatedDeviceID);
  v("device_signature", o.DeviceSignature);
}
VL_PROTO_FIELDS(SnapshotResponse) { v("accepted_seq", o.AcceptedSeq); }
VL_PROTO_FIELDS(EventEnvelope) {
  v("archive_id", o.ArchiveID);
  v("event", o.Event);
  v("seq", o.Seq);
}
// One type serves several messages, so everything but the type is left out when empty. An
// `approved` of false is therefore not sent, and a reader cannot tell it from an absent one.
VL_PROTO_FIELDS(DeviceLinkMsg) {
  v("type", o.Type);
  v("request_id", o.RequestID, Omit::kWhenEmpty);
  v("device_id", o.DeviceID, Omit::kWhenEmpty);
  v("signing_pub", o.SigningPub, Omit::kWhenEmpty);
  v("name", o.Name, Omit::kWhenEmpty);
  v("approved", o.Approved, Omit::kWhenEmpty);
  v("trust_anchor", o.TrustAnchor, Omit::kWhenEmpty);
}
#undef VL_PROTO_FIELDS

}  // namespace

// Expands to both conversions of a type with a field list. A failed FromJSON may leave the target
// partly filled, as the fields before the error have been stored.
#define VL_PROTO_CODEC(T)                      \
  OrderedJson ToJSON(const T& o) {             \
    Writer w;                                  \
    Fields(w, o);                              \
    return w.Take();                           \
  }                                            \
  base::Status FromJSON(const Json& j, T* o) { \
    ReadFields r(j);                           \
    Fields(r, *o);                             \
    return r.Done();                           \
  }

// DeviceLinkMsg has a field list but is not in this group, because its FromJSON has to refuse
// null.
VL_PROTO_CODEC(ErrorBody)
VL_PROTO_CODEC(KDFParams)
VL_PROTO_CODEC(WrappedADK)
VL_PROTO_CODEC(SaltRequest)
VL_PROTO_CODEC(SaltResponse)
VL_PROTO_CODEC(RegisterRequest)
VL_PROTO_CODEC(RegisterResponse)
VL_PROTO_CODEC(LoginRequest)
VL_PROTO_CODEC(WrapsManifest)
VL_PROTO_CODEC(EntitlementEnvelope)
VL_PROTO_CODEC(LoginResponse)
VL_PROTO_CODEC(WrapsResponse)
VL_PROTO_CODEC(RecoverRequest)
VL_PROTO_CODEC(RecoverResponse)
VL_PROTO_CODEC(ResetRequest)
VL_PROTO_CODEC(ChangeCredentialsRequest)
VL_PROTO_CODEC(ChangeCredentialsResponse)
VL_PROTO_CODEC(UsageResponse)
VL_PROTO_CODEC(UploadResponse)
VL_PROTO_CODEC(BatchUploadResponse)
VL_PROTO_CODEC(DeleteRequest)
VL_PROTO_CODEC(SnapshotRequest)
VL_PROTO_CODEC(SnapshotResponse)
VL_PROTO_CODEC(EventEnvelope)
#undef VL_PROTO_CODEC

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
  // The shape comes first: a wrong JSON type is a real error and returns here, before any Base64
  // is looked at.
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
      // Reported as success with `*bytes_err` set. The byte fields after the bad one are not
      // filled in, but Seq is already stored, and the pull readers use it to name the corrupt
      // record.
      return base::Ok();
    }
    *f.out = std::move(*bytes);
  }
  return base::Ok();
}

}  // namespace

// For callers that take a record whole or not at all: bad Base64 becomes an ordinary error here,
// so one corrupt record fails a LogAppendRequest.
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
  // The two keys are written independently: a head check against sequence 0 sends check_head
  // alone, and the reader's expected_prev_seq stays at its initial value.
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
              // A non-negative number may be stored as signed when the JSON was built in code, so
              // both forms are accepted; negative numbers and fractions are refused. List adds its
              // key, giving "proto: assigned_seq: expected a sequence number".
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
  // One slot for each record, at the same index, empty when its bytes decoded.
  std::vector<std::optional<base::Error>> bytes_errs;
  VL_TRY(Reader(j)
             .List("records", &o->Records,
                   [&bytes_errs](const Json& e, RecordEnvelope* r) {
                     bytes_errs.emplace_back();
                     return readEnvelope(e, r, &bytes_errs.back());
                   })
             .Int("high_water", &o->HighWater)
             .Done());
  // Keeps the records before the first corrupt one. With five records and the third corrupt, i is
  // 2: its sequence number and error go into Undecodable, then the list is cut to two. The second
  // bound matters when the key was absent and Records still holds what the caller had there.
  for (size_t i = 0; i < o->Records.size() && i < bytes_errs.size(); ++i) {
    if (!bytes_errs[i]) continue;
    o->Undecodable = UndecodableRecord{o->Records[i].Seq, bytes_errs[i]->Text()};
    o->Records.resize(i);
    break;
  }
  return base::Ok();
}

namespace {
struct PageFull {};  // stops the parse of a page that is already too long
}  // namespace

// Gives the same kind of result as parsing the page and calling FromJSON, but decodes each record
// as soon as its JSON is complete and drops that JSON. It also gives up on a page once it holds
// more than kMaxPullRecords records.
template <>
base::Result<LogPullResponse> Decode<LogPullResponse>(std::string_view text) {
  LogPullResponse out;
  std::vector<std::optional<base::Error>> bytes_errs;
  std::optional<base::Error> shape_err;
  bool in_records = false;  // inside the top-level "records" array
  Json::parser_callback_t keep = [&](int depth, Json::parse_event_t event, Json& parsed) {
    using E = Json::parse_event_t;
    // Depth 1 is the top-level object, so a key named "records" inside an element, which is
    // deeper, does not match. Another top-level key ends the section.
    if (depth == 1 && event == E::key) {
      in_records = parsed.is_string() && parsed.get_ref<const std::string&>() == "records";
      if (in_records) {  // a repeated key replaces the earlier list, as in the document
        out.Records.clear();
        bytes_errs.clear();
        shape_err.reset();
      }
      return true;
    }
    // Returning true keeps a value in the document. A "records" that is a plain number stays there
    // too, and FromJSON reports it later.
    if (!in_records) return true;
    if (depth == 1 && event == E::array_end) {
      in_records = false;
      return true;
    }
    // One element of the records array, complete: decoded and dropped from the document.
    const bool element_done = (depth == 2 && (event == E::object_end || event == E::array_end)) ||
                              (depth == 2 && event == E::value);
    if (!element_done) return true;
    // After a malformed element the others are dropped undecoded, but parsing goes on: a syntax
    // error further down is reported in its place, and a repeated "records" key can still clear
    // it.
    if (shape_err) return false;
    RecordEnvelope r;
    bytes_errs.emplace_back();
    base::Status st = readEnvelope(parsed, &r, &bytes_errs.back());
    if (!st) {
      // The count of records decoded so far is the index of this element: after two good ones the
      // error says records[2].
      shape_err = base::Errorf("proto: records[%d]: %w", out.Records.size(), st.error());
      return false;
    }
    out.Records.push_back(std::move(r));
    // Checked after the push, so a page of exactly kMaxPullRecords passes and one more ends it. It
    // takes an exception, because returning false would drop a single element and let the parse
    // continue.
    if (out.Records.size() > kMaxPullRecords) throw PageFull{};
    return false;
  };
  Json doc;
  try {
    doc = Json::parse(text, keep);
  } catch (const PageFull&) {
    if (shape_err) return base::Fail(*shape_err);
    // The parse stopped inside the list, so there is no complete document to take high_water from.
    // The overlong list is returned further down, before `doc` is used.
    out.HighWater = 0;
  } catch (const Json::exception& e) {
    // The library's messages begin with a bracketed id such as "[json.exception.parse_error.101]
    // "; the part up to and including "] " is cut off.
    std::string what = e.what();
    if (auto close = what.find("] ");
        !what.empty() && what[0] == '[' && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    return base::Fail(base::Error::New("json: " + what));
  }
  if (shape_err) return base::Fail(*shape_err);
  if (out.Records.size() > kMaxPullRecords) return out;  // refused by its reader as too long
  // A top-level null passes and gives an empty response, as it does in FromJSON.
  if (!doc.is_object() && !doc.is_null()) {
    return base::Fail(base::Errorf("proto: cannot unmarshal %s into an object", doc.type_name()));
  }
  // What is left: the top level with an empty records list.
  LogPullResponse rest;
  VL_TRY(FromJSON(doc, &rest));
  out.HighWater = rest.HighWater;
  // The same cut as in FromJSON, repeated because the records were taken out of the document and
  // `rest` has none of them.
  for (size_t i = 0; i < out.Records.size() && i < bytes_errs.size(); ++i) {
    if (!bytes_errs[i]) continue;
    out.Undecodable = UndecodableRecord{out.Records[i].Seq, bytes_errs[i]->Text()};
    out.Records.resize(i);
    break;
  }
  return out;
}

OrderedJson ToJSON(const DeviceLinkMsg& o) {
  Writer w;
  Fields(w, o);
  return w.Take();
}
// Unlike the others, a message must be an object (null is no message).
base::Status FromJSON(const Json& j, DeviceLinkMsg* o) {
  // Reader would take null for an empty object and report success, so the check has to come before
  // it.
  if (!j.is_object()) {
    return base::Fail(base::Errorf("proto: expected an object, got %s", base::KindName(j)));
  }
  ReadFields r(j);
  Fields(r, *o);
  return r.Done();
}

}  // namespace vellumark::proto
