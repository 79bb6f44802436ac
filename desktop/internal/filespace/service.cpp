/*
 * Stores files as sealed objects, reads them back and writes folder and file changes to the change
 * log. An upload is checked, hashed, compared with stored content and announced by a record:
 * PutFile does this with the bytes in memory, while PutFileStream pulls the body through
 * SealingReader during the upload and can look for a duplicate only afterwards. ReadFileTo runs
 * the other way, passing a download through OpeningWriter to the caller's sink. The adapters at
 * the end connect the service's interfaces to the sync engine, cloud client and state database.
 */
#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/uuid.h"
#include "crypto/stream.h"
#include "desktop/internal/changelog/payloads.h"
#include "desktop/internal/filespace/filespace.h"

namespace vellumark::filespace {
namespace {

// The tree name that CreateFolder and DeleteFolder both put in their records; the two must agree.
constexpr std::string_view kTreeFile = "file";

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// This text is both the key of the duplicate lookup and the ContentHash of the record, so both
// upload paths must build it here to find each other's files.
std::string HashHex(const std::array<uint8_t, 32>& digest) {
  return base::HexEncode(base::ByteView(digest.data(), digest.size()));
}

base::Error Duplicate(statedb::FileView existing) {
  // The text is built before existing is moved into the error; the other way round it would read a
  // moved-from view.
  std::string text = base::Sprintf("filespace: identical content already archived as %q (%s)",
                                   existing.Name, existing.UUID);
  return base::Error::WithDetail(DuplicateError{std::move(existing)}, std::move(text));
}

// Reads the plain body and yields the sealed blob: header and nonce, the ciphertext of
// each piece as it is read, then the tag. The plain bytes are hashed on the way.
class SealingReader final : public cloudapi::Reader {
 public:
  // The body is held by reference and must outlive the reader; the seal is moved in and belongs to
  // it.
  SealingReader(cloudapi::Reader& body, int64_t size, crypto::SealStream seal)
      : body_(body), size_(size), seal_(std::move(seal)) {}

  // Wraps read to keep the first error. The uploader reports a failed body and a failed request
  // through the same result, and PutFileStream asks failure() which of them it was.
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto r = read(buf);
    if (!r && !failure_) failure_ = r.error();
    return r;
  }

  // The failure of the body or the sealing, when there was one.
  const std::optional<base::Error>& failure() const { return failure_; }
  // Finishes the running hash, so call it once and only after the whole body has been read.
  std::string hash() { return HashHex(hash_.Final()); }

 private:
  base::Result<size_t> read(std::span<uint8_t> buf) {
    // A failure is final: later calls repeat the same error instead of going on with a
    // half-advanced seal.
    if (failure_) return base::Fail(*failure_);
    base::ByteView prefix = seal_.Prefix();
    if (prefix_sent_ < prefix.size()) {
      // The prefix may need several calls. If it were 40 bytes and buf held 16, the calls would
      // return 16, 16 and 8, with prefix_sent_ keeping the place.
      size_t n = std::min(buf.size(), prefix.size() - prefix_sent_);
      std::memcpy(buf.data(), prefix.data() + prefix_sent_, n);
      prefix_sent_ += n;
      return n;
    }
    if (read_ < size_) {
      // Never asks for more than the announced size: with size_ 100, read_ 96 and a 64-byte
      // buffer, want is 4. Surplus bytes stay in the body for the check at the end.
      size_t want = static_cast<size_t>(std::min<int64_t>(size_ - read_, buf.size()));
      size_t n = VL_TRYF(body_.Read(buf.first(want)), "read upload: %w");
      // Zero bytes means the body has ended, here before size_ was reached. An empty buf would
      // look the same, so callers must pass room for at least one byte.
      if (n == 0) {
        return base::Fail(base::Errorf("upload ended after %d of %d bytes", read_, size_));
      }
      // Hashing must come before sealing, because the seal writes the ciphertext over the plain
      // bytes in buf. Swapped, the hash would cover ciphertext and the duplicate lookup would no
      // longer match equal content.
      hash_.Update(base::ByteView(buf.data(), n));
      VL_TRY(seal_.Update(base::ByteView(buf.data(), n), buf.first(n)));
      read_ += static_cast<int64_t>(n);
      return n;
    }
    // Runs once, when size_ plain bytes have been read; an empty file gets here straight after the
    // prefix. Asking for one more byte shows whether the body is longer than announced, and only
    // then is the tag made.
    if (!tag_) {
      // The body must end exactly here.
      uint8_t extra = 0;
      size_t n = VL_TRYF(body_.Read(std::span<uint8_t>(&extra, 1)), "read upload: %w");
      if (n != 0) return base::Fail(base::Errorf("upload is longer than %d bytes", size_));
      tag_ = VL_TRY(seal_.Finish());
    }
    // Once the whole tag has been handed out n is 0, which tells the uploader that the blob has
    // ended.
    size_t n = std::min(buf.size(), tag_->size() - tag_sent_);
    std::memcpy(buf.data(), tag_->data() + tag_sent_, n);
    tag_sent_ += n;
    return n;
  }

  cloudapi::Reader& body_;
  // Plain bytes the caller announced; the body must hold exactly this many.
  int64_t size_;
  crypto::SealStream seal_;
  crypto::Sha256Stream hash_;
  size_t prefix_sent_ = 0;
  // Plain bytes hashed and sealed so far, from 0 up to size_.
  int64_t read_ = 0;
  // Empty until the end of the body has been confirmed; afterwards it is kept so that small
  // buffers can take it in parts.
  std::optional<std::array<uint8_t, crypto::kTagSize>> tag_;
  size_t tag_sent_ = 0;
  std::optional<base::Error> failure_;
};

// Feeds a download into an OpenStream and remembers whether the opening failed.
class OpeningWriter final : public cloudapi::Writer {
 public:
  explicit OpeningWriter(crypto::OpenStream open) : open_(std::move(open)) {}
  base::Status Write(base::ByteView chunk) override {
    auto st = open_.Write(chunk);
    // GetFile returns one status for a broken transfer and for data that does not open; this flag
    // lets ReadFileTo tell them apart.
    if (!st) failed_ = true;
    return st;
  }
  crypto::OpenStream& open() { return open_; }
  bool failed() const { return failed_; }

 private:
  crypto::OpenStream open_;
  bool failed_ = false;
};

}  // namespace

Service::Option Service::WithClock(std::function<int64_t()> now) {
  // Copies now instead of moving it out, so the same option can be applied to more than one
  // service.
  return [now = std::move(now)](Service& s) { s.now_ = now; };
}

Service::Option Service::WithUploader(Uploader* uploader) {
  return [uploader](Service& s) { s.uploader_ = uploader; };
}

Service::Service(crypto::ObjectCipher cipher, Pusher* pusher, Fetcher* fetcher, Store* store)
    : adk_(std::move(cipher)), pusher_(pusher), fetcher_(fetcher), store_(store), now_(SystemNow) {}

base::Result<std::unique_ptr<Service>> Service::New(const crypto::ADK& adk, Pusher* pusher,
                                                    Fetcher* fetcher, Store* store,
                                                    int64_t max_file_bytes,
                                                    std::vector<Option> options) {
  // The methods use these pointers without further checks, so a null one has to be refused here.
  if (pusher == nullptr || fetcher == nullptr || store == nullptr) {
    return base::Fail(base::Error::New("filespace: pusher, fetcher and store are required"));
  }
  auto cipher = VL_TRYF(crypto::ObjectCipher::New(adk), "filespace: %w");
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<Service> s(new Service(std::move(cipher), pusher, fetcher, store));
  s->opts_.MaxFileBytes = max_file_bytes;
  // Options run last, on a complete service, so they replace defaults such as the system clock; of
  // two that set the same field, the later one wins.
  for (auto& opt : options) opt(*s);
  return s;
}

base::Status Service::checkNew(std::string_view name, int64_t size) const {
  if (name.empty()) return base::Fail(base::Error::New("filespace: file name is required"));
  // The limit counts plain bytes and is inclusive: with a limit of 100, a file of 100 bytes passes
  // and one of 101 fails.
  if (opts_.MaxFileBytes > 0 && size > opts_.MaxFileBytes) {
    return base::Fail(base::Error::New("filespace: file exceeds max_file_bytes"));
  }
  return base::Ok();
}

base::Result<std::optional<statedb::FileView>> Service::duplicateOf(const base::Context& ctx,
                                                                    const std::string& hash) {
  return VL_TRYF(store_->FileByContentHash(ctx, hash), "filespace: dedup lookup: %w");
}

namespace {

// Both upload paths build their record here. A new file gets the same time for CreatedAt and
// UpdatedAt; size is the sealed size, not the plain one.
changelog::FileAddedPayload AddedPayload(const std::string& id, std::string_view folder,
                                         std::string_view name, std::string_view mime, int64_t size,
                                         int64_t now, std::string hash) {
  changelog::FileAddedPayload p;
  p.FileUUID = id;
  p.FolderUUID = std::string(folder);
  p.Name = std::string(name);
  p.MIME = std::string(mime);
  p.SizeCiphertext = size;
  p.CreatedAt = now;
  p.UpdatedAt = now;
  p.ContentHash = std::move(hash);
  return p;
}

// Makes the returned view from the payload just pushed, without asking the store for it.
statedb::FileView ViewOf(const changelog::FileAddedPayload& p) {
  statedb::FileView v;
  v.UUID = p.FileUUID;
  v.FolderUUID = p.FolderUUID;
  v.Name = p.Name;
  v.MIME = p.MIME;
  v.Size = p.SizeCiphertext;
  v.CreatedAt = p.CreatedAt;
  v.UpdatedAt = p.UpdatedAt;
  return v;
}

}  // namespace

base::Result<statedb::FileView> Service::PutFile(const base::Context& ctx, std::string_view folder,
                                                 std::string_view name, std::string_view mime,
                                                 base::ByteView bytes, bool allow_duplicate) {
  VL_TRY(checkNew(name, static_cast<int64_t>(bytes.size())));
  std::string hash = HashHex(crypto::Sha256(bytes));
  if (!allow_duplicate) {
    // A failed lookup returns its error from here; it does not count as "no duplicate".
    if (auto existing = VL_TRY(duplicateOf(ctx, hash))) return base::Fail(Duplicate(*existing));
  }
  std::string id = base::NewUUID();
  // The engine seals the bytes as it pushes them; the sealed size follows from the plain
  // size, so they are not sealed twice here.
  int64_t size = crypto::SealedSize(crypto::kKindFile, id, static_cast<int64_t>(bytes.size()));
  auto payload = AddedPayload(id, folder, name, mime, size, now_(), std::move(hash));
  // The file gets its own copy of the bytes. The same id names the object, goes into the sealed
  // size and stands in the record, so all three must use this one value.
  sync::File file{id, base::Bytes(bytes.begin(), bytes.end()),
                  base::ToBytes(changelog::Encode(payload))};
  VL_TRYF(pusher_->PushFile(ctx, file), "filespace: push file: %w");
  return ViewOf(payload);
}

base::Result<statedb::FileView> Service::PutFileStream(const base::Context& ctx,
                                                       std::string_view folder,
                                                       std::string_view name, std::string_view mime,
                                                       cloudapi::Reader& body, int64_t size,
                                                       bool allow_duplicate) {
  if (uploader_ == nullptr) {
    return base::Fail(base::Error::New("filespace: streamed uploads are not available"));
  }
  // Zero is a valid empty file. A negative size would slip under the limit in checkNew, so it is
  // refused first.
  if (size < 0) return base::Fail(base::Error::New("filespace: file size is required"));
  VL_TRY(checkNew(name, size));
  std::string id = base::NewUUID();
  auto seal =
      VL_TRYF(crypto::SealStream::New(adk_, crypto::kKindFile, id, size), "filespace: seal: %w");
  // The upload is announced with this length, so it must equal what the reader yields: prefix,
  // ciphertext and tag together.
  int64_t sealed_size = crypto::SealedSize(crypto::kKindFile, id, size);
  SealingReader reader(body, size, std::move(seal));
  auto stored = uploader_->UploadFile(ctx, id, reader, sealed_size);
  if (!stored) {
    // A body that failed is the cause; anything else is the server's.
    if (reader.failure()) return base::Fail(base::Errorf("filespace: %w", *reader.failure()));
    return base::Fail(base::Errorf("filespace: push file: upload object: %w", stored.error()));
  }
  // The tag is the last part of the blob, and the reader makes it only after seeing the body end.
  // An upload of all sealed_size bytes has therefore passed every plain byte through the hash.
  std::string hash = reader.hash();
  // The object is on the server but nothing refers to it yet: a duplicate, or a failed
  // lookup, removes it again.
  auto drop = [&] {
    // A failed delete is only logged, so that the caller still gets the duplicate or lookup error
    // that led to it.
    if (auto st = uploader_->DeleteFile(ctx, id); !st) {
      base::Logf("filespace: delete unused upload %s: %v", id, st.error());
    }
  };
  if (!allow_duplicate) {
    auto existing = duplicateOf(ctx, hash);
    // Two levels are tested: !existing is a failed lookup, *existing a file that was found. The
    // first test must come first, since a failed result has no value to look into.
    if (!existing || *existing) drop();
    if (!existing) return base::Fail(existing.error());
    if (*existing) return base::Fail(Duplicate(**existing));
  }
  auto payload = AddedPayload(id, folder, name, mime, sealed_size, now_(), std::move(hash));
  auto pushed = pusher_->PushStoredFile(ctx, id, base::AsBytes(changelog::Encode(payload)));
  if (!pushed) return base::Fail(base::Errorf("filespace: push file: %w", pushed.error()));
  // The returned view takes the size reported by the push; the record already sent keeps
  // sealed_size.
  payload.SizeCiphertext = pushed->Size;
  return ViewOf(payload);
}

base::Status Service::ReadFileTo(const base::Context& ctx, std::string_view id,
                                 const std::function<base::Status(base::ByteView)>& sink) {
  // The stream calls sink as pieces are decrypted, so the caller receives data while GetFile is
  // still running.
  auto open =
      VL_TRYF(crypto::OpenStream::New(adk_, crypto::kKindFile, id, sink), "filespace: decrypt: %w");
  OpeningWriter writer(std::move(open));
  if (auto st = fetcher_->GetFile(ctx, id, writer); !st) {
    if (writer.failed()) return base::Fail(base::Errorf("filespace: decrypt: %w", st.error()));
    return base::Fail(base::Errorf("filespace: fetch: %w", st.error()));
  }
  // The check that completes decryption happens here, after the last byte. Without it a download
  // that stopped early could pass for a whole file.
  VL_TRYF(writer.open().Finish(), "filespace: decrypt: %w");
  return base::Ok();
}

base::Result<base::Bytes> Service::ReadFile(const base::Context& ctx, std::string_view id) {
  base::Bytes out;
  // Pieces collect in a local buffer that is returned only after ReadFileTo succeeds, so
  // unverified bytes do not reach the caller.
  VL_TRY(ReadFileTo(ctx, id, [&out](base::ByteView piece) {
    out.insert(out.end(), piece.begin(), piece.end());
    return base::Ok();
  }));
  return out;
}

base::Status Service::append(const base::Context& ctx, std::string_view op,
                             const std::string& payload) {
  // The number AppendRecord returns is dropped; callers learn only whether the append worked. The
  // op is part of the error text, so a failed move and a failed folder creation can be told apart.
  VL_TRYF(pusher_->AppendRecord(ctx, op, base::AsBytes(payload)), "filespace: append %s: %w", op);
  return base::Ok();
}

base::Result<std::string> Service::CreateFolder(const base::Context& ctx, std::string_view parent,
                                                std::string_view name) {
  if (name.empty()) return base::Fail(base::Error::New("filespace: folder name is required"));
  changelog::FolderCreatedPayload p;
  p.Tree = std::string(kTreeFile);
  // The id is chosen here and returned only once the record has been appended. The parent is
  // written as given, with no check that it exists.
  p.FolderUUID = base::NewUUID();
  p.ParentUUID = std::string(parent);
  p.Name = std::string(name);
  VL_TRY(append(ctx, changelog::op::kFolderCreated, changelog::Encode(p)));
  return p.FolderUUID;
}

base::Status Service::MoveFile(const base::Context& ctx, std::string_view id,
                               std::string_view folder) {
  // A plain move leaves Name unset; MoveAndRenameFile sends the same kind of record with it filled
  // in.
  changelog::FileMovedPayload p;
  p.FileUUID = std::string(id);
  p.FolderUUID = std::string(folder);
  p.UpdatedAt = now_();
  return append(ctx, changelog::op::kFileMoved, changelog::Encode(p));
}

base::Status Service::MoveAndRenameFile(const base::Context& ctx, std::string_view id,
                                        std::string_view folder, std::string_view name) {
  if (name.empty()) return base::Fail(base::Error::New("filespace: new name is required"));
  changelog::FileMovedPayload p;
  p.FileUUID = std::string(id);
  p.FolderUUID = std::string(folder);
  p.Name = std::string(name);
  p.UpdatedAt = now_();
  return append(ctx, changelog::op::kFileMoved, changelog::Encode(p));
}

base::Status Service::DeleteFolder(const base::Context& ctx, std::string_view id) {
  // An error from the check ends the call as well: the record is appended only after a definite
  // answer that the folder is empty.
  bool empty = VL_TRYF(store_->FolderIsEmpty(ctx, id), "filespace: folder check: %w");
  if (!empty) return base::Fail(base::Error::New("filespace: folder is not empty"));
  changelog::FolderDeletedPayload p;
  p.Tree = std::string(kTreeFile);
  p.FolderUUID = std::string(id);
  return append(ctx, changelog::op::kFolderDeleted, changelog::Encode(p));
}

// --- Adapters ---------------------------------------------------------------------------

base::Result<uint64_t> EnginePusher::AppendRecord(const base::Context& ctx, std::string_view op,
                                                  base::ByteView payload) {
  // The adapters pass errors on unchanged; the "filespace: ..." prefixes are added by Service, so
  // adding them here would double them.
  return e_->AppendRecord(ctx, op, payload);
}
base::Result<sync::PushResult> EnginePusher::PushFile(const base::Context& ctx,
                                                      const sync::File& file) {
  return e_->PushFile(ctx, file);
}
base::Result<sync::PushResult> EnginePusher::PushStoredFile(const base::Context& ctx,
                                                            std::string_view id,
                                                            base::ByteView payload) {
  return e_->PushStoredFile(ctx, id, payload);
}

base::Status CloudFiles::GetFile(const base::Context& ctx, std::string_view id,
                                 cloudapi::Writer& out) {
  return c_->GetFile(ctx, id, out);
}
base::Result<int64_t> CloudFiles::UploadFile(const base::Context& ctx, std::string_view id,
                                             cloudapi::Reader& body, int64_t size) {
  // The client returns a structure, of which the Uploader interface needs only the stored size.
  auto r = VL_TRY(c_->UploadFile(ctx, id, body, size));
  return r.Size;
}
base::Status CloudFiles::DeleteFile(const base::Context& ctx, std::string_view id) {
  return c_->DeleteFile(ctx, id);
}

// An empty optional is a successful answer that no file matched, distinct from an error; Service
// depends on that difference when it decides whether to store.
base::Result<std::optional<statedb::FileView>> DBStore::FileByContentHash(const base::Context& ctx,
                                                                          std::string_view hash) {
  return db_->FileByContentHash(ctx, hash);
}
base::Result<bool> DBStore::FolderIsEmpty(const base::Context& ctx, std::string_view folder) {
  return db_->FolderIsEmpty(ctx, folder);
}
base::Result<statedb::FileView> DBStore::GetFile(const base::Context& ctx, std::string_view id) {
  return db_->GetFile(ctx, id);
}
base::Result<std::vector<statedb::FileFolderView>> DBStore::ListFileFolders(
    const base::Context& ctx) {
  return db_->ListFileFolders(ctx);
}
base::Result<std::vector<statedb::FileView>> DBStore::ListFiles(const base::Context& ctx,
                                                                std::string_view folder) {
  return db_->ListFiles(ctx, folder);
}

}  // namespace vellumark::filespace
