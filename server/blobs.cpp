// Stored bodies: message objects, files and the snapshot.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "base/format.h"
#include "server/impl.h"

namespace vellumark::server {

using base::Json;

Response Server::Impl::Blob(const std::string& archive, BlobKind kind, const std::string& id,
                            const Request& req) {
  if (req.method == "POST") return CommitUpload(archive, kind, id, req);
  if (req.method == "DELETE") {
    auto gone = store->DeleteBlob(archive, kind, id);
    if (!gone) return Internal(gone.error());
    if (!*gone) return NotFound("no such object");
    Response r;
    r.status = 204;
    return r;
  }
  auto body = store->Body(archive, kind, id);
  if (!body) return Internal(body.error());
  if (!*body) return NotFound("no such object");
  Response r;
  r.content_type = "application/octet-stream";
  r.file = (*body)->Path;
  r.file_size = (*body)->Size;
  return r;
}

// Finishes a streamed upload: the body is already in the temporary file. With `sync`
// the file is synced here; bodies committed through the commit group are synced
// together by it.
base::Result<int64_t> Server::Impl::FinishUpload(const Request& req, bool sync) {
  Upload& up = *req.upload;
  if (!up.error.empty()) return base::Fail(base::Errorf("server: write upload: %s", up.error));
  if (up.written != up.expected) {
    return base::Fail(
        base::Errorf("server: upload ended after %d of %d bytes", up.written, up.expected));
  }
  if (up.in_memory) {
    std::string path = store->TempPath();
    up.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (up.fd < 0) {
      return base::Fail(base::Errorf("server: create %q: %s", path, std::strerror(errno)));
    }
    up.path = std::move(path);
    for (size_t off = 0; off < up.memory.size();) {
      ssize_t n = write(up.fd, up.memory.data() + off, up.memory.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::Errorf("server: write upload: %s", std::strerror(errno)));
      off += static_cast<size_t>(n);
    }
    std::string().swap(up.memory);
  }
  if (sync) VL_TRY(SyncFd(up.fd, up.path));
  close(up.fd);
  up.fd = -1;
  return up.written;
}

Response Server::Impl::CommitUpload(const std::string& archive, BlobKind kind,
                                    const std::string& id, const Request& req) {
  if (!req.upload) return Internal(base::Error::New("server: upload state missing"));
  auto size = FinishUpload(req, false);
  if (!size) return BadRequest(size.error().Text());
  std::string temp = req.upload->path;
  req.upload->path.clear();  // the store removes it
  auto res = commits->Commit(archive, kind, id, temp, *size, opts.QuotaBytes);
  if (base::Is(res, ErrQuota)) {
    return ErrorReply(413, "quota_exceeded", "the archive's storage quota is exhausted");
  }
  if (!res) return Internal(res.error());
  return Reply(proto::UploadResponse{res->Stored, res->Size});
}

Response Server::Impl::PutSnapshot(const std::string& archive, const Request& req) {
  if (!req.upload) return Internal(base::Error::New("server: upload state missing"));
  auto meta = CheckSnapshotMeta(req.upload->meta);
  if (!meta) return BadRequest(meta.error().Text());
  auto revoked = DeviceRevoked(archive, meta->CreatedDeviceID);
  if (!revoked) return Internal(revoked.error());
  if (*revoked) {
    return ErrorReply(403, "device_revoked",
                      "the snapshot is signed by a device that was removed from this archive");
  }
  auto head = store->LogHead(archive);
  if (!head) return Internal(head.error());
  if (meta->SupersedesThroughSeq > *head) {
    return BadRequest(base::Sprintf("snapshot at seq %d is beyond the log head %d",
                                    meta->SupersedesThroughSeq, *head));
  }
  auto size = FinishUpload(req, true);
  if (!size) return BadRequest(size.error().Text());
  std::string temp = req.upload->path;
  req.upload->path.clear();
  auto st = store->PutSnapshot(archive, req.upload->meta, temp, *size, opts.QuotaBytes);
  if (base::Is(st, ErrQuota)) {
    return ErrorReply(413, "quota_exceeded", "the archive's storage quota is exhausted");
  }
  if (!st) return Internal(st.error());
  return Reply(proto::SnapshotResponse{meta->SupersedesThroughSeq});
}

base::Result<proto::SnapshotRequest> Server::Impl::CheckSnapshotMeta(const std::string& header) {
  if (header.empty()) return base::Fail(base::Error::New("missing X-Snapshot-Meta header"));
  if (header.size() > kMaxSnapshotMeta) {
    return base::Fail(base::Error::New("X-Snapshot-Meta header too large"));
  }
  auto raw = base::Base64Decode(header);
  if (!raw) return base::Fail(base::Error::New("X-Snapshot-Meta is not Base64"));
  auto meta = proto::Decode<proto::SnapshotRequest>(base::AsText(*raw));
  if (!meta) return base::Fail(base::Errorf("X-Snapshot-Meta: %s", meta.error().Text()));
  return meta;
}

Response Server::Impl::GetSnapshot(const std::string& archive) {
  auto snap = store->Snapshot(archive);
  if (!snap) return Internal(snap.error());
  if (!*snap) return NotFound("no snapshot");
  Response r;
  r.content_type = "application/octet-stream";
  r.headers.emplace_back(std::string(proto::kSnapshotMetaHeader), (*snap)->Meta);
  r.file = (*snap)->Path;
  r.file_size = (*snap)->Size;
  return r;
}

}  // namespace vellumark::server
