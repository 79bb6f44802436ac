// Importing mail from mbox files: read as a stream, a batch at a time, and archived
// through the same pushes and records as mail fetched over IMAP.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include "base/format.h"
#include "base/log.h"
#include "base/uuid.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/imapclient/headers.h"
#include "desktop/internal/mailio/mbox.h"
#include "desktop/internal/statedb/payloads.h"

namespace vellumark::app {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kNoDate = -62135596800;  // as archiving records a message without a Date

// Labels that Takeout adds for state rather than place; a message is filed under the
// first label that is not one of them.
bool StateLabel(std::string_view l) {
  return l == "Opened" || l == "Unread" || l == "Important" || l == "Starred" ||
         l.starts_with("Category ");
}

// The folder (as a mailbox name) a message with these labels goes to; `fallback` for a
// message without labels.
std::string FolderFor(const std::vector<std::string>& labels, const std::string& fallback) {
  if (labels.empty()) return fallback;
  for (const auto& l : labels) {
    if (StateLabel(l)) continue;
    if (l == "Inbox") return "INBOX";
    return l;
  }
  return "Archived";
}

// The name a source is known by: the file's name, or the bundle's for the "mbox" file
// inside an exported ".mbox" folder.
std::string SourceName(const fs::path& p) {
  if (p.filename() == "mbox" && p.parent_path().extension() == ".mbox") {
    return p.parent_path().filename().string();
  }
  return p.filename().string();
}

std::string SourceStem(const fs::path& p) {
  std::string name = SourceName(p);
  fs::path n(name);
  std::string stem = n.stem().string();
  return stem.empty() ? name : stem;
}

struct Position {
  std::string Account;
  int64_t Offset = 0;
};

std::string PositionFile(const std::string& dir, const fs::path& source) {
  std::error_code ec;
  fs::path abs = fs::absolute(source, ec);
  std::string key = (ec ? source : abs).lexically_normal().string();
  auto sum = crypto::Sha256(base::AsBytes(key));
  return (fs::path(dir) / ("import-" + base::HexEncode(base::ByteView(sum.data(), 12)) + ".pos"))
      .string();
}

std::optional<Position> LoadPosition(const std::string& file) {
  std::ifstream in(file);
  std::string tag;
  Position p;
  if (!(in >> tag >> p.Account >> p.Offset) || tag != "v1" || p.Offset < 0) return std::nullopt;
  return p;
}

// Written to a new file that then replaces the old one, so a crash leaves one of them.
base::Status SavePosition(const std::string& file, const Position& p) {
  std::string tmp = file + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return base::Fail(base::Errorf("app: keep import position: %s", std::strerror(errno)));
  std::string text = base::Sprintf("v1 %s %d\n", p.Account, p.Offset);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    return base::Fail(base::Errorf("app: keep import position: %s", std::strerror(errno)));
  }
  return base::Ok();
}

void Note(ImportReport& r, int64_t offset, std::string reason) {
  ++r.Unreadable;
  if (r.Reasons.size() < kImportReasonsKept) r.Reasons.push_back({offset, std::move(reason)});
}

}  // namespace

base::Result<ImportReport> App::ImportMbox(const base::Context& ctx, const std::string& path,
                                           const ImportOptions& options) {
  fs::path source(path);
  ImportReport report;
  std::string account = options.AccountUUID;
  bool merged = !account.empty();
  if (merged) {
    VL_TRY(findAccount(ctx, account));
  } else {
    std::string display = "Imported: " + SourceName(source);
    auto accounts = VL_TRYF(cfg_.Store->ListAccounts(ctx), "app: list accounts: %w");
    for (const auto& a : accounts) {
      if (a.Provider == kImportProvider && a.DisplayName == display) account = a.UUID;
    }
    if (account.empty()) {
      statedb::AccountAddedPayload p;
      p.AccountUUID = base::NewUUID();
      p.DisplayName = display;
      p.Provider = std::string(kImportProvider);
      p.DeviceID = cfg_.DeviceID;
      VL_TRY(appendAndPull(ctx, statedb::op::kAccountAdded, statedb::Encode(p), "record account",
                           "materialise account"));
      account = p.AccountUUID;
    }
  }
  report.AccountUUID = account;

  // Where an earlier run of this source into this account stopped.
  std::string pos_file =
      options.PositionDir.empty() ? std::string() : PositionFile(options.PositionDir, source);
  int64_t from = 0;
  if (!pos_file.empty()) {
    if (auto p = LoadPosition(pos_file); p && p->Account == account) from = p->Offset;
  }
  auto opened = mailio::MboxReader::Open(path, mailio::Variant::Auto, from);
  if (!opened && from > 0) {
    // The file changed since: start over; what is archived already is passed over.
    base::Logf("app: import %q from byte %d: %v; starting over", path, from, opened.error());
    from = 0;
    opened = mailio::MboxReader::Open(path, mailio::Variant::Auto, 0);
  }
  if (!opened) return base::Fail(base::Errorf("app: import %q: %w", path, opened.error()));
  std::unique_ptr<mailio::MboxReader> reader = std::move(*opened);
  report.ResumedAt = from;
  report.Bytes = reader->FileSize();

  std::set<std::string> folders;  // keys known to exist
  {
    auto listed = VL_TRYF(cfg_.Store->ListMailFolders(ctx, account), "app: list folders: %w");
    for (const auto& f : listed) folders.insert(f.UUID);
  }
  std::set<std::string> used;
  const std::string fallback = SourceStem(source);
  // A folder of an account of its own is keyed under the account, so that it never
  // meets a mailbox of the same name of another account; merged, it is keyed as the
  // account's own mailbox of that name would be.
  auto key_of = [&](const std::string& name) { return merged ? name : account + "/" + name; };

  std::vector<sync::Message> msgs;
  std::vector<int64_t> offsets;
  std::vector<std::pair<std::string, std::string>> new_folders;  // key, name
  int64_t batch_bytes = 0;
  int64_t batch_end = from;
  BatchIdentities batch;
  std::string last_folder;

  auto flush = [&]() -> base::Status {
    for (const auto& [key, name] : new_folders) {
      statedb::FolderCreatedPayload f;
      f.Tree = "mail";
      f.FolderUUID = key;
      f.Name = name;
      f.AccountUUID = account;
      VL_TRYF(cfg_.Engine->AppendRecord(ctx, statedb::op::kFolderCreated,
                                        base::AsBytes(statedb::Encode(f))),
              "app: record mailbox folder: %w");
      folders.insert(key);
    }
    bool pushed = !msgs.empty() || !new_folders.empty();
    new_folders.clear();
    if (!msgs.empty()) {
      std::map<size_t, std::string> skipped;
      auto results = VL_TRY(pushOrSkip(ctx, msgs, &skipped));
      for (size_t i = 0; i < results.size(); ++i) {
        if (auto it = skipped.find(i); it != skipped.end()) {
          Note(report, offsets[i], it->second);
        } else if (results[i].AlreadyPresent) {
          ++report.Duplicates;
        } else {
          ++report.Imported;
        }
      }
    }
    msgs.clear();
    offsets.clear();
    batch = BatchIdentities{};
    batch_bytes = 0;
    if (pushed) VL_TRYF(cfg_.Engine->PullAndApply(ctx), "app: materialise batch: %w");
    if (!pos_file.empty()) {
      auto st = SavePosition(pos_file, Position{account, batch_end});
      if (!st) base::Logf("%v", st.error());
    }
    if (options.Progress) {
      options.Progress(ImportProgress{account, last_folder, batch_end, report.Bytes,
                                      report.Messages, report.Imported});
    }
    return base::Ok();
  };

  for (;;) {
    VL_TRY(ctx.Err());
    auto next = reader->Next();
    if (!next) return base::Fail(base::Errorf("app: import %q: %w", path, next.error()));
    if (!*next) break;
    mailio::MboxMessage m = std::move(**next);
    ++report.Messages;
    if (m.TooLarge) {
      Note(report, m.Offset, "too_large");
      batch_end = m.End;
      continue;
    }
    if (m.Raw.empty()) {
      Note(report, m.Offset, "empty");
      batch_end = m.End;
      continue;
    }
    imapclient::FetchedMessage f;
    if (!imapclient::ParseHeaders(m.Raw, f)) f = imapclient::FetchedMessage{};
    ContentDigest digest = DigestMessage(m.Raw);
    bool archived = false;
    std::string id = VL_TRY(messageUUID(ctx, account, f.MessageID, digest,
                                        static_cast<int64_t>(m.Raw.size()), batch, &archived));
    batch_end = m.End;
    if (archived) {
      ++report.Duplicates;
      continue;
    }
    std::string name = FolderFor(m.Labels, fallback);
    std::string key = key_of(name);
    if (!folders.contains(key) && std::none_of(new_folders.begin(), new_folders.end(),
                                               [&](const auto& nf) { return nf.first == key; })) {
      new_folders.emplace_back(key, name);
    }
    if (used.insert(key).second) report.Folders.push_back(key);
    last_folder = key;
    statedb::MsgAddedPayload p;
    p.ContentDigest = digest.Hex;
    p.ContentSize = digest.Size;
    p.MsgUUID = id;
    p.AccountUUID = account;
    p.FolderUUID = key;
    p.RFC822MessageID = f.MessageID;
    p.Subject = f.Subject;
    p.Sender = f.From;
    p.Snippet = f.Snippet;
    p.SentAt = f.Date == std::chrono::sys_seconds{} ? kNoDate : f.Date.time_since_epoch().count();
    p.SizeCiphertext = static_cast<int64_t>(msg_overhead_ + m.Raw.size());
    p.HasAttachment = f.HasAttachment;
    batch_bytes += static_cast<int64_t>(m.Raw.size());
    offsets.push_back(m.Offset);
    msgs.push_back(
        sync::Message{std::move(id), std::move(m.Raw), base::ToBytes(statedb::Encode(p))});
    if (static_cast<int>(msgs.size()) >= cfg_.BatchLimit || batch_bytes >= cfg_.BatchBytes) {
      VL_TRY(flush());
    }
  }
  VL_TRY(flush());
  return report;
}

}  // namespace vellumark::app
