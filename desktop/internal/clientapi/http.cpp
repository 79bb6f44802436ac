/*
 * Answers the local API's requests in memory. Router::Serve finds the handlers of a path, picks
 * one by method and returns its reply, or builds a 404 or 405 itself. A handler reads its input
 * through QueryValue, Header or decode and replies through the Write helpers, which set the
 * content type along with the body. The routing table has no lock, so Handle must not run while
 * another thread is in Serve.
 */
#include "desktop/internal/clientapi/http.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include <glib.h>

#include "base/format.h"
#include "desktop/internal/clientapi/request.h"

namespace vellumark::clientapi {
namespace {

// Decodes in a single pass, so "%2541" gives "%41" and not "A". A broken escape such as "%zz" or a
// trailing "%4" is kept as plain text instead of failing.
std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound makes sure both digits exist before they are read. For "%41" the byte is 4 * 16 +
    // 1 = 65, which is "A".
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

bool TakesBodyStream(std::string_view method, std::string_view path) {
  return method == "POST" && path == "/uploadFileStream";
}

size_t MaxBodyBytes(std::string_view method, std::string_view path) {
  if (method == "POST" && path == "/uploadFile") return kMaxUploadFileBody;
  return kMaxBodyBytes;
}

// Splits on "&" and "=" before decoding, so an encoded "%26" or "%3D" stays part of its value. A
// missing parameter and an empty one look the same to the caller.
std::string Request::QueryValue(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // The last pair needs its own case: npos + 1 wraps to 0, so substr would return the same text
    // again and the loop would never end.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string key = PercentDecode(pair.substr(0, eq), true);
    if (key == name) {
      return eq == std::string_view::npos ? std::string()
                                          : PercentDecode(pair.substr(eq + 1), true);
    }
  }
  return {};
}

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

void Response::SetHeader(std::string_view name, std::string value) {
  // Erasing first leaves one header per name even when the case differs: setting "content-type"
  // removes an earlier "Content-Type".
  std::erase_if(headers, [&](const auto& h) { return base::EqualFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

// Handlers of one path are kept in the order they were added. If the same method is added twice,
// Serve uses the first.
void Router::Handle(std::string method, std::string path, Handler handler) {
  routes_[std::move(path)].emplace_back(std::move(method), std::move(handler));
}

Response Router::Serve(const Request& request) const {
  auto it = routes_.find(request.path);
  if (it == routes_.end()) return WriteText(404, "404 page not found");
  // Methods are compared exactly, so a HEAD request is not answered by a GET handler.
  for (const auto& [method, handler] : it->second) {
    if (method == request.method) return handler(request);
  }
  Response r = WriteText(405, "Method Not Allowed");
  std::string allow;
  // Lists the path's methods in registration order, for example "GET, POST".
  for (const auto& [method, handler] : it->second) allow += (allow.empty() ? "" : ", ") + method;
  r.SetHeader("Allow", allow);
  return r;
}

Response WriteStatus(int status, const base::Json& value) {
  Response r;
  r.status = status;
  r.SetHeader("Content-Type", "application/json");
  r.body = base::EncodeJSON(value);
  return r;
}

Response WriteStatus(int status, const base::OrderedJson& value) {
  Response r;
  r.status = status;
  r.SetHeader("Content-Type", "application/json");
  r.body = base::EncodeJSON(value);
  return r;
}

Response WriteErr(const base::Error& err) {
  return WriteStatus(500, base::Json{{"error", err.Text()}});
}

Response WriteText(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  // Keeps a browser from guessing another type, such as HTML, from the text.
  r.SetHeader("X-Content-Type-Options", "nosniff");
  r.body = std::string(text) + "\n";
  return r;
}

Response BadRequest(const base::Error& err) {
  return WriteStatus(400, base::Json{{"error", "bad request: " + err.Text()}});
}

std::expected<base::FieldReader, Response> decode(const Request& request) {
  // Only an inline upload carries a large body; every other route's fields are small.
  size_t max = request.path == "/uploadFile" ? kMaxBodyBytes : kMaxSmallBodyBytes;
  // Checked before parsing, so an oversized body is refused without being parsed; a body of
  // exactly max bytes passes.
  if (request.body.size() > max) {
    return std::unexpected(BadRequest(base::Error::New("http: request body too large")));
  }
  if (request.body.empty()) {
    return std::unexpected(BadRequest(base::Error::New("EOF")));
  }
  auto fields = base::FieldReader::Parse(request.body);
  if (!fields) return std::unexpected(BadRequest(fields.error()));
  return std::move(*fields);
}

base::Status OpenWithOS(const std::string& path) {
  // GLib spawns through an intermediate child that it reaps, so the opener never
  // lingers as a zombie and nothing waits for it.
  const char* argv[] = {"xdg-open", path.c_str(), nullptr};
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                     nullptr, nullptr, &error)) {
    // The message belongs to the GError, so it is formatted before g_error_free releases it.
    base::Error err = base::Errorf("exec: \"xdg-open\": %s", error->message);
    g_error_free(error);
    return base::Fail(err);
  }
  return base::Ok();
}

std::string DownloadPath(std::string_view name) {
  namespace fs = std::filesystem;
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset; otherwise the result would be relative to the working
  // directory.
  if (home != nullptr && *home != '\0') {
    fs::path downloads = fs::path(home) / "Downloads";
    std::error_code ec;
    // With the error code overload, a folder that cannot be examined counts as absent instead of
    // throwing.
    if (fs::is_directory(downloads, ec)) return (downloads / name).string();
    return (fs::path(home) / name).string();
  }
  const char* tmp = std::getenv("TMPDIR");
  fs::path dir = (tmp != nullptr && *tmp != '\0') ? fs::path(tmp) : fs::path("/tmp");
  return (dir / name).string();
}

}  // namespace vellumark::clientapi
