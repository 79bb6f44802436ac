// From libsoup to the handlers and back: routing, early body checks and streamed
// uploads, and writing replies.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "base/format.h"
#include "base/log.h"
#include "server/impl.h"

namespace vellumark::server {

namespace {
// Uploads up to this size are received into memory (see Upload::in_memory).
constexpr int64_t kMemoryUploadBytes = int64_t{1} << 20;
// Request bodies from this size on are followed by giving freed memory back.
constexpr size_t kTrimAfterBytes = size_t{1} << 20;
}  // namespace

using base::Json;

// Called on a pool thread by Handle. The order of the checks decides what a caller sees: nesting
// first, then the per-address limit and handlers of the open routes, then 404 for unknown paths,
// then the session, and the method last. So an unknown archive path answers 404 even without a
// session, while a known one with a wrong method answers 401 until the token is good.
Response Server::Impl::Route(const Request& req) {
  const std::string& m = req.method;
  const std::string& p = req.path;
  auto method_not_allowed = [] {
    return ErrorReply(405, "method_not_allowed", "method not allowed");
  };
  // Runs before any handler parses the body. Streamed uploads leave req.body empty and so skip
  // this scan.
  if (!req.body.empty() && NestedDeeperThan(req.body, kMaxJSONDepth)) {
    return BadRequest("request body nests too deeply");
  }
  if (p == "/v1/auth/logout") return m == "POST" ? Logout(req) : method_not_allowed();
  // The limit is asked before the method is looked at, so a GET on the login path goes through it
  // too. A nonzero result is the wait handed to the reply. With a source burst of 6, the seventh
  // quick request from one address gets 429.
  if (IsOpenRoute(p)) {
    if (int64_t wait = SourceLimited(req.source)) {
      return ErrorReply(429, "rate_limited", "too many requests from this address; try again later",
                        wait);
    }
  }
  if (p == "/v1/auth/salt") return m == "POST" ? Salt(req) : method_not_allowed();
  if (p == "/v1/auth/register") return m == "POST" ? Register(req) : method_not_allowed();
  if (p == "/v1/auth/login") return m == "POST" ? Login(req) : method_not_allowed();
  if (p == "/v1/archive/wraps/recover") return m == "POST" ? Recover(req) : method_not_allowed();
  if (p == "/v1/archive/recover/reset") return m == "POST" ? Reset(req) : method_not_allowed();
  // The two open routes that share this prefix have been answered above, so whatever gets past
  // this line needs a session.
  if (p.rfind("/v1/archive/", 0) != 0) return NotFound();

  std::string rest = p.substr(std::strlen("/v1/archive/"));
  BlobKind kind = BlobKind::kObject;
  std::string id;
  bool blob = false;
  // "objects/abc" becomes kind kObject with id "abc". Plain "objects" has no slash, matches
  // neither prefix and is handled further down as the batch commit.
  for (auto [prefix, k] :
       {std::pair{"objects/", BlobKind::kObject}, std::pair{"files/", BlobKind::kFile}}) {
    if (rest.rfind(prefix, 0) == 0) {
      blob = true;
      kind = k;
      id = rest.substr(std::strlen(prefix));
    }
  }
  static const std::set<std::string> kKnown = {"wraps",     "usage",      "entitlement", "log",
                                               "snapshot",  "favicon",    "favicons",    "objects",
                                               "deletions", "credentials"};
  std::string device;
  // "devices/ws" must not be taken for a device named "ws". Excluded here and absent from kKnown,
  // it ends as a 404 if it ever gets this far.
  bool device_route = rest.rfind("devices/", 0) == 0 && rest != "devices/ws";
  if (device_route) device = rest.substr(std::strlen("devices/"));
  if (!blob && !device_route && kKnown.count(rest) == 0) return NotFound();
  if (blob && !ValidIDChars(id, 128)) return NotFound("invalid object id");

  // req.archive is filled when Early already checked the token for a large JSON body. Uploads do
  // not set it, so their token is checked again here, after the body has arrived.
  base::Result<std::string> archive = req.archive;
  if (req.archive.empty()) archive = Authenticate(req.token);
  // ErrBadToken alone means the session is at fault; other failures go out as internal errors, not
  // as 401.
  if (!archive) return base::Is(archive, ErrBadToken) ? Unauthorized() : Internal(archive.error());

  if (blob) {
    if (m == "GET" || m == "HEAD" || m == "DELETE" || m == "POST") {
      return Blob(*archive, kind, id, req);
    }
    return method_not_allowed();
  }
  if (rest == "wraps") {
    if (m == "GET") return GetWraps(*archive);
    if (m == "PUT") return PutWrap(*archive, req);
    return method_not_allowed();
  }
  if (device_route)
    return m == "DELETE" ? RemoveDevice(*archive, device, req) : method_not_allowed();
  if (rest == "credentials") {
    return m == "POST" ? ChangeCredentials(*archive, req) : method_not_allowed();
  }
  if (rest == "usage") return m == "GET" ? Usage(*archive) : method_not_allowed();
  if (rest == "entitlement") return m == "GET" ? Entitlement(*archive, req) : method_not_allowed();
  if (rest == "log") {
    if (m == "POST") return AppendLog(*archive, req);
    if (m == "GET") return PullLog(*archive, req);
    return method_not_allowed();
  }
  if (rest == "snapshot") {
    if (m == "PUT") return PutSnapshot(*archive, req);
    if (m == "GET" || m == "HEAD") return GetSnapshot(*archive);
    return method_not_allowed();
  }
  if (rest == "favicon") return m == "GET" ? Favicon(req) : method_not_allowed();
  if (rest == "favicons") return m == "GET" ? FaviconSet() : method_not_allowed();
  if (rest == "objects") return m == "POST" ? CommitBatch(*archive, req) : method_not_allowed();
  if (rest == "deletions") return m == "POST" ? DeleteMany(*archive, req) : method_not_allowed();
  return NotFound();
}

// Paths callable without a session. Three places depend on this list: Route applies the
// per-address limit, Early allows just a small body, and Handle closes the connection after the
// reply. A path added here also needs its own line in Route ahead of the Authenticate call.
bool Server::Impl::IsOpenRoute(std::string_view path) {
  return path == "/v1/auth/salt" || path == "/v1/auth/register" || path == "/v1/auth/login" ||
         path == "/v1/archive/wraps/recover" || path == "/v1/archive/recover/reset";
}

// Decides whether Early streams the body into an Upload or leaves it to libsoup. For a path listed
// here the handler finds its data in req.upload, not in req.body, so this must stay in step with
// the handlers Route picks. The bare objects path is the batch commit.
bool Server::Impl::IsUploadRoute(std::string_view method, std::string_view path) {
  if (method == "POST") {
    return path.rfind("/v1/archive/objects/", 0) == 0 || path.rfind("/v1/archive/files/", 0) == 0 ||
           path == "/v1/archive/objects";
  }
  return method == "PUT" && path == "/v1/archive/snapshot";
}

// Fills in the reply on the loop thread, from a file when r.file is set and from r.body otherwise.
// The status is also kept on the message as "vl-status"; when mapping fails, the nested call
// overwrites it with 500.
void Server::Impl::SetResponse(SoupServerMessage* msg, const Response& r) {
  g_object_set_data(G_OBJECT(msg), "vl-status", GINT_TO_POINTER(r.status));
  SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
  for (const auto& [k, v] : r.headers) soup_message_headers_replace(h, k.c_str(), v.c_str());
  if (!r.file.empty()) {
    soup_server_message_set_status(msg, r.status, nullptr);
    if (!r.content_type.empty()) {
      soup_message_headers_set_content_type(h, r.content_type.c_str(), nullptr);
    }
    // HEAD announces the size that GET would send, without mapping the file.
    if (std::strcmp(soup_server_message_get_method(msg), "HEAD") == 0) {
      soup_message_headers_set_content_length(h, r.file_size);
      return;
    }
    GError* err = nullptr;
    // An empty file is not mapped, so a null mapping counts as a failure only when file_size is
    // above zero.
    GMappedFile* mapped =
        r.file_size > 0 ? g_mapped_file_new(r.file.c_str(), FALSE, &err) : nullptr;
    if (r.file_size > 0 && mapped == nullptr) {
      base::Logf("server: map %s: %s", r.file, err ? err->message : "unknown error");
      g_clear_error(&err);
      // The headers of the file reply were copied in above; the metadata must not go out with an
      // error body.
      soup_message_headers_remove(h, proto::kSnapshotMetaHeader.data());
      Response e = ErrorReply(500, "internal", "internal server error");
      SetResponse(msg, e);
      return;
    }
    if (mapped != nullptr) {
      // The bytes hold a reference to the mapping and the message body holds one to the bytes, so
      // both can be released here. The mapping lasts until libsoup drops the body, even if the
      // file is unlinked meanwhile.
      GBytes* bytes = g_mapped_file_get_bytes(mapped);
      g_mapped_file_unref(mapped);
      soup_message_body_append_bytes(soup_server_message_get_response_body(msg), bytes);
      g_bytes_unref(bytes);
    }
    soup_message_headers_set_content_length(h, r.file_size);
    return;
  }
  soup_server_message_set_status(msg, r.status, nullptr);
  // HTTP allows no body with these two statuses.
  if (r.status == 204 || r.status == 304) return;
  // Copied because r may be gone before libsoup has written the body.
  soup_server_message_set_response(msg, r.content_type.empty() ? nullptr : r.content_type.c_str(),
                                   SOUP_MEMORY_COPY, r.body.data(), r.body.size());
}

// Immediate error reply on the loop thread.
void Server::Impl::Refuse(SoupServerMessage* msg, const Response& r) { SetResponse(msg, r); }

// Runs on the loop thread once the body is in. It copies what the handlers need into a Request,
// pauses the message, runs Route or EventsAuth on the pool, and returns to the loop to set the
// reply. The pool thread must not touch msg, since libsoup objects belong to the loop.
void Server::Impl::Handle(SoupServerMessage* msg, const char* path, GHashTable* query) {
  if (stopping) {
    Refuse(msg, ErrorReply(503, "internal", "server is stopping"));
    return;
  }
  if (std::strcmp(path, kWSPath) == 0) {
    AuthorizeSocket(msg);
    return;
  }
  auto req = std::make_shared<Request>();
  req->method = soup_server_message_get_method(msg);
  req->path = path;
  if (query != nullptr) {
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, query);
    while (g_hash_table_iter_next(&it, &k, &v)) {
      req->query[static_cast<const char*>(k)] = static_cast<const char*>(v);
    }
  }
  req->token = BearerToken(msg);
  req->source = ClientOf(msg);
  // Left by Early after a successful token check; Route then skips its own.
  if (const char* a = static_cast<const char*>(g_object_get_data(G_OBJECT(msg), "vl-authed"))) {
    req->archive = a;
  }
  // Copying the shared pointer lets the request keep the Upload alive independently of the
  // message. The message's own body is empty in this case, because Early turned accumulation off.
  if (auto* up =
          static_cast<std::shared_ptr<Upload>*>(g_object_get_data(G_OBJECT(msg), "vl-upload"))) {
    req->upload = *up;
  } else {
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    GBytes* bytes = soup_message_body_flatten(body);
    gsize len = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &len));
    // GLib returns a null pointer for empty bytes, which must not reach assign.
    req->body.assign(data ? data : "", len);
    g_bytes_unref(bytes);
  }
  // Other methods on this path go to Route, which does not know "events" and answers 404.
  bool events = req->path == "/v1/archive/events" && req->method == "GET";
  // Measured now because the pool job empties the body before the loop step runs.
  bool large = req->body.size() >= kTrimAfterBytes;
  // Without the pause libsoup would send a reply as soon as this function returns. The pause and
  // the extra reference are each undone once, at the end of the loop step.
  soup_server_message_pause(msg);
  g_object_ref(msg);
  pool->Post([this, msg, req, events, large] {
    Response r = events ? EventsAuth(*req) : Route(*req);
    // Freed before the loop step sets trim_memory, so that this body is among the memory that can
    // be given back.
    req->body = std::string();
    // libsoup keeps the state of a kept-alive connection its client closes for as long
    // as the server runs (closing the descriptor does not free it): connections are
    // kept alive only for a session's requests, so that anyone without one, however
    // many connections they open, leaves nothing behind.
    bool keep = !IsOpenRoute(req->path) && r.status != 401 && !req->token.empty();
    OnLoop([this, msg, large, keep, r = std::move(r)] {
      if (large) trim_memory = true;
      // Runs before any reply is set. A reply with on_loop then takes over the message itself, and
      // SetResponse is skipped.
      if (r.after) r.after();
      if (r.on_loop) {
        r.on_loop(msg);
      } else {
        SetResponse(msg, r);
      }
      // Must come before the unpause, which lets the headers go out. A successful login still
      // closes its connection, while a usage request with a valid token keeps it open.
      if (!keep) {
        soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection",
                                     "close");
      }
      soup_server_message_unpause(msg);
      g_object_unref(msg);
    });
  });
}

// Runs after the headers of a request, before its body: uploads are checked and then
// streamed into a temporary file instead of memory; oversized JSON bodies are refused.
void Server::Impl::RefuseBody(SoupServerMessage* msg, const Response& r) {
  // libsoup still reads a body the client sends without waiting for "100 Continue";
  // it is dropped as it arrives instead of kept, and the connection ends after the reply.
  soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
  // Set before the reply is filled in; SetResponse replaces a header only if the reply names it
  // too.
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection",
                               "close");
  Refuse(msg, r);
  // Without "Expect: 100-continue", libsoup sends the refusal only once the whole body
  // has arrived, which a client sending a large body slowly would make wait for long.
  // Such a refusal is written at once, the sending side shut so that the client reads
  // all of it, and the connection closed shortly after without reading the rest.
  SoupMessageHeaders* h = soup_server_message_get_request_headers(msg);
  bool expects = (soup_message_headers_get_expectations(h) & SOUP_EXPECTATION_CONTINUE) != 0;
  GSocket* sock = soup_server_message_get_socket(msg);
  // In these cases libsoup's own reply is enough: a client that announced Expect is still waiting
  // to send, and a small body arrives soon. A login with 9000 bytes and no Expect is over the
  // small limit and takes the direct path below.
  if (expects || sock == nullptr ||
      soup_message_headers_get_encoding(h) != SOUP_ENCODING_CONTENT_LENGTH ||
      soup_message_headers_get_content_length(h) <= kMaxSmallBody) {
    return;
  }
  // The phrase comes from libsoup, so the status line reads the same whichever way the refusal is
  // sent.
  std::string text = base::Sprintf(
      "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
      "Connection: close\r\n\r\n",
      r.status, soup_status_get_phrase(static_cast<guint>(r.status)), r.body.size());
  text += r.body;
  g_socket_send(sock, text.data(), text.size(), nullptr, nullptr);
  // Shuts the sending side and leaves the receiving side open. Closing outright with unread data
  // can make TCP reset the connection and lose the reply before the client reads it.
  g_socket_shutdown(sock, FALSE, TRUE, nullptr);
  // GLib's monotonic clock counts microseconds; this is milliseconds. The mark records when the
  // refusal went out; the connection is not closed here.
  if (Conn* c = ConnOf(msg)) c->refused_ms = g_get_monotonic_time() / 1000;
}

// Ends in one of four ways: a refusal, "vl-authed" set for a large JSON body, "vl-upload" set for
// a streamed one, or nothing, which lets libsoup collect the body as usual. Handle picks up the
// two marks. For uploads the token is checked before the size, so a caller without a session
// learns nothing about limits or quota.
void Server::Impl::Early(SoupServerMessage* msg, const char* path) {
  // Handle answers such requests with 503.
  if (stopping) return;
  const char* method = soup_server_message_get_method(msg);
  SoupMessageHeaders* h = soup_server_message_get_request_headers(msg);
  SoupEncoding enc = soup_message_headers_get_encoding(h);
  // Stays -1 without a Content-Length. A request with no body at all thus passes the size checks
  // below, while chunked ones are refused by their encoding.
  goffset length =
      enc == SOUP_ENCODING_CONTENT_LENGTH ? soup_message_headers_get_content_length(h) : -1;
  if (!IsUploadRoute(method, path)) {
    // Only the JSON routes of a session may send large bodies; the routes anyone may
    // call, the socket upgrade and paths outside the API get a few KiB.
    std::string_view p(path);
    bool session_route = p.rfind("/v1/archive/", 0) == 0 && !IsOpenRoute(p) && p != kWSPath;
    int64_t max = session_route ? kMaxJSONBody : kMaxSmallBody;
    if (enc == SOUP_ENCODING_CHUNKED || enc == SOUP_ENCODING_EOF) {
      RefuseBody(msg, ErrorReply(411, "invalid_request", "Content-Length is required"));
    } else if (length > max) {
      RefuseBody(msg, ErrorReply(413, "too_large", "request body too large"));
    } else if (session_route && length > kMaxSmallBody) {
      // A body larger than anyone may send is kept only for a session: whoever has none
      // is refused before any of it is read.
      auto archive = Authenticate(BearerToken(msg));
      if (!archive) {
        RefuseBody(msg,
                   base::Is(archive, ErrBadToken) ? Unauthorized() : Internal(archive.error()));
        return;
      }
      // The message owns this copy and frees it with itself.
      g_object_set_data_full(G_OBJECT(msg), "vl-authed", g_strdup(archive->c_str()), g_free);
    }
    return;
  }
  auto archive = Authenticate(BearerToken(msg));
  if (!archive) {
    RefuseBody(msg, base::Is(archive, ErrBadToken) ? Unauthorized() : Internal(archive.error()));
    return;
  }
  // Stricter than for the other routes: a missing length is refused too, because the quota
  // reservation and the chunk handler both rely on knowing the size beforehand.
  if (enc != SOUP_ENCODING_CONTENT_LENGTH) {
    RefuseBody(msg, ErrorReply(411, "invalid_request", "Content-Length is required"));
    return;
  }
  std::string_view p(path);
  int64_t max = kMaxSnapshotBody;
  if (p.rfind("/v1/archive/objects/", 0) == 0) max = opts.MaxObjectBytes;
  const bool batch = p == "/v1/archive/objects";
  if (batch) max = proto::kMaxBatchUploadBody;
  if (p.rfind("/v1/archive/files/", 0) == 0) {
    // With MaxFileBytes at 0 there is no limit of its own, so even a length of 9223372036854775807
    // passes here and is left to the quota check.
    max = opts.MaxFileBytes > 0 ? opts.MaxFileBytes + kSealOverhead : INT64_MAX;
  }
  if (length > max) {
    RefuseBody(msg,
               ErrorReply(413, "too_large",
                          base::Sprintf("body of %d bytes exceeds the limit of %d", length, max)));
    return;
  }
  auto up = std::make_shared<Upload>();
  if (p == "/v1/archive/snapshot") {
    const char* meta = soup_message_headers_get_one(h, proto::kSnapshotMetaHeader.data());
    up->meta = meta ? meta : "";
    // Checked before the body, so that a snapshot with bad metadata is turned away without being
    // received. A missing header is checked as an empty string.
    if (auto m = CheckSnapshotMeta(up->meta); !m) {
      RefuseBody(msg, BadRequest(m.error().Text()));
      return;
    }
  }
  if (opts.QuotaBytes > 0) {
    // Uploads still arriving count too, so parallel ones cannot overrun the quota. A
    // new snapshot replaces the old one, whose bytes are given back.
    auto used = store->StoredBytes(*archive);
    // Stays 0 when there is no snapshot or the lookup fails, which makes the check stricter, not
    // looser.
    int64_t replaced = 0;
    if (p == "/v1/archive/snapshot") {
      if (auto snap = store->Snapshot(*archive); snap && *snap) replaced = (*snap)->Size;
    }
    // The check and the addition to held share one lock, so two uploads cannot both claim the same
    // room.
    std::lock_guard lock(reserved_mu);
    int64_t& held = reserved[*archive];
    // With a quota of 5000, nothing stored and 3000 bytes held by an upload in progress, room is
    // 2000 and another 3000 is refused. Length is compared with the room and never added to the
    // usage, since a length near INT64_MAX would overflow.
    int64_t room = used ? opts.QuotaBytes - *used - held + replaced : 0;
    if (!used || length > room) {
      // The lookup above created an entry for an archive with no uploads; a refusal must not leave
      // it behind.
      if (held == 0) reserved.erase(*archive);
      RefuseBody(msg,
                 ErrorReply(413, "quota_exceeded", "the archive's storage quota is exhausted"));
      return;
    }
    held += length;
    // Gives the reservation back and drops the entry when nothing is held. It captures the length
    // and archive by value, not the Upload, which would otherwise keep itself alive.
    up->release = [this, archive = *archive, length] {
      std::lock_guard lock(reserved_mu);
      auto it = reserved.find(archive);
      if (it != reserved.end() && (it->second -= length) <= 0) reserved.erase(it);
    };
  }
  if (Conn* c = ConnOf(msg)) c->upload_started_ms = g_get_monotonic_time() / 1000;
  up->archive_id = *archive;
  up->expected = length;
  // 1048576 bytes still go to memory and 1048577 to a file, except for batches, which stay in
  // memory at any permitted size. Reserving what the client claims is acceptable only because the
  // length has passed the limits above.
  if (length <= kMemoryUploadBytes || batch) {
    up->in_memory = true;
    up->memory.reserve(static_cast<size_t>(length));
  } else {
    up->path = store->TempPath();
    // O_EXCL refuses a name that already exists, so an upload cannot write into another one's
    // file.
    up->fd = open(up->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  if (!up->in_memory && up->fd < 0) {
    RefuseBody(msg,
               Internal(base::Errorf("server: create %q: %s", up->path, std::strerror(errno))));
    // Cleared after the message has used it. No file was created here, so the upload must not go
    // on naming one.
    up->path.clear();
    return;
  }
  // Chunks now reach just the handler below; otherwise libsoup would hold the whole body in memory
  // as well.
  soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
  // The message owns this heap copy of the pointer and deletes it when it goes. The chunk handler
  // uses the same copy, which therefore lives as long as the signal can fire.
  auto* holder = new std::shared_ptr<Upload>(up);
  g_object_set_data_full(G_OBJECT(msg), "vl-upload", holder,
                         [](gpointer p) { delete static_cast<std::shared_ptr<Upload>*>(p); });
  g_signal_connect(msg, "got-chunk",
                   G_CALLBACK(+[](SoupServerMessage*, GBytes* chunk, gpointer data) {
                     auto& u = **static_cast<std::shared_ptr<Upload>*>(data);
                     gsize len = 0;
                     const auto* p = static_cast<const char*>(g_bytes_get_data(chunk, &len));
                     // After the first error the remaining chunks are dropped, and the error stays
                     // on the Upload for whoever reads it later.
                     if (!u.error.empty() || (u.fd < 0 && !u.in_memory)) return;
                     // Tested before anything is stored: with 10 bytes expected and 8 written, a
                     // chunk of 4 is dropped whole, not cut to fit.
                     if (u.written + static_cast<int64_t>(len) > u.expected) {
                       u.error = "body longer than Content-Length";
                       return;
                     }
                     if (u.in_memory) {
                       u.memory.append(p, len);
                       u.written += static_cast<int64_t>(len);
                       return;
                     }
                     // One write may take just part of the chunk, or be interrupted by a signal.
                     // Counting after each write keeps written equal to what the file holds, even
                     // when a later write fails.
                     while (len > 0) {
                       ssize_t n = write(u.fd, p, len);
                       if (n < 0 && errno == EINTR) continue;
                       if (n < 0) {
                         u.error = std::strerror(errno);
                         return;
                       }
                       p += n;
                       len -= static_cast<size_t>(n);
                       u.written += n;
                     }
                   }),
                   holder);
}

}  // namespace vellumark::server
