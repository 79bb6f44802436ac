// Checks of the local API's request fields, run before a handler acts: identifiers,
// texts and numbers that a change could otherwise carry into the replicated log. The
// first failed check is the 400 reply "bad request: <field> <problem>".
//
//   std::string id;
//   if (auto done = fields->Str("Uuid", &id).Done(); !done) return BadRequest(done.error());
//   if (auto bad = Check().UUID("Uuid", &id).Failed()) return *bad;
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/internal/clientapi/http.h"

namespace vellumark::clientapi {

// Upper bounds of texts no real request needs more of.
inline constexpr size_t kMaxEmailBytes = 320;       // an address: 64 + "@" + 255
inline constexpr size_t kMaxSecretBytes = 4096;     // passwords
inline constexpr size_t kMaxPhraseBytes = 1024;     // a recovery phrase of 12 to 24 words
inline constexpr size_t kMaxNameBytes = 1024;       // names of files, folders, accounts, rules
inline constexpr size_t kMaxFolderKeyBytes = 4096;  // a mail folder key (an IMAP mailbox name)
inline constexpr size_t kMaxQueryBytes = 4096;      // search texts and sender patterns
inline constexpr int64_t kMaxDays = 36500;          // ages and periods in days (100 years)
inline constexpr int64_t kMaxListLimit = 100000;    // page sizes and offsets
inline constexpr size_t kMaxListItems = 1000;       // entries of a list field

// The largest body of a route other than the uploads: every field above fits many
// times over, and nothing larger is read into memory.
inline constexpr size_t kMaxSmallBodyBytes = size_t{1} << 20;

// 8-4-4-4-12 hexadecimal digits (either case).
bool IsUUID(std::string_view s);
// One "@" between a non-empty local part and a domain with a dot or a single label,
// printable ASCII or UTF-8 without spaces or control characters.
bool IsEmailAddress(std::string_view s);

class Check {
 public:
  // A UUID; stored back in lower case.
  Check& UUID(std::string_view field, std::string* value);
  // Empty, or a UUID (stored back in lower case).
  Check& OptUUID(std::string_view field, std::string* value);
  // Non-empty and at most `max` bytes.
  Check& Required(std::string_view field, std::string_view value, size_t max);
  // At most `max` bytes (empty allowed).
  Check& Text(std::string_view field, std::string_view value, size_t max);
  // A mail address (required).
  Check& Email(std::string_view field, std::string_view value);
  // Between `min` and `max` inclusive.
  Check& Range(std::string_view field, int64_t value, int64_t min, int64_t max);
  // At most `max` entries, each at most `max_bytes`.
  Check& List(std::string_view field, const std::vector<std::string>& value, size_t max,
              size_t max_bytes);
  // The explicit confirmation of a destructive route: the field must be true.
  Check& Confirmed(std::string_view field, bool value);
  // A check of the caller's: fails with "<field> <problem>" when `ok` is false.
  Check& That(bool ok, std::string_view field, std::string_view problem);

  // The 400 reply of the first failed check, or nullopt.
  std::optional<Response> Failed() const;

 private:
  Check& fail(std::string_view field, std::string problem);
  std::optional<std::string> err_;
};

// The 400 reply "bad request: <field> <problem>".
Response BadField(std::string_view field, std::string_view problem);

}  // namespace vellumark::clientapi
