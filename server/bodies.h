// Where the bodies of objects, files and snapshots are kept, by archive, kind and a
// name the store chooses. The store's index (a database row) says which bodies exist;
// this seam only holds bytes.
//
// `FolderBodies` keeps them as files under a folder ("<root>/blobs/<archive>/<kind>/
// <name>", uploads arriving in "<root>/tmp"): the data folder of the SQLite store, or a
// folder every server process mounts (NFS, CephFS) for the PostgreSQL store. Another
// implementation (an S3-compatible bucket) would put the synced temporary file as an
// object in `Place` and hand out a local copy or a stream to serve; see `Path`.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/store.h"

namespace vellumark::server {

class Bodies {
 public:
  virtual ~Bodies() = default;
  // A fresh local path for an upload being received; the caller creates the file.
  virtual std::string TempPath() = 0;
  // Makes the synced temporary file the body `name` of (archive, kind), replacing one
  // of that name; durable when it returns. The temporary file is gone on success.
  virtual base::Status Place(std::string_view archive, BlobKind kind, std::string_view name,
                             const std::string& temp_path) = 0;
  // A local file with the body's bytes, for the server to send.
  virtual std::string Path(std::string_view archive, BlobKind kind,
                           std::string_view name) const = 0;
  // Removes a body; removing a missing one is not an error.
  virtual void Remove(std::string_view archive, BlobKind kind, std::string_view name) = 0;
};

class FolderBodies : public Bodies {
 public:
  // Whether other processes use the same folder: temporary files of an exclusive folder
  // are all removed on open (they belong to uploads never acknowledged); in a shared one
  // only those a day old, since another process may still be receiving the others.
  enum class Sharing { kExclusive, kShared };
  static base::Result<std::unique_ptr<FolderBodies>> Open(const std::string& root, Sharing sharing);

  std::string TempPath() override;
  base::Status Place(std::string_view archive, BlobKind kind, std::string_view name,
                     const std::string& temp_path) override;
  std::string Path(std::string_view archive, BlobKind kind, std::string_view name) const override;
  void Remove(std::string_view archive, BlobKind kind, std::string_view name) override;

  // For a group of bodies: Place without the folder sync, returning the folder to sync
  // (once for the group, before any row announces them).
  base::Result<std::string> Move(std::string_view archive, BlobKind kind, std::string_view name,
                                 const std::string& temp_path);

 private:
  explicit FolderBodies(std::string root) : root_(std::move(root)) {}
  std::string root_;
  // Body folders known to exist (and to be durable), so that placing a body creates
  // none of them again.
  std::mutex dirs_mu_;
  std::set<std::string, std::less<>> dirs_;
};

}  // namespace vellumark::server
