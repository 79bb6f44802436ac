/*
 * Finds the user's country with two HTTP requests and reduces it to an interface language. The
 * address text from the first reply is trimmed, checked and put into the path of the second
 * request, whose JSON reply holds the country code. Both requests go through one helper that
 * bounds their time and the bytes read. Errors travel up as results until the last step, which
 * turns them into "en".
 */
#include "desktop/internal/locale/locale.h"

#include <arpa/inet.h>
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

#include "base/format.h"

namespace vellumark::locale {
namespace {

// How much of each reply is looked at.
constexpr size_t kEchoLimit = 64;
constexpr size_t kLookupLimit = 4096;

// Accepts only a complete IPv4 or IPv6 literal. The text becomes part of the lookup URL, so this
// check also keeps other content, such as an HTML page, out of the path. The buffer has the IPv6
// size, which is enough for both families.
bool IsIP(const std::string& text) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Decodes the first JSON value of `text`; what follows it is ignored.
base::Result<nlohmann::json> FirstValue(const std::string& text) {
  nlohmann::json value;
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> sax(value, false);
  // The last argument turns strict mode off, so parsing stops after the first value. Exceptions
  // are disabled in the handler above, so bad input shows up in `ok` or as a discarded value.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax,
                                      nlohmann::json::input_format_t::json, false);
  if (!ok || value.is_discarded()) {
    return base::Fail(base::Error::New("locale: country lookup reply is not JSON"));
  }
  return value;
}

}  // namespace

Detector::Detector(Options options) : opt_(std::move(options)) {
  // No time-out of the session's own: each request is bounded as a whole through its
  // cancellable. The proxy comes from the environment through the default resolver.
  hc_ = soup_session_new_with_options("timeout", 0, "user-agent", "vellumark", nullptr);
}

Detector::~Detector() { g_object_unref(hc_); }

std::shared_ptr<Detector> Detector::New(Options options) {
  return std::shared_ptr<Detector>(new Detector(std::move(options)));
}

// Returns at most `limit` bytes of the body; a longer reply is cut without an error. The same
// cancellable goes to the send and to each read, so one deadline covers them together.
base::Result<std::string> Detector::get(const base::Context& parent, const std::string& url,
                                        size_t limit, const char* what) const {
  base::Context ctx = parent.WithTimeout(opt_.Timeout);
  struct Owned {
    SoupMessage* msg = nullptr;
    GInputStream* body = nullptr;
    GCancellable* cancel = g_cancellable_new();
    ~Owned() {
      if (body != nullptr) {
        // No cancellable is passed, so the close is still attempted after the request was
        // cancelled.
        g_input_stream_close(body, nullptr, nullptr);
        g_object_unref(body);
      }
      if (msg != nullptr) g_object_unref(msg);
      g_object_unref(cancel);
    }
  } o;
  // Declared after `o`, so the link is gone before the cancellable is released.
  GCancellable* cancel = o.cancel;
  base::ScopedOnDone link(ctx, [cancel] { g_cancellable_cancel(cancel); });

  o.msg = soup_message_new("GET", url.c_str());
  if (o.msg == nullptr) return base::Fail(base::Errorf("locale: invalid address %q", url));
  // When the context has ended, the GError would only tell of a cancelled operation, so the
  // context's own error is wrapped to keep time-out and cancellation apart.
  auto failure = [&](GError* err) {
    base::Error e = ctx.Done() ? base::Errorf("locale: GET %q: %w", url, ctx.Err().error())
                               : base::Errorf("locale: GET %q: %s", url, err->message);
    g_clear_error(&err);
    return e;
  };
  GError* err = nullptr;
  o.body = soup_session_send(hc_, o.msg, cancel, &err);
  if (o.body == nullptr) return base::Fail(failure(err));
  int status = static_cast<int>(soup_message_get_status(o.msg));
  if (status != 200) return base::Fail(base::Errorf("locale: %s status %d", what, status));
  std::string out;
  char buf[1024];
  while (out.size() < limit) {
    // Never asks for more than is left: with a limit of 64 the first read requests 64 bytes, not
    // 1024.
    gssize n =
        g_input_stream_read(o.body, buf, std::min(sizeof buf, limit - out.size()), cancel, &err);
    if (n < 0) return base::Fail(failure(err));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

base::Result<std::string> Detector::CountryCode(const base::Context& ctx) const {
  std::string echoed = VL_TRY(get(ctx, opt_.IPEchoURL, kEchoLimit, "ip echo"));
  std::string addr(base::TrimSpace(echoed));
  if (!IsIP(addr)) {
    return base::Fail(base::Errorf("locale: echoed value %q is not an IP", addr));
  }
  std::string base = opt_.LookupBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string reply = VL_TRY(get(ctx, base + "/" + addr, kLookupLimit, "country lookup"));
  nlohmann::json value = VL_TRY(FirstValue(reply));
  // Stays empty when the reply is no object or has no string under the key. That counts as success
  // here, and Detect maps it to "en".
  std::string code;
  if (value.is_object()) {
    auto it = value.find("country_code");
    if (it != value.end() && it->is_string()) code = it->get<std::string>();
  }
  return std::string(base::TrimSpace(code));
}

std::string Detector::Detect(const base::Context& ctx) const {
  auto code = CountryCode(ctx);
  // Setting bit 0x20 folds ASCII case: "R" (0x52) becomes "r" (0x72). The size test comes first,
  // so both indexes are valid and "ROU" is refused.
  if (code && code->size() == 2 && (((*code)[0] | 0x20) == 'r') && (((*code)[1] | 0x20) == 'o')) {
    return "ro";
  }
  return "en";
}

}  // namespace vellumark::locale
