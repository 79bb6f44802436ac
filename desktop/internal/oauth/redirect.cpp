/*
 * Accepts browser connections on a loopback port and picks out the redirect that ends a sign-in.
 * Open binds the socket and records the port, RedirectURI builds the address to hand to the
 * provider, and Await then serves connections one after another. Each goes through ReadHead, the
 * split of the request line, and the checks of path, method and state, in that order; a miss gets
 * an error page and the loop goes on. Once the state matches, every outcome answers the browser,
 * closes the listener and returns.
 */
#include "desktop/internal/oauth/redirect.h"

#include <chrono>
#include <optional>
#include <vector>

#include "base/format.h"

namespace vellumark::oauth {
namespace {

// ReadHead tests this before each read, so a head of exactly 8192 bytes may still grow by one
// 1024-byte buffer.
constexpr size_t kMaxHead = 8 << 10;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text: "%4" has i + 2 == size and fails, while "%2D" has i
      // + 2 one below it and passes.
      if (i + 2 >= s.size()) return base::Fail(base::Error::New("malformed escape"));
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return base::Fail(base::Error::New("malformed escape"));
      // "%2D" gives 2 * 16 + 13 = 45, which is '-'. The loop's own ++i steps over the second digit
      // after the += 2.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

const std::string* Param(const std::vector<std::pair<std::string, std::string>>& params,
                         std::string_view name) {
  for (const auto& [k, v] : params) {
    if (k == name) return &v;
  }
  return nullptr;
}

// Title and text go into the HTML unescaped, so pass literals as the callers here do, not anything
// taken from the request.
std::string Page(std::string_view title, std::string_view text) {
  return base::Sprintf(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>%s</title></head>"
      "<body><h1>%s</h1><p>%s</p></body></html>",
      title, title, text);
}

void Answer(GSocketConnection* conn, int status, std::string_view reason, const std::string& body) {
  // The page's own URL carries the code and state, so no-store asks caches not to keep the
  // response and no-referrer keeps the URL out of later Referer headers. Content-Length counts
  // bytes, as size() does.
  std::string out = base::Sprintf(
      "HTTP/1.1 %d %s\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %d\r\n"
      "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n",
      status, reason, body.size());
  out += body;
  GOutputStream* os = g_io_stream_get_output_stream(G_IO_STREAM(conn));
  // The answer is a courtesy to the browser; a peer that went away changes nothing.
  g_output_stream_write_all(os, out.data(), out.size(), nullptr, nullptr, nullptr);
  g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
}

// The request head (up to the blank line) of one connection, or nullopt when the peer
// sends something that is not one, too much, or too slowly.
std::optional<std::string> ReadHead(GSocketConnection* conn, GCancellable* cancel,
                                    std::chrono::milliseconds timeout) {
  GSocket* sock = g_socket_connection_get_socket(conn);
  // One deadline in microseconds for the whole head: 300 ms is 300000. A peer that sends a byte at
  // a time does not gain more time with each one.
  auto until = g_get_monotonic_time() + std::chrono::microseconds(timeout).count();
  std::string head;
  char buf[1024];
  // Searches the whole buffer each time, because the blank line may be split between two reads.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxHead) return std::nullopt;
    gint64 left = until - g_get_monotonic_time();
    if (left <= 0) return std::nullopt;
    if (!g_socket_condition_timed_wait(sock, G_IO_IN, left, cancel, nullptr)) return std::nullopt;
    // Non-blocking, so a wake-up without data cannot hold the loop past the deadline. Zero means
    // the peer closed and a negative value an error; either way the connection is given up.
    gssize n = g_socket_receive_with_blocking(sock, buf, sizeof buf, FALSE, cancel, nullptr);
    if (n <= 0) return std::nullopt;
    head.append(buf, static_cast<size_t>(n));
  }
  return head;
}

}  // namespace

base::Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    // When no '&' is left, q becomes empty and the loop ends after this part.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // Without '=' eq is npos, so the whole part is the name and the value stays empty.
    std::string name = VL_TRY(Unescape(part.substr(0, eq)));
    std::string value =
        eq == std::string_view::npos ? std::string() : VL_TRY(Unescape(part.substr(eq + 1)));
    // Compared after decoding, so "%61=1&a=2" counts as "a" given twice. With repeats refused,
    // Param's first match is the only one.
    if (Param(out, name) != nullptr) {
      return base::Fail(base::Errorf("parameter %q given twice", name));
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

base::Result<std::unique_ptr<RedirectListener>> RedirectListener::Open(
    std::string path, std::string state, std::chrono::milliseconds requestTimeout) {
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<RedirectListener> l(new RedirectListener(std::move(path), std::move(state)));
  l->requestTimeout_ = requestTimeout;
  l->listener_ = glibio::GObjectPtr<GSocketListener>(g_socket_listener_new());
  glibio::GObjectPtr<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
  glibio::GObjectPtr<GSocketAddress> addr(g_inet_socket_address_new(loopback.get(), 0));
  // Port 0 lets the kernel choose; the address actually bound comes back here with a reference
  // that this function must release.
  GSocketAddress* effective = nullptr;
  GError* err = nullptr;
  if (!g_socket_listener_add_address(l->listener_.get(), addr.get(), G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_TCP, nullptr, &effective, &err)) {
    base::Error e = base::Errorf("oauth: listen on 127.0.0.1: %s", err->message);
    g_error_free(err);
    return base::Fail(e);
  }
  l->port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(effective));
  g_object_unref(effective);
  return l;
}

RedirectListener::~RedirectListener() { Close(); }

void RedirectListener::Close() {
  // Runs again from the destructor after Await has closed, hence the null check. port_ keeps its
  // value.
  if (listener_) g_socket_listener_close(listener_.get());
  listener_.reset();
}

std::string RedirectListener::RedirectURI() const {
  return base::Sprintf("http://127.0.0.1:%d%s", port_, path_);
}

base::Result<std::string> RedirectListener::Await(const base::Context& ctx) {
  if (!listener_) return base::Fail(base::Error::New("oauth: redirect listener is closed"));
  glibio::ContextCancellable cancel(ctx);
  for (;;) {
    GError* err = nullptr;
    glibio::GObjectPtr<GSocketConnection> conn(
        g_socket_listener_accept(listener_.get(), nullptr, cancel.get(), &err));
    if (!conn) {
      Close();
      return base::Fail(cancel.Failure(err).Wrap("oauth: wait for the sign-in"));
    }
    auto head = ReadHead(conn.get(), cancel.get(), requestTimeout_);
    // ReadHead fails alike for a bad peer and for an ended context, so ctx decides: an ended
    // context ends the wait, otherwise the next connection is taken.
    if (!head) {
      g_io_stream_close(G_IO_STREAM(conn.get()), nullptr, nullptr);
      if (auto done = ctx.Err(); !done) {
        Close();
        return base::Fail(done.error().Wrap("oauth: wait for the sign-in"));
      }
      continue;
    }
    // "GET /path?query HTTP/1.1"
    std::string_view line = std::string_view(*head).substr(0, head->find("\r\n"));
    size_t sp1 = line.find(' ');
    // Without a first space, sp1 is npos and is passed on as sp2, so one test covers both. The
    // views below point into `head`, which lives for this round of the loop.
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) {
      Answer(conn.get(), 400, "Bad Request", Page("Bad request", "This is not a sign-in."));
      continue;
    }
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t qm = target.find('?');
    std::string_view path = target.substr(0, qm);
    std::string_view query = qm == std::string_view::npos ? "" : target.substr(qm + 1);
    if (path != path_) {
      Answer(conn.get(), 404, "Not Found", Page("Not found", "There is nothing here."));
      continue;
    }
    if (method != "GET") {
      Answer(conn.get(), 405, "Method Not Allowed", Page("Not allowed", "This is not a sign-in."));
      continue;
    }
    auto params = ParseQuery(query);
    // A query that does not parse counts as one without a state, so "state=st-1&state=st-2" gets
    // the 400 page and the wait goes on.
    const std::string* state = params ? Param(*params, "state") : nullptr;
    if (state == nullptr || *state != state_) {
      Answer(conn.get(), 400, "Bad Request",
             Page("Unknown sign-in", "This sign-in is not the one the program is waiting for."));
      continue;
    }
    // *params is valid here: a state was found in it.
    const std::string* error = Param(*params, "error");
    const std::string* code = Param(*params, "code");
    // Tested before the code, so a redirect carrying both counts as a refusal.
    if (error != nullptr) {
      Answer(
          conn.get(), 200, "OK",
          Page("Sign-in not completed", "You can close this page and try again in the program."));
      Close();
      return base::Fail(base::Error::Wrapped(base::Sprintf("%s: %q", ErrRefused.text, *error),
                                             base::Error::From(ErrRefused)));
    }
    // The state matched, so this is the awaited redirect and the wait ends, unlike the 400 answers
    // above.
    if (code == nullptr || code->empty()) {
      Answer(conn.get(), 400, "Bad Request",
             Page("Sign-in not completed", "The provider sent no authorization."));
      Close();
      return base::Fail(base::Error::New("oauth: the redirect carried no authorization code"));
    }
    std::string result = *code;
    Answer(conn.get(), 200, "OK",
           Page("Signed in", "You can close this page and return to the program."));
    Close();
    return result;
  }
}

}  // namespace vellumark::oauth
