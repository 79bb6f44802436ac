// The state database: the device's materialised view of the archive's change log.
//
// A `DB` owns one writing SQLite connection and a few read-only ones on the same file.
// Every method is safe to call from any thread. Writes, and reads that belong to the
// device's own bookkeeping, queue on the writing connection, and a transaction holds it
// from begin to commit or rollback, so nothing of another thread runs in between. The
// queries the interface and the archiving run's decisions make go to a read-only
// connection: the file is in WAL mode, so they run beside the writer's transactions and
// see what was committed when they started (every write that returned before them).
// Errors of SQLite are returned with SQLite's own text (detail `SQLiteError`) unless a
// method documents a wrapping; `ErrNotFound` marks single-row lookups without a row.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sqlite.h"
#include "desktop/internal/changelog/cursor.h"
#include "desktop/internal/changelog/decoded.h"
#include "proto/record.h"

namespace vellumark::statedb {

inline constexpr base::Sentinel ErrNotFound{"statedb: not found"};
// A search that cannot be run as typed (a date or size that does not read); its text
// names the operator and says what it wants.
inline constexpr base::Sentinel ErrBadQuery{"statedb: bad search"};

// The schema version this program writes.
inline constexpr std::string_view kSchemaVersion = "15";

// Views of the archive as the local API shows them. Nullable texts read as "", nullable
// numbers as 0.
struct AccountView {
  std::string UUID;
  std::string DisplayName;
  std::string Email;  // the IMAP login
  std::string Provider;
  std::string Host;
  int64_t Port = 0;
  bool RequiresAppPW = false;
  bool Connected = false;  // has at least one active credential
  bool operator==(const AccountView&) const = default;
};

struct MailFolderView {
  std::string UUID;
  std::string AccountID;
  std::string ParentUUID;
  std::string Name;
  bool operator==(const MailFolderView&) const = default;
};

// Live messages per folder key: in all (what a folder key holds across accounts) and
// per account.
struct FolderCounts {
  std::map<std::string, int64_t> Total;
  std::map<std::string, std::map<std::string, int64_t>> ByAccount;
};

struct MessageView {
  std::string UUID;
  std::string AccountUUID;
  std::string FolderUUID;
  std::string Subject;
  std::string Sender;
  std::string Snippet;
  int64_t SentAt = 0;
  int64_t Size = 0;
  bool HasAttachment = false;
  std::string FolderPath;  // filled by callers, never by the queries
  // Read by the recycle-bin listing only (0 elsewhere, and for a deletion of unknown time):
  // when the message was deleted, and when a retention rule binned it.
  int64_t DeletedAt = 0;
  int64_t BinnedAt = 0;
  bool operator==(const MessageView&) const = default;
};

// One row of a folder listed by conversation.
struct ConversationRow {
  MessageView Newest;                // the conversation's newest live message in the folder
  int64_t Count = 0;                 // its live messages in the folder
  std::vector<std::string> Senders;  // their senders, newest first, each once (at most 3)
  bool operator==(const ConversationRow&) const = default;
};

struct ConversationPage {
  std::vector<ConversationRow> Rows;
  int64_t Total = 0;  // conversations in the folder
};

// A search counts its hits up to this many; beyond, its total is "at least".
inline constexpr int64_t kSearchTotalCap = 10'000;

struct SearchResult {
  std::vector<MessageView> Messages;
  int64_t Total = 0;         // matches in all, beyond the page
  bool TotalCapped = false;  // Total is a lower bound: counting stopped at kSearchTotalCap
};

// What the device indexes of a message besides its record's fields.
struct MessageText {
  std::string To, Cc;       // the headers' addresses and names
  std::string Filenames;    // attachment names, one per line
  std::string Body;         // text parts, the text of HTML parts, text of attachments
  int64_t FailedParts = 0;  // attachments whose text could not be extracted
  bool Unreadable = false;  // the message could not be fetched or opened: nothing to index
  // The Message-IDs (bare, as rfc822_message_id) the message answers: its
  // In-Reply-To and References headers. Conversations are built from them.
  std::vector<std::string> References;
  bool Folded = false;  // the texts are in their indexed form already (FoldForIndex)
};

// Puts a message's texts in the form the index stores (bounded, folded), so that the
// work can be done on any thread before the index is written. Idempotent.
void FoldForIndex(MessageText& text);

struct UnindexedMessage {
  int64_t Rowid = 0;
  std::string UUID;
};

struct TextIndexStatus {
  int64_t Messages = 0;  // message rows, binned ones included
  int64_t Indexed = 0;   // of those, with their text indexed (or found unreadable)
  int64_t Unreadable = 0;
  int64_t FailedParts = 0;
  int64_t TextBytes = 0;  // folded text indexed
};

struct FileFolderView {
  std::string UUID;
  std::string ParentUUID;
  std::string Name;
  bool operator==(const FileFolderView&) const = default;
};

struct FileView {
  std::string UUID;
  std::string FolderUUID;
  std::string Name;
  std::string MIME;
  int64_t Size = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::string FolderPath;  // filled by callers, never by the queries
  int64_t DeletedAt = 0;   // read by the recycle-bin listing only; 0 when unknown
  bool operator==(const FileView&) const = default;
};

struct FolderRef {
  std::string UUID;
  std::string ParentUUID;
  std::string Name;
  bool operator==(const FolderRef&) const = default;
};

struct Credential {
  std::string Type;
  base::Bytes SecretCiphertext;
};

struct SyncCursor {
  uint32_t UIDValidity = 0;
  uint32_t UIDNext = 0;
  std::string HistoryID;
  bool operator==(const SyncCursor&) const = default;
};

// A device whose record signatures the archive trusts.
struct DeviceKey {
  std::string DeviceID;
  base::Bytes PublicKey;
  bool operator==(const DeviceKey&) const = default;
};

// A device of the archive as the settings list it: `AddedSeq` is the change-log record
// that admitted it, 0 for a device trusted from the start (the archive's first device
// and the roots of a trust anchor).
struct DeviceInfo {
  std::string DeviceID;
  std::string Name;
  uint64_t AddedSeq = 0;
  int64_t LinkedAt = 0;  // Unix seconds; 0 when not known
  bool operator==(const DeviceInfo&) const = default;
};

// Whether a message or file row exists and whether it is in the recycle bin.
struct ItemState {
  bool Exists = false;
  bool Deleted = false;
  bool operator==(const ItemState&) const = default;
};

// The two-phase push state of one object (column `state` of `object_push_state`).
enum class PushState { Unknown = 0, Pending = 1, Committed = 2 };

// An object whose ciphertext the server holds durably.
struct StoredObject {
  std::string UUID;
  int64_t Size = 0;
};

// The result of `Lookup`: the state, the stored object, and for a pending object the
// record to append on resume.
struct PushLookup {
  PushState State = PushState::Unknown;
  StoredObject Object;
  proto::RecordEnvelope PendingRecord;
};

// A live archived message as the provider purge sees it (PurgeCandidates).
struct PurgeCandidateRow {
  std::string MsgUUID;
  std::string AccountUUID;
  std::string Mailbox;  // the folder key: the IMAP mailbox name; "" when none
  int64_t SentAt = 0;
  uint64_t DurableSeq = 0;  // last_modified_seq: 0 when no applied record touched it
  int64_t Size = 0;         // size_ciphertext
  uint32_t ProviderUID = 0;
  uint32_t UIDValidity = 0;
  std::string MessageID;      // "" when none
  std::string ContentDigest;  // "" when its record carried none and none was filled in
  int64_t ContentSize = 0;
  bool operator==(const PurgeCandidateRow&) const = default;
};

// An archived message that shares a Message-ID (MessagesByMessageID), with what is known
// of its content.
struct ArchivedCopy {
  std::string MsgUUID;
  std::string ContentDigest;  // "" when unknown (written before digests were recorded)
  int64_t ContentSize = 0;
  int64_t SizeCiphertext = 0;
  bool operator==(const ArchivedCopy&) const = default;
};

// One UID of a mailbox as this device's archiving runs met it: the archived message it
// is, or why it could not be archived ("refused", "too_large").
struct MailboxUID {
  uint32_t UID = 0;
  std::string MsgUUID;
  std::string Reason;
  int64_t Size = 0;
  bool operator==(const MailboxUID&) const = default;
};

// The completeness of one mailbox after a run: how many messages the server holds and
// how many of them are not in the archive, by reason.
struct Completeness {
  std::string AccountUUID;
  std::string Mailbox;
  uint32_t UIDValidity = 0;
  int64_t ServerCount = 0;
  int64_t Missing = 0;     // all messages not in the archive; the next three are part of it
  int64_t Refused = 0;     // the archive server refused their record
  int64_t TooLarge = 0;    // too large to be archived
  int64_t NotFetched = 0;  // not yet fetched (above the mailbox's cursor)
  int64_t CheckedAt = 0;   // Unix seconds
  bool operator==(const Completeness&) const = default;
};

// The provider purge settings (table purge_config).
struct PurgeSettings {
  bool Enabled = false;
  int64_t OlderThanDays = 90;
  bool operator==(const PurgeSettings&) const = default;
};

class DB {
 public:
  // Opens the file at `path` (created when missing) and brings it to the current
  // schema version. Failures: "statedb: open %q: %w" when the file cannot be opened or
  // read (a file that is not a database, a folder, a file of another program), or the
  // migration procedure's error. A file at an unsupported version, or of another
  // program, is not modified.
  static base::Result<std::unique_ptr<DB>> Open(const std::string& path);

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Closes the connection; later calls fail with "statedb: database is closed".
  base::Status Close();

  // Drops every table and recreates the fresh schema with its seeded rows. Not one
  // transaction: a failure part-way is repaired by the next Open or Reset.
  base::Status Reset(const base::Context& ctx);

  // The id of the archive the database holds; empty when none is recorded (a fresh
  // file, a reset one, or one written before the binding was kept).
  base::Result<std::string> ArchiveID(const base::Context& ctx);
  // Ties the database to `archive_id`. A database recorded for another archive, or any
  // database when `fresh` (an archive just created can have no rows yet), is reset
  // first; one with no archive recorded is adopted as it is. Returns whether it was
  // reset.
  base::Result<bool> BindArchive(const base::Context& ctx, std::string_view archive_id,
                                 bool fresh = false);
  // When the archive was created (Unix seconds, as its server tells it); 0 when not
  // known yet. Kept with the binding, so a reset forgets it too.
  base::Result<int64_t> ArchiveCreatedAt(const base::Context& ctx);
  base::Status SetArchiveCreatedAt(const base::Context& ctx, int64_t at);
  // Why this device's last session ended without it asking (the password changed on
  // another device, this device removed), kept until it opens the archive again; ""
  // when none. Setting "" forgets it.
  base::Result<std::string> SessionEnded(const base::Context& ctx);
  base::Status SetSessionEnded(const base::Context& ctx, std::string_view reason);

  // --- Applying the change log -------------------------------------------------------

  // Applies the records in order and moves the apply cursor to `cursor`, all in one
  // transaction: on any failure nothing of the batch remains and the cursor stays.
  base::Status Apply(const base::Context& ctx, std::span<const changelog::Decoded> records,
                     const changelog::Cursor& cursor);
  // The apply cursor; the genesis hash when none is stored. "statedb: read cursor: %w".
  base::Result<changelog::Cursor> Cursor(const base::Context& ctx);

  // --- Push state and chain head -----------------------------------------------------

  base::Result<PushLookup> Lookup(const base::Context& ctx, std::string_view object_uuid);
  // Lookup of many objects on one connection, in input order.
  base::Result<std::vector<PushLookup>> LookupMany(const base::Context& ctx,
                                                   std::span<const std::string> object_uuids);
  base::Status MarkPending(const base::Context& ctx, const StoredObject& object,
                           const proto::RecordEnvelope& record);
  base::Status MarkCommitted(const base::Context& ctx, std::string_view object_uuid, uint64_t seq);
  // MarkPending of several objects in one transaction: all or none.
  base::Status MarkPendingMany(
      const base::Context& ctx,
      std::span<const std::pair<StoredObject, const proto::RecordEnvelope*>> objects);
  // Marks committed every pending object whose record UUID is a key of `landed`.
  base::Status ConfirmLanded(const base::Context& ctx,
                             const std::map<std::string, uint64_t>& landed);
  // The chain head as (chain hash, sequence); the genesis hash with sequence 0 when
  // none is stored. "statedb: read chain head: %w".
  base::Result<std::pair<base::Bytes, uint64_t>> Head(const base::Context& ctx);
  base::Status Advance(const base::Context& ctx, base::ByteView chain_hash, uint64_t seq);
  // The highest log sequence this device was ever given (kept across restarts, so a
  // server that later ends its log below it is caught), and raising it.
  base::Result<uint64_t> HighestSeen(const base::Context& ctx);
  base::Status NoteSeen(const base::Context& ctx, uint64_t seq);
  // NoteSeen(seq), ConfirmLanded(landed) and Advance(chain_hash, seq) in one transaction.
  base::Status Landed(const base::Context& ctx, const std::map<std::string, uint64_t>& landed,
                      base::ByteView chain_hash, uint64_t seq);

  // Sets the provider UID and UIDVALIDITY of each (message, UID) pair, in one
  // transaction. Messages without a row are passed over.
  base::Status SetProviderUIDs(const base::Context& ctx,
                               std::span<const std::pair<std::string, uint32_t>> uids,
                               uint32_t uidvalidity);

  // Live messages with `sent_at` above 0 and below `cutoff` (Unix seconds), ordered by
  // `sent_at`, then message id.
  base::Result<std::vector<PurgeCandidateRow>> PurgeCandidates(const base::Context& ctx,
                                                               int64_t cutoff);
  // Live messages of the account in the folder that have a Message-ID, as (message id,
  // Message-ID) pairs.
  base::Result<std::vector<std::pair<std::string, std::string>>> FolderMessageIDs(
      const base::Context& ctx, std::string_view account, std::string_view folder);
  base::Result<PurgeSettings> PurgeConfig(const base::Context& ctx);

  // --- Message identity and completeness (identity.cpp) ---------------------------------

  // The account's messages (live or binned) with that Message-ID, ordered by their
  // first applied record.
  base::Result<std::vector<ArchivedCopy>> MessagesByMessageID(const base::Context& ctx,
                                                              std::string_view account,
                                                              std::string_view message_id);
  // The account's message without a Message-ID whose content has that digest; "" when
  // there is none.
  base::Result<std::string> MessageByDigest(const base::Context& ctx, std::string_view account,
                                            std::string_view digest);
  // The account's messages without a Message-ID and without a known digest whose sealed
  // size is `size_ciphertext`.
  base::Result<std::vector<std::string>> UndigestedWithoutMessageID(const base::Context& ctx,
                                                                    std::string_view account,
                                                                    int64_t size_ciphertext);
  // Fills in the content digest of a message whose record carried none (device-local;
  // the value is a function of the archived bytes). A known digest is kept.
  base::Status SetContentDigest(const base::Context& ctx, std::string_view message,
                                std::string_view digest, int64_t size);

  // Starts (or keeps) the UID map of a mailbox under `uidvalidity`, complete from
  // `from_uid` on; a new UIDVALIDITY drops the map of the old one.
  base::Status TrackMailbox(const base::Context& ctx, std::string_view account,
                            std::string_view mailbox, uint32_t uidvalidity, uint32_t from_uid);
  // The tracked UIDVALIDITY and first UID of a mailbox; nullopt when not tracked.
  base::Result<std::optional<std::pair<uint32_t, uint32_t>>> MailboxTracking(
      const base::Context& ctx, std::string_view account, std::string_view mailbox);
  // Records (or replaces) what these UIDs are, in one transaction.
  base::Status NoteMailboxUIDs(const base::Context& ctx, std::string_view account,
                               std::string_view mailbox, uint32_t uidvalidity,
                               std::span<const MailboxUID> uids);
  base::Result<std::vector<MailboxUID>> MailboxUIDs(const base::Context& ctx,
                                                    std::string_view account,
                                                    std::string_view mailbox, uint32_t uidvalidity);
  // Sets the account's completeness rows of the mailboxes in `rows` and drops those of
  // mailboxes not in `listed`, in one transaction.
  base::Status ReplaceCompleteness(const base::Context& ctx, std::string_view account,
                                   std::span<const Completeness> rows,
                                   std::span<const std::string> listed);
  // Forgets the pending push of an object that will not be pushed again as it stands
  // (its record was refused); a committed object is left alone.
  base::Status ForgetPending(const base::Context& ctx, std::string_view object_uuid);
  // Mailboxes with messages missing from the archive, of accounts not removed, ordered
  // by account and mailbox.
  base::Result<std::vector<Completeness>> Incomplete(const base::Context& ctx);

  // --- Snapshots -----------------------------------------------------------------------

  // The JSON image of the eight synced tables and the apply cursor it reflects, read
  // in one read transaction.
  base::Result<std::pair<base::Bytes, changelog::Cursor>> SnapshotImage(const base::Context& ctx);
  // Replaces the synced tables with the image's rows and sets the apply cursor to
  // (seq, chain_hash), in one transaction.
  base::Status LoadSnapshot(const base::Context& ctx, base::ByteView image, uint64_t seq,
                            base::ByteView chain_hash);

  // --- Read queries --------------------------------------------------------------------

  base::Result<std::vector<AccountView>> ListAccounts(const base::Context& ctx);
  base::Result<Credential> AccountCredential(const base::Context& ctx, std::string_view account);
  base::Result<SyncCursor> GetSyncCursor(const base::Context& ctx, std::string_view account,
                                         std::string_view folder);
  base::Result<std::vector<MailFolderView>> ListMailFolders(const base::Context& ctx,
                                                            std::string_view account);
  base::Result<std::vector<FolderRef>> AllMailFolders(const base::Context& ctx);
  base::Result<std::vector<FolderRef>> AllFileFolders(const base::Context& ctx);
  // A folder's messages, newest first; with `account`, only that account's (two
  // accounts' mailboxes of the same name share one folder key). An empty folder lists
  // every message. Messages that are also in the folder (message_folders) are listed
  // with it as their FolderUUID.
  base::Result<std::vector<MessageView>> ListMessages(const base::Context& ctx,
                                                      std::string_view folder, int64_t limit,
                                                      int64_t offset,
                                                      std::string_view account = {});
  // How many live messages of the folder (of one account's mailbox with `account`) were
  // sent at or after `at`: the row at which a list newest first reaches that time.
  base::Result<int64_t> MessagesNewerThan(const base::Context& ctx, std::string_view folder,
                                          int64_t at, std::string_view account = {});
  // Whether the message is in the folder, as its own or as a further one.
  base::Result<bool> InFolder(const base::Context& ctx, std::string_view msg_uuid,
                              std::string_view folder);
  // The folders a message is in besides its own, by key.
  base::Result<std::vector<std::string>> FurtherFolders(const base::Context& ctx,
                                                        std::string_view msg_uuid);
  // The IMAP flags the message came with: nullopt when they are not known, "" when it had
  // none; ErrNotFound for a message the database does not hold.
  base::Result<std::optional<std::string>> MessageFlags(const base::Context& ctx,
                                                        std::string_view msg_uuid);
  // The recycle bin's messages, most recently deleted first, a page at a time.
  base::Result<std::vector<MessageView>> ListDeletedMessages(const base::Context& ctx,
                                                             int64_t limit, int64_t offset = 0);
  // The number of messages in the recycle bin (ListDeletedMessages may show fewer).
  base::Result<int64_t> DeletedMessageCount(const base::Context& ctx);
  base::Result<MessageView> GetMessage(const base::Context& ctx, std::string_view message);
  // Live messages that match what the user typed (words, phrases and operators, see
  // ParseSearch), newest first, with the number of all matches. A search with nothing
  // to look for finds nothing; an operator value that does not read fails with
  // ErrBadQuery.
  base::Result<SearchResult> Search(const base::Context& ctx, std::string_view text, int64_t limit,
                                    int64_t offset);
  // Tests lower the count at which a search stops counting (and reads a term's
  // matches whole) to reach every plan on a small archive.
  void SetSearchTotalCap(int64_t cap) { search_cap_ = cap; }
  // The first page of Search.
  base::Result<std::vector<MessageView>> SearchMessages(const base::Context& ctx,
                                                        std::string_view query, int64_t limit);

  // --- The device's text index ------------------------------------------------------

  // Adds a message's text to the index unless it has some already; returns whether it
  // was added. The message row need not exist yet (text is indexed as it is archived,
  // before its record comes back from the log).
  base::Result<bool> IndexMessageText(const base::Context& ctx, std::string_view msg_uuid,
                                      const MessageText& text);
  // The same for many messages, a few dozen a transaction; returns how many were added.
  base::Result<int64_t> IndexMessageTexts(
      const base::Context& ctx, std::span<const std::pair<std::string, MessageText>> texts);
  // Messages (binned ones too) below a rowid whose text is not indexed, highest rowid
  // first: a re-index walks down from INT64_MAX, passing the last rowid it was given.
  base::Result<std::vector<UnindexedMessage>> MessagesWithoutText(const base::Context& ctx,
                                                                  int64_t below_rowid,
                                                                  int64_t limit);
  base::Result<TextIndexStatus> TextIndexProgress(const base::Context& ctx);
  // Merges the full-text tables' segments into one, a few hundred pages per transaction,
  // until `deadline`: a word start that stands for many words then opens each of them
  // once per read instead of once per segment. True when each table is one segment.
  base::Result<bool> MergeTextIndex(const base::Context& ctx,
                                    std::chrono::steady_clock::time_point deadline);
  // The live messages of the conversation `msg_uuid` belongs to, oldest first (at most
  // `limit`): those joined to it by References/In-Reply-To in the same account, through
  // messages that are missing too; a message linked to none falls back to the
  // messages with its subject less reply prefixes, when one of them is a reply.
  // Empty when the message is unknown.
  base::Result<std::vector<MessageView>> Conversation(const base::Context& ctx,
                                                      std::string_view msg_uuid, int64_t limit);
  // A folder's conversations, one row each, newest first by their newest live message
  // there (with `account`, only that account's); and their number.
  base::Result<ConversationPage> ListConversations(const base::Context& ctx,
                                                   std::string_view folder, int64_t limit,
                                                   int64_t offset, std::string_view account = {});
  base::Result<ItemState> MessageState(const base::Context& ctx, std::string_view message);
  base::Result<ItemState> FileState(const base::Context& ctx, std::string_view file);
  base::Result<FolderCounts> MessageCountsByFolder(const base::Context& ctx);
  base::Result<int64_t> MessageCountForAccount(const base::Context& ctx, std::string_view account);
  base::Result<std::vector<std::string>> AccountMessageUUIDs(const base::Context& ctx,
                                                             std::string_view account);
  base::Result<std::vector<FileFolderView>> ListFileFolders(const base::Context& ctx);
  base::Result<std::vector<FileView>> ListFiles(const base::Context& ctx, std::string_view folder);
  // The oldest live file with that content hash; nullopt when there is none.
  base::Result<std::optional<FileView>> FileByContentHash(const base::Context& ctx,
                                                          std::string_view hash);
  base::Result<std::vector<FileView>> ListDeletedFiles(const base::Context& ctx);
  base::Result<FileView> GetFile(const base::Context& ctx, std::string_view file);
  base::Result<bool> FolderIsEmpty(const base::Context& ctx, std::string_view folder);
  // Devices not revoked.
  base::Result<std::vector<DeviceKey>> Devices(const base::Context& ctx);
  // The same devices with their names, in the order they joined.
  base::Result<std::vector<DeviceInfo>> DeviceList(const base::Context& ctx);
  // Seeded root devices (added at sequence 0), revoked or not.
  base::Result<std::vector<DeviceKey>> AnchorDevices(const base::Context& ctx);
  // Makes a device a trust root: "statedb: invalid root device" unless the id is
  // non-empty and the key 32 bytes.
  base::Status SeedRootDevice(const base::Context& ctx, std::string_view device_id,
                              base::ByteView public_key, std::string_view name);

  // Exclusive use of the writing connection, for queries of this package that live
  // elsewhere.
  base::sqlite::Conn Acquire() { return conn_->Acquire(); }
  // Exclusive use of a read-only connection: a free one, else the next in turn. Its
  // statements see the last committed state and never wait for the writer. A read that
  // must see a write transaction's own rows takes the writer instead.
  base::sqlite::Conn AcquireRead();

  // How many read-only connections a DB opens beside the writer.
  static constexpr int kReaders = 2;

 private:
  explicit DB(std::unique_ptr<base::sqlite::Connection> conn) : conn_(std::move(conn)) {}

  std::unique_ptr<base::sqlite::Connection> conn_;
  std::vector<std::unique_ptr<base::sqlite::Connection>> readers_;
  std::atomic<unsigned> next_reader_{0};
  int64_t search_cap_ = kSearchTotalCap;
  bool merging_[2] = {false, false};  // an incremental merge of messages_fts, messages_text began
};

// Runs the migration procedure on an acquired connection: creates the fresh schema on
// a file without one, migrates versions "2" to "5" step by step, refuses others.
base::Status Migrate(base::sqlite::Conn& conn);

}  // namespace vellumark::statedb
