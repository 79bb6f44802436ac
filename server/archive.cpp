// Wraps, usage, the entitlement and sender icons of an archive.
#include <fstream>

#include <sys/stat.h>

#include "base/format.h"
#include "server/impl.h"

namespace vellumark::server {

using base::Json;

// Answers requests about one archive's wraps, stored bytes and signed entitlement, and about the
// icon of a domain. The archive methods go through the shared store, where a failure becomes an
// internal error. Input is decoded and checked before the store sees it, and a bad value gets a
// 400. Icons touch no archive: they are read straight from the configured directory.
Response Server::Impl::GetWraps(const std::string& archive) {
  auto wraps = store->Wraps(archive);
  if (!wraps) return Internal(wraps.error());
  return Reply(proto::WrapsResponse{*wraps});
}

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
  if (auto st = store->PutWrap(archive, *in); !st) return Internal(st.error());
  return JSONReply(200, base::OrderedJson::object());
}

Response Server::Impl::Usage(const std::string& archive) {
  auto used = store->StoredBytes(archive);
  if (!used) return Internal(used.error());
  // The same quota that the upload handlers pass to the store on each commit.
  return Reply(proto::UsageResponse{*used, opts.QuotaBytes});
}

Response Server::Impl::Entitlement(const std::string& archive, const Request&) {
  return Reply(Entitlement(archive));
}

Response Server::Impl::Favicon(const Request& req) {
  auto it = req.query.find("domain");
  std::string domain = it == req.query.end() ? "" : Lower(it->second);
  // The domain becomes part of a file path, so it is limited to letters, digits, dots and hyphens,
  // with no leading dot and no "..". No slash can get in, and the path built below stays inside
  // FaviconDir.
  bool ok = !domain.empty() && domain.size() <= 253 && domain.front() != '.' &&
            domain.find("..") == std::string::npos;
  for (char c : domain) {
    ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-');
  }
  if (!ok) return BadRequest("domain must be a host name");
  if (opts.FaviconDir.empty()) return NotFound("no icon for this domain");
  static const std::pair<const char*, const char*> kTypes[] = {
      {"png", "image/png"}, {"ico", "image/x-icon"}, {"svg", "image/svg+xml"},
      {"gif", "image/gif"}, {"jpg", "image/jpeg"},   {"webp", "image/webp"}};
  // The table's order is the preference: a domain with both a .png and an .ico gets the .png. A
  // missing, irregular or oversized file only moves the search to the next extension.
  for (const auto& [ext, type] : kTypes) {
    std::string path = opts.FaviconDir + "/" + domain + "." + ext;
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size > kMaxFavicon) {
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that failed to open has failbit set but not eofbit, so the next type is tried.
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
