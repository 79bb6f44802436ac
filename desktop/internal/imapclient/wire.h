// The IMAP wire format as this client reads and writes it (RFC 3501 and the extensions
// the session uses): server responses parsed into tokens, ENVELOPE structures, the
// encoding of command arguments, UID sets and modified UTF-7 mailbox names.
//
// Everything here is a pure function of its input, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vellumark::imapclient {

// One token of a server response. Strings (quoted or literal) keep their bytes as sent;
// a run of digits that fits in 64 bits is a Number (its text is kept too, because a
// mailbox name or a sequence set may look like one).
struct Value {
  enum class Kind { Atom, Number, String, Nil, List };

  Kind kind = Kind::Nil;
  std::string text;  // Atom, Number and String
  uint64_t number = 0;
  std::vector<Value> list;

  bool IsNil() const { return kind == Kind::Nil; }
  bool IsList() const { return kind == Kind::List; }
  bool IsNumber() const { return kind == Kind::Number; }
  // An atom equal to `atom` ignoring ASCII case.
  bool IsAtom(std::string_view atom) const;
  // The text of an astring or nstring (atom, number or string); empty for NIL and lists.
  std::string_view Str() const;
};

enum class ResponseKind { Tagged, Untagged, Continuation };

// One complete server response (one line plus the literals it announced).
struct Response {
  ResponseKind kind = ResponseKind::Untagged;
  std::string tag;  // tagged responses only

  // Status responses (OK, NO, BAD, BYE, PREAUTH), upper case; empty for data responses.
  std::string status;
  // The response code in square brackets: its name upper-cased ("UIDNEXT",
  // "AUTHENTICATIONFAILED") and its arguments as tokens (empty when they do not parse).
  std::string code;
  std::vector<Value> codeArgs;
  // The human-readable text of a status response or a continuation request.
  std::string text;

  // Data responses: "* 12 FETCH (...)" has number 12 and name "FETCH"; "* LIST ..." has
  // no number. The name is upper case; `fields` are the tokens after it.
  std::optional<uint64_t> number;
  std::string name;
  std::vector<Value> fields;
};

// Parses one response frame as ReadFrame-style framing produces it: the response line
// without its final line break, where every literal "{n}" (or "{n+}") is followed by its
// line break and exactly n bytes. Fails with "imap: malformed response: ..." for
// anything that is not a well-formed response; never reads outside `frame`.
base::Result<Response> ParseResponse(std::string_view frame);

// Parses a parenthesised token list (for example a FETCH item list) out of `text`.
base::Result<std::vector<Value>> ParseValues(std::string_view text);

struct Address {
  std::string name;
  std::string mailbox;  // the local part
  std::string host;
};

struct Envelope {
  std::string date;
  std::string subject;
  std::vector<Address> from, sender, replyTo, to, cc, bcc;
  std::string inReplyTo;
  std::string messageID;
};

// Reads an ENVELOPE value (a list of ten fields; NIL fields are empty).
base::Result<Envelope> ParseEnvelope(const Value& v);

// The argument form of a text in a command: an atom when it is one, a quoted string
// when it is 7-bit without CR, LF or NUL, otherwise std::nullopt (a literal is needed).
std::optional<std::string> QuoteArg(std::string_view s);

// Modified UTF-7 (RFC 3501 section 5.1.3) for mailbox names. Encode takes UTF-8 (invalid
// sequences become U+FFFD); Decode fails on malformed input.
std::string EncodeMailboxName(std::string_view utf8);
base::Result<std::string> DecodeMailboxName(std::string_view mutf7);

// One code point of UTF-8 text at s[i] (i < s.size()), advancing i; an invalid sequence
// gives U+FFFD and consumes one byte.
char32_t NextCodePoint(std::string_view s, size_t& i);

// A sequence set for a sorted, duplicate-free UID list, as ranges: "1:3,7,9:10".
std::string FormatUIDSet(const std::vector<uint32_t>& sortedUIDs);

// A number token as a UID; 0 when it is not a number or does not fit in 32 bits.
uint32_t ToUID(const Value& v);

// The value of one item of a FETCH response ("UID", "BODY[]", "RFC822.SIZE"), matched
// ignoring case; "BODY[]" also matches a reply that adds an origin ("BODY[]<0>").
// nullptr when the response has no such item.
const Value* FetchItem(const Response& r, std::string_view name);

}  // namespace vellumark::imapclient
