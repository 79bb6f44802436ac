// The file space: the user's own files and folders in the archive. A file is stored by
// sealing its bytes as a "file" object under a new random id and announcing it with a
// `file_added` record; the same content (SHA-256 of the plain bytes) is not stored twice
// unless the caller insists. Folder and file changes are records of the change log; the
// tree itself exists only as applied records in the state database.
//
// Thread safety: a Service holds no mutable state; its operations may run on any number
// of threads at once. The duplicate check and the push are not atomic: two uploads of the
// same content at the same moment can both be stored.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "desktop/internal/cloudapi/client.h"
#include "desktop/internal/statedb/db.h"
#include "desktop/internal/sync/engine.h"

namespace vellumark::filespace {

// The change log as the file space writes it (the sync engine).
class Pusher {
 public:
  virtual ~Pusher() = default;
  virtual base::Result<uint64_t> AppendRecord(const base::Context& ctx, std::string_view op,
                                              base::ByteView payload) = 0;
  // Seals and uploads `file.Raw`, then appends its `file_added` record.
  virtual base::Result<sync::PushResult> PushFile(const base::Context& ctx,
                                                  const sync::File& file) = 0;
  // Appends the `file_added` record of an object already stored under `id`.
  virtual base::Result<sync::PushResult> PushStoredFile(const base::Context& ctx,
                                                        std::string_view id,
                                                        base::ByteView payload) = 0;
};

// Downloads a file object into `out`.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual base::Status GetFile(const base::Context& ctx, std::string_view id,
                               cloudapi::Writer& out) = 0;
};

// Stores and removes file objects directly (streamed uploads).
class Uploader {
 public:
  virtual ~Uploader() = default;
  // Streams exactly `size` bytes of `body`; returns the stored size.
  virtual base::Result<int64_t> UploadFile(const base::Context& ctx, std::string_view id,
                                           cloudapi::Reader& body, int64_t size) = 0;
  virtual base::Status DeleteFile(const base::Context& ctx, std::string_view id) = 0;
};

// The state database's file queries.
class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<std::optional<statedb::FileView>> FileByContentHash(
      const base::Context& ctx, std::string_view hash) = 0;
  virtual base::Result<bool> FolderIsEmpty(const base::Context& ctx, std::string_view folder) = 0;
  virtual base::Result<statedb::FileView> GetFile(const base::Context& ctx,
                                                  std::string_view id) = 0;
  virtual base::Result<std::vector<statedb::FileFolderView>> ListFileFolders(
      const base::Context& ctx) = 0;
  virtual base::Result<std::vector<statedb::FileView>> ListFiles(const base::Context& ctx,
                                                                 std::string_view folder) = 0;
};

struct Options {
  // Largest file accepted, in plain bytes; 0 or less means no limit.
  int64_t MaxFileBytes = 0;
};

// The failure of an upload whose content is already stored as a live file: it carries
// that file's view. Find it with `err.As<DuplicateError>()`.
struct DuplicateError {
  statedb::FileView Existing;
};

class Service {
 public:
  using Option = std::function<void(Service&)>;
  // Replaces the clock (Unix seconds).
  static Option WithClock(std::function<int64_t()> now);
  // Enables PutFileStream; the uploader must outlive the service.
  static Option WithUploader(Uploader* uploader);

  // The pusher, fetcher and store are not owned and must outlive the service. Fails on
  // an ADK that is not 32 bytes or a missing pusher, fetcher or store.
  static base::Result<std::unique_ptr<Service>> New(const crypto::ADK& adk, Pusher* pusher,
                                                    Fetcher* fetcher, Store* store,
                                                    int64_t max_file_bytes,
                                                    std::vector<Option> options = {});

  // Stores `bytes` as a new file named `name` in `folder` ("" for the top level) and
  // returns its view (size is the sealed size). Unless `allow_duplicate`, content already
  // held by a live file fails with a DuplicateError and nothing is stored.
  base::Result<statedb::FileView> PutFile(const base::Context& ctx, std::string_view folder,
                                          std::string_view name, std::string_view mime,
                                          base::ByteView bytes, bool allow_duplicate);
  // The same for a body of `size` bytes read from `body` as it arrives: it is hashed,
  // sealed and uploaded in one pass with memory that does not grow with the size. The
  // duplicate check needs the whole content, so a duplicate is found after the upload and
  // its object is deleted again. Needs WithUploader.
  base::Result<statedb::FileView> PutFileStream(const base::Context& ctx, std::string_view folder,
                                                std::string_view name, std::string_view mime,
                                                cloudapi::Reader& body, int64_t size,
                                                bool allow_duplicate);
  // The plain bytes of a stored file.
  base::Result<base::Bytes> ReadFile(const base::Context& ctx, std::string_view id);
  // Hands the plain bytes to `sink` piece by piece as they are downloaded and decrypted.
  // They are unverified until this returns success: a failure (an altered or truncated
  // object: "filespace: decrypt: ...") means everything given to the sink must be thrown
  // away. A sink error is returned as it is.
  base::Status ReadFileTo(const base::Context& ctx, std::string_view id,
                          const std::function<base::Status(base::ByteView)>& sink);

  // Appends `folder_created` under `parent` ("" for the top level); returns the new id.
  base::Result<std::string> CreateFolder(const base::Context& ctx, std::string_view parent,
                                         std::string_view name);
  // Moves a file to `folder` ("" for the top level); nothing checks that either exists.
  base::Status MoveFile(const base::Context& ctx, std::string_view id, std::string_view folder);
  base::Status MoveAndRenameFile(const base::Context& ctx, std::string_view id,
                                 std::string_view folder, std::string_view name);
  // Appends `folder_deleted` for a folder without live files or live subfolders.
  base::Status DeleteFolder(const base::Context& ctx, std::string_view id);

  const Options& options() const { return opts_; }

 private:
  Service(crypto::ObjectCipher cipher, Pusher* pusher, Fetcher* fetcher, Store* store);
  base::Status checkNew(std::string_view name, int64_t size) const;
  base::Result<std::optional<statedb::FileView>> duplicateOf(const base::Context& ctx,
                                                             const std::string& hash);
  base::Status append(const base::Context& ctx, std::string_view op, const std::string& payload);

  crypto::ObjectCipher adk_;  // seals and opens file objects
  Pusher* pusher_;
  Fetcher* fetcher_;
  Store* store_;
  Options opts_;
  std::function<int64_t()> now_;
  Uploader* uploader_ = nullptr;
};

// The program's implementations of the interfaces above.

// The sync engine as pusher. The engine must outlive it.
class EnginePusher final : public Pusher {
 public:
  explicit EnginePusher(sync::Engine* engine) : e_(engine) {}
  base::Result<uint64_t> AppendRecord(const base::Context& ctx, std::string_view op,
                                      base::ByteView payload) override;
  base::Result<sync::PushResult> PushFile(const base::Context& ctx,
                                          const sync::File& file) override;
  base::Result<sync::PushResult> PushStoredFile(const base::Context& ctx, std::string_view id,
                                                base::ByteView payload) override;

 private:
  sync::Engine* e_;
};

// The cloud client as fetcher and uploader. The client must outlive it.
class CloudFiles final : public Fetcher, public Uploader {
 public:
  explicit CloudFiles(cloudapi::Client* client) : c_(client) {}
  base::Status GetFile(const base::Context& ctx, std::string_view id,
                       cloudapi::Writer& out) override;
  base::Result<int64_t> UploadFile(const base::Context& ctx, std::string_view id,
                                   cloudapi::Reader& body, int64_t size) override;
  base::Status DeleteFile(const base::Context& ctx, std::string_view id) override;

 private:
  cloudapi::Client* c_;
};

// The state database as store. The database must outlive it.
class DBStore final : public Store {
 public:
  explicit DBStore(statedb::DB* db) : db_(db) {}
  base::Result<std::optional<statedb::FileView>> FileByContentHash(const base::Context& ctx,
                                                                   std::string_view hash) override;
  base::Result<bool> FolderIsEmpty(const base::Context& ctx, std::string_view folder) override;
  base::Result<statedb::FileView> GetFile(const base::Context& ctx, std::string_view id) override;
  base::Result<std::vector<statedb::FileFolderView>> ListFileFolders(
      const base::Context& ctx) override;
  base::Result<std::vector<statedb::FileView>> ListFiles(const base::Context& ctx,
                                                         std::string_view folder) override;

 private:
  statedb::DB* db_;
};

}  // namespace vellumark::filespace
