/*
 * Tests single request fields and turns the first fault into a 400 reply. The chained methods of
 * Check share one optional error text, which is stored only while it is still unset, so later
 * tests in a chain run but cannot change what is reported. Failed closes the chain and wraps that
 * text through BadRequest, while BadField builds the same kind of reply for faults found outside a
 * chain. The two free predicates judge form alone and look nothing up.
 */
#include "desktop/internal/clientapi/request.h"

#include <cctype>

#include "base/format.h"

namespace vellumark::clientapi {

bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Indexes 8, 13, 18 and 23 follow the groups of 8, 4, 4 and 4 digits; a dash is demanded there
    // and refused anywhere else.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

bool IsEmailAddress(std::string_view s) {
  if (s.empty() || s.size() > kMaxEmailBytes) return false;
  size_t at = s.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == s.size()) return false;
  if (s.find('@', at + 1) != std::string_view::npos) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  // The length and "@" tests above guarantee at least one byte here, which front() and back()
  // need.
  std::string_view domain = s.substr(at + 1);
  return domain.front() != '.' && domain.back() != '.' &&
         domain.find("..") == std::string_view::npos;
}

Check& Check::fail(std::string_view field, std::string problem) {
  if (!err_) err_ = std::string(field) + " " + problem;
  return *this;
}

Check& Check::That(bool ok, std::string_view field, std::string_view problem) {
  if (!ok) fail(field, std::string(problem));
  return *this;
}

Check& Check::UUID(std::string_view field, std::string* value) {
  if (value->empty()) return fail(field, "is required");
  if (!IsUUID(*value)) return fail(field, "must be a UUID");
  // Rewrites the caller's own string, and only once the form is accepted; a refused value keeps
  // its text.
  for (char& c : *value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return *this;
}

Check& Check::OptUUID(std::string_view field, std::string* value) {
  if (value->empty()) return *this;
  return UUID(field, value);
}

Check& Check::Required(std::string_view field, std::string_view value, size_t max) {
  if (value.empty()) return fail(field, "is required");
  return Text(field, value, max);
}

Check& Check::Text(std::string_view field, std::string_view value, size_t max) {
  // Lengths count bytes, not characters, and the message carries the two numbers instead of the
  // value, so an oversized input is not echoed.
  if (value.size() > max)
    return fail(field, base::Sprintf("too long (%d > %d bytes)", value.size(), max));
  return *this;
}

Check& Check::Email(std::string_view field, std::string_view value) {
  if (value.empty()) return fail(field, "is required");
  if (!IsEmailAddress(value)) return fail(field, "must be an e-mail address");
  return *this;
}

Check& Check::Range(std::string_view field, int64_t value, int64_t min, int64_t max) {
  if (value < min || value > max) {
    return fail(field, base::Sprintf("must be between %d and %d", min, max));
  }
  return *this;
}

Check& Check::List(std::string_view field, const std::vector<std::string>& value, size_t max,
                   size_t max_bytes) {
  if (value.size() > max) {
    return fail(field, base::Sprintf("has too many entries (%d > %d)", value.size(), max));
  }
  for (const auto& v : value) {
    if (v.size() > max_bytes) {
      return fail(field,
                  base::Sprintf("has an entry too long (%d > %d bytes)", v.size(), max_bytes));
    }
  }
  return *this;
}

Check& Check::Confirmed(std::string_view field, bool value) {
  if (!value) return fail(field, "must be true to confirm this action");
  return *this;
}

std::optional<Response> Check::Failed() const {
  if (!err_) return std::nullopt;
  return BadRequest(base::Error::New(*err_));
}

Response BadField(std::string_view field, std::string_view problem) {
  return BadRequest(base::Error::New(std::string(field) + " " + std::string(problem)));
}

}  // namespace vellumark::clientapi
