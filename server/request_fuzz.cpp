// libFuzzer target: one HTTP request as a client sends it, through what the server does
// with a request before any handler answers it: libsoup's parser of the request line and
// headers, the bearer token, the client's address behind a trusted proxy and its key for
// per-source limits, the body's framing and the route's limits, the query, the nesting
// check of JSON bodies, the decoders of the open routes' requests, the envelope checks of
// a log append and the snapshot meta header. Failures must be clean errors; nothing may
// crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <libsoup/soup.h>

#include "base/json.h"
#include "proto/api.h"
#include "server/address.h"
#include "server/impl.h"

using namespace vellumark;
using namespace vellumark::server;

namespace {

const AddressList& Proxies() {
  static const AddressList list = *AddressList::Parse({"10.0.0.0/8", "fd00::/8", "192.0.2.1"});
  return list;
}

template <typename T>
void DecodeAs(std::string_view body) {
  auto v = proto::Decode<T>(body);
  (void)v;
}

void Body(std::string_view path, std::string_view body) {
  if (NestedDeeperThan(body, kMaxJSONDepth)) return;
  if (path == "/v1/auth/salt") DecodeAs<proto::SaltRequest>(body);
  if (path == "/v1/auth/register") DecodeAs<proto::RegisterRequest>(body);
  if (path == "/v1/auth/login") DecodeAs<proto::LoginRequest>(body);
  if (path == "/v1/archive/wraps/recover") DecodeAs<proto::RecoverRequest>(body);
  if (path == "/v1/archive/recover/reset") DecodeAs<proto::ResetRequest>(body);
  if (path == "/v1/archive/wraps") DecodeAs<proto::WrappedADK>(body);
  if (path == "/v1/archive/log") {
    auto j = base::ParseJSON(body);
    if (!j || !j->is_object()) return;
    auto recs = j->find("records");
    if (recs == j->end() || !recs->is_array()) return;
    size_t i = 0;
    for (const auto& rec : *recs) {
      base::Json out;
      (void)Server::Impl::CheckRecord(i++, rec, &out);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t end = in.find("\r\n\r\n");
  std::string head(in.substr(0, end == std::string_view::npos ? in.size() : end + 4));
  std::string_view body = end == std::string_view::npos ? std::string_view() : in.substr(end + 4);

  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_REQUEST);
  char* method = nullptr;
  char* target = nullptr;
  SoupHTTPVersion version;
  guint status = soup_headers_parse_request(head.data(), static_cast<int>(head.size()), h, &method,
                                            &target, &version);
  if (status == SOUP_STATUS_OK && method != nullptr && target != nullptr) {
    std::string t(target);
    std::string path = t.substr(0, t.find('?'));
    if (auto q = t.find('?'); q != std::string::npos) {
      if (GHashTable* form = soup_form_decode(t.c_str() + q + 1)) g_hash_table_unref(form);
    }
    std::string token = BearerTokenOf(h);
    (void)token;
    const char* fwd = soup_message_headers_get_list(h, "X-Forwarded-For");
    for (const char* peer : {"10.1.2.3", "203.0.113.9", "fd00::1"}) {
      std::string client = ClientAddress(peer, fwd ? fwd : "", Proxies());
      std::string key = SourceKey(client);
      (void)key;
    }
    SoupEncoding enc = soup_message_headers_get_encoding(h);
    goffset length =
        enc == SOUP_ENCODING_CONTENT_LENGTH ? soup_message_headers_get_content_length(h) : -1;
    bool upload = Server::Impl::IsUploadRoute(method, path);
    bool open = Server::Impl::IsOpenRoute(path);
    int64_t max = upload ? kMaxSnapshotBody : open ? kMaxSmallBody : kMaxJSONBody;
    if (!upload && length >= 0 && length <= max) {
      Body(path, body.substr(0, std::min<size_t>(body.size(), static_cast<size_t>(length))));
    }
    if (path == "/v1/archive/snapshot") {
      const char* meta = soup_message_headers_get_one(h, proto::kSnapshotMetaHeader.data());
      auto m = Server::Impl::CheckSnapshotMeta(meta ? meta : "");
      (void)m;
    }
  }
  g_free(method);
  g_free(target);
  soup_message_headers_unref(h);
  return 0;
}
