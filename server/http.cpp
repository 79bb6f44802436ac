/*
 * Builds the replies that handlers return and provides the checks, hashes and tokens they share.
 * The error helpers go through ErrorReply into JSONReply, so failures reach the client in one JSON
 * shape. The free functions keep no state between calls, while an Upload owns a descriptor, a
 * temporary file and held quota until it is destroyed.
 */
#include "server/http.h"

#include <cctype>

#include <sodium.h>
#include <unistd.h>

#include "base/log.h"
#include "base/uuid.h"

namespace vellumark::server {

// The quota is given back last, after the file is unlinked. Code that keeps the file or closes the
// descriptor itself must first clear path or set fd to -1, or the destructor acts on them again.
Upload::~Upload() {
  if (fd >= 0) close(fd);
  if (!path.empty()) unlink(path.c_str());
  if (release) release();
}

Response JSONReply(int status, const base::OrderedJson& j) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = base::EncodeJSON(j);
  return r;
}

Response ErrorReply(int status, std::string code, std::string message, int64_t retry_ms) {
  Response r = JSONReply(status, proto::ToJSON(proto::ErrorBody{code, message, retry_ms}));
  // Rounds up to whole seconds so that a client that waits them out is not early: 1 ms and 1000 ms
  // give 1, 1001 ms gives 2.
  if (retry_ms > 0) r.headers.emplace_back("Retry-After", std::to_string((retry_ms + 999) / 1000));
  return r;
}

Response BadRequest(std::string message) {
  return ErrorReply(400, "invalid_request", std::move(message));
}
Response Unauthorized() {
  return ErrorReply(401, "unauthorized", "missing, invalid or expired session");
}
Response NotFound(std::string message) { return ErrorReply(404, "not_found", std::move(message)); }
Response Internal(const base::Error& err) {
  base::Logf("server: internal error: %s", err.Text());
  return ErrorReply(500, "internal", "internal server error");
}

// Checks and hashes

bool ValidIDChars(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  }
  return true;
}

bool ValidUsername(std::string_view s) {
  if (s.empty() || s.size() > 320) return false;
  if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool ValidFactorTag(std::string_view tag) {
  if (tag == "password" || tag == "phrase") return true;
  // The prefix is 7 bytes long, and ValidIDChars refuses an empty rest, so a bare "device:" fails.
  return tag.rfind("device:", 0) == 0 && ValidIDChars(tag.substr(7), 64);
}

// Hashes b directly after a with no separator, so where the split falls does not change the
// digest; with b empty it is the plain hash of a.
base::Bytes Sha256(base::ByteView a, base::ByteView b) {
  base::Bytes out(crypto_hash_sha256_BYTES);
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, a.data(), a.size());
  crypto_hash_sha256_update(&st, b.data(), b.size());
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

base::Bytes HmacSha256(base::ByteView key, std::string_view msg) {
  base::Bytes out(crypto_auth_hmacsha256_BYTES);
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(msg.data()),
                                msg.size());
  crypto_auth_hmacsha256_final(&st, out.data());
  return out;
}

base::Bytes TokenHash(std::string_view token) { return Sha256(base::AsBytes(token)); }

std::string NewToken() { return base::Base64URLEncode(base::RandomBytes(32)); }

proto::KDFParams DefaultKDF() { return {1, 3, 262144, 4, 32}; }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool NestedDeeperThan(std::string_view json, int max) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : json) {
    if (in_string) {
      // The character after a backslash cannot end the string: in "a\"[" the inner quote is passed
      // over and the bracket stays uncounted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With max 2, "[[]]" passes and "[[[" stops here at the third bracket.
      if (++depth > max) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace vellumark::server
