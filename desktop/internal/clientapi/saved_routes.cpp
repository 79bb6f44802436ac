// /openSaved and /showInFolder: what the interface offers after a save ("Open",
// "Show in folder"), for files this process saved.
#include <algorithm>
#include <filesystem>

#include <gio/gio.h>

#include "base/userfiles.h"
#include "base/uuid.h"
#include "desktop/internal/clientapi/core.h"
#include "desktop/internal/clientapi/routes.h"
#include "desktop/internal/clientapi/saved.h"

namespace vellumark::clientapi {

// The set answers lookups and the vector records age; both hold the same paths and must change
// together.
void SavedFiles::Remember(const std::string& path) {
  std::lock_guard lock(mu_);
  // Saving to a known path again changes nothing, so it keeps its old place in the order and is
  // not made newer.
  if (!paths_.insert(path).second) return;
  order_.push_back(path);
  // With 1000 paths kept, a new one makes 1001, so the front one is dropped from both containers
  // and 1000 remain.
  if (order_.size() > kMaxKept) {
    paths_.erase(order_.front());
    order_.erase(order_.begin());
  }
}

// Compares the exact string, so another spelling of the same file, such as one with "/../" in it,
// does not match.
bool SavedFiles::Has(const std::string& path) const {
  std::lock_guard lock(mu_);
  return paths_.count(path) > 0;
}

// Any failure on the D-Bus way, be it no session bus, no URI or no reply, ends in the fallback at
// the bottom; only a reply to ShowItems counts as success.
base::Status RevealInFolder(const std::string& path,
                            const std::function<base::Status(const std::string&)>& open_folder) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus != nullptr) {
    // Gives null for a path that is not absolute, which leads to the fallback.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri != nullptr) {
      const gchar* uris[] = {uri, nullptr};
      // The call blocks for at most 3000 ms. The no-auto-start flag means that no file manager is
      // launched just to answer, so without a running one the call fails and the folder is opened
      // instead. The error is discarded, as a null reply says enough.
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
          "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
          G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr, nullptr);
      g_free(uri);
      if (reply != nullptr) {
        g_variant_unref(reply);
        g_object_unref(bus);
        return base::Ok();
      }
    }
    g_object_unref(bus);
  } else {
    g_error_free(error);
  }
  // For "/home/u/a.pdf" this opens "/home/u".
  return open_folder(std::filesystem::path(path).parent_path().string());
}

namespace {

// The saved file a request names, or the 400 reply.
std::expected<std::string, Response> savedPath(const Request& r, const SavedFiles& saved) {
  auto fields = decode(r);
  if (!fields) return std::unexpected(fields.error());
  std::string path;
  if (auto done = fields->Str("Path", &path).Done(); !done) {
    return std::unexpected(BadRequest(done.error()));
  }
  // This check stands in front of both handlers that act on a path from the interface, so neither
  // reaches the desktop with one that was not remembered.
  if (path.empty() || !saved.Has(path)) {
    return std::unexpected(WriteStatus(
        400, base::Json{{"error", "bad request: Path is not a file this program saved"}}));
  }
  return path;
}

}  // namespace

void ServiceCore::RememberSaved(const std::string& path) { saved_->Remember(path); }

namespace routes {

Response OpenSaved(ServiceCore& svc, const Unlocked&, const Request& r) {
  auto path = savedPath(r, *svc.saved_);
  if (!path) return path.error();
  // A saved program or launcher is never handed to the desktop, which would run it.
  const std::string name = std::filesystem::path(*path).filename().string();
  // Must come before the opener call. The answer is still 200, since the save itself worked;
  // `opened` is false and `kind` tells the interface why.
  if (std::string kind = FileLaunchableKind(*path, name, ""); !kind.empty()) {
    return WriteStatus(200, base::Json{{"opened", false},
                                       {"saved", true},
                                       {"path", *path},
                                       {"kind", kind},
                                       {"extension", RealExtension(name)}});
  }
  if (auto opened = svc.opener()(*path); !opened) return WriteErr(opened.error());
  return WriteStatus(200, base::Json{{"opened", true}});
}

Response ShowInFolder(ServiceCore& svc, const Unlocked&, const Request& r) {
  auto path = savedPath(r, *svc.saved_);
  if (!path) return path.error();
  // A configured Revealer replaces the D-Bus way entirely, including its fallback to the opener.
  auto shown = svc.cfg_.Revealer ? svc.cfg_.Revealer(*path) : RevealInFolder(*path, svc.opener());
  if (!shown) return WriteErr(shown.error());
  return WriteStatus(200, base::Json{{"shown", true}});
}

Response SaveAttachment(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  const auto& a = unlocked.App;
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string id;
  // Starts outside the accepted range, so an index left unset is refused below and does not pick
  // attachment 0.
  int64_t index = -1;
  if (auto done = fields->Str("Uuid", &id).Int("Index", &index).Done(); !done) {
    return BadRequest(done.error());
  }
  if (!base::IsUUID(id)) {
    return WriteStatus(400, base::Json{{"error", "bad request: Uuid is not a message id"}});
  }
  if (index < 0) {
    return WriteStatus(400, base::Json{{"error", "bad request: Index must be 0 or more"}});
  }
  auto att = a->AttachmentData(base::Context::Background(), id, index);
  if (!att) return WriteErr(att.error());
  // The name comes from the message, so it is made fit for a file name first, with a default built
  // from the index to fall back on.
  std::string name = base::SafeFileName(att->Filename, app::DefaultAttachmentName(index));
  // Only the folder of the download path is used; SaveUnique settles the final name in it.
  std::string dir = std::filesystem::path(DownloadPath(name)).parent_path().string();
  auto path = base::SaveUnique(dir, name, att->Data);
  if (!path) return WriteErr(path.error());
  // Remembers the path SaveUnique returned, not one rebuilt from `name`. The reply carries the
  // same string, so a later /openSaved or /showInFolder with it passes the exact match.
  svc.RememberSaved(*path);
  return WriteStatus(200, base::Json{{"saved", true}, {"path", *path}});
}

}  // namespace routes

}  // namespace vellumark::clientapi
