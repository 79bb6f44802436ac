// Appending to and pulling from an archive's change log.
#include <charconv>
#include <cstring>

#include "base/format.h"
#include "proto/record.h"
#include "server/impl.h"

namespace vellumark::server {

using base::Json;

namespace {

// The number of bytes a padded Base64 text stands for (its validity is not checked).
size_t Base64DecodedSize(std::string_view t) {
  // At most two `=` count as padding. The size test keeps an empty text, or a lone `=`, from being
  // read before its start.
  size_t pad = 0;
  while (pad < 2 && pad < t.size() && t[t.size() - 1 - pad] == '=') ++pad;
  // Groups of four round up, so a text that lacks its padding counts slightly high: 88 characters
  // ending in `==` give 22 * 3 - 2 = 64, while the same text cut to 86 gives 22 * 3 - 0 = 66. An
  // empty text gives 0.
  return (t.size() + 3) / 4 * 3 - pad;
}

}  // namespace

// Validates one envelope's texts and returns it with exactly the envelope keys.
std::optional<Response> Server::Impl::CheckRecord(size_t i, const Json& rec, Json* out) {
  static const char* kFields[] = {"record_uuid",       "op",
                                  "prev_hash",         "payload_hash",
                                  "created_device_id", "payload_ciphertext",
                                  "device_signature"};
  if (!rec.is_object()) return BadRequest(base::Sprintf("record %d: not an object", i));
  *out = Json::object();
  (*out)["seq"] = 0;
  for (const char* f : kFields) {
    auto it = rec.find(f);
    if (it == rec.end() || !it->is_string()) {
      return BadRequest(base::Sprintf("record %d: %s must be a string", i, f));
    }
    size_t len = it->get_ref<const std::string&>().size();
    // Measured on the text as sent and before the copy below, so an oversized field is refused
    // without being duplicated.
    size_t max = std::strcmp(f, "payload_ciphertext") == 0 ? kMaxCiphertextText : kMaxFieldText;
    if (len > max) {
      return ErrorReply(413, "too_large",
                        base::Sprintf("record %d: field %s too large (%d > %d)", i, f, len, max));
    }
    (*out)[f] = *it;
  }
  // The decoded limits of every device's verifier: a record past them would be stored
  // and then refused by every pull.
  auto text = [&](const char* f) -> const std::string& {
    // Every name in kLimits must also be in kFields: those were copied as strings by the loop
    // above, and `get_ref` needs a string.
    return (*out)[f].get_ref<const std::string&>();
  };
  struct Limit {
    const char* field;
    bool base64;
    size_t max;
  };
  static const Limit kLimits[] = {
      {"record_uuid", false, proto::kMaxHeaderFieldBytes},
      {"op", false, proto::kMaxHeaderFieldBytes},
      {"created_device_id", false, proto::kMaxHeaderFieldBytes},
      {"prev_hash", true, proto::kMaxHeaderFieldBytes},
      {"payload_hash", true, proto::kMaxHeaderFieldBytes},
      {"device_signature", true, proto::kSignatureBytes},
      {"payload_ciphertext", true, proto::kMaxPayloadCiphertextBytes},
  };
  for (const Limit& l : kLimits) {
    size_t n = l.base64 ? Base64DecodedSize(text(l.field)) : text(l.field).size();
    if (n > l.max) {
      return ErrorReply(
          413, "too_large",
          base::Sprintf("record %d: field %s too large (%d > %d bytes)", i, l.field, n, l.max));
    }
  }
  // Only the type of the client's seq matters; its value is dropped and `out` keeps 0. Absent and
  // null both pass.
  if (auto it = rec.find("seq"); it != rec.end() && !it->is_number() && !it->is_null()) {
    return BadRequest(base::Sprintf("record %d: seq must be a number", i));
  }
  return std::nullopt;
}

// Checks every record before calling the store, so one bad record refuses the whole request with
// nothing appended. The head and the quota are judged inside the store call, whose two expected
// failures become 409 and 413; other failures go out through `Internal`.
Response Server::Impl::AppendLog(const std::string& archive, const Request& req) {
  auto parsed = base::ParseJSON(req.body);
  if (!parsed || !parsed->is_object()) return BadRequest("body must be a JSON object");
  const Json& body = *parsed;
  auto recs = body.find("records");
  if (recs == body.end() || !recs->is_array() || recs->empty()) {
    return BadRequest("records must be a non-empty list");
  }
  if (recs->size() > kMaxRecordsPerAppend) {
    return ErrorReply(413, "too_large",
                      base::Sprintf("at most %d records per append", kMaxRecordsPerAppend));
  }
  bool check_head = false;
  uint64_t expected = 0;
  if (auto it = body.find("check_head"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) return BadRequest("check_head must be a boolean");
    check_head = it->get<bool>();
  }
  // Null counts as absent, leaving 0. The number is validated even when `check_head` is false.
  if (auto it = body.find("expected_prev_seq"); it != body.end() && !it->is_null()) {
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0)) {
      return BadRequest("expected_prev_seq must be a non-negative integer");
    }
    expected = it->get<uint64_t>();
  }
  std::vector<Json> records(recs->size());
  for (size_t i = 0; i < recs->size(); ++i) {
    if (auto bad = CheckRecord(i, (*recs)[i], &records[i])) return *bad;
  }
  // Runs on the checked copies, and has to come before `std::move(records)` gives them away.
  if (auto refused = RefuseRevokedSigners(archive, records)) return *refused;
  auto seqs = store->AppendLog(archive, std::move(records), check_head, expected, opts.QuotaBytes);
  if (base::Is(seqs, ErrSeqMismatch)) {
    return ErrorReply(409, "seq_mismatch", "expected_prev_seq is not the head of the log");
  }
  if (base::Is(seqs, ErrQuota)) {
    return ErrorReply(413, "quota_exceeded", "the archive's storage quota is exhausted");
  }
  if (!seqs) return Internal(seqs.error());
  Response r = Reply(proto::LogAppendResponse{*seqs});
  // One event announces the whole append with its last number: records stored as 7, 8 and 9
  // publish 9. The closure copies `archive` and `last` because it may run once this handler has
  // returned.
  uint64_t last = seqs->back();
  r.after = [this, archive, last] {
    Publish(archive, proto::EventEnvelope{archive, std::string(proto::kEventLogAppended), last});
  };
  return r;
}

Response Server::Impl::PullLog(const std::string& archive, const Request& req) {
  uint64_t since = 0;
  if (auto it = req.query.find("since"); it != req.query.end()) {
    const std::string& s = it->second;
    // `from_chars` accepts no sign or leading space here and reports overflow; the end-pointer
    // test catches trailing text. So `12` passes, while `-1`, `12a` and 2^64 are refused.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), since);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
      return BadRequest("since must be a non-negative integer");
    }
  }
  auto page = store->PullLog(archive, since, opts.PageSize);
  if (!page) return Internal(page.error());
  // The body is joined by hand: each record goes in verbatim, so it must already be JSON text. An
  // empty page still yields a valid `"records":[]`.
  Response r;
  r.content_type = "application/json";
  r.body = "{\"records\":[";
  for (size_t i = 0; i < page->Records.size(); ++i) {
    if (i > 0) r.body += ',';
    r.body += page->Records[i];
  }
  r.body += "],\"high_water\":" + std::to_string(page->HighWater) + "}\n";
  return r;
}

}  // namespace vellumark::server
