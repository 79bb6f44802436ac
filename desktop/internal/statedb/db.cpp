#include "desktop/internal/statedb/db.h"

#include <cerrno>
#include <cstring>
#include <set>

#include <fcntl.h>
#include <sodium.h>
#include <sqlite3.h>
#include <unistd.h>

#include "base/format.h"
#include "desktop/internal/senderaddr/senderaddr.h"
#include "desktop/internal/statedb/conversation.h"
#include "desktop/internal/statedb/fts.h"

namespace vellumark::statedb {

using base::sqlite::Conn;
using base::sqlite::Connection;
using base::sqlite::Int;
using base::sqlite::Row;
using base::sqlite::Text;
using base::sqlite::TextOrNull;
using base::sqlite::Tx;

extern const std::string_view kSchemaSQL;        // schema.sql, compiled in
extern const std::string_view kConversationSQL;  // conversations.sql, compiled in

namespace {

// Every table the schema creates, with the full-text table's shadow tables: a file
// holding only (some of) these but no `schema_meta` is one of ours whose reset was
// interrupted.
const std::set<std::string, std::less<>>& OwnTables() {
  // clang-format off
  static const std::set<std::string, std::less<>> names = {
      "schema_meta",         "log_apply_state",      "kdf_params",
      "object_push_state",   "chain_head",           "devices",
      "accounts",            "credentials",          "mail_folders",
      "messages",            "message_parts",        "message_labels",
      "sync_cursors",        "file_folders",         "files",
      "retention_rules",     "retention_config",     "purge_config",
      "retention_audit",     "messages_fts",         "messages_fts_data",
      "messages_fts_idx",    "messages_fts_content", "messages_fts_docsize",
      "messages_fts_config", "mailbox_uids",         "mailbox_tracking",
      "mailbox_completeness", "message_text_docs",   "messages_text", "message_text_pending", "text_terms", "message_refs",
      "messages_text_data",  "messages_text_idx",    "messages_text_docsize",
      "messages_text_config", "message_folders", "message_conversations", "conversation_heads"};
  // clang-format on
  return names;
}

std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

// Statements of the migration steps. The tables and indexes they create are exactly
// those of schema.sql.
constexpr std::string_view kV3Statements[] = {
    "ALTER TABLE files ADD COLUMN content_hash TEXT",
    "CREATE INDEX IF NOT EXISTS idx_files_hash ON files(content_hash) WHERE content_hash IS NOT "
    "NULL AND deleted_seq IS NULL",
};

constexpr std::string_view kV4Statements[] = {
    "ALTER TABLE messages ADD COLUMN sender_addr TEXT",
    "ALTER TABLE messages ADD COLUMN sender_domain TEXT",
    "ALTER TABLE messages ADD COLUMN rule_id TEXT",
    "ALTER TABLE messages ADD COLUMN binned_at INTEGER",
    "ALTER TABLE messages ADD COLUMN retention_exempt INTEGER NOT NULL DEFAULT 0",
    R"(CREATE TABLE retention_rules (
  rule_id           TEXT PRIMARY KEY,
  name              TEXT NOT NULL DEFAULT '',
  enabled           INTEGER NOT NULL DEFAULT 1,
  max_age_days      INTEGER NOT NULL DEFAULT 0,
  sender_kind       TEXT NOT NULL DEFAULT '',
  sender_value      TEXT NOT NULL DEFAULT '',
  folders           TEXT NOT NULL DEFAULT '',
  created_device_id TEXT NOT NULL DEFAULT '',
  created_at        INTEGER NOT NULL DEFAULT 0,
  last_modified_seq INTEGER NOT NULL DEFAULT 0
))",
    R"(CREATE TABLE retention_config (
  id                INTEGER PRIMARY KEY CHECK (id = 1),
  grace_days        INTEGER NOT NULL DEFAULT 30,
  last_modified_seq INTEGER NOT NULL DEFAULT 0
))",
    "INSERT INTO retention_config (id, grace_days) VALUES (1, 30)",
    R"(CREATE TABLE retention_audit (
  id         INTEGER PRIMARY KEY AUTOINCREMENT,
  rule_id    TEXT NOT NULL DEFAULT '',
  rule_name  TEXT NOT NULL DEFAULT '',
  n_messages INTEGER NOT NULL DEFAULT 0,
  n_bytes    INTEGER NOT NULL DEFAULT 0,
  at         INTEGER NOT NULL DEFAULT 0
))",
    "CREATE INDEX idx_messages_sender_domain ON messages(sender_domain) WHERE deleted_seq IS "
    "NULL",
    "CREATE INDEX idx_messages_rule_binned ON messages(binned_at) WHERE rule_id IS NOT NULL AND "
    "deleted_seq IS NOT NULL",
};

constexpr std::string_view kV5Statements[] = {
    "ALTER TABLE messages ADD COLUMN provider_uid INTEGER",
    "ALTER TABLE messages ADD COLUMN uidvalidity INTEGER",
};

constexpr std::string_view kV6Statements[] = {
    R"(CREATE TABLE purge_config (
  id                INTEGER PRIMARY KEY CHECK (id = 1),
  enabled           INTEGER NOT NULL DEFAULT 0,
  older_than_days   INTEGER NOT NULL DEFAULT 90,
  last_modified_seq INTEGER NOT NULL DEFAULT 0
))",
    "INSERT INTO purge_config (id) VALUES (1)",
};

// The recycle bin lists and counts binned messages by their deletion; without this it
// reads every message of the archive.
constexpr std::string_view kV7Statements[] = {
    "CREATE INDEX idx_messages_binned ON messages(deleted_seq) WHERE deleted_seq IS NOT NULL",
    // One account's part of a mailbox name that several accounts share.
    "CREATE INDEX idx_messages_account_folder ON messages(account_uuid, folder_uuid, sent_at "
    "DESC)",
};

// What tells messages that share a Message-ID apart, and what the completeness check of
// the archiving run reads.
constexpr std::string_view kV8Statements[] = {
    "ALTER TABLE messages ADD COLUMN content_digest TEXT",
    "ALTER TABLE messages ADD COLUMN content_size INTEGER",
    R"(CREATE TABLE mailbox_uids (
  account_uuid TEXT NOT NULL,
  mailbox      TEXT NOT NULL,
  uidvalidity  INTEGER NOT NULL,
  uid          INTEGER NOT NULL,
  msg_uuid     TEXT NOT NULL DEFAULT '',
  reason       TEXT NOT NULL DEFAULT '',
  size         INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (account_uuid, mailbox, uidvalidity, uid)
))",
    R"(CREATE TABLE mailbox_tracking (
  account_uuid TEXT NOT NULL,
  mailbox      TEXT NOT NULL,
  uidvalidity  INTEGER NOT NULL,
  from_uid     INTEGER NOT NULL,
  PRIMARY KEY (account_uuid, mailbox)
))",
    R"(CREATE TABLE mailbox_completeness (
  account_uuid   TEXT NOT NULL,
  mailbox        TEXT NOT NULL,
  uidvalidity    INTEGER NOT NULL DEFAULT 0,
  server_count   INTEGER NOT NULL DEFAULT 0,
  missing        INTEGER NOT NULL DEFAULT 0,
  refused        INTEGER NOT NULL DEFAULT 0,
  too_large      INTEGER NOT NULL DEFAULT 0,
  not_fetched    INTEGER NOT NULL DEFAULT 0,
  checked_at     INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (account_uuid, mailbox)
))",
    "CREATE INDEX idx_messages_message_id ON messages(account_uuid, rfc822_message_id)",
    "CREATE INDEX idx_messages_digest ON messages(account_uuid, content_digest) WHERE "
    "content_digest IS NOT NULL",
};

// The highest log sequence the device was given, so that a server rolling its log back
// below it is caught after a restart too. An existing head is its first value.
constexpr std::string_view kV9Statements[] = {
    "ALTER TABLE chain_head ADD COLUMN highest_seen_seq INTEGER NOT NULL DEFAULT 0",
    "UPDATE chain_head SET highest_seen_seq = MAX(seq, COALESCE((SELECT last_applied_seq FROM "
    "log_apply_state WHERE id = 1), 0))",
};

// Search folds text itself and indexes message text on the device.
constexpr std::string_view kV10Statements[] = {
    R"(CREATE TABLE message_text_docs (
  docid        INTEGER PRIMARY KEY AUTOINCREMENT,
  msg_uuid     TEXT NOT NULL UNIQUE,
  msg_rowid    INTEGER,
  state        INTEGER NOT NULL DEFAULT 1,
  text_bytes   INTEGER NOT NULL DEFAULT 0,
  failed_parts INTEGER NOT NULL DEFAULT 0
))",
    // A page of a folder at any offset skips index entries without reading rows.
    "CREATE INDEX idx_messages_folder_live ON messages(folder_uuid, sent_at DESC) WHERE "
    "deleted_seq IS NULL",
    "CREATE VIRTUAL TABLE messages_text USING fts5(to_addr, cc_addr, filenames, body, content = "
    "'', columnsize = 0, tokenize = 'unicode61 remove_diacritics 0')",
};

// The device's text index shares its rowids with the message rows (see RekeyText).
constexpr std::string_view kV11Statements[] = {
    "CREATE TABLE text_terms (term TEXT PRIMARY KEY) WITHOUT ROWID",
    R"(CREATE TABLE message_text_pending (
  msg_uuid     TEXT PRIMARY KEY,
  to_addr      TEXT NOT NULL,
  cc_addr      TEXT NOT NULL,
  filenames    TEXT NOT NULL,
  body         TEXT NOT NULL,
  state        INTEGER NOT NULL,
  text_bytes   INTEGER NOT NULL,
  failed_parts INTEGER NOT NULL,
  refs         TEXT NOT NULL DEFAULT ''
))",
    R"(CREATE TABLE message_refs (
  msg_rowid INTEGER NOT NULL,
  ref       TEXT NOT NULL,
  PRIMARY KEY (msg_rowid, ref)
) WITHOUT ROWID)",
    "CREATE INDEX idx_message_refs_ref ON message_refs(ref)",
};

// When an item went to the recycle bin, for the bin's listing (NULL for deletions
// recorded before writers kept the time), and when a device was linked (the time its
// device_paired record carries; NULL for devices trusted from the start and records of
// older writers).
constexpr std::string_view kV12Statements[] = {
    "ALTER TABLE messages ADD COLUMN deleted_at INTEGER",
    "ALTER TABLE files ADD COLUMN deleted_at INTEGER",
    "ALTER TABLE devices ADD COLUMN linked_at INTEGER",
};

// The further folders a message is in besides its own, and the IMAP flags it came with.
constexpr std::string_view kV14Statements[] = {
    "ALTER TABLE messages ADD COLUMN flags TEXT",
    R"(CREATE TABLE message_folders (
  msg_uuid          TEXT NOT NULL,
  folder_uuid       TEXT NOT NULL,
  last_modified_seq INTEGER NOT NULL,
  PRIMARY KEY (msg_uuid, folder_uuid)
) WITHOUT ROWID)",
    "CREATE INDEX idx_message_folders_folder ON message_folders(folder_uuid, msg_uuid)",
};

constexpr std::string_view kStampSQL =
    "INSERT OR REPLACE INTO schema_meta (key, value) VALUES ('schema_version', ?)";

struct Step {
  std::string_view from;
  std::string_view to;
  std::span<const std::string_view> statements;
  bool backfill;               // the sender back-fill of version 4
  bool refold = false;         // the full-text rows of version 8
  bool retext = false;         // the text index of version 11
  bool conversations = false;  // the conversation ids of version 15
};

const Step kSteps[] = {
    {"2", "3", kV3Statements, false},
    {"3", "4", kV4Statements, true},
    {"4", "5", kV5Statements, false},
    {"5", "6", kV6Statements, false},
    {"6", "7", kV7Statements, false},
    {"7", "8", kV8Statements, false},
    {"8", "9", kV9Statements, false},
    {"9", "10", kV10Statements, false, true},
    {"10", "11", kV11Statements, false, false, true},
    {"11", "12", kV12Statements, false},
    {"12", "14", kV14Statements, false},
    {"14", "15", {}, false, false, false, true},
};

// Gives the text index the rowids of the message rows. Its rows cannot be renumbered
// (the index keeps no text), so an index whose rows all sit at their message's rowid
// already (mail indexed in the order it was applied) is kept; any other is emptied and
// built again by the background pass. Rowids the index ever used stay taken: new
// message rows are numbered above them.
base::Status RekeyText(Conn& conn) {
  int64_t misplaced = 0, highest = 0;
  VL_TRY(conn.QueryRow(
      "SELECT count(*) FILTER (WHERE msg_rowid IS NULL OR msg_rowid != docid), "
      "COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'message_text_docs'), 0) "
      "FROM message_text_docs",
      {}, [&](const Row& r) -> base::Status {
        misplaced = r.Int(0);
        highest = r.Int(1);
        return base::Ok();
      }));
  VL_TRY(conn.Exec(
      "ALTER TABLE message_text_docs RENAME TO message_text_docs_v10; "
      "CREATE TABLE message_text_docs (msg_rowid INTEGER PRIMARY KEY, msg_uuid TEXT UNIQUE, "
      "state INTEGER NOT NULL DEFAULT 1, text_bytes INTEGER NOT NULL DEFAULT 0, "
      "failed_parts INTEGER NOT NULL DEFAULT 0, links INTEGER NOT NULL DEFAULT 1)"));
  if (misplaced == 0) {
    VL_TRY(conn.Exec(
        "INSERT INTO message_text_docs (msg_rowid, msg_uuid, state, text_bytes, failed_parts, "
        "links) SELECT docid, msg_uuid, state, text_bytes, failed_parts, 0 FROM "
        "message_text_docs_v10"));
    // The words the index holds, read once from the index itself.
    VL_TRY(
        conn.Exec("CREATE VIRTUAL TABLE temp.text_vocab USING fts5vocab(main, messages_text, row); "
                  "INSERT OR IGNORE INTO text_terms (term) SELECT term FROM temp.text_vocab; "
                  "DROP TABLE temp.text_vocab"));
    // Rows of messages purged before this version left no doc row behind.
    if (highest > 0) {
      VL_TRY(conn.Run(
          "INSERT OR IGNORE INTO message_text_docs (msg_rowid, msg_uuid, state) VALUES (?, NULL, "
          "3)",
          {Int(highest)}));
    }
  } else {
    VL_TRY(conn.Exec(
        "DROP TABLE messages_text; CREATE VIRTUAL TABLE messages_text USING fts5(to_addr, "
        "cc_addr, filenames, body, content = '', columnsize = 0, tokenize = 'unicode61 "
        "remove_diacritics 0')"));
  }
  return conn.Exec("DROP TABLE message_text_docs_v10");
}

// Rebuilds the full-text table with folded texts and a tokenizer that only splits.
base::Status Refold(Conn& conn) {
  struct Row8 {
    int64_t rowid;
    std::string uuid, subject, sender, snippet;
  };
  std::vector<Row8> rows;
  VL_TRY(conn.Query("SELECT rowid, msg_uuid, subject, sender, snippet FROM messages_fts", {},
                    [&](const Row& r) -> base::Status {
                      rows.push_back(Row8{r.Int(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4)});
                      return base::Ok();
                    }));
  VL_TRY(conn.Exec(
      "DROP TABLE messages_fts; CREATE VIRTUAL TABLE messages_fts USING fts5(msg_uuid UNINDEXED, "
      "subject, sender, snippet, tokenize = 'unicode61 remove_diacritics 0')"));
  for (const Row8& r : rows) {
    VL_TRY(InsertFullText(conn, r.rowid, r.uuid, r.subject, r.sender, r.snippet));
  }
  return base::Ok();
}

// Fills sender_addr and sender_domain of every message from its sender text. Errors
// are returned as the back-fill reports them.
base::Status Backfill(Conn& conn) {
  std::vector<std::pair<std::string, std::string>> senders;
  {
    auto st = conn.Prepare("SELECT msg_uuid, COALESCE(sender, '') FROM messages");
    if (!st) return base::Fail(base::Errorf("statedb: v4 backfill scan: %w", st.error()));
    for (;;) {
      bool row = VL_TRY(st->Step());
      if (!row) break;
      Row r = st->Current();
      senders.emplace_back(r.Text(0), r.Text(1));
    }
  }
  for (const auto& [uuid, sender] : senders) {
    auto [addr, domain] = senderaddr::Parse(sender);
    auto res = conn.Run("UPDATE messages SET sender_addr = ?, sender_domain = ? WHERE msg_uuid = ?",
                        {TextOrNull(addr), TextOrNull(domain), Text(uuid)});
    if (!res) return base::Fail(base::Errorf("statedb: v4 backfill update: %w", res.error()));
  }
  return base::Ok();
}

base::Status RunStep(Conn& conn, const Step& step) {
  std::string to(step.to);
  auto tx = Tx::Begin(conn);
  if (!tx) return base::Fail(base::Errorf("statedb: begin v%s migration: %w", to, tx.error()));
  for (std::string_view sql : step.statements) {
    auto res = tx->conn().Run(sql);
    if (!res) {
      return base::Fail(
          base::Errorf("statedb: migrate v%s->v%s: %w", step.from, step.to, res.error()));
    }
  }
  if (step.backfill) VL_TRY(Backfill(tx->conn()));
  if (step.retext) {
    if (auto st = RekeyText(tx->conn()); !st) {
      return base::Fail(
          base::Errorf("statedb: migrate v%s->v%s: %w", step.from, step.to, st.error()));
    }
  }
  if (step.conversations) {
    // Computed once here: every message's links are already in the file.
    base::Status st = tx->conn().Exec(kConversationSQL);
    if (st) st = RebuildConversations(tx->conn());
    if (!st) {
      return base::Fail(
          base::Errorf("statedb: migrate v%s->v%s: %w", step.from, step.to, st.error()));
    }
  }
  if (step.refold) {
    if (auto st = Refold(tx->conn()); !st) {
      return base::Fail(
          base::Errorf("statedb: migrate v%s->v%s: %w", step.from, step.to, st.error()));
    }
  }
  auto stamp = tx->conn().Run(kStampSQL, {Text(step.to)});
  if (!stamp) {
    if (step.backfill) return base::Fail(stamp.error());
    return base::Fail(
        base::Errorf("statedb: migrate v%s->v%s: %w", step.from, step.to, stamp.error()));
  }
  auto committed = tx->Commit();
  if (!committed) {
    return base::Fail(base::Errorf("statedb: commit v%s migration: %w", to, committed.error()));
  }
  return base::Ok();
}

// Lists the names of tables of one kind; the rows are closed before returning.
base::Result<std::vector<std::string>> TableNames(Conn& conn, bool virtual_tables) {
  std::vector<std::string> names;
  VL_TRY(conn.Query(
      virtual_tables
          ? "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
            "ESCAPE '\\' AND sql LIKE 'CREATE VIRTUAL TABLE%'"
          : "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
            "ESCAPE '\\'",
      {}, [&](const Row& r) -> base::Status {
        names.push_back(r.Text(0));
        return base::Ok();
      }));
  return names;
}

// Drops every table: virtual tables first (with their shadow tables), then the rest.
// Error texts are those of Reset.
base::Status DropAll(Conn& conn) {
  std::vector<std::string> views;
  auto listed = conn.Query("SELECT name FROM sqlite_master WHERE type = 'view'", {},
                           [&](const base::sqlite::Row& r) -> base::Status {
                             views.push_back(r.Text(0));
                             return base::Ok();
                           });
  if (!listed) return base::Fail(base::Errorf("statedb reset: query views: %w", listed.error()));
  for (const std::string& name : views) {
    if (auto res = conn.Run("DROP VIEW IF EXISTS " + QuoteIdent(name)); !res) {
      return base::Fail(base::Errorf("statedb reset: drop view %q: %w", name, res.error()));
    }
  }
  auto virt = TableNames(conn, true);
  if (!virt)
    return base::Fail(base::Errorf("statedb reset: query virtual tables: %w", virt.error()));
  for (const std::string& name : *virt) {
    auto res = conn.Run("DROP TABLE IF EXISTS " + QuoteIdent(name));
    if (!res) {
      return base::Fail(
          base::Errorf("statedb reset: drop virtual table %q: %w", name, res.error()));
    }
  }
  auto plain = TableNames(conn, false);
  if (!plain) {
    return base::Fail(base::Errorf("statedb reset: query ordinary tables: %w", plain.error()));
  }
  for (const std::string& name : *plain) {
    auto res = conn.Run("DROP TABLE IF EXISTS " + QuoteIdent(name));
    if (!res)
      return base::Fail(base::Errorf("statedb reset: drop table %q: %w", name, res.error()));
  }
  return base::Ok();
}

base::Status CreateFresh(Conn& conn) {
  auto tx = Tx::Begin(conn);
  if (!tx) return base::Fail(base::Errorf("statedb: begin schema tx: %w", tx.error()));
  if (auto st = tx->conn().Exec(kSchemaSQL); !st) {
    return base::Fail(base::Errorf("statedb: apply schema: %w", st.error()));
  }
  if (auto st = tx->conn().Exec(kConversationSQL); !st) {
    return base::Fail(base::Errorf("statedb: apply schema: %w", st.error()));
  }
  if (auto st = tx->conn().Run(kStampSQL, {Text(kSchemaVersion)}); !st) {
    return base::Fail(base::Errorf("statedb: stamp schema version: %w", st.error()));
  }
  if (auto st = tx->Commit(); !st) {
    return base::Fail(base::Errorf("statedb: commit schema tx: %w", st.error()));
  }
  return base::Ok();
}

// Re-keys full-text rows written by earlier versions so that each row's rowid is the
// rowid of its message, which is what re-indexing relies on. Rows of messages that no
// longer exist are dropped. A no-op on an index already keyed this way.
base::Status RekeyFullText(Conn& conn) {
  int64_t misplaced = 0;
  VL_TRY(conn.QueryRow(
      "SELECT count(*) FROM messages_fts f LEFT JOIN messages m ON m.msg_uuid = f.msg_uuid "
      "WHERE m.rowid IS NOT f.rowid",
      {}, [&](const Row& r) -> base::Status {
        misplaced = r.Int(0);
        return base::Ok();
      }));
  if (misplaced == 0) return base::Ok();
  auto tx = VL_TRY(Tx::Begin(conn));
  VL_TRY(tx.conn().Exec(
      "CREATE TEMP TABLE fts_rekey AS SELECT m.rowid AS rid, m.msg_uuid AS msg_uuid, "
      "f.subject AS subject, f.sender AS sender, f.snippet AS snippet "
      "FROM messages_fts f JOIN messages m ON m.msg_uuid = f.msg_uuid GROUP BY m.rowid;"
      "DELETE FROM messages_fts;"
      "INSERT INTO messages_fts (rowid, msg_uuid, subject, sender, snippet) "
      "SELECT rid, msg_uuid, subject, sender, snippet FROM fts_rekey;"
      "DROP TABLE fts_rekey;"));
  return tx.Commit();
}

// The full-text table keeps the terms of new rows in memory until this many bytes
// are pending, then writes them as a new index segment, which later merges rewrite.
// FTS5's default (1 MiB) flushed several small segments per page of applied records;
// one segment per page halves the merging. Stored in the table's own configuration.
constexpr int64_t kFullTextHashSize = 16 << 20;

// Sets the full-text options this program relies on, once per file.
base::Status TuneFullText(Conn& conn) {
  int64_t current = 0;
  VL_TRY(conn.QueryRow("SELECT v FROM messages_fts_config WHERE k = 'hashsize'", {},
                       [&](const Row& r) -> base::Status {
                         current = r.Int(0);
                         return base::Ok();
                       }));
  if (current == kFullTextHashSize) return base::Ok();
  VL_TRY(conn.Run("INSERT INTO messages_fts (messages_fts, rank) VALUES ('hashsize', ?)",
                  {Int(kFullTextHashSize)}));
  return base::Ok();
}

}  // namespace

base::Status Migrate(Conn& conn) {
  int64_t found = 0;
  auto probe = conn.QueryRow(
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_meta'", {},
      [&](const Row& r) -> base::Status {
        found = r.Int(0);
        return base::Ok();
      });
  if (!probe) return base::Fail(base::Errorf("statedb: probe schema: %w", probe.error()));

  if (found == 0) {
    auto names = TableNames(conn, false);
    if (!names) return base::Fail(base::Errorf("statedb: probe schema: %w", names.error()));
    for (const std::string& name : *names) {
      if (!OwnTables().contains(name)) {
        return base::Fail(base::Errorf(
            "statedb: probe schema: the file holds table %q of another program", name));
      }
    }
    // Tables left by an interrupted reset: finish the reset.
    if (!names->empty()) VL_TRYF(DropAll(conn), "statedb: probe schema: %w");
    VL_TRY(CreateFresh(conn));
    VL_TRYF(TuneFullText(conn), "statedb: tune full-text index: %w");
    return base::Ok();
  }

  std::string version;
  bool migrated = false;
  for (;;) {
    auto row = conn.QueryRow("SELECT value FROM schema_meta WHERE key = 'schema_version'", {},
                             [&](const Row& r) -> base::Status {
                               version = r.Text(0);
                               return base::Ok();
                             });
    if (!row) return base::Fail(base::Errorf("statedb: read schema version: %w", row.error()));
    if (!*row) {
      return base::Fail(base::Errorf("statedb: read schema version: %w",
                                     base::Error::New("no schema_version row")));
    }
    if (version == kSchemaVersion) break;
    const Step* step = nullptr;
    for (const Step& s : kSteps) {
      if (s.from == version) step = &s;
    }
    if (step == nullptr) {
      return base::Fail(
          base::Errorf("statedb: on-disk schema version %q != supported %q (no migration path)",
                       version, kSchemaVersion));
    }
    VL_TRY(RunStep(conn, *step));
    migrated = true;
  }
  if (migrated) VL_TRYF(RekeyFullText(conn), "statedb: rekey full-text index: %w");
  VL_TRYF(TuneFullText(conn), "statedb: tune full-text index: %w");
  return base::Ok();
}

base::Result<std::unique_ptr<DB>> DB::Open(const std::string& path) {
  // A new file is private to the user; SQLite's journals inherit its mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    return base::Fail(
        base::Errorf("statedb: open %q: %w", path, base::Error::New(std::strerror(errno))));
  }
  auto conn = Connection::Open(path, {.name = "statedb"});
  if (!conn) return base::Fail(base::Errorf("statedb: open %q: %w", path, conn.error()));
  std::unique_ptr<DB> db(new DB(std::move(*conn)));
  {
    Conn c = db->conn_->Acquire();
    // Reading the header first tells a file that is not a database (or cannot be read)
    // from a migration failure; nothing is written before it succeeds.
    if (auto st = c.Exec("SELECT count(*) FROM sqlite_master"); !st) {
      return base::Fail(base::Errorf("statedb: open %q: %w", path, st.error()));
    }
    // New files get 16 KiB pages: applying a page of records then splits and rewrites
    // far fewer b-tree and full-text pages (about a quarter faster than 4 KiB pages).
    // An existing file keeps the page size it was made with; the setting writes nothing.
    if (auto st = c.Exec("PRAGMA page_size = 16384"); !st) {
      return base::Fail(base::Errorf("statedb: open %q: %w", path, st.error()));
    }
    VL_TRY(Migrate(c));
    // After the version check, so that a refused file stays as it was. Statement
    // journals and sorts stay in memory: on disk they would rewrite pages of every
    // statement of a large apply transaction. The writer does not map the file (the
    // readers below do): an apply touches pages all over it, and mapped they would all
    // count as the program's memory (a 50,000-message run peaked 170 MiB higher so).
    if (auto st = c.Exec(
            "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA cache_size = -65536; "
            "PRAGMA temp_store = MEMORY; PRAGMA mmap_size = 0; "
            // The words of the message rows' full-text table, for searches by word start.
            "CREATE VIRTUAL TABLE IF NOT EXISTS temp.messages_fts_vocab USING "
            "fts5vocab(main, messages_fts, row)");
        !st) {
      return base::Fail(base::Errorf("statedb: open %q: %w", path, st.error()));
    }
  }
  // The readers open once the file is migrated and in WAL mode. Reads map the file (a
  // search looks up thousands of rows spread over it, which the page cache would read by
  // copy), so their own page caches stay small.
  for (int i = 0; i < kReaders; ++i) {
    auto reader = Connection::Open(path, {.name = "statedb", .read_only = true});
    if (!reader) return base::Fail(base::Errorf("statedb: open %q: %w", path, reader.error()));
    Conn c = (*reader)->Acquire();
    if (auto st = c.Exec("PRAGMA cache_size = -8192; "
                         "PRAGMA temp_store = MEMORY; PRAGMA mmap_size = 8589934592; "
                         "CREATE VIRTUAL TABLE IF NOT EXISTS temp.messages_fts_vocab USING "
                         "fts5vocab(main, messages_fts, row)");
        !st) {
      return base::Fail(base::Errorf("statedb: open %q: %w", path, st.error()));
    }
    db->readers_.push_back(std::move(*reader));
  }
  return db;
}

DB::~DB() { (void)Close(); }

base::Status DB::Close() {
  // The writer closes last: the last connection of a file folds the WAL back into it.
  base::Status first = base::Ok();
  for (auto& r : readers_) {
    if (auto st = r->Close(); !st && first) first = st;
  }
  if (auto st = conn_->Close(); !st && first) first = st;
  return first;
}

base::sqlite::Conn DB::AcquireRead() {
  if (readers_.empty()) return conn_->Acquire();
  for (auto& r : readers_) {
    if (auto c = r->TryAcquire()) return std::move(*c);
  }
  return readers_[next_reader_.fetch_add(1, std::memory_order_relaxed) % readers_.size()]
      ->Acquire();
}

base::Status DB::Reset(const base::Context& ctx) {
  VL_TRY(ctx.Err());
  Conn conn = conn_->Acquire();
  if (auto st = conn.Exec("PRAGMA foreign_keys = OFF"); !st) {
    return base::Fail(base::Errorf("statedb reset: disable foreign keys: %w", st.error()));
  }
  conn_->ClearCache(conn);
  VL_TRY(DropAll(conn));
  conn_->ClearCache(conn);
  if (auto st = Migrate(conn); !st) {
    return base::Fail(base::Errorf("statedb reset: recreate schema: %w", st.error()));
  }
  if (auto st = conn.Exec("PRAGMA foreign_keys = ON"); !st) {
    return base::Fail(base::Errorf("statedb reset: re-enable foreign keys: %w", st.error()));
  }
  return base::Ok();
}

}  // namespace vellumark::statedb
