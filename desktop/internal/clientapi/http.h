// The in-process HTTP model of the local API: the window's asset handler (and the
// development server) turn each webview request into a `Request`, hand it to a
// `Handler`, and send back the `Response`. No network listener is involved.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/internal/cloudapi/client.h"

namespace vellumark::clientapi {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // URL path, percent-decoded, starting with "/"
  std::string query;   // raw query text without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // For the routes of TakesBodyStream, a transport may hand the body over as it arrives
  // instead of in `body` (which is then empty). Read it on the handler's thread.
  std::shared_ptr<cloudapi::Reader> bodyStream;

  // The first value of a query parameter (percent- and "+"-decoded), or "".
  std::string QueryValue(std::string_view name) const;
  // The first header of that name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces every header of that name (case-insensitive).
  void SetHeader(std::string_view name, std::string value);
  std::string Header(std::string_view name) const;
};

// Serves one request. Handlers are called concurrently from many threads.
using Handler = std::function<Response(const Request&)>;

// Routes requests by exact path and method. Unknown paths get 404 and a known path
// with another method 405, both as plain text. Register everything before serving;
// serving is then safe from any thread.
class Router {
 public:
  void Handle(std::string method, std::string path, Handler handler);
  Response Serve(const Request& request) const;

 private:
  std::map<std::string, std::vector<std::pair<std::string, Handler>>, std::less<>> routes_;
};

// True for the requests whose body a transport should stream (`Request::bodyStream`)
// rather than collect: large file uploads, which carry raw bytes of any size.
bool TakesBodyStream(std::string_view method, std::string_view path);

// Reply helpers shared by every route.

// Content-Type "application/json", the status, and the value as JSON ending in a line
// feed ("<", ">", "&" escaped).
Response WriteStatus(int status, const base::Json& value);
Response WriteStatus(int status, const base::OrderedJson& value);
// 500 {"error": text}.
Response WriteErr(const base::Error& err);
// A plain-text reply: "text/plain; charset=utf-8", the text and a line feed.
Response WriteText(int status, std::string_view text);

// 200 with the value, or writeErr.
template <typename J>
Response respond(const base::Result<J>& result) {
  if (!result) return WriteErr(result.error());
  return WriteStatus(200, *result);
}

// The largest request body the local API reads.
inline constexpr size_t kMaxBodyBytes = 268435456;  // 256 MiB
// The request of /uploadFile carries the file as Base64 in JSON, which costs several
// times the file in memory while it is decoded: it is kept small, and larger files go
// through /uploadFileStream.
inline constexpr size_t kMaxUploadFileBody = size_t{2} << 20;
// The largest request body a route reads (a transport may stop reading past it).
size_t MaxBodyBytes(std::string_view method, std::string_view path);

// Decodes the request body as one JSON object. On failure the value is the 400 reply
// {"error": "bad request: <reason>"} to return as it is.
std::expected<base::FieldReader, Response> decode(const Request& request);
// The 400 reply for a request field that was read but is not acceptable.
Response BadRequest(const base::Error& err);

// Starts the desktop's opener ("xdg-open <path>") and returns without waiting; the
// error is only that of starting it.
base::Status OpenWithOS(const std::string& path);

// Where a file called `name` is saved for the user: ~/Downloads when it is a folder,
// else the home folder; without a home folder $TMPDIR, else /tmp. Nothing is created.
std::string DownloadPath(std::string_view name);

}  // namespace vellumark::clientapi
