// Stored bodies: message objects, files and the snapshot.
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "base/format.h"
#include "server/impl.h"

namespace vellumark::server {

using base::Json;

// Any method other than POST or DELETE is a read. Both store calls answer in two layers: a failed
// result is an internal error, an empty or false value means there is no such object.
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
  // The response carries a path and a size, not the bytes; the body is sent from the file.
  r.file = (*body)->Path;
  r.file_size = (*body)->Size;
  return r;
}

// Finishes a streamed upload: the body is already in the temporary file. With `sync`
// the file is synced here; bodies committed through the commit group are synced
// together by it.
base::Result<int64_t> Server::Impl::FinishUpload(const Request& req, bool sync) {
  Upload& up = *req.upload;
  // A failed write can also leave the count short, so its own message is reported before the
  // length check.
  if (!up.error.empty()) return base::Fail(base::Errorf("server: write upload: %s", up.error));
  if (up.written != up.expected) {
    return base::Fail(
        base::Errorf("server: upload ended after %d of %d bytes", up.written, up.expected));
  }
  // A body held in memory is written out here, so that callers get a file path either way.
  if (up.in_memory) {
    std::string path = store->TempPath();
    up.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (up.fd < 0) {
      return base::Fail(base::Errorf("server: create %q: %s", path, std::strerror(errno)));
    }
    // Recorded before the first write, so a return from the loop below leaves both the descriptor
    // and the path in the upload.
    up.path = std::move(path);
    // write may take only part: if 65536 of 100000 bytes go out, the next call starts at offset
    // 65536 with 34464 left.
    for (size_t off = 0; off < up.memory.size();) {
      ssize_t n = write(up.fd, up.memory.data() + off, up.memory.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::Errorf("server: write upload: %s", std::strerror(errno)));
      off += static_cast<size_t>(n);
    }
    // Swapping with an empty string gives the buffer back; clear() would keep its capacity.
    std::string().swap(up.memory);
  }
  if (sync) VL_TRY(SyncFd(up.fd, up.path));
  close(up.fd);
  // The number may be reused by another open once closed, so the upload must not keep it.
  up.fd = -1;
  return up.written;
}

Response Server::Impl::CommitUpload(const std::string& archive, BlobKind kind,
                                    const std::string& id, const Request& req) {
  if (!req.upload) return Internal(base::Error::New("server: upload state missing"));
  auto size = FinishUpload(req, false);
  if (!size) return BadRequest(size.error().Text());
  // Copied before the path is cleared: from there on the request no longer refers to the file, and
  // the commit has the only name for it.
  std::string temp = req.upload->path;
  req.upload->path.clear();  // the store removes it
  auto res = commits->Commit(archive, kind, id, temp, *size, opts.QuotaBytes);
  // Tested before the general failure, which would turn a full quota into an internal error.
  if (base::Is(res, ErrQuota)) {
    return ErrorReply(413, "quota_exceeded", "the archive's storage quota is exhausted");
  }
  if (!res) return Internal(res.error());
  return Reply(proto::UploadResponse{res->Stored, res->Size});
}

// The body is a run of "<id> <size>\n" headers, each followed directly by that many bytes: "a1
// 3\nxyzb2 0\n" holds a1 with "xyz" and an empty b2. Nothing is committed until the whole body has
// parsed, so a bad header at the end refuses the objects before it too.
Response Server::Impl::CommitBatch(const std::string& archive, const Request& req) {
  if (!req.upload) return Internal(base::Error::New("server: upload state missing"));
  Upload& up = *req.upload;
  if (!up.error.empty()) return BadRequest("write upload: " + up.error);
  if (!up.in_memory || up.written != up.expected) {
    return BadRequest(base::Sprintf("upload ended after %d of %d bytes", up.written, up.expected));
  }
  // A view into the upload's memory, which must therefore stay in place until the loop is done.
  std::string_view body = up.memory;
  std::vector<Store::BlobCommit> items;
  // Unlinks the temporary files on every return before the hand-over to the store. It refers to
  // the vector, so it sees items added later, and being declared after it, it is destroyed first.
  struct Cleanup {
    std::vector<Store::BlobCommit>& items;
    bool handed = false;
    ~Cleanup() {
      if (handed) return;
      for (const auto& it : items) unlink(it.TempPath.c_str());
    }
  } cleanup{items};
  while (!body.empty()) {
    // Tested before each header, so exactly the maximum is accepted and one more object refuses
    // the request.
    if (items.size() == proto::kMaxBatchObjects) {
      return BadRequest(
          base::Sprintf("more than %d objects in one request", proto::kMaxBatchObjects));
    }
    size_t nl = body.find('\n');
    size_t space = body.find(' ');
    // Both searches run over all the remaining bytes, so a space after the newline belongs to the
    // data. In "abc\nx y" the newline is at 3 and the space at 5: the header has no size.
    if (nl == std::string_view::npos || space == std::string_view::npos || space > nl) {
      return BadRequest("malformed object header");
    }
    std::string id(body.substr(0, space));
    std::string_view digits = body.substr(space + 1, nl - space - 1);
    if (!ValidIDChars(id, 128)) return BadRequest("invalid object id");
    int64_t size = 0;
    // Eighteen digits stay below the int64_t limit of about 9.2e18, so the sum below cannot
    // overflow. Signs are refused as well, so the size is never negative.
    if (digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return BadRequest("malformed object size");
    }
    for (char c : digits) size = size * 10 + (c - '0');
    body.remove_prefix(nl + 1);
    // The header is already cut off, so what remains is data; a size equal to it is accepted for
    // the last object.
    if (size > opts.MaxObjectBytes || static_cast<size_t>(size) > body.size()) {
      return BadRequest(base::Sprintf("object %s: size %d beyond the body", id, size));
    }
    std::string path = store->TempPath();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      return Internal(base::Errorf("server: create %q: %s", path, std::strerror(errno)));
    }
    Store::BlobCommit item;
    item.ArchiveID = archive;
    item.Kind = BlobKind::kObject;
    item.ID = std::move(id);
    item.TempPath = path;
    item.Size = size;
    item.Quota = opts.QuotaBytes;
    // Added once the file exists but before it is written, so that a failed write still gets the
    // partial file unlinked.
    items.push_back(std::move(item));
    for (size_t off = 0; off < static_cast<size_t>(size);) {
      ssize_t n = write(fd, body.data() + off, static_cast<size_t>(size) - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // close may change errno, so it is saved first.
        int err = errno;
        close(fd);
        return Internal(base::Errorf("server: write upload: %s", std::strerror(err)));
      }
      off += static_cast<size_t>(n);
    }
    close(fd);
    body.remove_prefix(static_cast<size_t>(size));
  }
  // The bytes are all in files now; the memory is released before the slower commit.
  std::string().swap(up.memory);
  // One sync of these files, one folder sync and one transaction for all of them.
  cleanup.handed = true;
  auto st = store->CommitBlobs(items);
  if (!st) return Internal(st.error());
  proto::BatchUploadResponse out;
  // The status above covers the batch as a whole, and each item also has its own result. They are
  // read in request order, and the first failure replaces the entire reply.
  for (auto& it : items) {
    if (base::Is(it.Result, ErrQuota)) {
      return ErrorReply(413, "quota_exceeded", "the archive's storage quota is exhausted");
    }
    if (!it.Result) return Internal(it.Result.error());
    out.Results.push_back(proto::UploadResponse{it.Result->Stored, it.Result->Size});
  }
  return Reply(out);
}

// Every check comes before the single store call, so one bad id means nothing is deleted. The
// reply does not tell which ids existed.
Response Server::Impl::DeleteMany(const std::string& archive, const Request& req) {
  auto in = proto::Decode<proto::DeleteRequest>(req.body);
  if (!in) return BadRequest(in.error().Text());
  BlobKind kind;
  if (in->Kind == "object") {
    kind = BlobKind::kObject;
  } else if (in->Kind == "file") {
    kind = BlobKind::kFile;
  } else {
    return BadRequest("kind must be \"object\" or \"file\"");
  }
  if (in->IDs.size() > proto::kMaxDeleteIDs) {
    return BadRequest(base::Sprintf("more than %d ids in one request", proto::kMaxDeleteIDs));
  }
  for (const auto& id : in->IDs) {
    if (!ValidIDChars(id, 128)) return BadRequest("invalid object id");
  }
  auto st = store->DeleteBlobs(archive, kind, in->IDs);
  if (!st) return Internal(st.error());
  Response r;
  r.status = 204;
  return r;
}

// The metadata, the device and the log position are checked before the upload is finished, so a
// refused snapshot costs no sync.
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
  // A snapshot may reach the head but not pass it: with the head at 40, 40 is accepted and 41
  // refused.
  if (meta->SupersedesThroughSeq > *head) {
    return BadRequest(base::Sprintf("snapshot at seq %d is beyond the log head %d",
                                    meta->SupersedesThroughSeq, *head));
  }
  // Synced here because the snapshot goes straight to the store, not through the commit group.
  auto size = FinishUpload(req, true);
  if (!size) return BadRequest(size.error().Text());
  std::string temp = req.upload->path;
  req.upload->path.clear();
  // The metadata is passed on as the header text received, not encoded again from the decoded
  // form.
  auto st = store->PutSnapshot(archive, req.upload->meta, temp, *size, opts.QuotaBytes);
  if (base::Is(st, ErrQuota)) {
    return ErrorReply(413, "quota_exceeded", "the archive's storage quota is exhausted");
  }
  if (!st) return Internal(st.error());
  return Reply(proto::SnapshotResponse{meta->SupersedesThroughSeq});
}

// The size limit is applied to the encoded text, before any decoding work is done.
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
  // The body is the bare snapshot file, so its metadata travels in a header.
  r.headers.emplace_back(std::string(proto::kSnapshotMetaHeader), (*snap)->Meta);
  r.file = (*snap)->Path;
  r.file_size = (*snap)->Size;
  return r;
}

}  // namespace vellumark::server
