// The asset handler: the one door between the interface in the webview and the rest of
// the program. Used by the window's custom URI scheme and by the development server.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/internal/clientapi/http.h"
#include "desktop/shell/embedfs.h"

namespace vellumark::shell {

// The folder of the embedded tree that holds the built interface.
inline constexpr std::string_view kFrontendDir = "frontend/dist";

// The Content-Security-Policy of every page of the interface: scripts, styles, images,
// fonts and requests come only from the program itself (its own scheme, or the loopback
// address of the development server) or from data: URLs, so nothing shown in it, an
// archived message's HTML included, can reach the network. Frames may only show the
// program's own documents; a message's own frame adds a stricter policy of its own.
inline constexpr std::string_view kInterfacePolicy =
    "default-src 'self' app:; script-src 'self' app:; style-src 'self' app: 'unsafe-inline'; "
    "img-src 'self' app: data:; font-src 'self' app: data:; media-src 'self' app: data:; "
    "connect-src 'self' app:; frame-src 'self' app: about:; child-src 'self' app: about:; "
    "worker-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

// Cleans a URL path: resolves "." and "..", collapses doubled slashes, never climbs
// above the root, and returns a rooted path without a trailing slash ("/" at least).
std::string CleanPath(std::string_view path);

// Routes each request: every POST, and any request for exactly "/favicon", goes to the
// local API handler; everything else is served from the embedded interface, where a
// path naming no embedded file or folder is served as "/" (the interface's
// index.html). Serve is safe to call from any thread when the API handler is.
class AssetHandler {
 public:
  // `root` is the whole embedded tree; the interface is its folder "frontend/dist".
  // Fails with "open frontend/dist: file does not exist" when that folder is missing.
  static base::Result<AssetHandler> New(const EmbeddedFS& root, clientapi::Handler api);

  // True when the request is for the local API (and may block: run it off the UI
  // thread); false when it is answered from memory at once.
  static bool GoesToAPI(const clientapi::Request& request);

  clientapi::Response Serve(const clientapi::Request& request) const;

 private:
  AssetHandler(EmbeddedFS files, clientapi::Handler api)
      : files_(std::move(files)), api_(std::move(api)) {}

  // The static file server over the interface folder: folders redirect to their
  // form with a trailing slash and then serve their index.html or a listing.
  clientapi::Response ServeFile(const clientapi::Request& request) const;

  EmbeddedFS files_;
  clientapi::Handler api_;
};

// The content type for a file name, from its extension ("" when unknown).
std::string ContentTypeFor(std::string_view name);

}  // namespace vellumark::shell
