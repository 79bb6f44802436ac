/*
 * Finds the country code behind the caller's public address with two HTTP requests in sequence and
 * reduces it to a language. The first reply must be a valid IP address, because it becomes the
 * last path segment of the second request. Both requests go through `get`, which applies the
 * time-out, the status check and the size limit. Errors travel up to `CountryCode`; `Detect` drops
 * them and falls back to "en".
 */
#include "desktop/internal/locale/locale.h"

#include <arpa/inet.h>
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "desktop/internal/glibio/glibio.h"

namespace vellumark::locale {
namespace {

// How much of each reply is looked at.
constexpr size_t kEchoLimit = 64;
constexpr size_t kLookupLimit = 4096;

// The buffer has the size of an IPv6 address, so it can take the result of either attempt.
bool IsIP(const std::string& text) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Decodes the first JSON value of `text`; what follows it is ignored.
base::Result<nlohmann::json> FirstValue(const std::string& text) {
  nlohmann::json value;
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> sax(value, false);
  // The last argument turns off the strict check for the end of input, which is what lets text
  // after the first value pass. The `false` given to the handler above makes bad input a return
  // value instead of an exception.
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
  // The constructor is private, so `std::make_shared` could not call it.
  return std::shared_ptr<Detector>(new Detector(std::move(options)));
}

base::Result<std::string> Detector::get(const base::Context& parent, const std::string& url,
                                        size_t limit, const char* what) const {
  // The time-out starts anew for each request, so a full lookup may take up to twice `Timeout`;
  // ending the parent context still ends it earlier.
  base::Context ctx = parent.WithTimeout(opt_.Timeout);
  auto get = glibio::HttpGet::Send(hc_, ctx, url);
  if (!get && base::Is(get, glibio::ErrBadAddress)) {
    return base::Fail(base::Errorf("locale: invalid address %q", url));
  }
  if (!get) return base::Fail(base::Errorf("locale: GET %q: %w", url, get.error()));
  int status = get->Status();
  if (status != 200) return base::Fail(base::Errorf("locale: %s status %d", what, status));
  return VL_TRYF(get->ReadBody(limit, false), "locale: GET %q: %w", url);
}

base::Result<std::string> Detector::CountryCode(const base::Context& ctx) const {
  std::string echoed = VL_TRY(get(ctx, opt_.IPEchoURL, kEchoLimit, "ip echo"));
  std::string addr(base::TrimSpace(echoed));
  if (!IsIP(addr)) {
    return base::Fail(base::Errorf("locale: echoed value %q is not an IP", addr));
  }
  // With trailing slashes removed, a base ending in "/v1//" still gives "/v1/" plus the address.
  std::string base = opt_.LookupBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string reply = VL_TRY(get(ctx, base + "/" + addr, kLookupLimit, "country lookup"));
  nlohmann::json value = VL_TRY(FirstValue(reply));
  std::string code;
  // A reply without a string `country_code` is not an error: the result is then an empty code,
  // which `Detect` treats like any other country.
  if (value.is_object()) {
    auto it = value.find("country_code");
    if (it != value.end() && it->is_string()) code = it->get<std::string>();
  }
  return std::string(base::TrimSpace(code));
}

std::string Detector::Detect(const base::Context& ctx) const {
  auto code = CountryCode(ctx);
  // The size test comes first and guards the two index accesses. Setting bit 0x20 folds ASCII
  // case: 'R' is 0x52 and becomes 0x72, 'r', so "RO", "Ro" and "ro" all match.
  if (code && code->size() == 2 && (((*code)[0] | 0x20) == 'r') && (((*code)[1] | 0x20) == 'o')) {
    return "ro";
  }
  return "en";
}

}  // namespace vellumark::locale
