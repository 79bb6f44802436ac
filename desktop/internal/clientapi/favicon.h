// What the local /favicon route passes on of an icon the archive server sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellumark::clientapi {

// The Content-Type to answer an icon with: the server's type (without parameters, in
// lower case) when it is an image type, "image/x-icon" when the server named none,
// nothing otherwise. Anything else served under the interface's own origin (a page, a
// script) would run with the local API at its disposal.
std::optional<std::string> FaviconContentType(std::string_view server_type);

// A policy for the icon reply that lets no script or sub-resource of it run, also for an
// SVG opened directly.
inline constexpr std::string_view kFaviconCSP =
    "default-src 'none'; style-src 'unsafe-inline'; sandbox";

}  // namespace vellumark::clientapi
