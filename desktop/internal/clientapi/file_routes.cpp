// The file space's routes: the file and folder views, storing files (whole in one JSON
// request, or streamed as raw bytes for large files), opening and saving them through the
// desktop, moving, deleting, and the file side of the recycle bin.
#include <charconv>
#include <ctime>
#include <filesystem>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/userfiles.h"
#include "crypto/stream.h"
#include "desktop/internal/changelog/payloads.h"
#include "desktop/internal/clientapi/core.h"
#include "desktop/internal/clientapi/folderpath.h"
#include "desktop/internal/clientapi/request.h"
#include "desktop/internal/clientapi/routes.h"
#include "desktop/internal/clientapi/session.h"
#include "desktop/internal/filespace/filespace.h"

namespace vellumark::clientapi {

namespace {

// Built on first use and shared by the routes here. The language guards the initialisation of a
// function's static, so concurrent first calls are fine.
const base::Context& background() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

base::Json okReply() { return base::Json{{"ok", true}}; }

// The view of a file as the interface gets it. The row's Size is that of the sealed copy, so it is
// converted back to the size of the file's own bytes; the conversion needs the file's uuid as well
// as its stored size.
base::OrderedJson FileJSON(const statedb::FileView& f) {
  base::OrderedJson j{{"uuid", f.UUID},
                      {"folderUuid", f.FolderUUID},
                      {"name", f.Name},
                      {"mime", f.MIME},
                      {"size", crypto::PlaintextSize(crypto::kKindFile, f.UUID, f.Size)},
                      {"createdAt", f.CreatedAt},
                      {"updatedAt", f.UpdatedAt}};
  // Left out when empty. In this code UploadReply fills it, for the file that a duplicate upload
  // matched.
  if (!f.FolderPath.empty()) j["folderPath"] = f.FolderPath;
  return j;
}

// A body collected in memory, read as a stream.
class StringReader final : public cloudapi::Reader {
 public:
  // Keeps a reference, not a copy: the string must outlive the reader and stay unchanged while it
  // is read.
  explicit StringReader(const std::string& s) : s_(s) {}
  // Hands out the next piece and returns its length, 0 once the string is used up. With 5 bytes
  // left and a buffer of 3, successive calls return 3, 2 and 0.
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), s_.size() - at_);
    std::memcpy(buf.data(), s_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  const std::string& s_;
  size_t at_ = 0;
};

}  // namespace

// Runs with mu_ held, after live_.maxFileBytes is known.
base::Status ServiceCore::BuildFileSpaceLocked() {
  // Assembled in a local and put into live_ at the very end, so an error from Service::New leaves
  // live_.files as it was.
  auto fs = std::make_shared<FileSpace>();
  // Kept beside the service because the pusher below is given a raw pointer to this session's
  // engine.
  fs->session = live_.session;
  fs->pusher = std::make_unique<filespace::EnginePusher>(live_.session->engine.get());
  fs->cloud = std::make_unique<filespace::CloudFiles>(cfg_.Client);
  fs->store = std::make_unique<filespace::DBStore>(cfg_.DB);
  // The service is handed raw pointers to the pusher, the cloud and the store, which is why the
  // same FileSpace owns all of them. The cloud object serves twice, as file access and as
  // uploader.
  fs->service =
      VL_TRYF(filespace::Service::New(live_.adk, fs->pusher.get(), fs->cloud.get(), fs->store.get(),
                                      live_.maxFileBytes,
                                      {filespace::Service::WithUploader(fs->cloud.get())}),
              "clientapi: create file space: %w");
  live_.files = std::move(fs);
  return base::Ok();
}

namespace {

// Brings the state database up to the log after a change; a failure is left to the
// background pulls.
void PullQuietly(sync::Engine* engine) {
  // The change is already in the log when this runs, so a failed pull must not turn the reply into
  // an error: a caller that tried again would append the change twice.
  if (engine != nullptr) (void)engine->PullAndApply(background());
}

}  // namespace

namespace routes {

// Returns the folders as a flat list in which each names its parent by uuid; the tree is for the
// caller to build. The unlocked state is not read here.
Response FileFolders(ServiceCore& svc, const Unlocked&, const Request&) {
  auto folders = svc.cfg_.DB->ListFileFolders(background());
  if (!folders) return WriteErr(folders.error());
  base::OrderedJson out = base::OrderedJson::array();
  for (const auto& f : *folders) {
    out.push_back({{"uuid", f.UUID}, {"parentUuid", f.ParentUUID}, {"name", f.Name}});
  }
  return WriteStatus(200, out);
}

// Lists one folder's files. An empty or absent FolderUuid stands for the top level.
Response GetFiles(ServiceCore& svc, const Unlocked&, const Request& r) {
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string folder;
  // Str only notes where a value goes; a field of the wrong form is reported by Done, so the
  // variables must not be used before it succeeds.
  if (auto done = fields->Str("FolderUuid", &folder).Done(); !done) return BadRequest(done.error());
  if (auto bad = Check().OptUUID("FolderUuid", &folder).Failed()) return *bad;
  auto list = svc.cfg_.DB->ListFiles(background(), folder);
  if (!list) return WriteErr(list.error());
  base::OrderedJson out = base::OrderedJson::array();
  for (const auto& f : *list) out.push_back(FileJSON(f));
  return WriteStatus(200, out);
}

// Checks the form of the fields first, then that the parent exists, and only then creates the
// folder. The pull before the reply lets a following /fileFolders show it.
Response CreateFolder(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  const auto& files = unlocked.Files;
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string parent, name;
  if (auto done = fields->Str("ParentUuid", &parent).Str("Name", &name).Done(); !done) {
    return BadRequest(done.error());
  }
  if (auto bad =
          Check().OptUUID("ParentUuid", &parent).Required("Name", name, kMaxNameBytes).Failed()) {
    return *bad;
  }
  // An empty parent means the top level, which has no folder row to look up.
  if (!parent.empty()) {
    if (auto bad = svc.RequireFileFolder("ParentUuid", parent)) return *bad;
  }
  auto id = files->CreateFolder(background(), parent, name);
  if (!id) return WriteErr(id.error());
  PullQuietly(unlocked.Engine.get());
  return WriteStatus(200, base::Json{{"uuid", *id}});
}

}  // namespace routes

namespace {

// The reply of both upload routes.
Response UploadReply(const base::Result<statedb::FileView>& stored, statedb::DB* db,
                     sync::Engine* engine) {
  // A duplicate arrives as an error but is answered with status 200, under "duplicate" instead of
  // "file". It returns before the pull, since no file was stored.
  if (!stored) {
    const auto* dup = stored.error().As<filespace::DuplicateError>();
    if (dup == nullptr) return WriteErr(stored.error());
    // Copied because the path is filled in below and the error is const.
    statedb::FileView existing = dup->Existing;
    // The folder path is an extra: if the folders cannot be listed, the duplicate is still
    // reported, without folderPath.
    auto folders = db->AllFileFolders(background());
    if (folders) existing.FolderPath = FolderPath(IndexFolders(*folders), existing.FolderUUID);
    base::OrderedJson out;
    out["duplicate"] = FileJSON(existing);
    return WriteStatus(200, out);
  }
  PullQuietly(engine);
  base::OrderedJson out;
  out["file"] = FileJSON(*stored);
  return WriteStatus(200, out);
}

}  // namespace

namespace routes {

Response UploadFile(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  const auto& files = unlocked.Files;
  // Tested on the raw body, before parsing, so an oversized request costs no JSON or Base64 work.
  // Base64 turns 3 bytes into 4 characters, so the file itself can take at most three quarters of
  // this bound.
  if (r.body.size() > kMaxUploadFileBody) {
    return WriteStatus(
        413, base::Json{{"error", base::Sprintf("a file sent as Base64 may take at most %d bytes "
                                                "of request; send larger files through "
                                                "/uploadFileStream",
                                                kMaxUploadFileBody)}});
  }
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string folder, name, mime, data;
  bool force = false;
  if (auto done = fields->Str("FolderUuid", &folder)
                      .Str("Name", &name)
                      .Str("Mime", &mime)
                      .Str("DataB64", &data)
                      .Bool("Force", &force)
                      .Done();
      !done) {
    return BadRequest(done.error());
  }
  if (auto bad = Check()
                     .OptUUID("FolderUuid", &folder)
                     .Required("Name", name, kMaxNameBytes)
                     .Text("Mime", mime, kMaxNameBytes)
                     .Failed()) {
    return *bad;
  }
  // The folder is looked up before the content is decoded, so a wrong folder is refused without
  // that work.
  if (!folder.empty()) {
    if (auto bad = svc.RequireFileFolder("FolderUuid", folder)) return *bad;
  }
  auto bytes = base::Base64Decode(data);
  if (!bytes) return BadField("DataB64", "must be standard Base64");
  // Swapping with an empty temporary frees this string's buffer before the file is stored; clear()
  // could keep the capacity.
  std::string().swap(data);
  // With force set, content that is already stored is stored again as a new file instead of coming
  // back as a duplicate.
  auto stored = files->PutFile(background(), folder, name, mime, *bytes, force);
  return UploadReply(stored, svc.cfg_.DB, unlocked.Engine.get());
}

}  // namespace routes

// The raw bytes of the file are the body; the other fields are query parameters
// ("FolderUuid", "Name", "Mime", "Force" as "true" or "false", and "Size", the body's
// length in bytes, required).
namespace routes {

Response UploadFileStream(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  const auto& files = unlocked.Files;
  std::string size_text = r.QueryValue("Size");
  // Stays -1 when nothing can be parsed, which the check below refuses too.
  int64_t size = -1;
  auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
  // The whole text must be a number: "3x" parses as 3 but stops at the x, so it is refused. A
  // value too large for int64_t sets ec, and "-1" parses but fails the last test.
  if (size_text.empty() || ec != std::errc() || end != size_text.data() + size_text.size() ||
      size < 0) {
    return BadRequest(base::Errorf("Size must be a byte count, got %q", size_text));
  }
  std::string force_text = r.QueryValue("Force");
  // An absent Force reads as empty and counts as false. Other spellings such as "1" or "True" are
  // refused rather than taken as false.
  if (force_text != "" && force_text != "true" && force_text != "false") {
    return BadRequest(base::Errorf("Force must be true or false, got %q", force_text));
  }
  std::string folder = r.QueryValue("FolderUuid"), name = r.QueryValue("Name"),
              mime = r.QueryValue("Mime");
  if (auto bad = Check()
                     .OptUUID("FolderUuid", &folder)
                     .Required("Name", name, kMaxNameBytes)
                     .Text("Mime", mime, kMaxNameBytes)
                     .Failed()) {
    return *bad;
  }
  // From here on the rules are those of /uploadFile, except that the content has not been read
  // yet: a bad folder is refused before the first byte of the stream is taken.
  if (!folder.empty()) {
    if (auto bad = svc.RequireFileFolder("FolderUuid", folder)) return *bad;
  }
  StringReader collected(r.body);
  // A request carries its content either as a stream or already collected in r.body; the stream
  // wins when both are there. `collected` lives to the end of the function, so the reference stays
  // valid during the upload.
  cloudapi::Reader& body = r.bodyStream ? *r.bodyStream : collected;
  auto stored =
      files->PutFileStream(background(), folder, name, mime, body, size, force_text == "true");
  return UploadReply(stored, svc.cfg_.DB, unlocked.Engine.get());
}

}  // namespace routes

namespace {

// Decrypts the file into `out` as it downloads and keeps it only when it proves intact.
base::Result<std::string> WriteFile(filespace::Service& files, const std::string& id,
                                    base::Result<base::OutFile> created) {
  // The caller passes the result of creating the file unopened, so a failed creation is returned
  // from here like any later error.
  base::OutFile out = VL_TRY(std::move(created));
  VL_TRY(files.ReadFileTo(background(), id,
                          [&out](base::ByteView piece) { return out.Write(piece); }));
  // Reached only when the whole file was read and decrypted. An error above returns first, and the
  // output is then never committed.
  VL_TRY(out.Commit());
  return out.path();
}

}  // namespace

namespace routes {

Response OpenFile(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  const auto& files = unlocked.Files;
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string id, name;
  if (auto done = fields->Str("Uuid", &id).Str("Name", &name).Done(); !done) {
    return BadRequest(done.error());
  }
  if (auto bad = Check().UUID("Uuid", &id).Text("Name", name, kMaxNameBytes).Failed()) return *bad;
  if (auto bad = svc.RequireFile("Uuid", id)) return *bad;
  // Comes before the new copy is created; cleaning afterwards could take away the file about to be
  // opened.
  base::CleanPrivateTemp();
  // The name comes from the request and may hold path parts: "a/b/../../../x.jpg" becomes "x.jpg".
  // An empty name falls back to "file-" and the uuid.
  std::string safe = base::SafeFileName(name, "file-" + id);
  auto path = WriteFile(*files, id, base::CreatePrivateTemp(safe));
  if (!path) return WriteErr(path.error());
  std::string mime;
  // A failed lookup leaves the type empty and the file is still handled, by its name alone.
  if (auto row = svc.cfg_.DB->GetFile(background(), id)) mime = row->MIME;
  // A file of a kind that could be launched, such as a .sh script, is not handed to the desktop:
  // it goes to the save folder and the reply says it was not opened. Other files go to the opener.
  return svc.OpenedReply(OpenUnlessLaunchable(*path, safe, mime, SaveFolderFor(safe), svc.opener()),
                         safe);
}

Response SaveFile(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  const auto& files = unlocked.Files;
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string id, name;
  if (auto done = fields->Str("Uuid", &id).Str("Name", &name).Done(); !done) {
    return BadRequest(done.error());
  }
  if (auto bad = Check().UUID("Uuid", &id).Text("Name", name, kMaxNameBytes).Failed()) return *bad;
  if (auto bad = svc.RequireFile("Uuid", id)) return *bad;
  std::string safe = base::SafeFileName(name, "file-" + id);
  // DownloadPath serves only for its folder here. The final name comes from CreateUnique, which
  // leaves existing files alone: with photo.jpg present, the copy becomes "photo (1).jpg".
  std::string dir = std::filesystem::path(DownloadPath(safe)).parent_path().string();
  auto path = WriteFile(*files, id, base::CreateUnique(dir, safe));
  if (!path) return WriteErr(path.error());
  // Only after WriteFile has succeeded, so no path of a failed download is remembered.
  svc.RememberSaved(*path);
  return WriteStatus(200, base::Json{{"saved", true}, {"path", *path}});
}

// Moves a file, and renames it when a name is given. An empty FolderUuid means the top level, not
// "leave it where it is", so a caller that only wants to rename must send the file's current
// folder.
Response MoveFile(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  const auto& files = unlocked.Files;
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string id, folder, name;
  if (auto done = fields->Str("Uuid", &id).Str("FolderUuid", &folder).Str("Name", &name).Done();
      !done) {
    return BadRequest(done.error());
  }
  if (auto bad = Check()
                     .UUID("Uuid", &id)
                     .OptUUID("FolderUuid", &folder)
                     .Text("Name", name, kMaxNameBytes)
                     .Failed()) {
    return *bad;
  }
  if (auto bad = svc.RequireFile("Uuid", id)) return *bad;
  if (!folder.empty()) {
    if (auto bad = svc.RequireFileFolder("FolderUuid", folder)) return *bad;
  }
  // An empty name keeps the present one. Otherwise folder and name go through a single call, so
  // there is no separate rename that could fail after the move.
  auto moved = name.empty() ? files->MoveFile(background(), id, folder)
                            : files->MoveAndRenameFile(background(), id, folder, name);
  if (!moved) return WriteErr(moved.error());
  PullQuietly(unlocked.Engine.get());
  return WriteStatus(200, okReply());
}

Response DeleteFolder(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  const auto& files = unlocked.Files;
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string id;
  if (auto done = fields->Str("Uuid", &id).Done(); !done) return BadRequest(done.error());
  if (auto bad = Check().UUID("Uuid", &id).Failed()) return *bad;
  if (auto bad = svc.RequireFileFolder("Uuid", id)) return *bad;
  // A folder that still holds files is refused by the service, and its error becomes the reply;
  // the files have to be moved or deleted first.
  if (auto st = files->DeleteFolder(background(), id); !st) return WriteErr(st.error());
  PullQuietly(unlocked.Engine.get());
  return WriteStatus(200, okReply());
}

}  // namespace routes

namespace {

// Appends a file_deleted, file_restored or file_purged record for `id`.
base::Status AppendFileOp(sync::Engine& engine, std::string_view op, const std::string& id) {
  // The three operations share this payload type. DeletedAt keeps its default for restoring and
  // purging.
  changelog::FileDeletedPayload p{id};
  // The bin shows when the file was deleted.
  if (op == changelog::op::kFileDeleted) p.DeletedAt = static_cast<int64_t>(std::time(nullptr));
  VL_TRYF(engine.AppendRecord(background(), op, base::AsBytes(changelog::Encode(p))),
          "filespace: append %s: %w", op);
  return base::Ok();
}

// The "Uuid" of the routes that act on one file.
std::expected<std::string, Response> DecodeUuid(const Request& r) {
  // The error side is a finished reply, so callers return it as it is: a body that does not
  // decode, a field of the wrong form, or a uuid that is missing or malformed.
  auto fields = decode(r);
  if (!fields) return std::unexpected(fields.error());
  std::string id;
  if (auto done = fields->Str("Uuid", &id).Done(); !done) {
    return std::unexpected(BadRequest(done.error()));
  }
  if (auto bad = Check().UUID("Uuid", &id).Failed()) return std::unexpected(*bad);
  return id;
}

}  // namespace

namespace routes {

// Moves a file to the recycle bin by appending a record. The sealed object on the server is not
// touched, which is what makes /restoreFile possible.
Response DeleteFile(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  const auto& fs = unlocked.FileSpace;
  auto id = DecodeUuid(r);
  if (!id) return id.error();
  if (auto bad = svc.RequireFile("Uuid", *id)) return *bad;
  sync::Engine* eng = fs->session->engine.get();
  if (auto st = AppendFileOp(*eng, changelog::op::kFileDeleted, *id); !st) {
    return WriteErr(st.error());
  }
  PullQuietly(eng);
  return WriteStatus(200, okReply());
}

// Takes a file out of the recycle bin. It reads the file's state itself because it has to tell
// three cases apart: unknown, live and binned.
Response RestoreFile(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  const auto& fs = unlocked.FileSpace;
  auto id = DecodeUuid(r);
  if (!id) return id.error();
  sync::Engine* eng = fs->session->engine.get();
  auto state = svc.cfg_.DB->FileState(background(), *id);
  if (!state) return WriteErr(state.error());
  if (!state->Exists) return BadField("Uuid", "names no file");
  // Restoring a live file succeeds without a record, so repeating the request adds nothing to the
  // log.
  if (!state->Deleted) return WriteStatus(200, okReply());
  if (auto st = AppendFileOp(*eng, changelog::op::kFileRestored, *id); !st) {
    return WriteErr(st.error());
  }
  PullQuietly(eng);
  return WriteStatus(200, okReply());
}

}  // namespace routes

// The record comes first: a failed object deletion leaves an object nothing refers to,
// never a record that refers to a missing object.
base::Result<int64_t> ServiceCore::PurgeBinnedFiles(const base::Context& ctx) {
  Unlocked unlocked;
  if (!SnapshotUnlocked(&unlocked)) return int64_t{0};  // locked: nothing binned
  const auto& fs = unlocked.FileSpace;
  sync::Engine* eng = fs->session->engine.get();
  // Listed once and used by both loops, so the objects deleted below are exactly those whose purge
  // was recorded, even if another file is binned meanwhile.
  auto files = VL_TRY(cfg_.DB->ListDeletedFiles(ctx));
  int64_t done = 0;
  for (const auto& f : files) {
    // A failed append ends the run with that error, before any object is deleted. Records appended
    // until then stand.
    VL_TRY(AppendFileOp(*eng, changelog::op::kFilePurged, f.UUID));
    ++done;
  }
  PullQuietly(eng);
  for (const auto& f : files) {
    // A failure here is logged and the loop goes on. The returned count is of purge records, so
    // such a file is still counted.
    if (auto st = cfg_.Client->DeleteFile(ctx, f.UUID); !st) {
      base::Logf("clientapi: purge file %s: ciphertext delete failed (server will reclaim it): %v",
                 f.UUID, st.error());
    }
  }
  return done;
}

namespace routes {

// Purges one binned file in the same order as PurgeBinnedFiles: record, pull, then the object.
Response PurgeFile(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  const auto& fs = unlocked.FileSpace;
  auto id = DecodeUuid(r);
  if (!id) return id.error();
  sync::Engine* eng = fs->session->engine.get();
  auto state = svc.cfg_.DB->FileState(background(), *id);
  if (!state) return WriteErr(state.error());
  // Unlike restoring, purging an unknown file succeeds: the wanted end is already reached, and a
  // repeated request gets the same answer as the first.
  if (!state->Exists) return WriteStatus(200, okReply());
  // A live file must go through /deleteFile first, so one mistaken call cannot destroy it.
  if (!state->Deleted) return WriteErr(base::Error::New("file is not in the recycle bin"));
  if (auto st = AppendFileOp(*eng, changelog::op::kFilePurged, *id); !st) {
    return WriteErr(st.error());
  }
  PullQuietly(eng);
  // The purge is already recorded, so a failed object deletion is logged and the reply stays a
  // success.
  if (auto st = svc.cfg_.Client->DeleteFile(background(), *id); !st) {
    base::Logf("clientapi: purge file %s: ciphertext delete failed (server will reclaim it): %v",
               *id, st.error());
  }
  return WriteStatus(200, okReply());
}

}  // namespace routes

}  // namespace vellumark::clientapi
