/*
 * Carries the archive server's HTTP API over one libsoup session. A request method fills a
 * RequestPlan, Send turns it into a Call and returns once the reply headers are in, and the method
 * then reads, copies or drains the body through that Call. JSON requests pass through CallJSON and
 * DoJSON, which may send them again; the raw transfers, HEAD, DELETE, the single favicon and the
 * event stream go to Send directly, once. Token and refused callback are copied under mu_ when a
 * request starts, so a later change affects only later requests.
 */
#include "desktop/internal/cloudapi/client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>

#include <libsoup/soup.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "base/format.h"
#include "base/json.h"
#include "desktop/internal/cloudapi/devicelink.h"
#include "desktop/internal/glibio/glibio.h"

// A GInputStream that pulls an upload body from a cloudapi::Reader.
extern "C" {
typedef struct {
  // GObject treats a pointer to the instance as a pointer to its parent, so the parent struct has
  // to stay the first member.
  GInputStream parent;
  // Both pointers are borrowed: the reader belongs to the caller of the upload, and `failure`
  // points into the Call that sends it.
  vellumark::cloudapi::Reader* reader;
  std::optional<vellumark::base::Error>* failure;
} VlReaderStream;
typedef struct {
  GInputStreamClass parent_class;
} VlReaderStreamClass;
}

// Generates vl_reader_stream_get_type, which Send uses to create the stream, and expects the
// class_init and init functions below under exactly these names.
G_DEFINE_TYPE(VlReaderStream, vl_reader_stream, G_TYPE_INPUT_STREAM)

static gssize vl_reader_stream_read(GInputStream* stream, void* buffer, gsize count,
                                    GCancellable* cancellable, GError** error) {
  auto* self = reinterpret_cast<VlReaderStream*>(stream);
  // Checked before the reader is asked, because Reader::Read takes no cancellable and could block
  // after the request was given up.
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  auto n = self->reader->Read(std::span<uint8_t>(static_cast<uint8_t*>(buffer), count));
  // A GError carries only text, so the reader's own error is also stored in the Call, where
  // Failure finds it and returns it unchanged.
  if (!n) {
    *self->failure = n.error();
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, n.error().Text().c_str());
    return -1;
  }
  // Both sides use 0 for the end of the data, so the count passes through as it is.
  return static_cast<gssize>(*n);
}

static void vl_reader_stream_class_init(VlReaderStreamClass* klass) {
  // Only read_fn is replaced; skipping and closing keep the behaviour of the GInputStream base
  // class.
  G_INPUT_STREAM_CLASS(klass)->read_fn = vl_reader_stream_read;
}

static void vl_reader_stream_init(VlReaderStream* self) {
  // Send sets both pointers right after creating the object, before libsoup can read from it.
  self->reader = nullptr;
  self->failure = nullptr;
}

namespace vellumark::cloudapi {
namespace {

constexpr size_t kMaxJSONReply = 134217728;  // 128 MiB
// Limits both what Call::Error reads of a failed reply and what ParseError looks at.
constexpr size_t kMaxErrorBody = 65536;
// Draining more than this to keep a connection would cost more than it is worth, so Drain gives up
// here.
constexpr size_t kDrainLimit = 65536;
constexpr size_t kMaxFavicon = 4194304;
// Limits the unfinished rest of a line in the event stream, so a server that never sends a newline
// cannot grow the buffer without end.
constexpr size_t kMaxEventLine = 65536;
// Applies to the base64 text of the header; 98304 characters decode to at most 73728 bytes of
// JSON.
constexpr size_t kMaxSnapshotMeta = 98304;
constexpr auto kConnectTimeout = std::chrono::seconds(15);
constexpr auto kTLSTimeout = std::chrono::seconds(10);
// Counted from the end of the request body, so a long upload does not use it up.
constexpr auto kHeadersTimeout = std::chrono::seconds(30);
constexpr int kKeepAliveSeconds = 30;
// Caps the doubling back-off and also the wait a server asks for.
constexpr std::chrono::milliseconds kMaxRetryWait{30000};

// Percent-encodes all but the unreserved characters, so an id stays one path segment: "a/b"
// becomes "a%2Fb" and cannot name another route. The string from GLib is copied and then freed
// with g_free.
std::string EscapeSegment(std::string_view id) {
  char* e = g_uri_escape_string(std::string(id).c_str(), nullptr, FALSE);
  std::string out = e;
  g_free(e);
  return out;
}

// Removes a single trailing newline, if there is one, and leaves the rest of the encoded text
// alone; an empty string is returned as it is.
std::string Compact(std::string json) {
  if (!json.empty() && json.back() == '\n') json.pop_back();
  return json;
}

// Adds the client's prefix to a decode failure. The result is no APIError, so ErrorCode gives an
// empty string for it even though the server answered with success.
template <typename T>
base::Result<T> DecodeReply(const std::string& text) {
  auto v = proto::Decode<T>(text);
  if (!v) return base::Fail(base::Errorf("cloudapi: decode reply: %w", v.error()));
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// APIError

std::string APIError::Text() const {
  // Without a message the short form is used, as for a bare status 500 from StatusError:
  // "cloudapi: code=internal, http=500".
  if (!Message.empty()) {
    return base::Sprintf("cloudapi: %s (code=%s, http=%d)", Message, Code, Status);
  }
  return base::Sprintf("cloudapi: code=%s, http=%d", Code, Status);
}

// The text is built first because `e` is moved into the error as its detail; that detail is what
// ErrorCode later finds with base::As.
base::Error MakeAPIError(APIError e) {
  std::string text = e.Text();
  return base::Error::WithDetail(std::move(e), std::move(text));
}

// Gives an empty string for errors that carry no APIError, such as time-outs and lost connections,
// and also for a reply whose body held no code.
std::string ErrorCode(const base::Error& err) {
  const APIError* e = base::As<APIError>(err);
  return e ? e->Code : std::string();
}

// Builds the error from the JSON error body if it decodes and names a code. Otherwise, as with a
// gateway's HTML page, the trimmed body text becomes the message and Code stays empty.
// `retry_after` may be null when the reply had no such header.
APIError ParseError(int status, std::string_view body, const char* retry_after) {
  APIError e;
  e.Status = status;
  if (body.size() > kMaxErrorBody) body = body.substr(0, kMaxErrorBody);
  auto parsed = proto::Decode<proto::ErrorBody>(body);
  if (parsed && !parsed->Code.empty()) {
    e.Code = parsed->Code;
    e.Message = parsed->Message;
    e.RetryAfterMs = parsed->RetryAfterMs;
  } else {
    e.Message = std::string(base::TrimSpace(body));
  }
  // The body's own wait wins; the header only fills in when the body gave none.
  if (e.RetryAfterMs == 0 && retry_after != nullptr) {
    std::string v(base::TrimSpace(retry_after));
    // Accepts plain seconds only, so the date form of Retry-After is ignored. Twelve digits at
    // most keep std::stoll from throwing and the product with 1000 within int64_t: "5" gives 5000
    // ms.
    bool digits = !v.empty() && v.size() <= 12 &&
                  std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      int64_t secs = std::stoll(v);
      if (secs > 0) e.RetryAfterMs = secs * 1000;
    }
  }
  return e;
}

// ---------------------------------------------------------------------------
// One HTTP exchange: the message, its reply stream and the cancellation that ties
// the caller's context and the phase time-outs to them.

struct Client::Call {
  // This copy of the caller's context lets Failure tell the caller's cancellation from a time-out.
  base::Context ctx;
  std::string method;
  std::string url;
  SoupMessage* msg = nullptr;
  // Null until Send has the reply headers. Both this and msg are references the Call owns and
  // drops in its destructor.
  GInputStream* body = nullptr;
  int status = 0;
  // Filled by vl_reader_stream_read when the upload's reader fails.
  std::optional<base::Error> reader_failure;

  // Phase time-outs are armed and disarmed only on the sending thread; they fire on the
  // deadline thread, which records the phase and cancels.
  std::optional<base::Context> phase_ctx;
  // Runs the callback given in Arm when phase_ctx ends.
  std::optional<base::ScopedOnDone> phase_link;
  std::mutex timeout_mu;
  std::string timed_out;  // guarded by timeout_mu
  // Cancelled by the caller's context and by the phase time-outs.
  std::optional<glibio::ContextCancellable> cancellable;

  explicit Call(const base::Context& c) : ctx(c) {}

  // Closes the stream before the message goes. The signal handlers hold a bare pointer to this
  // Call, so they are disconnected in case something else still keeps the message alive.
  ~Call() {
    if (body != nullptr) {
      // No cancellable is passed, so the close is also carried out for a request that was
      // cancelled.
      g_input_stream_close(body, nullptr, nullptr);
      g_object_unref(body);
    }
    if (msg != nullptr) {
      g_signal_handlers_disconnect_by_data(msg, this);
      g_object_unref(msg);
    }
    Disarm();
  }

  // Valid only after Send has filled `cancellable`, which it does before it connects signals or
  // arms a time-out.
  GCancellable* cancel() const { return cancellable->get(); }

  // Starts the limit for one phase and replaces the one before, so at most one is running. `phase`
  // is kept as a pointer and read from another thread later, so it has to be a string literal or
  // live as long.
  void Arm(std::chrono::seconds d, const char* phase) {
    Disarm();
    phase_ctx.emplace(base::Context::Background().WithTimeout(d));
    phase_link.emplace(*phase_ctx, [this, phase] {
      {
        // The name is stored before the cancel, so the sending thread, once woken by it, finds the
        // reason in Failure.
        std::lock_guard lock(timeout_mu);
        timed_out = phase;
      }
      g_cancellable_cancel(cancel());
    });
  }
  void Disarm() {
    // The link goes first, which unhooks the callback while the context it watches still exists.
    phase_link.reset();
    phase_ctx.reset();
  }

  // The error of a failed transport step.
  base::Error Failure(const GError* err) {
    // The order decides which cause is reported. The caller's context and a phase time-out both
    // cancel the same cancellable, so the GError looks alike for both; the context is asked first,
    // then the recorded phase. A failed upload reader comes next, as its own error says more than
    // libsoup's text.
    if (ctx.Done()) return ctx.Err().error();
    {
      std::lock_guard lock(timeout_mu);
      if (!timed_out.empty()) {
        return base::Errorf("%s %q: %s timed out", method, url, timed_out);
      }
    }
    if (reader_failure) return *reader_failure;
    return base::Errorf("%s %q: %s", method, url, err ? err->message : "unknown error");
  }

  // Reads up to `max` bytes of the body; `*more` tells whether the body went on.
  base::Result<std::string> Read(size_t max, bool* more = nullptr) {
    std::string out;
    if (more) *more = false;
    char buf[16384];
    // The request size shrinks near the limit, so `out` never exceeds `max`. A longer body is cut
    // there without an error, and only `more` tells the caller so.
    while (out.size() < max) {
      GError* err = nullptr;
      gssize n =
          g_input_stream_read(body, buf, std::min(sizeof buf, max - out.size()), cancel(), &err);
      if (n < 0) {
        auto e = Failure(err);
        g_clear_error(&err);
        return base::Fail(e);
      }
      if (n == 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
    // Reached only when `max` bytes were read without meeting the end. The probe uses up one byte
    // of the body, which is not returned.
    if (more) {
      char probe;
      gssize n = g_input_stream_read(body, &probe, 1, cancel(), nullptr);
      *more = n > 0;
    }
    return out;
  }

  // Reads and drops at most 64 KiB of what is left, so the connection can be reused.
  void Drain() {
    // Errors are ignored because the reply has already been taken; the worst outcome is a
    // connection that cannot be reused.
    if (body == nullptr) return;
    char buf[16384];
    size_t total = 0;
    while (total < kDrainLimit) {
      gssize n = g_input_stream_read(body, buf, std::min(sizeof buf, kDrainLimit - total), cancel(),
                                     nullptr);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
  }

  // Streams the body in pieces of up to 64 KiB, so its size is not bounded by memory. On failure,
  // whatever was written to `out` before stays there.
  base::Status CopyTo(Writer& out) {
    char buf[65536];
    for (;;) {
      GError* err = nullptr;
      gssize n = g_input_stream_read(body, buf, sizeof buf, cancel(), &err);
      if (n < 0) {
        auto e = Failure(err);
        g_clear_error(&err);
        return base::Fail(e);
      }
      if (n == 0) return base::Ok();
      // An error of the writer ends the copy and is returned as it is, not through Failure, since
      // the transport did not fail.
      VL_TRY(out.Write(base::ByteView(reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n))));
    }
  }

  // The pointer belongs to the message, so it must not be used after the Call is gone; null means
  // the header is absent.
  const char* Header(const char* name) const {
    return soup_message_headers_get_one(soup_message_get_response_headers(msg), name);
  }

  // The APIError of this reply (reads at most 64 KiB of the body).
  APIError Error() {
    // If the body cannot be read, the error is still built from the status and headers, with an
    // empty message. This consumes the body, so call it once per reply.
    std::string text;
    if (auto b = Read(kMaxErrorBody)) text = std::move(*b);
    return ParseError(status, text, Header("Retry-After"));
  }

  bool OK() const { return status >= 200 && status < 300; }
};

namespace {

// Describes one request for Send. At most one body is used: `json` if set, otherwise the raw body
// when `length` is 0 or more, and there `reader` goes before `bytes`. The pointers and the view
// are borrowed and must stay valid while Send runs.
struct RequestPlan {
  const char* method;
  std::string url;
  std::string token;
  const char* content_type = nullptr;
  const std::string* json = nullptr;  // JSON body
  base::ByteView bytes;               // raw body, when no reader
  Reader* reader = nullptr;           // raw streamed body
  int64_t length = -1;                // raw body length; -1 means no raw body
  // Safe to send again (the server keeps the first copy), so an idle kept-alive
  // connection may carry it; libsoup opens a new connection for every other POST.
  bool idempotent = false;
  std::vector<std::pair<std::string, std::string>> headers;
  // Told the token of a request the server answered 401 (empty: nobody is told).
  Client::RefusedFunc refused;
};

// A request without a body or extra headers; `length` stays at -1, so Send attaches nothing.
RequestPlan Plain(const char* method, std::string url, std::string token,
                  Client::RefusedFunc refused) {
  return RequestPlan{.method = method,
                     .url = std::move(url),
                     .token = std::move(token),
                     .refused = std::move(refused)};
}

// Moves the time-out from phase to phase while libsoup opens a connection. A reused connection
// opens nothing, and there the wrote-headers handler in Send ends the connect limit instead.
void OnNetworkEvent(SoupMessage*, GSocketClientEvent event, GIOStream* connection, gpointer data) {
  auto* call = static_cast<Client::Call*>(data);
  switch (event) {
    case G_SOCKET_CLIENT_CONNECTED:
      // Keep-alive probes start after 30 idle seconds and repeat every 30, so a peer that vanished
      // is noticed on a quiet connection such as the event stream. The setsockopt results are not
      // checked; a failure leaves the system's own intervals.
      if (G_IS_SOCKET_CONNECTION(connection)) {
        GSocket* sock = g_socket_connection_get_socket(G_SOCKET_CONNECTION(connection));
        g_socket_set_keepalive(sock, TRUE);
        int fd = g_socket_get_fd(sock);
        int secs = kKeepAliveSeconds;
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
      }
      // The address is reached, so the connect limit ends here and a TLS handshake gets its own
      // ten seconds.
      call->Disarm();
      break;
    case G_SOCKET_CLIENT_TLS_HANDSHAKING:
      call->Arm(std::chrono::duration_cast<std::chrono::seconds>(kTLSTimeout), "TLS handshake");
      break;
    case G_SOCKET_CLIENT_TLS_HANDSHAKED:
    case G_SOCKET_CLIENT_COMPLETE:
      call->Disarm();
      break;
    default:
      break;
  }
}

}  // namespace

// Sends one request and waits for the reply headers.
static base::Result<std::unique_ptr<Client::Call>> Send(SoupSession* session,
                                                        const base::Context& ctx,
                                                        const RequestPlan& plan) {
  // A context that has already ended sends nothing. Otherwise this returns a Call for every HTTP
  // status, failures included; an error means that no reply headers arrived. The body is still
  // unread, and callers check the status themselves.
  VL_TRY(ctx.Err());
  // The signal handlers, the time-out callback and the upload stream keep pointers to this object,
  // so it lives on the heap and keeps its address when the unique_ptr is returned.
  auto call = std::make_unique<Client::Call>(ctx);
  call->method = plan.method;
  call->url = plan.url;
  call->msg = soup_message_new(plan.method, plan.url.c_str());
  // libsoup gives null for an address it cannot parse, for instance when the base URL lacks a
  // scheme.
  if (call->msg == nullptr) {
    return base::Fail(base::Errorf("cloudapi: invalid request address %q", plan.url));
  }
  // Has to exist before Arm below, whose callback cancels it.
  call->cancellable.emplace(ctx);

  if (plan.idempotent) soup_message_add_flags(call->msg, SOUP_MESSAGE_IDEMPOTENT);
  SoupMessageHeaders* h = soup_message_get_request_headers(call->msg);
  // Without a token the header is left out altogether, as for a login before any session exists.
  if (!plan.token.empty()) {
    soup_message_headers_replace(h, "Authorization", ("Bearer " + plan.token).c_str());
  }
  // These come after Authorization and replace headers of the same name.
  for (const auto& [k, v] : plan.headers) soup_message_headers_replace(h, k.c_str(), v.c_str());
  if (plan.json != nullptr) {
    // g_bytes_new copies the text, unlike the memory stream for raw bytes below, which reads the
    // caller's buffer in place.
    GBytes* b = g_bytes_new(plan.json->data(), plan.json->size());
    soup_message_set_request_body_from_bytes(call->msg, "application/json", b);
    g_bytes_unref(b);
  } else if (plan.length >= 0) {
    GInputStream* stream;
    if (plan.reader != nullptr) {
      auto* rs = static_cast<VlReaderStream*>(g_object_new(vl_reader_stream_get_type(), nullptr));
      rs->reader = plan.reader;
      rs->failure = &call->reader_failure;
      stream = G_INPUT_STREAM(rs);
    } else {
      stream = g_memory_input_stream_new_from_data(plan.bytes.data(),
                                                   static_cast<gssize>(plan.bytes.size()), nullptr);
    }
    // The length is announced to the server up front, so a reader has to deliver exactly that many
    // bytes.
    soup_message_set_request_body(call->msg, plan.content_type, stream, plan.length);
    // The message holds its own reference to the stream by now.
    g_object_unref(stream);
  }

  Client::Call* raw = call.get();
  // Connected before the send, as the events arrive while soup_session_send is running.
  g_signal_connect(call->msg, "network-event", G_CALLBACK(OnNetworkEvent), raw);
  // Connecting (and name resolution) first; the upload runs as long as data flows; the
  // wait for the reply headers starts once the request is written.
  g_signal_connect(
      call->msg, "wrote-headers",
      G_CALLBACK(+[](SoupMessage*, gpointer d) { static_cast<Client::Call*>(d)->Disarm(); }), raw);
  g_signal_connect(call->msg, "wrote-body", G_CALLBACK(+[](SoupMessage*, gpointer d) {
                     static_cast<Client::Call*>(d)->Arm(
                         std::chrono::duration_cast<std::chrono::seconds>(kHeadersTimeout),
                         "waiting for the response headers");
                   }),
                   raw);
  // Covers name resolution and connecting, and on a reused connection the time until the headers
  // are written.
  call->Arm(std::chrono::duration_cast<std::chrono::seconds>(kConnectTimeout), "connect");

  GError* err = nullptr;
  // Blocks until the reply headers are in and returns the stream of the body.
  call->body = soup_session_send(session, call->msg, call->cancel(), &err);
  // From here on no phase limit applies: the body may take as long as the caller's context allows,
  // which downloads and the event stream depend on.
  call->Disarm();
  if (call->body == nullptr) {
    auto e = call->Failure(err);
    g_clear_error(&err);
    return base::Fail(e);
  }
  // A stream comes back for failure statuses too, so the status is kept for the caller to judge.
  call->status = static_cast<int>(soup_message_get_status(call->msg));
  // Passes on the token this request was sent with, not the current one, so the callback can tell
  // a refusal of an old token from one of the token now in use.
  if (call->status == 401 && !plan.token.empty() && plan.refused) plan.refused(plan.token);
  return call;
}

// ---------------------------------------------------------------------------
// Client

Client::Option Client::WithSleep(SleepFunc sleep) {
  // Replaces the wait between retries, which lets a caller run the retry path without real delays.
  return [sleep = std::move(sleep)](Client& c) { c.sleep_ = sleep; };
}

Client::Client(std::string base_url) : base_(std::move(base_url)) {
  // WaitFor answers true when the context ended during the wait; the error then stops the retry
  // loop.
  sleep_ = [](const base::Context& ctx, std::chrono::milliseconds d) -> base::Status {
    if (ctx.WaitFor(d)) return ctx.Err();
    return base::Ok();
  };
}

Client::~Client() {
  if (session_ != nullptr) g_object_unref(session_);
}

base::Result<std::unique_ptr<Client>> Client::New(std::string base_url,
                                                  std::vector<Option> options) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  // The constructor is reached through New only, because the session and the options are set up
  // after it. Trailing slashes are gone by now, so paths that begin with "/v1" can be appended
  // directly.
  std::unique_ptr<Client> c(new Client(std::move(base_url)));
  // No overall time-out: requests are bounded by their context and the phase limits;
  // the proxy comes from the environment through the default resolver. Idle connections
  // are closed after 30 s, before the server's idle limit (60 s) closes them under a
  // request about to reuse one.
  c->session_ =
      soup_session_new_with_options("max-conns", 100, "max-conns-per-host", 32, "idle-timeout", 30,
                                    "timeout", 0, "user-agent", "vellumark", nullptr);
  // Options run last, so they override the defaults set in the constructor.
  for (auto& opt : options) opt(*c);
  return c;
}

// The methods that obtain a new session call this themselves. Requests already under way keep the
// token they started with.
void Client::SetSessionToken(std::string token) {
  std::unique_lock lock(mu_);
  token_ = std::move(token);
}

std::string Client::SessionToken() const {
  std::shared_lock lock(mu_);
  return token_;
}

void Client::SetDeviceID(std::string id) {
  std::unique_lock lock(mu_);
  device_id_ = std::move(id);
}

std::string Client::DeviceID() const {
  std::shared_lock lock(mu_);
  return device_id_;
}

void Client::SetSessionRefusedFunc(RefusedFunc fn) {
  std::unique_lock lock(mu_);
  refused_ = std::move(fn);
}

// Returns a copy, so Send calls the function without holding mu_ and the callback may itself
// change the token.
Client::RefusedFunc Client::refusedFunc() const {
  std::shared_lock lock(mu_);
  return refused_;
}

namespace {

// The JSON request path with the 429 retry. `reply` receives the body of a 2xx reply
// (nullptr: ignored).
// Replies that say the server did not handle the request and may well a moment later:
// too many requests, and a server or its gateway unavailable (a restart, an overload).
bool Transient(int status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

base::Status DoJSON(SoupSession* session, const base::Context& ctx, const RequestPlan& plan,
                    int retry_limit, const SleepFunc& sleep, std::string* reply) {
  // A request that changes nothing is sent again after a transport failure too (a
  // dropped connection, a server restarting); one that may have acted is not.
  const bool idempotent = std::string_view(plan.method) == "GET";
  // `i` counts the repeats: with a retry limit of 2 the request is sent at most three times.
  // Transport failures and transient statuses share this count.
  for (int i = 0;; ++i) {
    auto sent = Send(session, ctx, plan);
    if (!sent) {
      // For methods other than GET a transport failure leaves open whether the server acted, so it
      // is reported at once. An ended context is not worth another try either.
      if (!idempotent || i >= retry_limit || ctx.Done()) return base::Fail(sent.error());
      // The wait doubles from 250 ms: 250, 500, 1000 and so on. The eighth would be 32000 ms and
      // is cut to 30000.
      VL_TRY(
          sleep(ctx, std::min(kMaxRetryWait, std::chrono::milliseconds(250) * (int64_t{1} << i))));
      continue;
    }
    auto call = std::move(*sent);
    // On the last attempt a transient status falls through to the ordinary error return below.
    if (Transient(call->status) && i < retry_limit) {
      APIError e = call->Error();
      // A wait named by the server goes before the back-off, but the cap below holds for it as
      // well: a Retry-After of 120 seconds becomes 30.
      std::chrono::milliseconds wait = e.RetryAfterMs > 0
                                           ? std::chrono::milliseconds(e.RetryAfterMs)
                                           : std::chrono::milliseconds(250) * (int64_t{1} << i);
      wait = std::min(wait, kMaxRetryWait);
      // Ends the exchange before the sleep, so its connection is not held for up to 30 seconds.
      call.reset();
      VL_TRY(sleep(ctx, wait));
      continue;
    }
    // This error carries the server's code, which callers get with ErrorCode.
    if (!call->OK()) return base::Fail(MakeAPIError(call->Error()));
    if (reply != nullptr) *reply = VL_TRY(call->Read(kMaxJSONReply));
    // After Read this normally meets the end at once; when the caller ignores the reply, it is
    // what reads the body.
    call->Drain();
    return base::Ok();
  }
}

}  // namespace

// Sends one JSON request and leaves the reply text in `reply`. `path` starts below "/v1"; a null
// `body` sends none and a null `reply` discards the answer. The token is read once, so all repeats
// within this call use the same one.
base::Status Client::CallJSON(const base::Context& ctx, const char* method, const std::string& path,
                              const std::string* body, std::string* reply) {
  // Every JSON request may go on a kept-alive connection and be sent again if that
  // connection turns out closed before any reply: the server refuses a repeated log
  // append by its head check, and the other requests set or read whole values.
  RequestPlan plan{.method = method,
                   .url = base_ + "/v1" + path,
                   .token = SessionToken(),
                   .json = body,
                   .idempotent = true,
                   .refused = refusedFunc()};
  return DoJSON(session_, ctx, plan, retry_limit_, sleep_, reply);
}

base::Result<proto::SaltResponse> Client::FetchSalt(const base::Context& ctx,
                                                    std::string_view username) {
  std::string body = proto::Encode(proto::SaltRequest{std::string(username)});
  std::string reply;
  VL_TRY(CallJSON(ctx, "POST", "/auth/salt", &body, &reply));
  return DecodeReply<proto::SaltResponse>(reply);
}

base::Result<proto::RegisterResponse> Client::Register(const base::Context& ctx,
                                                       const proto::RegisterRequest& req) {
  std::string body = proto::Encode(req);
  std::string reply;
  VL_TRY(CallJSON(ctx, "POST", "/auth/register", &body, &reply));
  // The token is adopted only after the reply decoded, so a failed registration leaves the current
  // session as it was.
  auto out = VL_TRY(DecodeReply<proto::RegisterResponse>(reply));
  SetSessionToken(out.SessionToken);
  return out;
}

base::Result<proto::LoginResponse> Client::Login(const base::Context& ctx,
                                                 std::string_view username,
                                                 std::string_view auth_secret) {
  // Names this device to the server; the id is empty until SetDeviceID was called.
  std::string body = proto::Encode(
      proto::LoginRequest{std::string(username), std::string(auth_secret), DeviceID()});
  std::string reply;
  VL_TRY(CallJSON(ctx, "POST", "/auth/login", &body, &reply));
  // As in Register, a login that fails or cannot be decoded keeps the earlier token.
  auto out = VL_TRY(DecodeReply<proto::LoginResponse>(reply));
  SetSessionToken(out.SessionToken);
  return out;
}

base::Result<std::vector<proto::WrappedADK>> Client::GetWraps(const base::Context& ctx) {
  std::string reply;
  VL_TRY(CallJSON(ctx, "GET", "/archive/wraps", nullptr, &reply));
  auto out = VL_TRY(DecodeReply<proto::WrapsResponse>(reply));
  return out.Wraps;
}

base::Status Client::PutWrap(const base::Context& ctx, std::string_view factor_tag,
                             std::string_view blob) {
  std::string body = proto::Encode(proto::WrappedADK{std::string(factor_tag), std::string(blob)});
  return CallJSON(ctx, "PUT", "/archive/wraps", &body, nullptr);
}

base::Result<proto::RecoverResponse> Client::Recover(const base::Context& ctx,
                                                     std::string_view username) {
  std::string body = proto::Encode(proto::RecoverRequest{std::string(username)});
  std::string reply;
  VL_TRY(CallJSON(ctx, "POST", "/archive/wraps/recover", &body, &reply));
  return DecodeReply<proto::RecoverResponse>(reply);
}

// Unlike ChangeCredentials, this takes no token from the reply and leaves the stored one
// untouched.
base::Status Client::ResetCredentials(const base::Context& ctx, const proto::ResetRequest& req) {
  std::string body = proto::Encode(req);
  return CallJSON(ctx, "POST", "/archive/recover/reset", &body, nullptr);
}

base::Status Client::ChangeCredentials(const base::Context& ctx,
                                       const proto::ChangeCredentialsRequest& req) {
  std::string body = proto::Encode(req);
  std::string reply;
  VL_TRY(CallJSON(ctx, "POST", "/archive/credentials", &body, &reply));
  auto out = VL_TRY(DecodeReply<proto::ChangeCredentialsResponse>(reply));
  // The reply brings a new session token, and requests started from now on use it. If the reply is
  // lost or cannot be decoded, the old one stays in place.
  SetSessionToken(out.SessionToken);
  return base::Ok();
}

// Goes through Delete, so a device the server no longer knows counts as removed.
base::Status Client::RemoveDevice(const base::Context& ctx, std::string_view device_id) {
  return Delete(ctx, "/archive/devices/" + EscapeSegment(device_id));
}

// Without a token there is no session to end, so nothing is sent and the answer is success.
base::Status Client::Logout(const base::Context& ctx) {
  if (SessionToken().empty()) return base::Ok();
  std::string body = "{}";
  auto st = CallJSON(ctx, "POST", "/auth/logout", &body, nullptr);
  // Cleared after the call, which still needs it for its Authorization header, and cleared even if
  // the call failed. The client is then logged out locally while the caller still gets the error.
  SetSessionToken("");
  return st;
}

base::Result<proto::UsageResponse> Client::GetUsage(const base::Context& ctx) {
  std::string reply;
  VL_TRY(CallJSON(ctx, "GET", "/archive/usage", nullptr, &reply));
  return DecodeReply<proto::UsageResponse>(reply);
}

base::Result<proto::EntitlementEnvelope> Client::GetEntitlement(const base::Context& ctx) {
  std::string reply;
  VL_TRY(CallJSON(ctx, "GET", "/archive/entitlement", nullptr, &reply));
  return DecodeReply<proto::EntitlementEnvelope>(reply);
}

base::Result<std::vector<uint64_t>> Client::AppendLog(
    const base::Context& ctx, const std::vector<proto::RecordEnvelope>& records,
    uint64_t expected_prev_seq) {
  // Encoded once, so a repeat after a 503, for instance, carries the same records and the same
  // expected_prev_seq, which the server's head check relies on.
  std::string body = proto::Encode(proto::LogAppendRequest{records, true, expected_prev_seq});
  std::string reply;
  VL_TRY(CallJSON(ctx, "POST", "/archive/log", &body, &reply));
  auto out = VL_TRY(DecodeReply<proto::LogAppendResponse>(reply));
  return out.AssignedSeq;
}

// Being a GET, this is also repeated after a dropped connection, not only after a transient
// status.
base::Result<proto::LogPullResponse> Client::PullLog(const base::Context& ctx, uint64_t since) {
  std::string reply;
  VL_TRY(CallJSON(ctx, "GET", "/archive/log?since=" + std::to_string(since), nullptr, &reply));
  return DecodeReply<proto::LogPullResponse>(reply);
}

// Raw transfers: sent once, without retry.

base::Result<proto::UploadResponse> Client::Upload(const base::Context& ctx,
                                                   const std::string& path, Reader* reader,
                                                   base::ByteView bytes, int64_t size) {
  // The body comes from `reader` if that is set and otherwise from `bytes`. `size` must not be
  // negative, since Send attaches no body then.
  RequestPlan plan{.method = "POST",
                   .url = base_ + "/v1" + path,
                   .token = SessionToken(),
                   .content_type = "application/octet-stream",
                   .bytes = bytes,
                   .reader = reader,
                   .length = size,
                   // A body in memory can be sent again if a kept-alive connection
                   // turns out closed; a streamed one cannot.
                   .idempotent = reader == nullptr};
  plan.refused = refusedFunc();
  auto call = VL_TRY(Send(session_, ctx, plan));
  // A 429 or 503 is returned here like other failures; a repeat is left to the caller, who alone
  // can start a reader over.
  if (!call->OK()) return base::Fail(MakeAPIError(call->Error()));
  std::string reply = VL_TRY(call->Read(kMaxJSONReply));
  call->Drain();
  return DecodeReply<proto::UploadResponse>(reply);
}

base::Result<proto::UploadResponse> Client::UploadObject(const base::Context& ctx,
                                                         std::string_view id, Reader& body,
                                                         int64_t size) {
  // The stream has to yield exactly `size` bytes, because that is the length announced to the
  // server.
  return Upload(ctx, "/archive/objects/" + EscapeSegment(id), &body, {}, size);
}
base::Result<proto::UploadResponse> Client::UploadObject(const base::Context& ctx,
                                                         std::string_view id, base::ByteView body) {
  // The bytes are not copied, so they have to stay valid until the call returns.
  return Upload(ctx, "/archive/objects/" + EscapeSegment(id), nullptr, body,
                static_cast<int64_t>(body.size()));
}
base::Result<proto::UploadResponse> Client::UploadFile(const base::Context& ctx,
                                                       std::string_view id, Reader& body,
                                                       int64_t size) {
  return Upload(ctx, "/archive/files/" + EscapeSegment(id), &body, {}, size);
}
base::Result<proto::UploadResponse> Client::UploadFile(const base::Context& ctx,
                                                       std::string_view id, base::ByteView body) {
  return Upload(ctx, "/archive/files/" + EscapeSegment(id), nullptr, body,
                static_cast<int64_t>(body.size()));
}

// Packs several objects into one request body. Each is a header line with its id and size,
// followed directly by its raw bytes: id "a1" with the body "hello" becomes "a1 5", a newline and
// "hello". The size tells where the next header begins, so bodies may contain newlines.
base::Result<std::vector<proto::UploadResponse>> Client::UploadObjects(
    const base::Context& ctx, std::span<const BatchObject> objects) {
  size_t total = 0;
  // 24 bytes are enough for the space, the newline and the up to 20 digits of a 64-bit size, so
  // appending does not reallocate.
  for (const auto& o : objects) total += o.ID.size() + 24 + o.Body.size();
  std::string body;
  body.reserve(total);
  for (const auto& o : objects) {
    body.append(o.ID);
    body.push_back(' ');
    body.append(std::to_string(o.Body.size()));
    body.push_back('\n');
    body.append(reinterpret_cast<const char*>(o.Body.data()), o.Body.size());
  }
  RequestPlan plan{.method = "POST",
                   .url = base_ + "/v1/archive/objects",
                   .token = SessionToken(),
                   .content_type = "application/octet-stream",
                   .bytes = base::AsBytes(body),
                   .length = static_cast<int64_t>(body.size()),
                   .idempotent = true};
  plan.refused = refusedFunc();
  auto call = VL_TRY(Send(session_, ctx, plan));
  if (!call->OK()) return base::Fail(MakeAPIError(call->Error()));
  std::string reply = VL_TRY(call->Read(kMaxJSONReply));
  call->Drain();
  auto out = VL_TRY(DecodeReply<proto::BatchUploadResponse>(reply));
  // A reply with another number of results is refused, so on success the caller has one result for
  // each object it sent.
  if (out.Results.size() != objects.size()) {
    return base::Fail(base::Errorf("cloudapi: %d results for %d uploaded objects",
                                   out.Results.size(), objects.size()));
  }
  return std::move(out.Results);
}

// Splits the ids into requests of at most proto::kMaxDeleteIDs: two full parts and one id more
// make three requests. An empty list sends nothing and succeeds. If a part fails, the parts before
// it are already carried out and the later ones are not sent.
base::Status Client::DeleteMany(const base::Context& ctx, std::string kind,
                                std::span<const std::string> ids) {
  for (size_t at = 0; at < ids.size(); at += proto::kMaxDeleteIDs) {
    proto::DeleteRequest req;
    req.Kind = kind;
    // The last part takes what is left, which keeps the subspan within the list.
    auto part = ids.subspan(at, std::min(proto::kMaxDeleteIDs, ids.size() - at));
    req.IDs.assign(part.begin(), part.end());
    std::string body = proto::Encode(req);
    VL_TRY(CallJSON(ctx, "POST", "/archive/deletions", &body, nullptr));
  }
  return base::Ok();
}

base::Status Client::DeleteObjects(const base::Context& ctx, std::span<const std::string> ids) {
  return DeleteMany(ctx, "object", ids);
}
base::Status Client::DeleteFiles(const base::Context& ctx, std::span<const std::string> ids) {
  return DeleteMany(ctx, "file", ids);
}

// A failure status is found before anything reaches `out`. If the body breaks off later, `out`
// already holds its first part, so the caller has to discard that.
base::Status Client::Download(const base::Context& ctx, const std::string& path, Writer& out) {
  auto call = VL_TRY(
      Send(session_, ctx, Plain("GET", base_ + "/v1" + path, SessionToken(), refusedFunc())));
  if (!call->OK()) return base::Fail(MakeAPIError(call->Error()));
  return call->CopyTo(out);
}

base::Status Client::GetObject(const base::Context& ctx, std::string_view id, Writer& out) {
  return Download(ctx, "/archive/objects/" + EscapeSegment(id), out);
}
base::Status Client::GetFile(const base::Context& ctx, std::string_view id, Writer& out) {
  return Download(ctx, "/archive/files/" + EscapeSegment(id), out);
}

namespace {

// The code the client assigns to a body-less failure status of HEAD and DELETE.
base::Error StatusError(int status) {
  // HEAD replies have no body to take a code from, so the status alone decides it. Statuses
  // without a case of their own, such as 403 or 503, become "internal", while the real status
  // stays in Status.
  APIError e;
  e.Status = status;
  switch (status) {
    case 400:
      e.Code = "invalid_request";
      break;
    case 401:
      e.Code = "unauthorized";
      break;
    case 413:
      e.Code = "too_large";
      break;
    case 429:
      e.Code = "rate_limited";
      break;
    default:
      e.Code = "internal";
  }
  return MakeAPIError(std::move(e));
}

}  // namespace

// Asks for existence and size without the content. A 404 is an answer here, not an error; a status
// other than 200 and 404 is a failure.
base::Result<HeadResult> Client::Head(const base::Context& ctx, const std::string& path) {
  auto call = VL_TRY(
      Send(session_, ctx, Plain("HEAD", base_ + "/v1" + path, SessionToken(), refusedFunc())));
  if (call->status == 200) {
    // libsoup gives 0 when the reply names no Content-Length, so a size of 0 does not prove that
    // the object is empty.
    goffset len =
        soup_message_headers_get_content_length(soup_message_get_response_headers(call->msg));
    return HeadResult{static_cast<int64_t>(len), true};
  }
  if (call->status == 404) return HeadResult{0, false};
  return base::Fail(StatusError(call->status));
}

base::Result<HeadResult> Client::HeadObject(const base::Context& ctx, std::string_view id) {
  return Head(ctx, "/archive/objects/" + EscapeSegment(id));
}
base::Result<HeadResult> Client::HeadFile(const base::Context& ctx, std::string_view id) {
  return Head(ctx, "/archive/files/" + EscapeSegment(id));
}

base::Status Client::Delete(const base::Context& ctx, const std::string& path) {
  auto call = VL_TRY(
      Send(session_, ctx, Plain("DELETE", base_ + "/v1" + path, SessionToken(), refusedFunc())));
  // A missing target counts as deleted, so a delete can be repeated after a lost reply. Other
  // statuses are errors, 200 included.
  if (call->status == 204 || call->status == 404) return base::Ok();
  return base::Fail(StatusError(call->status));
}

base::Status Client::DeleteObject(const base::Context& ctx, std::string_view id) {
  return Delete(ctx, "/archive/objects/" + EscapeSegment(id));
}
base::Status Client::DeleteFile(const base::Context& ctx, std::string_view id) {
  return Delete(ctx, "/archive/files/" + EscapeSegment(id));
}

// Sends the snapshot as the raw body and its metadata in a header, which makes both arrive in one
// request.
base::Result<proto::SnapshotResponse> Client::PutSnapshotImpl(const base::Context& ctx,
                                                              const proto::SnapshotRequest& meta,
                                                              Reader* reader, base::ByteView bytes,
                                                              int64_t size) {
  // Base64 keeps the JSON within the characters a header value may hold, whatever its strings
  // contain.
  std::string header = base::Base64Encode(base::AsBytes(Compact(proto::Encode(meta))));
  RequestPlan plan{.method = "PUT",
                   .url = base_ + "/v1/archive/snapshot",
                   .token = SessionToken(),
                   .content_type = "application/octet-stream",
                   .bytes = bytes,
                   .reader = reader,
                   .length = size,
                   .headers = {{std::string(proto::kSnapshotMetaHeader), header}}};
  plan.refused = refusedFunc();
  auto call = VL_TRY(Send(session_, ctx, plan));
  if (!call->OK()) return base::Fail(MakeAPIError(call->Error()));
  std::string reply = VL_TRY(call->Read(kMaxJSONReply));
  call->Drain();
  return DecodeReply<proto::SnapshotResponse>(reply);
}

base::Result<proto::SnapshotResponse> Client::PutSnapshot(const base::Context& ctx,
                                                          const proto::SnapshotRequest& meta,
                                                          Reader& body, int64_t size) {
  return PutSnapshotImpl(ctx, meta, &body, {}, size);
}
base::Result<proto::SnapshotResponse> Client::PutSnapshot(const base::Context& ctx,
                                                          const proto::SnapshotRequest& meta,
                                                          base::ByteView body) {
  return PutSnapshotImpl(ctx, meta, nullptr, body, static_cast<int64_t>(body.size()));
}

// Fills `out` with the snapshot and returns its metadata. The header is checked and decoded before
// the body is copied, so bad metadata leaves `out` untouched.
base::Result<proto::SnapshotRequest> Client::GetSnapshot(const base::Context& ctx, Writer& out) {
  auto call = VL_TRY(Send(
      session_, ctx, Plain("GET", base_ + "/v1/archive/snapshot", SessionToken(), refusedFunc())));
  if (!call->OK()) return base::Fail(MakeAPIError(call->Error()));
  const std::string name(proto::kSnapshotMetaHeader);
  const char* raw = call->Header(name.c_str());
  // An empty header is treated like a missing one, since it cannot hold a JSON document.
  if (raw == nullptr || *raw == '\0') {
    return base::Fail(base::Errorf("cloudapi: missing %s header", name));
  }
  // Views memory of the message, which is valid because `call` lives until the function returns.
  std::string_view header(raw);
  if (header.size() > kMaxSnapshotMeta) {
    return base::Fail(
        base::Errorf("cloudapi: %s header too large (%d bytes)", name, header.size()));
  }
  auto json = base::Base64Decode(header);
  if (!json) return base::Fail(base::Errorf("cloudapi: %s not base64: %w", name, json.error()));
  auto meta = proto::Decode<proto::SnapshotRequest>(base::AsText(*json));
  if (!meta) return base::Fail(base::Errorf("cloudapi: %s not json: %w", name, meta.error()));
  // If the copy fails, the metadata is not returned, but `out` may hold part of the snapshot.
  VL_TRY(call->CopyTo(out));
  return meta;
}

// Blocks for as long as the stream lasts and calls `handler` on this thread, so a slow handler
// delays the events behind it. It returns Ok only when the context ended; a stream closed by the
// server is an error, which tells the caller to subscribe again.
base::Status Client::SubscribeEvents(
    const base::Context& ctx, const std::function<void(const proto::EventEnvelope&)>& handler) {
  auto sent = Send(session_, ctx,
                   {.method = "GET",
                    .url = base_ + "/v1/archive/events",
                    .token = SessionToken(),
                    .headers = {{"Accept", "text/event-stream"}},
                    .refused = refusedFunc()});
  if (!sent) {
    if (ctx.Done()) return base::Ok();
    return base::Fail(sent.error());
  }
  auto call = std::move(*sent);
  if (!call->OK()) return base::Fail(MakeAPIError(call->Error()));

  std::string buf;
  buf.reserve(4096);
  // Where the next newline search begins; bytes before it are known to hold none.
  size_t scan = 0;
  char chunk[4096];
  for (;;) {
    // Hand out every complete line in the buffer.
    size_t nl;
    // The line runs from the start of the buffer even when the search began later. With "data: {"
    // left from one read, scan is 7 and only newly arrived bytes are searched.
    while ((nl = buf.find('\n', scan)) != std::string::npos) {
      std::string_view line(buf.data(), nl);
      // Lines may end in CR LF as well as in LF alone.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Other fields, comments and blank lines of the event stream are passed over. Each data line
      // is decoded by itself, so an event has to fit on one line.
      if (line.rfind("data:", 0) == 0) {
        std::string data(base::TrimSpace(line.substr(5)));
        if (!data.empty()) {
          // A line that does not decode is dropped and the stream goes on.
          if (auto ev = proto::Decode<proto::EventEnvelope>(data)) handler(*ev);
        }
      }
      // `line` points into the buffer and is invalid after this; the event handed out was decoded
      // from a copy.
      buf.erase(0, nl + 1);
      scan = 0;
    }
    scan = buf.size();
    // Checked after the complete lines are gone, so it measures only the unfinished one; many
    // short lines in a row do not trip it.
    if (buf.size() > kMaxEventLine) {
      return base::Fail(base::Error::New("cloudapi: events stream: line too long"));
    }
    GError* err = nullptr;
    gssize n = g_input_stream_read(call->body, chunk, sizeof chunk, call->cancel(), &err);
    if (n < 0) {
      // Cancelling the context is how a caller ends the subscription, so the read error it causes
      // is not reported.
      if (ctx.Done()) {
        g_clear_error(&err);
        return base::Ok();
      }
      auto e = call->Failure(err);
      g_clear_error(&err);
      return base::Fail(base::Errorf("cloudapi: events stream: %w", e));
    }
    if (n == 0) {
      if (ctx.Done()) return base::Ok();
      return base::Fail(base::Error::New("cloudapi: events stream closed by server"));
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
}

base::Result<FaviconResult> Client::Favicon(const base::Context& ctx, std::string_view domain) {
  // Escapes characters such as "&" and "#", which would otherwise end the parameter and change the
  // query.
  char* q = g_uri_escape_string(std::string(domain).c_str(), nullptr, FALSE);
  std::string path = std::string("/v1/archive/favicon?domain=") + q;
  g_free(q);
  auto call =
      VL_TRY(Send(session_, ctx, Plain("GET", base_ + path, SessionToken(), refusedFunc())));
  // Made without an APIError, so ErrorCode is empty for a missing icon; other failure statuses
  // keep their code.
  if (call->status == 404) return base::Fail(base::Error::New("cloudapi: favicon not found"));
  if (!call->OK()) return base::Fail(MakeAPIError(call->Error()));
  FaviconResult out;
  // A reply without a type leaves ContentType as the result was created.
  if (const char* ct = call->Header("Content-Type")) out.ContentType = ct;
  std::string data = VL_TRY(call->Read(kMaxFavicon));
  out.Data = base::ToBytes(data);
  call->Drain();
  return out;
}

// Fetches the stored icons in one request, keyed by domain in lower case. A reply without an icon
// list is an error, whereas a single bad entry is skipped and the rest are still returned.
base::Result<std::map<std::string, FaviconResult>> Client::FaviconSet(const base::Context& ctx) {
  std::string reply;
  VL_TRY(CallJSON(ctx, "GET", "/archive/favicons", nullptr, &reply));
  auto doc = base::ParseJSON(reply);
  if (!doc) return base::Fail(base::Errorf("cloudapi: decode reply: %w", doc.error()));
  std::map<std::string, FaviconResult> out;
  auto icons = doc->find("icons");
  if (!doc->is_object() || icons == doc->end() || !icons->is_array()) {
    return base::Fail(base::Error::New("cloudapi: decode reply: no icon list"));
  }
  for (const auto& icon : *icons) {
    if (!icon.is_object()) continue;
    // A missing field or one that is not a string reads as empty, so the check below handles it
    // without a case of its own.
    auto text = [&](const char* key) {
      auto it = icon.find(key);
      return it != icon.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string domain = text("domain");
    // Lookups have to use lower case too: "Example.COM" is filed under "example.com". The cast to
    // unsigned char is needed because std::tolower is undefined for negative values.
    for (char& c : domain) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto data = base::Base64Decode(text("data"));
    // The size limit applies to the decoded bytes, as it does in Favicon.
    if (domain.empty() || !data || data->size() > kMaxFavicon) continue;
    // If a domain is listed twice, the later entry replaces the earlier one.
    out[domain] = FaviconResult{std::move(*data), text("type")};
  }
  return out;
}

std::string Client::DeviceLinkURL() const {
  std::string url = base_ + "/v1/archive/devices/ws";
  if (url.rfind("https://", 0) == 0) return "wss://" + url.substr(8);
  if (url.rfind("http://", 0) == 0) return "ws://" + url.substr(7);
  return url;
}

// Opens its own connection through DialDeviceLink, so the retries, the phase time-outs of Send and
// the refused callback do not apply. The token is the one held at the time of the call.
base::Result<std::unique_ptr<DeviceLink>> Client::DeviceLinkWS(const base::Context& ctx) {
  auto link = DialDeviceLink(ctx, DeviceLinkURL(), SessionToken());
  if (!link) return base::Fail(base::Errorf("cloudapi: device-link dial: %w", link.error()));
  return link;
}

}  // namespace vellumark::cloudapi
