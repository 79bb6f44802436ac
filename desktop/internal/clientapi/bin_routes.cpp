// The recycle bin, moving and deleting messages, and deleting accounts (with or without
// erasing their archived mail).
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "crypto/stream.h"
#include "desktop/internal/clientapi/activemark.h"
#include "desktop/internal/clientapi/bin.h"
#include "desktop/internal/clientapi/core.h"
#include "desktop/internal/clientapi/folderpath.h"
#include "desktop/internal/clientapi/mail.h"
#include "desktop/internal/clientapi/request.h"
#include "desktop/internal/clientapi/routes.h"
#include "desktop/internal/clientapi/session.h"
#include "desktop/internal/statedb/retention.h"

namespace vellumark::clientapi {

namespace {

// Deleted messages the bin lists at most, most recently deleted first.
constexpr int64_t kBinMessages = 200;

// A single context for the routes of this file, created on first use and valid until the program
// ends.
const base::Context& background() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

base::Json okReply() { return base::Json{{"ok", true}}; }

// Puts the separator in only between two non-empty parts, so a missing name leaves no stray slash:
// "Work Mail" and "" give "Work Mail", "" and "Projects / 2026" give "Projects / 2026".
std::string JoinPath(const std::string& head, const std::string& tail) {
  if (head.empty()) return tail;
  if (tail.empty()) return head;
  return head + " / " + tail;
}

base::OrderedJson BinFileJSON(const statedb::FileView& f) {
  return base::OrderedJson{{"uuid", f.UUID},
                           {"folderUuid", f.FolderUUID},
                           {"name", f.Name},
                           {"mime", f.MIME},
                           {"size", crypto::PlaintextSize(crypto::kKindFile, f.UUID, f.Size)},
                           {"createdAt", f.CreatedAt},
                           {"updatedAt", f.UpdatedAt},
                           {"folderPath", f.FolderPath},
                           {"deletedAt", f.DeletedAt}};
}

// The request's "Uuid", a UUID, or nullopt with `*bad` set to the reply.
std::optional<std::string> MessageID(const Request& r, Response* bad) {
  auto fields = decode(r);
  if (!fields) {
    *bad = fields.error();
    return std::nullopt;
  }
  std::string id;
  if (auto done = fields->Str("Uuid", &id).Done(); !done) {
    *bad = BadRequest(done.error());
    return std::nullopt;
  }
  if (auto failed = Check().UUID("Uuid", &id).Failed()) {
    *bad = *failed;
    return std::nullopt;
  }
  return id;
}

}  // namespace

// The bin: the most recently deleted messages (at most kBinMessages; `messagesTotal`
// counts all of them) and every deleted file, each with a readable folder path.
namespace routes {

Response Trash(ServiceCore&, const Unlocked& unlocked, const Request& r) {
  statedb::DB* db = unlocked.DB;
  // A page of the bin's messages: `Offset` and `Limit` (at most kBinMessages), both
  // optional; an empty body asks for the first page.
  int64_t offset = 0, limit = kBinMessages;
  if (!r.body.empty()) {
    auto fields = decode(r);
    if (!fields) return fields.error();
    if (auto done = fields->Int("Offset", &offset).Int("Limit", &limit).Done(); !done) {
      return BadRequest(done.error());
    }
    if (offset < 0 || limit < 0) {
      return BadRequest(base::Error::New("Offset and Limit must not be negative"));
    }
    if (limit == 0 || limit > kBinMessages) limit = kBinMessages;
  }
  const base::Context& ctx = background();
  auto messages = db->ListDeletedMessages(ctx, limit, offset);
  if (!messages) return WriteErr(messages.error());
  auto files = db->ListDeletedFiles(ctx);
  if (!files) return WriteErr(files.error());

  // Without these the paths are only shorter.
  auto mail_folders = db->AllMailFolders(ctx);
  auto file_folders = db->AllFileFolders(ctx);
  auto accounts = db->ListAccounts(ctx);
  std::vector<statedb::FolderRef> none;
  FolderIndex mail_index = IndexFolders(mail_folders ? *mail_folders : none);
  FolderIndex file_index = IndexFolders(file_folders ? *file_folders : none);
  std::map<std::string, std::string> account_names;
  if (accounts) {
    for (const auto& a : *accounts) account_names[a.UUID] = a.DisplayName;
  }

  for (auto& m : *messages) {
    auto name = account_names.find(m.AccountUUID);
    m.FolderPath = JoinPath(name != account_names.end() ? name->second : "",
                            FolderPath(mail_index, m.FolderUUID));
  }
  base::OrderedJson file_list = base::OrderedJson::array();
  for (auto& f : *files) {
    f.FolderPath = FolderPath(file_index, f.FolderUUID);
    file_list.push_back(BinFileJSON(f));
  }
  int64_t total = offset + static_cast<int64_t>(messages->size());
  if (auto n = db->DeletedMessageCount(ctx); n && *n > total) total = *n;
  // When each message went to the bin (0: unknown, deleted before the time was kept) and,
  // for one a retention rule binned, when the sweep erases it (0: only the user does).
  auto grace = statedb::RetentionGraceDays(*db, ctx);
  int64_t grace_days = grace ? *grace : statedb::kDefaultGraceDays;
  base::OrderedJson message_list = MessageViewsJSON(*messages);
  for (size_t i = 0; i < messages->size(); ++i) {
    const statedb::MessageView& m = (*messages)[i];
    message_list[i]["deletedAt"] = m.DeletedAt;
    message_list[i]["eraseAt"] = m.BinnedAt != 0 ? m.BinnedAt + grace_days * 86400 : 0;
  }
  base::OrderedJson out;
  out["messages"] = std::move(message_list);
  out["files"] = std::move(file_list);
  out["messagesTotal"] = total;
  return WriteStatus(200, out);
}

Response DeleteMessage(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  const auto& a = unlocked.App;
  Response bad;
  auto id = MessageID(r, &bad);
  if (!id) return bad;
  if (auto missing = svc.RequireMessage("Uuid", *id)) return *missing;
  if (auto st = a->DeleteMessage(background(), *id); !st) return WriteErr(st.error());
  return WriteStatus(200, okReply());
}

Response RestoreMessage(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  const auto& a = unlocked.App;
  Response bad;
  auto id = MessageID(r, &bad);
  if (!id) return bad;
  if (auto missing = svc.RequireMessage("Uuid", *id)) return *missing;
  if (auto st = a->RestoreMessage(background(), *id); !st) return WriteErr(st.error());
  return WriteStatus(200, okReply());
}

}  // namespace routes

// The record comes first: a failed object deletion leaves an object nothing refers to,
// never a record that refers to a missing object.
namespace routes {

Response PurgeMessage(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  const auto& a = unlocked.App;
  Response bad;
  auto id = MessageID(r, &bad);
  if (!id) return bad;
  if (auto missing = svc.RequireMessage("Uuid", *id)) return *missing;
  app::PurgeOptions o;
  o.DeleteFailed = [](const std::string& msg, const base::Error& err) {
    base::Logf("clientapi: purge message %s: ciphertext delete failed (server will reclaim it): %v",
               msg, err);
  };
  if (auto st = a->PurgeMessage(background(), *id, o); !st) return WriteErr(st.error());
  return WriteStatus(200, okReply());
}

}  // namespace routes

// Erases everything in the recycle bin: the messages (records in batches, then their
// objects) and the files. Asks for {"Confirm": true}: anything else erases nothing.
namespace routes {

Response EmptyBin(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  const auto& a = unlocked.App;
  auto fields = decode(r);
  if (!fields) return fields.error();
  bool confirm = false;
  if (auto done = fields->Bool("Confirm", &confirm).Done(); !done) return BadRequest(done.error());
  if (!confirm) {
    return WriteStatus(400, base::Json{{"error", "bad request: Confirm must be true"}});
  }
  const base::Context& ctx = background();
  auto count = svc.cfg_.DB->DeletedMessageCount(ctx);
  if (!count) return WriteErr(count.error());
  auto binned = svc.cfg_.DB->ListDeletedMessages(ctx, *count);
  if (!binned) return WriteErr(binned.error());
  std::vector<std::string> ids;
  ids.reserve(binned->size());
  for (const auto& m : *binned) ids.push_back(m.UUID);
  app::PurgeOptions o;
  o.DeleteFailed = [](const std::string& msg, const base::Error& err) {
    base::Logf("clientapi: purge message %s: ciphertext delete failed (server will reclaim it): %v",
               msg, err);
  };
  app::PurgeResult result;
  if (auto st = a->PurgeMessages(ctx, ids, o, &result); !st) return WriteErr(st.error());
  auto files = svc.PurgeBinnedFiles(ctx);
  if (!files) return WriteErr(files.error());
  return WriteStatus(200, base::Json{{"messages", result.Recorded}, {"files", *files}});
}

Response MoveMessage(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  const auto& a = unlocked.App;
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string id, folder;
  if (auto done = fields->Str("Uuid", &id).Str("FolderUuid", &folder).Done(); !done) {
    return BadRequest(done.error());
  }
  if (auto bad =
          Check().UUID("Uuid", &id).Required("FolderUuid", folder, kMaxFolderKeyBytes).Failed()) {
    return *bad;
  }
  if (auto bad = svc.RequireMessage("Uuid", id)) return *bad;
  if (auto bad = svc.RequireMailFolder("FolderUuid", folder)) return *bad;
  if (auto st = a->MoveMessage(background(), id, folder); !st) return WriteErr(st.error());
  if (auto eng = unlocked.Engine) (void)eng->PullAndApply(background());
  return WriteStatus(200, okReply());
}

}  // namespace routes

// With EraseArchive every message of the account is purged first (progress in
// /status); an erasure that fails keeps the account. Without it the account's archived
// mail stays in the archive.
namespace routes {

Response DeleteAccount(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  const auto& a = unlocked.App;
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string account;
  bool erase = false;
  if (auto done = fields->Str("AccountUuid", &account).Bool("EraseArchive", &erase).Done(); !done) {
    return BadRequest(done.error());
  }
  if (auto bad = Check().UUID("AccountUuid", &account).Failed()) return *bad;
  if (auto bad = svc.RequireAccount(account)) return *bad;
  const base::Context& ctx = background();
  // One mark over the erasure and the removal, so that /status shows the work going on
  // to its end.
  std::optional<ActiveMark> active;
  if (erase) {
    active.emplace(&svc);
    app::PurgeOptions o;
    o.DeleteFailed = [account](const std::string& msg, const base::Error& err) {
      base::Logf("clientapi: erase account %s: blob delete %s failed (reclaim later): %v", account,
                 msg, err);
    };
    if (auto st = a->EraseAccount(ctx, account, o); !st) return WriteErr(st.error());
    svc.SetSyncPhase("removing");
  }
  if (auto st = a->RemoveAccount(ctx, account); !st) return WriteErr(st.error());
  return WriteStatus(200, okReply());
}

}  // namespace routes

}  // namespace vellumark::clientapi
