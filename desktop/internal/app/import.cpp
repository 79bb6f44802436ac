// Importing mail from mbox files: read as a stream, a batch at a time, and archived
// through the same pushes and records as mail fetched over IMAP.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "base/format.h"
#include "base/log.h"
#include "base/uuid.h"
#include "desktop/internal/app/accounts.h"
#include "desktop/internal/app/archive.h"
#include "desktop/internal/app/bounds.h"
#include "desktop/internal/app/membership.h"
#include "desktop/internal/app/restore.h"
#include "desktop/internal/changelog/payloads.h"
#include "desktop/internal/imapclient/headers.h"
#include "desktop/internal/mailio/flags.h"
#include "desktop/internal/mailio/mbox.h"
#include "desktop/internal/mailio/tree.h"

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

// The folders (as mailbox names) a message with these labels is in: its first place
// label is its own folder, the others further ones; `fallback` for a message without
// labels.
std::vector<std::string> FoldersFor(const std::vector<std::string>& labels,
                                    const std::string& fallback) {
  if (labels.empty()) return {fallback};
  std::vector<std::string> out;
  for (const auto& l : labels) {
    if (StateLabel(l)) continue;
    std::string name = l == "Inbox" ? "INBOX" : l;
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  if (out.empty()) out.emplace_back("Archived");
  return out;
}

// The flags an mbox or .eml message's own Status fields give; not known without them.
std::optional<std::string> StatusFlags(base::ByteView raw) {
  std::string_view text = base::AsText(raw);
  if (!mailio::HasStatusFields(text)) return std::nullopt;
  return RestoreFlags(text);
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

// Whether mail merged into an account is keyed by bare mailbox names (those of a mail
// account of a server) rather than under the account (an account of imported mail, whose
// own folders are keyed so): an import into it then meets its folders again.
base::Result<bool> MergedUnderMailboxNames(const base::Context& ctx, statedb::DB& store,
                                           const std::string& account,
                                           const ImportOptions& options) {
  if (options.AccountUUID.empty()) return false;
  statedb::AccountView a = VL_TRY(FindAccount(ctx, store, account));
  return a.Provider != kImportProvider;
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

// One message of a source, read and looked at off the pushing thread.
struct Item {
  base::Bytes Raw;
  std::string Folder;                // the folder's name ("" for the source's own)
  std::vector<std::string> Further;  // names of the further folders it is in
  std::optional<std::string> Flags;  // its IMAP flags, when the source tells them
  int64_t Offset = 0;                // its position in the source
  int64_t End = 0;                   // the position after it
  std::string Unreadable;
  imapclient::FetchedMessage Parsed;
  ContentDigest Digest;
};

struct Batch {
  std::vector<Item> Items;
  bool Done = false;  // the source has nothing after these
};

// Starts `fn` on a thread of its own, or runs it here when no thread can be started.
template <typename F>
std::future<base::Result<Batch>> Ahead(F& fn) {
  try {
    return std::async(std::launch::async, [&fn] { return fn(); });
  } catch (const std::system_error&) {
    std::promise<base::Result<Batch>> done;
    done.set_value(fn());
    return done.get_future();
  }
}

}  // namespace

struct Archiver::ImportRun {
  std::string Account;
  bool Merged = false;
  std::string Fallback;  // the folder of messages that name none
  std::string PosFile;
  int64_t From = 0;
  int64_t Total = 0;
  const ImportOptions* Options = nullptr;
  ImportReport* Report = nullptr;
  // The next message, nullopt at the end.
  std::function<base::Result<std::optional<Item>>()> Next;
};

base::Result<std::string> Archiver::importAccount(const base::Context& ctx,
                                                  const std::string& source_name,
                                                  const ImportOptions& options) {
  if (!options.AccountUUID.empty()) {
    VL_TRY(FindAccount(ctx, *cfg_.Store, options.AccountUUID));
    return options.AccountUUID;
  }
  std::string display = "Imported: " + source_name;
  // An account recorded by a run that ended before it pulled is found all the same.
  if (auto pulled = cfg_.Engine->PullAndApply(ctx); !pulled) {
    base::Logf("app: import: materialise before finding the account: %v", pulled.error());
  }
  auto accounts = VL_TRYF(cfg_.Store->ListAccounts(ctx), "app: list accounts: %w");
  for (const auto& a : accounts) {
    if (a.Provider == kImportProvider && a.DisplayName == display) return a.UUID;
  }
  changelog::AccountAddedPayload p;
  p.AccountUUID = base::NewUUID();
  p.DisplayName = display;
  p.Provider = std::string(kImportProvider);
  p.DeviceID = cfg_.DeviceID;
  VL_TRY(AppendAndPull(ctx, *cfg_.Engine, changelog::op::kAccountAdded, changelog::Encode(p),
                       "record account", "materialise account"));
  return p.AccountUUID;
}

base::Status Archiver::importMessages(const base::Context& ctx, ImportRun& run) {
  ImportReport& report = *run.Report;
  const std::string& account = run.Account;
  std::set<std::string> folders;  // keys known to exist
  {
    auto listed = VL_TRYF(cfg_.Store->ListMailFolders(ctx, account), "app: list folders: %w");
    for (const auto& f : listed) folders.insert(f.UUID);
  }
  std::set<std::string> used;
  // A folder of an account of its own is keyed under the account, so that it never
  // meets a mailbox of the same name of another account; merged, it is keyed as the
  // account's own mailbox of that name would be.
  auto key_of = [&](const std::string& name) { return run.Merged ? name : account + "/" + name; };

  // The next batch is read, parsed and digested while this one is sealed and pushed.
  auto read = [&]() -> base::Result<Batch> {
    Batch b;
    int64_t bytes = 0;
    while (static_cast<int>(b.Items.size()) < cfg_.BatchLimit && bytes < cfg_.BatchBytes) {
      VL_TRY(ctx.Err());
      auto next = VL_TRY(run.Next());
      if (!next) {
        b.Done = true;
        break;
      }
      Item& it = *next;
      if (it.Unreadable.empty() && it.Raw.empty()) it.Unreadable = "empty";
      if (it.Unreadable.empty()) {
        if (!imapclient::ParseHeaders(it.Raw, it.Parsed)) it.Parsed = imapclient::FetchedMessage{};
        it.Digest = DigestMessage(it.Raw);
        bytes += static_cast<int64_t>(it.Raw.size());
      }
      b.Items.push_back(std::move(it));
    }
    return b;
  };

  int64_t position = run.From;
  std::string last_folder;
  std::future<base::Result<Batch>> ahead = Ahead(read);
  for (;;) {
    auto got = ahead.get();
    if (!got) return base::Fail(got.error());
    Batch b = std::move(*got);
    if (!b.Done) ahead = Ahead(read);
    // If this batch fails, the one read ahead is waited for before returning.
    struct Join {
      std::future<base::Result<Batch>>& f;
      ~Join() {
        if (f.valid()) f.wait();
      }
    } join{ahead};

    std::vector<sync::Message> msgs;
    std::vector<int64_t> offsets;
    std::vector<std::pair<std::string, std::string>> new_folders;  // key, name
    BatchIdentities ids;
    FolderAdds adds;                            // further folders of messages
    std::map<std::string, std::string> placed;  // id -> own folder, of this batch's new ones
    auto folder_key = [&](const std::string& name) {
      std::string key = key_of(name);
      if (!folders.contains(key) && std::none_of(new_folders.begin(), new_folders.end(),
                                                 [&](const auto& nf) { return nf.first == key; })) {
        new_folders.emplace_back(key, name);
      }
      if (used.insert(key).second) report.Folders.push_back(key);
      return key;
    };
    for (Item& it : b.Items) {
      ++report.Messages;
      position = it.End;
      if (!it.Unreadable.empty()) {
        Note(report, it.Offset, it.Unreadable);
        continue;
      }
      const imapclient::FetchedMessage& f = it.Parsed;
      bool archived = false;
      std::string id =
          VL_TRY(ids_.MessageUUID(ctx, account, f.MessageID, it.Digest,
                                  static_cast<int64_t>(it.Raw.size()), ids, &archived));
      std::vector<std::string> names = {it.Folder.empty() ? run.Fallback : it.Folder};
      names.insert(names.end(), it.Further.begin(), it.Further.end());
      // Archived already, or decided earlier in this batch: archived once; a copy in
      // another folder (or a further label) puts it there too.
      if (archived || placed.contains(id)) {
        ++report.Duplicates;
        for (const auto& name : names) {
          std::string key = folder_key(name);
          if (auto own = placed.find(id); own != placed.end()) {
            if (own->second != key) adds.Add(id, key);
          } else {
            VL_TRY(NoteCopy(ctx, *cfg_.Store, id, key, &adds));
          }
        }
        continue;
      }
      std::string key = folder_key(names.front());
      for (size_t k = 1; k < names.size(); ++k) adds.Add(id, folder_key(names[k]));
      placed.emplace(id, key);
      last_folder = key;
      changelog::MsgAddedPayload p;
      p.ContentDigest = it.Digest.Hex;
      p.ContentSize = it.Digest.Size;
      p.MsgUUID = id;
      p.AccountUUID = account;
      p.FolderUUID = key;
      p.RFC822MessageID = f.MessageID;
      // Header texts bounded as archiving bounds them; the full message is in its object.
      p.Subject = BoundText(f.Subject, kMaxSubjectBytes);
      p.Sender = BoundText(f.From, kMaxSenderBytes);
      p.Snippet = BoundText(f.Snippet, kMaxSnippetBytes);
      p.SentAt = f.Date == std::chrono::sys_seconds{} ? kNoDate : f.Date.time_since_epoch().count();
      p.SizeCiphertext = static_cast<int64_t>(msg_overhead_ + it.Raw.size());
      p.HasAttachment = f.HasAttachment;
      p.Flags = it.Flags;
      offsets.push_back(it.Offset);
      msgs.push_back(
          sync::Message{std::move(id), std::move(it.Raw), base::ToBytes(changelog::Encode(p))});
    }
    b.Items.clear();

    for (const auto& [key, name] : new_folders) {
      changelog::FolderCreatedPayload f;
      f.Tree = "mail";
      f.FolderUUID = key;
      f.Name = name;
      f.AccountUUID = account;
      VL_TRYF(cfg_.Engine->AppendRecord(ctx, changelog::op::kFolderCreated,
                                        base::AsBytes(changelog::Encode(f))),
              "app: record mailbox folder: %w");
      folders.insert(key);
    }
    if (!msgs.empty()) {
      std::map<size_t, std::string> skipped;
      auto results = VL_TRY(pushOrSkip(ctx, msgs, &skipped));
      for (size_t i = 0; i < results.size(); ++i) {
        if (auto s = skipped.find(i); s != skipped.end()) {
          Note(report, offsets[i], s->second);
        } else if (results[i].AlreadyPresent) {
          ++report.Duplicates;
        } else {
          ++report.Imported;
        }
      }
    }
    VL_TRY(AppendFolderAdds(ctx, *cfg_.Engine, adds));
    if (!msgs.empty() || !new_folders.empty() || !adds.Empty()) {
      VL_TRYF(cfg_.Engine->PullAndApply(ctx), "app: materialise batch: %w");
    }
    msgs.clear();
    // Everything up to here is recorded: a later run goes on from here.
    if (!run.PosFile.empty()) {
      auto st = SavePosition(run.PosFile, Position{account, position});
      if (!st) base::Logf("%v", st.error());
    }
    if (run.Options->Progress) {
      run.Options->Progress(ImportProgress{account, last_folder, position, run.Total,
                                           report.Messages, report.Imported, run.From});
    }
    if (b.Done) return base::Ok();
  }
}

base::Result<ImportReport> Archiver::ImportMbox(const base::Context& ctx, const std::string& path,
                                                const ImportOptions& options) {
  fs::path source(path);
  ImportReport report;
  ImportRun run;
  run.Account = VL_TRY(importAccount(ctx, SourceName(source), options));
  run.Merged = VL_TRY(MergedUnderMailboxNames(ctx, *cfg_.Store, run.Account, options));
  run.Fallback = SourceStem(source);
  run.Options = &options;
  run.Report = &report;
  report.AccountUUID = run.Account;

  // Where an earlier run of this source into this account stopped.
  if (!options.PositionDir.empty()) run.PosFile = PositionFile(options.PositionDir, source);
  int64_t from = 0;
  if (!run.PosFile.empty()) {
    if (auto p = LoadPosition(run.PosFile); p && p->Account == run.Account) from = p->Offset;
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
  run.From = from;
  run.Total = report.Bytes;
  run.Next = [&]() -> base::Result<std::optional<Item>> {
    auto next = reader->Next();
    if (!next) return base::Fail(base::Errorf("app: import %q: %w", path, next.error()));
    if (!*next) return std::optional<Item>();
    mailio::MboxMessage& m = **next;
    Item it;
    it.Raw = std::move(m.Raw);
    std::vector<std::string> places = FoldersFor(m.Labels, "");
    it.Folder = places.front();
    it.Further.assign(places.begin() + 1, places.end());
    it.Flags = StatusFlags(it.Raw);
    if (!m.Labels.empty()) {
      // Takeout's state labels, with what the message's own Status fields add.
      std::vector<std::string> flags = mailio::SplitFlags(mailio::TakeoutFlags(m.Labels));
      for (auto& f : mailio::SplitFlags(it.Flags.value_or(""))) flags.push_back(std::move(f));
      it.Flags = mailio::JoinFlags(flags);
    }
    it.Offset = m.Offset;
    it.End = m.End;
    if (m.TooLarge) it.Unreadable = "too_large";
    return std::optional<Item>(std::move(it));
  };
  VL_TRY(importMessages(ctx, run));
  return report;
}

base::Result<ImportReport> Archiver::ImportTree(const base::Context& ctx, const std::string& root,
                                                const ImportOptions& options) {
  fs::path source = fs::path(root).lexically_normal();
  if (source.filename().empty()) source = source.parent_path();
  auto listed = VL_TRYF(mailio::ListMailTree(root), "app: import %q: %w", root);
  ImportReport report;
  ImportRun run;
  run.Account = VL_TRY(importAccount(ctx, source.filename().string(), options));
  run.Merged = VL_TRY(MergedUnderMailboxNames(ctx, *cfg_.Store, run.Account, options));
  run.Fallback = source.filename().string();
  run.Options = &options;
  run.Report = &report;
  report.AccountUUID = run.Account;
  if (!options.PositionDir.empty()) run.PosFile = PositionFile(options.PositionDir, source);
  int64_t from = 0;
  if (!run.PosFile.empty()) {
    if (auto p = LoadPosition(run.PosFile); p && p->Account == run.Account) from = p->Offset;
  }
  // A tree that lost files since: start over (what is archived is passed over).
  if (from > static_cast<int64_t>(listed.size())) from = 0;
  report.ResumedAt = from;
  report.Bytes = static_cast<int64_t>(listed.size());
  run.From = from;
  run.Total = report.Bytes;
  size_t next = static_cast<size_t>(from);
  run.Next = [&]() -> base::Result<std::optional<Item>> {
    if (next >= listed.size()) return std::optional<Item>();
    const mailio::TreeMessage& m = listed[next];
    Item it;
    it.Offset = static_cast<int64_t>(next);
    it.End = it.Offset + 1;
    ++next;
    it.Folder = m.Folder;
    if (m.Size > static_cast<int64_t>(mailio::kMaxMessageBytes)) {
      it.Unreadable = "too_large";
      return std::optional<Item>(std::move(it));
    }
    std::ifstream in(m.Path, std::ios::binary);
    if (!in) {
      it.Unreadable = "cannot be opened";
      return std::optional<Item>(std::move(it));
    }
    it.Raw.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
      it.Raw.clear();
      it.Unreadable = "cannot be read";
      return std::optional<Item>(std::move(it));
    }
    it.Flags = m.Maildir ? mailio::MaildirIMAPFlags(m.Flags) : StatusFlags(it.Raw);
    if (m.Maildir && !mailio::HasStatusFields(base::AsText(it.Raw))) {
      // The archive keeps a Maildir message's flags where an mbox keeps them: in its
      // Status fields (which no identity rule reads), so exports and restores carry them.
      std::string_view text = base::AsText(it.Raw);
      size_t nl = text.find('\n');
      bool crlf = nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r';
      std::string fields = mailio::MboxStatusFields(m.Flags, crlf ? "\r\n" : "\n");
      it.Raw.insert(it.Raw.begin(), fields.begin(), fields.end());
    }
    return std::optional<Item>(std::move(it));
  };
  VL_TRY(importMessages(ctx, run));
  return report;
}

}  // namespace vellumark::app
