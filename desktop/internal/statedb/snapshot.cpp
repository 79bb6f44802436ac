// The snapshot image: the synced tables as JSON, and loading one.
#include "base/format.h"
#include "base/json.h"
#include "desktop/internal/senderaddr/senderaddr.h"
#include "desktop/internal/statedb/conversation.h"
#include "desktop/internal/statedb/db.h"
#include "desktop/internal/statedb/fts.h"

namespace vellumark::statedb {

using base::sqlite::Blob;
using base::sqlite::Conn;
using base::sqlite::Int;
using base::sqlite::IntOrNull;
using base::sqlite::Row;
using base::sqlite::Text;
using base::sqlite::TextOrNull;
using base::sqlite::Tx;
using base::sqlite::Value;
namespace {

// How one column travels in the image.
enum class Kind {
  kText,      // TEXT; NULL travels as ""
  kInt,       // INTEGER; NULL travels as 0
  kBytes,     // BLOB as standard Base64
  kNullText,  // nullable TEXT: "" loads as NULL
  kNullInt,   // nullable INTEGER: 0 loads as NULL
  kOptText,   // nullable TEXT where "" means something: NULL travels as null (or no key)
};

// The same entry drives writing and loading, so a column added once to the table list travels both
// ways. The two names may differ: key "Email" is stored in column login_email.
struct Column {
  const char* key;   // element key in the image
  const char* name;  // column of the table
  Kind kind;
};

// The position of an entry in `columns` is its index in the SELECT result, its place in the INSERT
// and its slot in the field buffers of LoadSnapshot.
struct Table {
  const char* list;  // key of the table's list in the image
  const char* name;
  std::vector<Column> columns;
};

// The tables of the image in the order of its keys, with their element keys.
const std::vector<Table>& ImageTables() {
  // Built on the first call and shared by writer and loader. LoadSnapshot reaches into the
  // messages entry by position (0 msg_uuid, 4 subject, 5 sender, 6 snippet, 10 deleted_seq), so a
  // new messages column belongs at the end unless those indexes change with it. The keys are the
  // image's format: renaming one makes images already written unreadable under that key.
  static const std::vector<Table> tables = {
      {"devices",
       "devices",
       {{"DeviceID", "device_id", Kind::kText},
        {"Name", "name", Kind::kNullText},
        {"PubKey", "pub_key", Kind::kBytes},
        {"AddedSeq", "added_seq", Kind::kInt},
        {"RevokedSeq", "revoked_seq", Kind::kNullInt},
        {"LastModifiedSeq", "last_modified_seq", Kind::kInt}}},
      {"accounts",
       "accounts",
       {{"AccountUUID", "account_uuid", Kind::kText},
        {"DisplayName", "display_name", Kind::kNullText},
        {"Email", "login_email", Kind::kNullText},
        {"Provider", "provider", Kind::kNullText},
        {"Host", "host", Kind::kNullText},
        {"Port", "port", Kind::kNullInt},
        {"RequiresAppPW", "requires_app_pw", Kind::kInt},
        {"AddedSeq", "added_seq", Kind::kInt},
        {"DeletedSeq", "deleted_seq", Kind::kNullInt},
        {"LastModifiedSeq", "last_modified_seq", Kind::kInt}}},
      {"credentials",
       "credentials",
       {{"CredentialUUID", "credential_uuid", Kind::kText},
        {"AccountUUID", "account_uuid", Kind::kText},
        {"CredentialType", "credential_type", Kind::kText},
        {"SecretCiphertext", "secret_ciphertext", Kind::kBytes},
        {"DeviceID", "device_id", Kind::kNullText},
        {"AddedSeq", "added_seq", Kind::kInt},
        {"RevokedSeq", "revoked_seq", Kind::kNullInt},
        {"LastModifiedSeq", "last_modified_seq", Kind::kInt}}},
      {"mail_folders",
       "mail_folders",
       {{"FolderUUID", "folder_uuid", Kind::kText},
        {"AccountUUID", "account_uuid", Kind::kText},
        {"ParentUUID", "parent_uuid", Kind::kNullText},
        {"Name", "name", Kind::kText},
        {"DeletedSeq", "deleted_seq", Kind::kNullInt},
        {"LastModifiedSeq", "last_modified_seq", Kind::kInt}}},
      {"messages",
       "messages",
       {{"MsgUUID", "msg_uuid", Kind::kText},
        {"AccountUUID", "account_uuid", Kind::kText},
        {"FolderUUID", "folder_uuid", Kind::kNullText},
        {"RFC822MessageID", "rfc822_message_id", Kind::kNullText},
        {"Subject", "subject", Kind::kText},
        {"Sender", "sender", Kind::kText},
        {"Snippet", "snippet", Kind::kText},
        {"SentAt", "sent_at", Kind::kNullInt},
        {"SizeCiphertext", "size_ciphertext", Kind::kInt},
        {"HasAttachment", "has_attachment", Kind::kInt},
        {"DeletedSeq", "deleted_seq", Kind::kNullInt},
        {"LastModifiedSeq", "last_modified_seq", Kind::kInt},
        {"Flags", "flags", Kind::kOptText}}},
      // The further folders of messages; an image of an older writer has none.
      {"message_folders",
       "message_folders",
       {{"MsgUUID", "msg_uuid", Kind::kText},
        {"FolderUUID", "folder_uuid", Kind::kText},
        {"LastModifiedSeq", "last_modified_seq", Kind::kInt}}},
      {"sync_cursors",
       "sync_cursors",
       {{"AccountUUID", "account_uuid", Kind::kText},
        {"FolderUUID", "folder_uuid", Kind::kText},
        {"UIDValidity", "uidvalidity", Kind::kNullInt},
        {"UIDNext", "uid_next", Kind::kNullInt},
        {"HistoryID", "history_id", Kind::kNullText},
        {"LastModifiedSeq", "last_modified_seq", Kind::kInt}}},
      {"file_folders",
       "file_folders",
       {{"FolderUUID", "folder_uuid", Kind::kText},
        {"ParentUUID", "parent_uuid", Kind::kNullText},
        {"Name", "name", Kind::kText},
        {"DeletedSeq", "deleted_seq", Kind::kNullInt},
        {"LastModifiedSeq", "last_modified_seq", Kind::kInt}}},
      {"files",
       "files",
       {{"FileUUID", "file_uuid", Kind::kText},
        {"FolderUUID", "folder_uuid", Kind::kNullText},
        {"Name", "name", Kind::kText},
        {"MIME", "mime", Kind::kNullText},
        {"SizeCiphertext", "size_ciphertext", Kind::kInt},
        {"CreatedAt", "created_at", Kind::kInt},
        {"UpdatedAt", "updated_at", Kind::kInt},
        {"DeletedSeq", "deleted_seq", Kind::kNullInt},
        {"LastModifiedSeq", "last_modified_seq", Kind::kInt},
        {"ContentHash", "content_hash", Kind::kNullText}}},
  };
  return tables;
}

// These three tests leave out kBytes, which the callers handle in their final else. A new Kind
// that no test covers would therefore be treated as Base64 bytes both when writing and when
// loading.
bool IsText(Kind k) { return k == Kind::kText || k == Kind::kNullText; }
// Kept apart from IsText because NULL and "" must stay distinct here, while the other text kinds
// write both as "".
bool IsOptText(Kind k) { return k == Kind::kOptText; }
bool IsInt(Kind k) { return k == Kind::kInt || k == Kind::kNullInt; }

// Result column i is t.columns[i], which SnapshotImage relies on when it reads by index. For
// message_folders this gives "SELECT msg_uuid, folder_uuid, last_modified_seq FROM
// message_folders". There is no ORDER BY, so the order of elements within a list is not fixed.
std::string SelectSQL(const Table& t) {
  std::string sql = "SELECT ";
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += t.columns[i].name;
  }
  sql += std::string(" FROM ") + t.name;
  return sql;
}

// Builds one placeholder per column, in column order. `with_sender` is meant for the messages
// table alone: it adds the two derived sender columns and an explicit rowid, and makes the
// statement return that rowid.
std::string InsertSQL(const Table& t, bool with_sender) {
  std::string cols, marks;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (i > 0) {
      cols += ", ";
      marks += ", ";
    }
    cols += t.columns[i].name;
    marks += "?";
  }
  // The messages entry has 13 columns, so its plain placeholders are parameters 1 to 13 and the
  // two added here are 14 and 15, which LoadSnapshot binds after the column loop.
  if (with_sender) {
    cols += ", sender_addr, sender_domain";
    marks += ", ?, ?";
    // A message the device's text index knows keeps its rowid (the index is keyed by
    // it); any other is numbered above every rowid in use. ?1 is msg_uuid.
    cols += ", rowid";
    // ?1 reuses the first parameter and takes no new number, so nothing more has to be bound for
    // the rowid. It holds the message's UUID only as long as msg_uuid is the first column of the
    // messages entry.
    marks += ", COALESCE((SELECT msg_rowid FROM message_text_docs WHERE msg_uuid = ?1), " +
             std::string(kNextMessageRowid) + ")";
  }
  // Only messages need their rowid back, because the full-text row is stored under the same
  // number.
  return std::string("INSERT INTO ") + t.name + " (" + cols + ") VALUES (" + marks + ")" +
         (with_sender ? " RETURNING rowid" : "");
}

// Appends one JSON value without its trailing line feed.
void AppendJSON(std::string& out, const base::OrderedJson& v) {
  std::string text = base::EncodeJSON(v);
  // This drops the last character whatever it is, so it depends on EncodeJSON ending its text with
  // a line feed; otherwise the closing brace would be lost.
  text.pop_back();
  out += text;
}

}  // namespace

// Returns the image together with the log position it stands for. The cursor and all tables are
// read in one transaction, so a change applied meanwhile cannot appear in some lists and be
// missing from the cursor or from others.
base::Result<std::pair<base::Bytes, changelog::Cursor>> DB::SnapshotImage(
    const base::Context& ctx) {
  VL_TRY(ctx.Err());
  Conn c = AcquireRead();
  auto tx = VL_TRY(Tx::Begin(c));  // read only: always rolled back
  changelog::Cursor cursor;
  VL_TRY(c.QueryRow("SELECT last_applied_seq, last_chain_hash FROM log_apply_state WHERE id = 1",
                    {}, [&](const Row& r) -> base::Status {
                      cursor.Seq = static_cast<uint64_t>(r.Int(0));
                      cursor.ChainHash = r.Blob(1);
                      return base::Ok();
                    }));
  // An empty stored hash is replaced before the header is written, so the image and the returned
  // cursor both carry the genesis hash.
  if (cursor.ChainHash.empty()) cursor.ChainHash = changelog::GenesisHash();

  // The image is written row by row so that a large archive is never held twice.
  std::string out = "{\"seq\":" + std::to_string(cursor.Seq) + ",\"chain_hash\":\"" +
                    base::Base64Encode(cursor.ChainHash) + "\"";
  for (const Table& t : ImageTables()) {
    VL_TRY(ctx.Err());
    out += std::string(",\"") + t.list + "\":[";
    // Tracks whether a comma is due before the next element; a table without rows comes out as an
    // empty list, which loads as an empty table.
    bool first = true;
    VL_TRY(c.Query(SelectSQL(t), {}, [&](const Row& r) -> base::Status {
      base::OrderedJson el = base::OrderedJson::object();
      for (size_t i = 0; i < t.columns.size(); ++i) {
        const Column& col = t.columns[i];
        int idx = static_cast<int>(i);
        if (IsText(col.kind)) {
          el[col.key] = r.Text(idx);
        } else if (IsOptText(col.kind)) {
          // NULL is written by leaving the key out, while "" is written as "". Writing "" for both
          // would turn NULL into an empty string on loading.
          if (!r.IsNull(idx)) el[col.key] = r.Text(idx);
        } else if (IsInt(col.kind)) {
          // A NULL reads as 0 here. For kNullInt columns the loader turns 0 back into NULL, so a
          // live message's deleted_seq goes NULL, 0, NULL.
          el[col.key] = r.Int(idx);
        } else {
          el[col.key] = base::Base64Encode(r.Blob(idx));
        }
      }
      if (!first) out += ',';
      first = false;
      AppendJSON(out, el);
      return base::Ok();
    }));
    out += ']';
  }
  out += '}';
  tx.Rollback();
  return std::pair<base::Bytes, changelog::Cursor>{base::ToBytes(out), std::move(cursor)};
}

// Replaces the content of the synced tables with the image and moves the log position to `seq` and
// `chain_hash`. Both come from the arguments; the image's own keys of those names are not read.
// Everything happens in one transaction, so an error at any step returns before the commit and
// leaves the previous state in place.
base::Status DB::LoadSnapshot(const base::Context& ctx, base::ByteView image, uint64_t seq,
                              base::ByteView chain_hash) {
  VL_TRY(ctx.Err());
  // Parsing comes before the transaction, so text that is not JSON is refused before any table is
  // touched.
  auto doc = VL_TRYF(base::ParseJSON(base::AsText(image)), "statedb: decode snapshot image: %w");
  if (!doc.is_object()) {
    return base::Fail(base::Errorf("statedb: decode snapshot image: %w",
                                   base::Error::New("image is not a JSON object")));
  }

  Conn c = Acquire();
  auto tx = VL_TRY(Tx::Begin(c));
  // Besides the image's tables this clears what is derived from them: the conversation tables and
  // the full-text rows. message_text_docs and message_text_pending are left alone on purpose of
  // the rowid lookup in InsertSQL, which must still find the numbers of known messages.
  for (const char* table : {"conversation_heads", "message_conversations", "devices", "accounts",
                            "credentials", "mail_folders", "messages", "messages_fts",
                            "message_folders", "sync_cursors", "file_folders", "files"}) {
    auto res = c.Run(std::string("DELETE FROM ") + table);
    if (!res) return base::Fail(base::Errorf("statedb: clear %s: %w", table, res.error()));
  }

  for (const Table& t : ImageTables()) {
    VL_TRY(ctx.Err());
    auto list = doc.find(t.list);
    // A missing or null list is no error: the table was cleared above and simply stays empty.
    if (list == doc.end() || list->is_null()) continue;
    if (!list->is_array()) {
      return base::Fail(base::Errorf("statedb: decode snapshot image: %w",
                                     base::Errorf("%s is not a list", t.list)));
    }
    const bool is_messages = std::string_view(t.name) == "messages";
    std::string sql = InsertSQL(t, is_messages);
    for (const base::Json& el : *list) {
      if (!el.is_object()) {
        return base::Fail(base::Errorf("statedb: decode snapshot image: %w",
                                       base::Errorf("%s element is not an object", t.list)));
      }
      // Read the element's fields; bound values refer to these buffers.
      base::FieldReader reader(el);
      // Four buffers parallel to the columns; slot i is filled only in the one that fits the
      // column's kind. They are sized up front and live until the row is inserted, since the bound
      // values point into them.
      std::vector<std::string> texts(t.columns.size());
      std::vector<int64_t> ints(t.columns.size());
      std::vector<base::Bytes> blobs(t.columns.size());
      std::vector<std::optional<std::string>> opt_texts(t.columns.size());
      for (size_t i = 0; i < t.columns.size(); ++i) {
        const Column& col = t.columns[i];
        if (IsText(col.kind)) {
          reader.Str(col.key, &texts[i]);
        } else if (IsOptText(col.kind)) {
          reader.OptStr(col.key, &opt_texts[i]);
        } else if (IsInt(col.kind)) {
          reader.Int(col.key, &ints[i]);
        } else {
          reader.Base64(col.key, &blobs[i]);
        }
      }
      // The reads above are not checked one by one; a field that could not be read surfaces here,
      // before the element's row is inserted.
      VL_TRYF(reader.Done(), "statedb: decode snapshot image: %s: %w", t.list);

      auto st = VL_TRY(c.Prepare(sql));
      // SQLite numbers parameters from 1, so n is raised before each bind. After the loop it
      // equals the column count, and the sender binds carry on from there.
      int n = 0;
      for (size_t i = 0; i < t.columns.size(); ++i) {
        const Column& col = t.columns[i];
        Value v;
        switch (col.kind) {
          case Kind::kText:
            v = Text(texts[i]);
            break;
          case Kind::kNullText:
            v = TextOrNull(texts[i]);
            break;
          case Kind::kInt:
            v = Int(ints[i]);
            break;
          case Kind::kNullInt:
            v = IntOrNull(ints[i]);
            break;
          case Kind::kBytes:
            v = Blob(blobs[i]);
            break;
          case Kind::kOptText:
            // A present "" is stored as "", and only an absent value becomes NULL.
            v = opt_texts[i] ? Text(*opt_texts[i]) : Value(base::sqlite::Null{});
            break;
        }
        ++n;
        VL_TRY(st.Bind(n, v));
      }
      // The sender columns are derived from the sender text, as when applying.
      std::pair<std::string, std::string> sender;
      if (is_messages) {
        // Slot 5 is the Sender column. `sender` is declared outside this block because the bound
        // values refer to its strings until the insert has run.
        sender = senderaddr::Parse(texts[5]);
        VL_TRY(st.Bind(++n, TextOrNull(sender.first)));
        VL_TRY(st.Bind(++n, TextOrNull(sender.second)));
      }
      VL_TRY(st.Step());
      // The RETURNING row has to be read before Reset ends the statement. Other tables return no
      // row, so their rowid stays 0 and is not used.
      int64_t rowid = is_messages ? st.Current().Int(0) : 0;
      st.Reset();
      // Slot 10 is DeletedSeq, where 0 means the message is live. Deleted messages get their row
      // but no full-text entry; the live ones are indexed by subject, sender and snippet.
      if (is_messages && ints[10] == 0) {
        VL_TRY(InsertFullText(c, rowid, texts[0], texts[4], texts[5], texts[6]));
      }
    }
  }

  // The device's text index outlives the rows: messages the image no longer has are
  // forgotten as if purged; texts noted for messages the image brought are indexed.
  VL_TRY(c.Run(
      "UPDATE message_text_docs SET msg_uuid = NULL, state = 3 WHERE msg_uuid IS NOT NULL AND "
      "NOT EXISTS (SELECT 1 FROM messages m WHERE m.rowid = message_text_docs.msg_rowid)"));
  // The pairs are collected first so that the query over message_text_pending has finished before
  // MovePendingText works on the same connection.
  std::vector<std::pair<int64_t, std::string>> waiting;
  VL_TRY(c.Query(
      "SELECT m.rowid, p.msg_uuid FROM message_text_pending p JOIN messages m ON m.msg_uuid = "
      "p.msg_uuid",
      {}, [&](const Row& r) -> base::Status {
        waiting.emplace_back(r.Int(0), r.Text(1));
        return base::Ok();
      }));
  for (const auto& [rowid, uuid] : waiting) VL_TRY(MovePendingText(c, rowid, uuid));
  // The conversation tables were cleared above and are not in the image. This runs after all lists
  // are loaded, so it works from the complete set of new rows.
  VL_TRY(RebuildConversations(c));
  // Stored in the same transaction as the rows, so the log position cannot run ahead of the data
  // or lag behind it. The cast is needed because SQLite integers are signed; SnapshotImage casts
  // back.
  VL_TRY(c.Run("UPDATE log_apply_state SET last_applied_seq = ?, last_chain_hash = ? WHERE id = 1",
               {Int(static_cast<int64_t>(seq)), Blob(chain_hash)}));
  return tx.Commit();
}

}  // namespace vellumark::statedb
