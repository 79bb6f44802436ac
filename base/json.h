// JSON helpers over nlohmann::json.
//
// `Json` keeps object keys in ascending byte order (what map-shaped replies need);
// `OrderedJson` keeps insertion order (replies shaped like a record with fixed fields).
// `EncodeJSON` writes compact JSON that escapes "<", ">", "&", U+2028 and U+2029,
// replaces invalid UTF-8 with U+FFFD, and ends with a line feed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/error.h"

namespace vellumark::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The kind of a value as error texts name it: "string", "bool", "number", "array",
// "object" or "null".
const char* KindName(const Json& value);

// Parses one JSON text. Errors read "json: <what is wrong>".
Result<Json> ParseJSON(std::string_view text);

std::string EncodeJSON(const Json& value);
std::string EncodeJSON(const OrderedJson& value);

// Reads a JSON object into fields the way request bodies are decoded: a key matches a
// field name exactly or, failing that, without regard to ASCII case; unknown keys are
// ignored; a missing key or a null value leaves the field as it is; a value of the
// wrong type is an error. Calls chain; the first error is kept and returned by Done().
//
//   std::string email; int64_t limit = 0;
//   auto fields = VL_TRY(FieldReader::Parse(body));
//   VL_TRY(fields.Str("Email", &email).Int("Limit", &limit).Done());
class FieldReader {
 public:
  // The body must be a JSON object (or the literal null, read as an empty object).
  static Result<FieldReader> Parse(std::string_view body);
  // `object` must outlive the reader. A value that is not an object reads as empty.
  explicit FieldReader(const Json& object) : obj_(&object) {}
  FieldReader(const FieldReader& o) : owned_(o.owned_), obj_(o.obj_), err_(o.err_) { Rebind(o); }
  FieldReader(FieldReader&& o) noexcept
      : owned_(std::move(o.owned_)), obj_(o.obj_), err_(std::move(o.err_)) {
    Rebind(o);
  }
  FieldReader& operator=(const FieldReader&) = delete;
  FieldReader& operator=(FieldReader&&) = delete;

  // The value for `name` (exact key first, then ASCII case-insensitive), or nullptr.
  const Json* Find(std::string_view name) const;

  FieldReader& Str(std::string_view name, std::string* out);
  FieldReader& Int(std::string_view name, int64_t* out);
  FieldReader& Bool(std::string_view name, bool* out);
  FieldReader& Double(std::string_view name, double* out);
  FieldReader& StrList(std::string_view name, std::vector<std::string>* out);
  // Standard padded Base64 text decoded into bytes.
  FieldReader& Base64(std::string_view name, Bytes* out);
  // Any JSON value, copied as it is (null included).
  FieldReader& Raw(std::string_view name, Json* out);
  // Optional variants: set only when the key is present and not null.
  FieldReader& OptStr(std::string_view name, std::optional<std::string>* out);
  FieldReader& OptInt(std::string_view name, std::optional<int64_t>* out);
  FieldReader& OptBool(std::string_view name, std::optional<bool>* out);

  Status Done() const;

 private:
  void SetError(std::string_view name, const Json& v, std::string_view want);
  // After a copy or move, point at our own copy of an owned document.
  void Rebind(const FieldReader&) {
    if (owned_) obj_ = &*owned_;
  }

  std::optional<Json> owned_;
  const Json* obj_;
  std::optional<Error> err_;
};

}  // namespace vellumark::base
