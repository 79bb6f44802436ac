/*
 * Parses and writes JSON and copies the fields of an object into typed variables. A reader made by
 * FieldReader::Parse owns its document, while one built on an existing value only points at it.
 * The typed getters look their key up through Find and report a value of the wrong kind, and err_
 * keeps the first such error. A failure does not stop the getters chained after it, so Done() must
 * be checked before the outputs are used.
 */
#include "base/json.h"

#include "base/format.h"

namespace vellumark::base {
namespace {

template <typename J>
std::string Encode(const J& value) {
  // Without the replace handler, dump throws on a string that is not valid UTF-8.
  std::string raw = value.dump(-1, ' ', false, J::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 1);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Together with the loop's own increment this passes all three bytes of the sequence.
      i += 2;
    } else {
      out += c;
    }
  }
  out += '\n';
  return out;
}

}  // namespace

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

Result<Json> ParseJSON(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = what.find("] ");
        !what.empty() && what[0] == '[' && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    return Fail(Error::New("json: " + what));
  }
}

std::string EncodeJSON(const Json& value) { return Encode(value); }
std::string EncodeJSON(const OrderedJson& value) { return Encode(value); }

Result<FieldReader> FieldReader::Parse(std::string_view body) {
  Json parsed = VL_TRY(ParseJSON(body));
  // A null passes here, and Find then treats it as having no fields. An array such as [1] fails
  // with "cannot unmarshal array into an object".
  if (!parsed.is_object() && !parsed.is_null()) {
    return Fail(Errorf("json: cannot unmarshal %s into an object", KindName(parsed)));
  }
  FieldReader r(parsed);
  r.owned_ = std::move(parsed);
  // The constructor took the address of the local parsed, which ends with this call, so obj_ has
  // to point at the owned value before r is returned.
  r.obj_ = &*r.owned_;
  return r;
}

const Json* FieldReader::Find(std::string_view name) const {
  if (obj_ == nullptr || !obj_->is_object()) return nullptr;
  if (auto it = obj_->find(name); it != obj_->end()) return &*it;
  // Keys are visited in ascending byte order, so if EMAIL and email are both present and Email is
  // asked for, EMAIL wins.
  for (auto it = obj_->begin(); it != obj_->end(); ++it) {
    if (EqualFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

void FieldReader::SetError(std::string_view name, const Json& v, std::string_view want) {
  if (!err_) {
    err_ = Errorf("json: cannot unmarshal %s into field %s of type %s", KindName(v), name, want);
  }
}

FieldReader& FieldReader::Str(std::string_view name, std::string* out) {
  const Json* v = Find(name);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_string()) {
    SetError(name, *v, "string");
  } else {
    *out = v->get<std::string>();
  }
  return *this;
}

FieldReader& FieldReader::Int(std::string_view name, int64_t* out) {
  const Json* v = Find(name);
  if (v == nullptr || v->is_null()) return *this;
  if (v->is_number_integer()) {
    *out = v->get<int64_t>();
  } else if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(INT64_MAX)) {
    *out = static_cast<int64_t>(v->get<uint64_t>());
  } else {
    SetError(name, *v, "int64");
  }
  return *this;
}

FieldReader& FieldReader::Bool(std::string_view name, bool* out) {
  const Json* v = Find(name);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_boolean()) {
    SetError(name, *v, "bool");
  } else {
    *out = v->get<bool>();
  }
  return *this;
}

FieldReader& FieldReader::Double(std::string_view name, double* out) {
  const Json* v = Find(name);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_number()) {
    SetError(name, *v, "float64");
  } else {
    *out = v->get<double>();
  }
  return *this;
}

FieldReader& FieldReader::StrList(std::string_view name, std::vector<std::string>* out) {
  const Json* v = Find(name);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_array()) {
    SetError(name, *v, "[]string");
    return *this;
  }
  // Collected apart from *out so that a bad item leaves the caller's list as it was: ["a", 1]
  // reports the number and stores nothing. A null item is an error, unlike a null field, and an
  // empty array empties the list.
  std::vector<std::string> list;
  for (const Json& item : *v) {
    if (!item.is_string()) {
      SetError(name, item, "string");
      return *this;
    }
    list.push_back(item.get<std::string>());
  }
  *out = std::move(list);
  return *this;
}

FieldReader& FieldReader::Base64(std::string_view name, Bytes* out) {
  const Json* v = Find(name);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_string()) {
    SetError(name, *v, "[]byte");
    return *this;
  }
  auto decoded = Base64Decode(v->get_ref<const std::string&>());
  if (!decoded) {
    if (!err_) err_ = Errorf("json: field %s: %w", name, decoded.error());
    return *this;
  }
  *out = std::move(*decoded);
  return *this;
}

FieldReader& FieldReader::Raw(std::string_view name, Json* out) {
  if (const Json* v = Find(name)) *out = *v;
  return *this;
}

FieldReader& FieldReader::OptStr(std::string_view name, std::optional<std::string>* out) {
  const Json* v = Find(name);
  if (v == nullptr || v->is_null()) return *this;
  std::string s;
  Str(name, &s);
  // Str leaves s empty on a wrong kind, so without this test the number 5 would set *out to an
  // empty string.
  if (v->is_string()) *out = std::move(s);
  return *this;
}

FieldReader& FieldReader::OptInt(std::string_view name, std::optional<int64_t>* out) {
  const Json* v = Find(name);
  if (v == nullptr || v->is_null()) return *this;
  int64_t n = 0;
  bool had_error = err_.has_value();
  Int(name, &n);
  // The value of n cannot show whether Int failed, so err_ has to. An error from an earlier field
  // therefore leaves *out unset too.
  if (!had_error && !err_) *out = n;
  return *this;
}

FieldReader& FieldReader::OptBool(std::string_view name, std::optional<bool>* out) {
  const Json* v = Find(name);
  if (v == nullptr || v->is_null()) return *this;
  if (v->is_boolean()) {
    *out = v->get<bool>();
  } else {
    SetError(name, *v, "bool");
  }
  return *this;
}

Status FieldReader::Done() const {
  if (err_) return Fail(*err_);
  return Ok();
}

}  // namespace vellumark::base
