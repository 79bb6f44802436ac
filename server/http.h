// Requests and replies as the server's handlers see them, the reply builders, and the
// small checks and hashes the handlers share. Internal to the server.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <libsoup/soup.h>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "proto/api.h"

namespace vellumark::server {

inline constexpr int64_t kMaxJSONBody = int64_t{64} << 20;
// Bodies of the routes that need no session, and of anything outside the API.
inline constexpr int64_t kMaxSmallBody = 8192;
// Nesting of JSON request bodies.
inline constexpr int kMaxJSONDepth = 16;
inline constexpr size_t kPhraseVerifierBytes = 32;
inline constexpr int64_t kMaxSnapshotBody = int64_t{512} << 20;
inline constexpr size_t kMaxSnapshotMeta = 98304;
inline constexpr int64_t kMaxFavicon = int64_t{4} << 20;
// The icon set: icons larger than kMaxSetIcon are left out, and the set stops at
// kMaxFaviconSet bytes of icons.
inline constexpr int64_t kMaxSetIcon = int64_t{256} << 10;
inline constexpr int64_t kMaxFaviconSet = int64_t{8} << 20;
inline constexpr size_t kMaxRecordsPerAppend = 4096;
inline constexpr size_t kMaxCiphertextText = 1398444;
inline constexpr size_t kMaxFieldText = 684;
// Sealing adds a small header, nonce and tag to a file's plaintext.
inline constexpr int64_t kSealOverhead = 1024;
inline constexpr const char* kWSPath = "/v1/archive/devices/ws";
// How often connections closed by their clients are looked for.
inline constexpr guint kConnectionSweepMs = 1000;

// An upload streamed into a temporary file while its body arrives.
struct Upload {
  int fd = -1;
  std::string path;
  // A small body is kept here as it arrives and written to `path` by the worker that
  // finishes the upload, so that the loop thread never waits for the disk (creating
  // and writing files stalls while a sync of the file system is under way).
  bool in_memory = false;
  std::string memory;
  int64_t expected = 0;
  int64_t written = 0;
  std::string error;  // first write failure
  std::string archive_id;
  std::string meta;  // snapshot meta header text
  // Gives back the quota the upload held while it arrived.
  std::function<void()> release;
  ~Upload();
};

struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
  std::string body;
  std::string token;    // bearer token, empty when none
  std::string archive;  // the token's archive when it was checked before the body
  std::string source;   // the client's address
  std::shared_ptr<Upload> upload;
};

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // A stored body to send instead of `body`, and its size (also for HEAD).
  std::string file;
  int64_t file_size = -1;
  // Runs on the loop thread instead of the normal completion (event streams).
  std::function<void(SoupServerMessage*)> on_loop;
  // Runs on the loop thread before the reply is sent (event publication).
  std::function<void()> after;
};

Response JSONReply(int status, const base::OrderedJson& j);

template <typename T>
Response Reply(const T& v) {
  return JSONReply(200, proto::ToJSON(v));
}

Response ErrorReply(int status, std::string code, std::string message, int64_t retry_ms = 0);
Response BadRequest(std::string message);
Response Unauthorized();
Response NotFound(std::string message = "not found");
// Logs the cause; the client learns only that the server failed.
Response Internal(const base::Error& err);

// The bearer token of the Authorization header, empty when there is none.
std::string BearerTokenOf(SoupMessageHeaders* headers);
bool ValidIDChars(std::string_view s, size_t max);
bool ValidUsername(std::string_view s);
bool ValidFactorTag(std::string_view tag);
base::Bytes Sha256(base::ByteView a, base::ByteView b = {});
base::Bytes HmacSha256(base::ByteView key, std::string_view msg);
base::Bytes TokenHash(std::string_view token);
std::string NewToken();
proto::KDFParams DefaultKDF();
std::string Lower(std::string s);
// Whether JSON text nests arrays and objects deeper than `max` (strings are skipped).
bool NestedDeeperThan(std::string_view json, int max);

}  // namespace vellumark::server
