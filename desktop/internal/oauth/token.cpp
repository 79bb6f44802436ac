/*
 * Talks to a token endpoint with form-encoded POSTs and turns its JSON replies into grants.
 * Exchange and Refresh differ only in their form fields: both go through Token, which adds the
 * client secret if there is one, then Post, which does the HTTP work, then ParseTokenReply, which
 * judges status and body. Revoke uses Post directly and looks at the status alone. Post returns an
 * HTTP error status as a normal result; it fails on a bad address, a transport error, a cancelled
 * context or an oversized reply.
 */
#include "desktop/internal/oauth/token.h"

#include <cctype>
#include <vector>

#include <libsoup/soup.h>

#include "base/format.h"
#include "base/json.h"
#include "desktop/internal/glibio/glibio.h"

namespace vellumark::oauth {
namespace {

constexpr size_t kMaxReply = 64 << 10;

// An RFC 6749 error code is printable ASCII without quotes or backslashes; anything
// else from the endpoint is not repeated.
bool PlainCode(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    // Only lowercase letters, digits and underscores pass: invalid_client does, AT-leaked stops at
    // its first letter. The cast matters because a negative char is undefined behaviour for the
    // cctype functions.
    if (!(std::islower(static_cast<unsigned char>(c)) || c == '_' ||
          std::isdigit(static_cast<unsigned char>(c)))) {
      return false;
    }
  }
  return true;
}

// Compares token_type, which RFC 6749 makes case-insensitive, so Bearer and bearer match.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

class HttpTokenEndpoint final : public TokenEndpoint {
 public:
  // The 30 is in seconds and limits how long libsoup waits on a stalled socket, not the length of
  // the whole request; that limit comes from the context.
  explicit HttpTokenEndpoint(Provider p)
      : provider_(std::move(p)),
        session_(soup_session_new_with_options("timeout", 30, "user-agent", "vellumark", nullptr)) {
  }

  base::Result<Grant> Exchange(const base::Context& ctx, std::string_view code,
                               std::string_view verifier, std::string_view redirectURI) override {
    std::string body = FormEncode({{"grant_type", "authorization_code"},
                                   {"code", code},
                                   {"code_verifier", verifier},
                                   {"redirect_uri", redirectURI},
                                   {"client_id", provider_.clientId}});
    return Token(ctx, std::move(body));
  }

  base::Result<Grant> Refresh(const base::Context& ctx, std::string_view refreshToken) override {
    std::string body = FormEncode({{"grant_type", "refresh_token"},
                                   {"refresh_token", refreshToken},
                                   {"client_id", provider_.clientId}});
    return Token(ctx, std::move(body));
  }

  base::Status Revoke(const base::Context& ctx, std::string_view refreshToken) override {
    if (provider_.revocationEndpoint.empty()) return base::Ok();
    std::string body = FormEncode({{"token", refreshToken},
                                   {"token_type_hint", "refresh_token"},
                                   {"client_id", provider_.clientId}});
    auto [status, reply] =
        VL_TRYF(Post(ctx, provider_.revocationEndpoint, std::move(body)), "oauth: revoke: %w");
    // RFC 7009: an unknown or already revoked token is answered with 200 as well.
    if (status != 200) return base::Fail(base::Errorf("oauth: revoke: HTTP %d", status));
    return base::Ok();
  }

 private:
  base::Result<Grant> Token(const base::Context& ctx, std::string body) {
    // Added here so that code exchanges and refreshes both carry it. The body already holds
    // fields, so it can be joined with &; a client without a secret sends no client_secret field
    // at all.
    if (!provider_.clientSecret.empty()) {
      body += "&" + FormEncode({{"client_secret", provider_.clientSecret}});
    }
    auto [status, reply] =
        VL_TRYF(Post(ctx, provider_.tokenEndpoint, std::move(body)), "oauth: token endpoint: %w");
    return ParseTokenReply(status, reply);
  }

  base::Result<std::pair<int, std::string>> Post(const base::Context& ctx, const std::string& url,
                                                 std::string body) {
    glibio::GObjectPtr<SoupMessage> msg(soup_message_new("POST", url.c_str()));
    if (!msg) return base::Fail(base::Errorf("bad address %q", url));
    // g_bytes_new copies the body and the message takes its own reference, so the local one is
    // dropped right away.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    soup_message_set_request_body_from_bytes(msg.get(), "application/x-www-form-urlencoded", bytes);
    g_bytes_unref(bytes);
    soup_message_headers_replace(soup_message_get_request_headers(msg.get()), "Accept",
                                 "application/json");
    glibio::ContextCancellable cancel(ctx);
    GError* err = nullptr;
    glibio::GObjectPtr<GInputStream> in(
        soup_session_send(session_.get(), msg.get(), cancel.get(), &err));
    // A null stream means no response arrived; a 400 or 500 answer still gives a stream, whose
    // body can hold the error code.
    if (!in) return base::Fail(cancel.Failure(err));
    std::string reply;
    std::vector<char> buf(16 << 10);
    for (;;) {
      gssize n = g_input_stream_read(in.get(), buf.data(), buf.size(), cancel.get(), &err);
      if (n < 0) return base::Fail(cancel.Failure(err));
      if (n == 0) break;
      // Checked before appending, so the reply never passes 65536 bytes: with 60000 held, a chunk
      // of 5536 is accepted and one of 5537 fails.
      if (reply.size() + static_cast<size_t>(n) > kMaxReply) {
        return base::Fail(base::Errorf("reply is larger than %d bytes", kMaxReply));
      }
      reply.append(buf.data(), static_cast<size_t>(n));
    }
    g_input_stream_close(in.get(), nullptr, nullptr);
    return std::pair<int, std::string>(static_cast<int>(soup_message_get_status(msg.get())),
                                       std::move(reply));
  }

  const Provider provider_;
  glibio::GObjectPtr<SoupSession> session_;
};

}  // namespace

std::shared_ptr<TokenEndpoint> NewHttpTokenEndpoint(const Provider& provider) {
  return std::make_shared<HttpTokenEndpoint>(provider);
}

std::string FormEncode(std::initializer_list<std::pair<std::string_view, std::string_view>> kv) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto escape = [](std::string& out, std::string_view s) {
    // Unsigned, so that bytes above 127 index kHex correctly: the UTF-8 bytes C3 A9 become %C3%A9,
    // and @ (hex 40) becomes %40.
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  std::string out;
  for (const auto& [k, v] : kv) {
    if (!out.empty()) out += '&';
    escape(out, k);
    out += '=';
    escape(out, v);
  }
  return out;
}

base::Result<Grant> ParseTokenReply(int status, std::string_view body) {
  // The body's shape is checked before the status, so an HTML error page with status 502 is
  // reported as not a JSON object, with the 502 in the text.
  auto doc = base::ParseJSON(body);
  if (!doc || !doc->is_object()) {
    return base::Fail(base::Errorf(
        "oauth: token endpoint: HTTP %d with a reply that is not a JSON object", status));
  }
  if (status != 200) {
    std::string code;
    if (auto it = doc->find("error"); it != doc->end() && it->is_string()) {
      code = it->get<std::string>();
    }
    // Matched on any status but 200. The sentinel is wrapped so that Is(ErrSignInAgain) holds for
    // TokenSource, which then stops refreshing; error_description is not read.
    if (code == "invalid_grant") {
      return base::Fail(base::Error::Wrapped(
          base::Sprintf("oauth: token endpoint: invalid_grant: %s", ErrSignInAgain.text),
          base::Error::From(ErrSignInAgain)));
    }
    if (!PlainCode(code)) return base::Fail(base::Errorf("oauth: token endpoint: HTTP %d", status));
    return base::Fail(base::Errorf("oauth: token endpoint: HTTP %d %s", status, code));
  }
  Grant g;
  const base::Json& d = *doc;
  auto access = d.find("access_token");
  if (access == d.end() || !access->is_string() || access->get_ref<const std::string&>().empty()) {
    return base::Fail(base::Error::New("oauth: token endpoint: reply has no access_token"));
  }
  g.accessToken = access->get<std::string>();
  // A missing token_type is accepted; one that is present must be bearer.
  if (auto t = d.find("token_type"); t != d.end()) {
    if (!t->is_string() || !EqualFoldASCII(t->get_ref<const std::string&>(), "bearer")) {
      return base::Fail(base::Error::New("oauth: token endpoint: token_type is not bearer"));
    }
  }
  if (auto r = d.find("refresh_token"); r != d.end() && !r->is_null()) {
    if (!r->is_string()) {
      return base::Fail(base::Error::New("oauth: token endpoint: refresh_token is not a string"));
    }
    g.refreshToken = r->get<std::string>();
  }
  if (auto e = d.find("expires_in"); e != d.end() && !e->is_null()) {
    // Some endpoints send the number as a string.
    int64_t secs = -1;
    // secs stays -1 for forms not accepted here, such as true or "soon", and the range check below
    // rejects them together.
    if (e->is_number_integer()) {
      secs = e->get<int64_t>();
    } else if (e->is_number_float()) {
      double v = e->get<double>();
      // Bounded before the cast, since converting an out-of-range double to an integer is
      // undefined; 3599.9 becomes 3599.
      if (v >= 0 && v < 1e9) secs = static_cast<int64_t>(v);
    } else if (e->is_string()) {
      const auto& s = e->get_ref<const std::string&>();
      // Nine digits at most keep the value under 1000000000, so stoll cannot throw; a sign, space
      // or decimal point is refused.
      if (!s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == std::string::npos) {
        secs = std::stoll(s);
      }
    }
    if (secs < 0 || secs > int64_t{1} << 31) {
      return base::Fail(
          base::Error::New("oauth: token endpoint: expires_in is not a number of seconds"));
    }
    g.expiresIn = std::chrono::seconds(secs);
  }
  if (auto s = d.find("scope"); s != d.end() && s->is_string()) g.scope = s->get<std::string>();
  return g;
}

}  // namespace vellumark::oauth
