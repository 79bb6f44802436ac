// Wraps, usage, the entitlement and sender icons of an archive.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <sys/stat.h>

#include "base/bytes.h"
#include "base/format.h"
#include "server/impl.h"

namespace vellumark::server {

using base::Json;

Response Server::Impl::GetWraps(const std::string& archive) {
  auto wraps = store->Wraps(archive);
  if (!wraps) return Internal(wraps.error());
  return Reply(proto::WrapsResponse{*wraps});
}

// Each check returns before the store is touched: first the decoding, then the tag and blob, then
// the tags a session may not write, and last the binding of the device to the session's token.
Response Server::Impl::PutWrap(const std::string& archive, const Request& req) {
  auto in = proto::Decode<proto::WrappedADK>(req.body);
  if (!in) return BadRequest(in.error().Text());
  if (auto st = CheckWrap(*in); !st) return BadRequest(st.error().Text());
  // A session adds device wraps only: the password wrap changes through the reset with
  // a recovery token, the phrase wrap never after registration.
  if (in->FactorTag == "password" || in->FactorTag == "phrase") {
    return ErrorReply(403, "forbidden",
                      base::Sprintf("the %q wrap cannot be replaced with a session; only "
                                    "\"device:\" wraps are added here",
                                    in->FactorTag));
  }
  if (auto refused = BindWrapDevice(archive, req.token, in->FactorTag)) return *refused;
  if (auto st = store->PutWrap(archive, *in); !st) return Internal(st.error());
  return JSONReply(200, base::OrderedJson::object());
}

Response Server::Impl::Usage(const std::string& archive) {
  auto used = store->StoredBytes(archive);
  if (!used) return Internal(used.error());
  auto created = store->ArchiveCreatedAt(archive);
  if (!created) return Internal(created.error());
  return Reply(proto::UsageResponse{*used, opts.QuotaBytes, *created});
}

// The request is not used. The inner call is the one-argument overload, which signs a fresh
// payload with the limits and the current time on each request.
Response Server::Impl::Entitlement(const std::string& archive, const Request&) {
  return Reply(Entitlement(archive));
}

namespace {

// The order is the precedence: both icon handlers prefer an earlier entry, so png wins over ico,
// and ico over svg.
const std::pair<const char*, const char*> kIconTypes[] = {
    {"png", "image/png"}, {"ico", "image/x-icon"}, {"svg", "image/svg+xml"},
    {"gif", "image/gif"}, {"jpg", "image/jpeg"},   {"webp", "image/webp"}};

// Favicon builds a path from the name, so a slash, a leading dot and ".." must not pass. A name
// without a dot, such as "localhost", does. The cast matters because isalnum is undefined for
// negative char values.
bool HostName(std::string_view domain) {
  bool ok = !domain.empty() && domain.size() <= 253 && domain.front() != '.' &&
            domain.find("..") == std::string_view::npos;
  for (char c : domain) {
    ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-');
  }
  return ok;
}

}  // namespace

// Works in two passes: the first picks one file per domain from the directory, the second reads
// the picked files within the size limits. With no directory configured the reply is still a 200
// with an empty list.
Response Server::Impl::FaviconSet() {
  // {"icons":[{"domain","type","data"}...]} in name order; the first type of
  // kIconTypes wins for a domain with several files.
  std::map<std::string, std::pair<std::string, std::string>> icons;  // domain -> type, path
  if (!opts.FaviconDir.empty()) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(opts.FaviconDir, ec)) {
      std::string name = entry.path().filename().string();
      size_t dot = name.rfind('.');
      if (dot == std::string::npos || !entry.is_regular_file(ec)) continue;
      std::string domain = Lower(name.substr(0, dot)), ext = Lower(name.substr(dot + 1));
      // A file whose domain part has capitals is skipped, since Favicon lowercases the requested
      // name before it builds the path.
      if (!HostName(domain) || domain != name.substr(0, dot)) continue;
      for (size_t rank = 0; rank < std::size(kIconTypes); ++rank) {
        if (ext != kIconTypes[rank].first) continue;
        auto it = icons.find(domain);
        bool better = it == icons.end();
        if (!better) {
          size_t held = 0;
          // Recovers the rank of the held icon from its type. If example.com.ico (rank 1) is held,
          // example.com.png (rank 0) replaces it and example.com.svg (rank 2) does not, so the
          // directory's listing order does not decide between types.
          while (held < std::size(kIconTypes) && it->second.first != kIconTypes[held].second)
            ++held;
          better = rank < held;
        }
        if (better) icons[domain] = {kIconTypes[rank].second, entry.path().string()};
      }
    }
  }
  base::OrderedJson list = base::OrderedJson::array();
  int64_t total = 0;
  for (const auto& [domain, icon] : icons) {
    struct stat sb;
    // An icon that would push the total over the limit is skipped rather than ending the loop, so
    // a smaller one later in name order can still fit. The total counts file bytes, before Base64
    // makes them a third larger.
    if (stat(icon.second.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size > kMaxSetIcon ||
        total + sb.st_size > kMaxFaviconSet) {
      continue;
    }
    std::ifstream in(icon.second, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that failed to open has the fail bit without the end-of-file bit, so it is left out
    // instead of being sent as an empty icon.
    if (!in.good() && !in.eof()) continue;
    total += static_cast<int64_t>(data.size());
    list.push_back({{"domain", domain},
                    {"type", icon.first},
                    {"data", base::Base64Encode(base::AsBytes(data))}});
  }
  Response r = JSONReply(200, {{"icons", std::move(list)}});
  // 86400 seconds is one day, so a client may keep showing the old set that long after the
  // directory changes.
  r.headers.emplace_back("Cache-Control", "private, max-age=86400");
  return r;
}

Response Server::Impl::Favicon(const Request& req) {
  auto it = req.query.find("domain");
  std::string domain = it == req.query.end() ? "" : Lower(it->second);
  // The name is checked before the directory setting, so a bad name gets a 400 even where no icons
  // are configured.
  if (!HostName(domain)) return BadRequest("domain must be a host name");
  if (opts.FaviconDir.empty()) return NotFound("no icon for this domain");
  for (const auto& [ext, type] : kIconTypes) {
    std::string path = opts.FaviconDir + "/" + domain + "." + ext;
    struct stat sb;
    // A missing, irregular or oversized file only moves on to the next type: with a png over the
    // limit, the ico is still served if it fits.
    if (stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size > kMaxFavicon) {
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) continue;
    Response r;
    r.content_type = type;
    r.body = std::move(data);
    r.headers.emplace_back("Cache-Control", "public, max-age=86400");
    return r;
  }
  return NotFound("no icon for this domain");
}

}  // namespace vellumark::server
