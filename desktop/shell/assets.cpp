/*
 * Answers requests either through the local API handler or from the embedded interface tree. Serve
 * picks the side first, then swaps paths that name nothing for "/" and passes the rest to
 * ServeFile, which redirects to a canonical URL or builds the reply. Both run the path through
 * CleanPath before the lookup, so they agree on what a URL names.
 */
#include "desktop/shell/assets.h"

#include <array>
#include <utility>
#include <vector>

#include "base/format.h"

namespace vellumark::shell {
namespace {

using clientapi::Request;
using clientapi::Response;

// The last element of a cleaned path ("/" for the root).
std::string_view BaseName(std::string_view cleaned) {
  // Nothing follows the root's only slash, so without this case the root would give an empty name.
  if (cleaned == "/") return cleaned;
  return cleaned.substr(cleaned.rfind('/') + 1);
}

// Callers pass relative locations, which the client resolves against the URL it asked for,
// whatever the scheme or host. The query is carried over: "assets/" with query "v=2" becomes
// "assets/?v=2".
Response Redirect(const Request& request, std::string location) {
  if (!request.query.empty()) location += "?" + request.query;
  Response r;
  r.status = 301;
  r.SetHeader("Location", std::move(location));
  return r;
}

// Percent-encodes everything but unreserved characters and "/", so a name is a safe
// relative link.
std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep values above 127 from turning negative, which would break both isalnum and
  // the index into kHex. "&" is 0x26 and comes out as "%26".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Response Content(const Request& request, std::string_view name, std::string_view data) {
  Response r;
  std::string type = ContentTypeFor(name);
  if (type.empty()) {
    bool text = data.find('\0') == std::string_view::npos;
    type = text ? "text/plain; charset=utf-8" : "application/octet-stream";
  }
  r.SetHeader("Content-Type", std::move(type));
  // The length is taken from the data, not the body, so a HEAD reply states the size that a GET
  // would send.
  r.SetHeader("Content-Length", std::to_string(data.size()));
  r.SetHeader("Content-Security-Policy", std::string(kInterfacePolicy));
  if (request.method != "HEAD") r.body = std::string(data);
  return r;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    if (part == "..") {
      // A ".." with nothing left to drop is ignored, so "/../../etc/passwd" ends as "/etc/passwd".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = slash + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

std::string ContentTypeFor(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
  }};
  size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: "v1.2/readme" has no extension. On an empty
  // result Content decides by looking for a NUL byte.
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return {};
}

base::Result<AssetHandler> AssetHandler::New(const EmbeddedFS& root, clientapi::Handler api) {
  EmbeddedFS dist = VL_TRY(root.Sub(kFrontendDir));
  return AssetHandler(std::move(dist), std::move(api));
}

bool AssetHandler::GoesToAPI(const Request& request) {
  return request.method == "POST" || request.path == "/favicon";
}

Response AssetHandler::Serve(const Request& request) const {
  if (GoesToAPI(request)) return api_(request);
  std::string name = CleanPath(request.path).substr(1);
  // The root takes this branch too: given "/.", ServeFile would redirect to "//", which a client
  // reads as the start of a host name.
  if (name.empty() || files_.Stat(name) == EmbeddedFS::Kind::kMissing) {
    Request copy = request;
    copy.path = "/";
    return ServeFile(copy);
  }
  return ServeFile(request);
}

Response AssetHandler::ServeFile(const Request& request) const {
  const std::string& url = request.path;
  // This sends "/docs/index.html" to "/docs/". It cannot loop, because the folder branch below
  // reads index.html directly.
  if (url.ends_with("/index.html")) return Redirect(request, "./");
  std::string cleaned = CleanPath(url.starts_with("/") ? url : "/" + url);
  std::string name = cleaned.substr(1);
  EmbeddedFS::Kind kind = files_.Stat(name);
  if (kind == EmbeddedFS::Kind::kMissing) return clientapi::WriteText(404, "404 page not found");
  if (kind == EmbeddedFS::Kind::kFile) {
    if (url.ends_with("/")) return Redirect(request, "../" + std::string(BaseName(cleaned)));
    return Content(request, name, *files_.ReadFile(name));
  }
  // Relative links resolve against the last slash: from "/assets" a link to "x.js" would mean
  // "/x.js", so the slash must be there before a page or listing is sent.
  if (!url.ends_with("/")) return Redirect(request, std::string(BaseName(cleaned)) + "/");
  std::string index = name.empty() ? "index.html" : name + "/index.html";
  if (auto data = files_.ReadFile(index)) return Content(request, index, *data);

  std::string listing =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const EmbeddedFS::Entry& e : files_.ReadDir(name)) {
    std::string shown = e.dir ? e.name + "/" : e.name;
    // The link is percent-encoded as a URL and then escaped as HTML; the visible text needs the
    // HTML step alone.
    listing += "<a href=\"" + base::HTMLEscape(PathEscape(shown)) + "\">" +
               base::HTMLEscape(shown) + "</a>\n";
  }
  listing += "</pre>\n";
  Response r;
  r.SetHeader("Content-Type", "text/html; charset=utf-8");
  r.SetHeader("Content-Security-Policy", std::string(kInterfacePolicy));
  if (request.method != "HEAD") r.body = std::move(listing);
  return r;
}

}  // namespace vellumark::shell
