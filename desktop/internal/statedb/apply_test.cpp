/*
 * Checks how change-log records become rows of the state database, and what the apply step does on
 * replay, failure and cancellation. The table-driven tests share one runner: it resets the
 * database, applies fixed base records, an optional setup and the record under test, and compares
 * text dumps of the tables before and after. Sequence numbers tie this together: base records take
 * 1 to 9, setup starts at 10 and the tested record is 20, so the sequence columns of a dump tell
 * which step wrote a row. Other tests feed their own batches to the database, and the last one
 * covers payload encoding without a database.
 */
#include "base/testing.h"
#include "desktop/internal/changelog/payloads.h"
#include "desktop/internal/statedb/state_testing.h"

namespace vellumark::statedb {
namespace {

using testutil::Key32;
using testutil::Op;
using testutil::StateTest;

// Sequences 1 to 9: an account with a credential, two mail folders, a live message, a
// message binned by a rule, a file folder with a file, and a paired device.
std::vector<Op> BaseOps() {
  // A record's place in this list is its sequence when the list is applied from 1: the account is
  // 1, INBOX 2, m1 4, the binning of m2 6 and the device 9. Expected rows throughout the tests
  // contain these numbers, so append or reorder here only together with those rows. A tenth record
  // would also collide with the setup, which starts at 10.
  return {
      {"account_added",
       R"({"account_uuid":"a1","display_name":"Ann","email":"ann@x.org","provider":"x",)"
       R"("host":"imap.x.org","port":993,"credential_uuid":"c1","credential_type":"imap_password",)"
       R"("secret_ciphertext":"AQI="})"},
      {"folder_created",
       R"({"tree":"mail","folder_uuid":"INBOX","name":"INBOX","account_uuid":"a1"})"},
      {"folder_created", R"({"tree":"mail","folder_uuid":"Old","name":"Old","account_uuid":"a1"})"},
      {"msg_added",
       R"({"msg_uuid":"m1","account_uuid":"a1","folder_uuid":"INBOX","subject":"Hello",)"
       R"("sender":"Ann <Ann@X.org>","snippet":"hi","sent_at":100,"size_ciphertext":50})"},
      {"msg_added",
       R"({"msg_uuid":"m2","account_uuid":"a1","folder_uuid":"Old","subject":"Binned",)"
       R"("sender":"bob@y.org","sent_at":200,"size_ciphertext":60,"has_attachment":true})"},
      {"msg_deleted", R"({"msg_uuid":"m2","rule_id":"r1","binned_at":300})"},
      {"folder_created", R"({"tree":"file","folder_uuid":"d1","name":"Docs"})"},
      {"file_added", R"({"file_uuid":"x1","folder_uuid":"d1","name":"a.txt","mime":"text/plain",)"
                     R"("size_ciphertext":9,"created_at":1,"updated_at":2,"content_hash":"ab"})"},
      {"device_paired",
       R"({"device_id":"d-1","public_key":")" + Key32('a') + R"(","name":"Laptop"})"},
  };
}

// Column order here is field order in the expected rows. Dumps write NULL as a word and empty text
// as nothing between two bars, so m2, added without a snippet, shows "||" there: a missing snippet
// is stored as empty text, a missing date as NULL. The content digest and deleted_at are not
// selected; the tests about them bring their own queries.
constexpr const char* kMessages =
    "SELECT msg_uuid, folder_uuid, subject, sender, snippet, sent_at, size_ciphertext, "
    "has_attachment, deleted_seq, rule_id, binned_at, retention_exempt, sender_addr, "
    "sender_domain, last_modified_seq FROM messages ORDER BY 1";
// The constant first column marks these rows once they are joined to the message rows, and is the
// reason the sort uses column 2.
constexpr const char* kFullText =
    "SELECT 'fts', msg_uuid, subject, sender FROM messages_fts ORDER BY 2";
constexpr const char* kFiles =
    "SELECT file_uuid, folder_uuid, name, mime, size_ciphertext, created_at, updated_at, "
    "deleted_seq, content_hash, last_modified_seq FROM files ORDER BY 1";
constexpr const char* kMailFolders =
    "SELECT folder_uuid, account_uuid, parent_uuid, name, deleted_seq, last_modified_seq FROM "
    "mail_folders ORDER BY 1";
constexpr const char* kFileFolders =
    "SELECT folder_uuid, parent_uuid, name, deleted_seq, last_modified_seq FROM file_folders "
    "ORDER BY 1";
constexpr const char* kAccounts =
    "SELECT account_uuid, display_name, login_email, provider, host, port, requires_app_pw, "
    "added_seq, deleted_seq, last_modified_seq FROM accounts ORDER BY 1";
// The tag keeps credentials apart from the account rows dumped before them. The secret appears as
// a blob literal such as x'0102', so the rows show the stored bytes rather than the text of the
// payload.
constexpr const char* kCredentials =
    "SELECT 'cred', credential_uuid, account_uuid, credential_type, secret_ciphertext, "
    "device_id, added_seq, revoked_seq, last_modified_seq FROM credentials ORDER BY 2";
// Columns come in table order: account, folder, uidvalidity, uid_next, history_id and the
// sequence. A column added to the table therefore changes the expected cursor rows too.
constexpr const char* kCursors = "SELECT * FROM sync_cursors ORDER BY 1, 2";
// The key is reduced to its first byte and its length, which is enough to tell the test keys
// apart: Key32('a') gives 61 and 32, Key32('b') gives 62 and 32.
constexpr const char* kDevices =
    "SELECT device_id, name, hex(substr(pub_key, 1, 1)), length(pub_key), added_seq, "
    "revoked_seq, last_modified_seq FROM devices ORDER BY 1";
// The folder list is one column of JSON text, so a dump can tell a missing list (null) from an
// empty one ([]).
constexpr const char* kRules =
    "SELECT rule_id, name, enabled, max_age_days, sender_kind, sender_value, folders, "
    "created_device_id, created_at, last_modified_seq FROM retention_rules ORDER BY 1";
// Both halves of the union need three columns, so the two purge settings are folded into one:
// disabled with 90 days reads 0/90. Both settings have a row at sequence 0 before a record sets
// them.
constexpr const char* kSettings =
    "SELECT 'grace', grace_days, last_modified_seq FROM retention_config UNION ALL "
    "SELECT 'purge', enabled || '/' || older_than_days, last_modified_seq FROM purge_config";

// The rows each query shows after the base ops, used as the "before" of many cases.
const char* kMessagesBase =
    "m1|INBOX|Hello|Ann <Ann@X.org>|hi|100|50|0|NULL|NULL|NULL|0|ann@x.org|x.org|4\n"
    "m2|Old|Binned|bob@y.org||200|60|1|6|r1|300|0|bob@y.org|y.org|6\n"
    "fts|m1|hello|ann <ann@x.org>\n";
// deleted_seq is NULL while the file is live; the closing 8 is the sequence of its file_added
// record.
const char* kFilesBase = "x1|d1|a.txt|text/plain|9|1|2|NULL|ab|8\n";
// Both rows end in 1 because a single account_added record wrote the account and its credential.
// The flag requires_app_pw was absent from that record and is stored as 0, not NULL.
const char* kAccountsBase =
    "a1|Ann|ann@x.org|x|imap.x.org|993|0|1|NULL|1\n"
    "cred|c1|a1|imap_password|x'0102'|NULL|1|NULL|1\n";

// One row of a test table. The distance between the sequences makes results readable: in an
// expected row, 1 to 9 means untouched since the base records, 10 and up written by the setup, 20
// written by the op.
struct Case {
  const char* name;
  std::vector<Op> setup;  // applied at sequences 10, 11, ... after the base ops
  Op op;                  // applied at sequence 20
  // The dumps are joined in this order, so before and after must list their rows in the same
  // order.
  std::vector<const char*> queries;
  std::string before;  // rows after the setup
  std::string after;   // rows after the op
};

// Adds the runner for tables of cases to the StateTest fixture, which supplies the database, the
// context and the apply and dump helpers.
class ApplyOpTest : public StateTest {
 protected:
  // Joins the dumps without a separator, since each row already ends in a newline. A query without
  // rows adds nothing, which is why an emptied table is expected as "".
  std::string Rows(const std::vector<const char*>& queries) {
    std::string out;
    for (const char* q : queries) out += Dump(q);
    return out;
  }

  // Takes each case through the same steps: reset, base records, setup, check, op, check, replay.
  // The check before the op proves that the setup did what the case relies on, so a wrong result
  // afterwards can be put down to the op.
  void Run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Without the reset, rows of the previous case would leak into this one, and the base
      // records would be replayed over them instead of filling an empty database.
      VL_ASSERT_OK(db_->Reset(ctx_));
      VL_ASSERT_OK(ApplyOps(BaseOps(), 1));
      if (!c.setup.empty()) VL_ASSERT_OK(ApplyOps(c.setup, 10));
      EXPECT_EQ(Rows(c.queries), c.before);
      VL_ASSERT_OK(ApplyOps({c.op}, 20));
      EXPECT_EQ(Rows(c.queries), c.after);
      // Applying the same record again changes nothing.
      std::string once = DumpAll();
      // The replay uses sequence 20 again, so the sequence columns must come out equal too. The
      // comparison is not limited to the queries of the case, which catches side effects in tables
      // it does not list. For msg_restored this means the second run, which finds rule_id already
      // cleared, must leave the exemption at 1.
      VL_ASSERT_OK(ApplyOps({c.op}, 20));
      EXPECT_EQ(DumpAll(), once);
    }
  }
};

TEST_F(ApplyOpTest, MessageOps) {
  // A repeated msg_added replaces the descriptive fields instead of merging them: m2 loses its
  // date (200 becomes NULL) and its attachment flag (1 becomes 0) because the new record omits
  // both. The bin fields 6, r1 and 300 survive, so a late msg_added cannot take a message out of
  // the bin. Restoring clears those three fields, and sets retention_exempt only if a rule did the
  // binning: m2 gets 1, whereas m1, deleted by the user, stays at 0.
  Run({
      {"msg_added inserts a message without folder or date",
       {},
       {"msg_added", R"({"msg_uuid":"m3","account_uuid":"a2","size_ciphertext":5})"},
       {kMessages, kFullText},
       kMessagesBase,
       "m1|INBOX|Hello|Ann <Ann@X.org>|hi|100|50|0|NULL|NULL|NULL|0|ann@x.org|x.org|4\n"
       "m2|Old|Binned|bob@y.org||200|60|1|6|r1|300|0|bob@y.org|y.org|6\n"
       "m3|NULL||||NULL|5|0|NULL|NULL|NULL|0|NULL|NULL|20\n"
       "fts|m1|hello|ann <ann@x.org>\n"
       "fts|m3||\n"},
      {"msg_added over a binned message updates it, keeps it binned, indexes it",
       {},
       {"msg_added",
        R"({"msg_uuid":"m2","account_uuid":"a1","folder_uuid":"INBOX","subject":"New",)"
        R"("sender":"Eve <EVE@z.org>","size_ciphertext":61})"},
       {kMessages, kFullText},
       kMessagesBase,
       "m1|INBOX|Hello|Ann <Ann@X.org>|hi|100|50|0|NULL|NULL|NULL|0|ann@x.org|x.org|4\n"
       "m2|INBOX|New|Eve <EVE@z.org>||NULL|61|0|6|r1|300|0|eve@z.org|z.org|20\n"
       "fts|m1|hello|ann <ann@x.org>\n"
       "fts|m2|new|eve <eve@z.org>\n"},
      {"msg_moved to no folder",
       {},
       {"msg_moved", R"({"msg_uuid":"m1"})"},
       {kMessages},
       "m1|INBOX|Hello|Ann <Ann@X.org>|hi|100|50|0|NULL|NULL|NULL|0|ann@x.org|x.org|4\n"
       "m2|Old|Binned|bob@y.org||200|60|1|6|r1|300|0|bob@y.org|y.org|6\n",
       "m1|NULL|Hello|Ann <Ann@X.org>|hi|100|50|0|NULL|NULL|NULL|0|ann@x.org|x.org|20\n"
       "m2|Old|Binned|bob@y.org||200|60|1|6|r1|300|0|bob@y.org|y.org|6\n"},
      {"msg_deleted by the user drops the full-text row",
       {},
       {"msg_deleted", R"({"msg_uuid":"m1"})"},
       {kMessages, kFullText},
       kMessagesBase,
       "m1|INBOX|Hello|Ann <Ann@X.org>|hi|100|50|0|20|NULL|NULL|0|ann@x.org|x.org|20\n"
       "m2|Old|Binned|bob@y.org||200|60|1|6|r1|300|0|bob@y.org|y.org|6\n"},
      {"msg_restored of a rule-binned message exempts it and indexes it",
       {},
       {"msg_restored", R"({"msg_uuid":"m2"})"},
       {kMessages, kFullText},
       kMessagesBase,
       "m1|INBOX|Hello|Ann <Ann@X.org>|hi|100|50|0|NULL|NULL|NULL|0|ann@x.org|x.org|4\n"
       "m2|Old|Binned|bob@y.org||200|60|1|NULL|NULL|NULL|1|bob@y.org|y.org|20\n"
       "fts|m1|hello|ann <ann@x.org>\n"
       "fts|m2|binned|bob@y.org\n"},
      {"msg_restored into a deleted folder moves it to no folder",
       {{"folder_deleted", R"({"tree":"mail","folder_uuid":"Old"})"}},
       {"msg_restored", R"({"msg_uuid":"m2"})"},
       {kMessages},
       "m1|INBOX|Hello|Ann <Ann@X.org>|hi|100|50|0|NULL|NULL|NULL|0|ann@x.org|x.org|4\n"
       "m2|Old|Binned|bob@y.org||200|60|1|6|r1|300|0|bob@y.org|y.org|6\n",
       "m1|INBOX|Hello|Ann <Ann@X.org>|hi|100|50|0|NULL|NULL|NULL|0|ann@x.org|x.org|4\n"
       "m2|NULL|Binned|bob@y.org||200|60|1|NULL|NULL|NULL|1|bob@y.org|y.org|20\n"},
      {"msg_restored of a user deletion leaves the exemption alone",
       {{"msg_deleted", R"({"msg_uuid":"m1"})"}},
       {"msg_restored", R"({"msg_uuid":"m1"})"},
       {kMessages, kFullText},
       "m1|INBOX|Hello|Ann <Ann@X.org>|hi|100|50|0|10|NULL|NULL|0|ann@x.org|x.org|10\n"
       "m2|Old|Binned|bob@y.org||200|60|1|6|r1|300|0|bob@y.org|y.org|6\n",
       "m1|INBOX|Hello|Ann <Ann@X.org>|hi|100|50|0|NULL|NULL|NULL|0|ann@x.org|x.org|20\n"
       "m2|Old|Binned|bob@y.org||200|60|1|6|r1|300|0|bob@y.org|y.org|6\n"
       "fts|m1|hello|ann <ann@x.org>\n"},
      {"msg_restored of a missing message changes nothing",
       {},
       {"msg_restored", R"({"msg_uuid":"gone"})"},
       {kMessages, kFullText},
       kMessagesBase,
       kMessagesBase},
      {"msg_purged removes the row and its full-text row",
       {},
       {"msg_purged", R"({"msg_uuid":"m1","rule_id":"ignored"})"},
       {kMessages, kFullText},
       kMessagesBase,
       "m2|Old|Binned|bob@y.org||200|60|1|6|r1|300|0|bob@y.org|y.org|6\n"},
  });
}

// Records of older writers carry no content digest; they still apply, and never erase a
// digest already known.
TEST_F(ApplyOpTest, ContentDigestOfMessages) {
  // The shared message query leaves these two columns out, so they are read here on their own.
  constexpr const char* kDigests =
      "SELECT msg_uuid, content_digest, content_size FROM messages ORDER BY 1";
  // Both are NULL because the base records carry no digest.
  const char* base = "m1|NULL|NULL\nm2|NULL|NULL\n";
  // The digest is the exception to the rule that a repeated msg_added overwrites with what it
  // lacks. In the second case m1 gets cd34 and 9 at sequence 10, and the record at 20, which has
  // neither, leaves both in place.
  Run({
      {"a record with a digest stores it",
       {},
       {"msg_added", R"({"msg_uuid":"m3","account_uuid":"a1","size_ciphertext":5,)"
                     R"("content_digest":"ab12","content_size":77})"},
       {kDigests},
       base,
       "m1|NULL|NULL\nm2|NULL|NULL\nm3|ab12|77\n"},
      {"a record without one over a known digest keeps it",
       {{"msg_added", R"({"msg_uuid":"m1","account_uuid":"a1","size_ciphertext":50,)"
                      R"("content_digest":"cd34","content_size":9})"}},
       {"msg_added", R"({"msg_uuid":"m1","account_uuid":"a1","size_ciphertext":50})"},
       {kDigests},
       "m1|cd34|9\nm2|NULL|NULL\n",
       "m1|cd34|9\nm2|NULL|NULL\n"},
  });
}

// When an item went to the bin: the record's deleted_at, else a rule's binned_at, else
// unknown (a record of an older writer); taking it out of the bin forgets it.
TEST_F(ApplyOpTest, DeletionTimes) {
  // Messages and files share one dump; sorting by the first column puts m1 and m2 ahead of x1.
  constexpr const char* kTimes =
      "SELECT msg_uuid, deleted_at FROM messages UNION ALL SELECT file_uuid, deleted_at FROM "
      "files ORDER BY 1";
  // m2 starts at 300, since its base msg_deleted has binned_at 300 and no deleted_at.
  const char* base = "m1|NULL\nm2|300\nx1|NULL\n";
  // The third case sets the two times apart on purpose: with binned_at 400 and deleted_at 401, the
  // result 401 shows that deleted_at takes precedence. With neither time the column stays NULL
  // although the message is binned, so NULL here does not mean that an item is live.
  Run({
      {"a user's deletion keeps its time",
       {},
       {"msg_deleted", R"({"msg_uuid":"m1","deleted_at":1700})"},
       {kTimes},
       base,
       "m1|1700\nm2|300\nx1|NULL\n"},
      {"a deletion without a time leaves it unknown",
       {},
       {"msg_deleted", R"({"msg_uuid":"m1"})"},
       {kTimes},
       base,
       base},
      {"a rule's binning with its own deleted_at keeps that",
       {},
       {"msg_deleted", R"({"msg_uuid":"m1","rule_id":"r1","binned_at":400,"deleted_at":401})"},
       {kTimes},
       base,
       "m1|401\nm2|300\nx1|NULL\n"},
      {"msg_restored forgets the time",
       {},
       {"msg_restored", R"({"msg_uuid":"m2"})"},
       {kTimes},
       base,
       "m1|NULL\nm2|NULL\nx1|NULL\n"},
      {"file_deleted keeps its time",
       {},
       {"file_deleted", R"({"file_uuid":"x1","deleted_at":1800})"},
       {kTimes},
       base,
       "m1|NULL\nm2|300\nx1|1800\n"},
      {"file_restored forgets it",
       {{"file_deleted", R"({"file_uuid":"x1","deleted_at":1800})"}},
       {"file_restored", R"({"file_uuid":"x1"})"},
       {kTimes},
       "m1|NULL\nm2|300\nx1|1800\n",
       base},
  });
}

// For files an absent folder_uuid means the top level, in file_added as well as in file_moved, and
// is stored as NULL. An absent name in file_moved, by contrast, keeps the present name.
TEST_F(ApplyOpTest, FileOps) {
  // A repeated file_added overwrites with what it lacks: mime and content_hash become NULL, and
  // updated_at becomes 6. Two things are kept: created_at stays 1 although the record says 5, and
  // a binned file keeps its deleted_seq of 10. A move to d2 succeeds though no record created that
  // folder. On restore the folder decides: when d1 was deleted, x1 goes to the top rather than
  // back into a binned folder.
  Run({
      {"file_added over an existing file keeps created_at",
       {},
       {"file_added",
        R"({"file_uuid":"x1","name":"b.txt","size_ciphertext":10,"created_at":5,"updated_at":6})"},
       {kFiles},
       kFilesBase,
       "x1|NULL|b.txt|NULL|10|1|6|NULL|NULL|20\n"},
      {"file_added keeps a binned file binned",
       {{"file_deleted", R"({"file_uuid":"x1"})"}},
       {"file_added",
        R"({"file_uuid":"x1","name":"a.txt","size_ciphertext":9,"created_at":1,"updated_at":3})"},
       {kFiles},
       "x1|d1|a.txt|text/plain|9|1|2|10|ab|10\n",
       "x1|NULL|a.txt|NULL|9|1|3|10|NULL|20\n"},
      {"file_moved to the top without a name keeps the name",
       {},
       {"file_moved", R"({"file_uuid":"x1","updated_at":7})"},
       {kFiles},
       kFilesBase,
       "x1|NULL|a.txt|text/plain|9|1|7|NULL|ab|20\n"},
      {"file_moved with a name renames",
       {},
       {"file_moved", R"({"file_uuid":"x1","folder_uuid":"d2","name":"c.txt","updated_at":7})"},
       {kFiles},
       kFilesBase,
       "x1|d2|c.txt|text/plain|9|1|7|NULL|ab|20\n"},
      {"file_deleted",
       {},
       {"file_deleted", R"({"file_uuid":"x1"})"},
       {kFiles},
       kFilesBase,
       "x1|d1|a.txt|text/plain|9|1|2|20|ab|20\n"},
      {"file_restored out of a deleted folder goes to the top",
       {{"folder_deleted", R"({"tree":"file","folder_uuid":"d1"})"}},
       {"file_restored", R"({"file_uuid":"x1"})"},
       {kFiles},
       "x1|d1|a.txt|text/plain|9|1|2|10|ab|10\n",
       "x1|NULL|a.txt|text/plain|9|1|2|NULL|ab|20\n"},
      {"file_restored into a live folder stays there",
       {{"file_deleted", R"({"file_uuid":"x1"})"}},
       {"file_restored", R"({"file_uuid":"x1"})"},
       {kFiles},
       "x1|d1|a.txt|text/plain|9|1|2|10|ab|10\n",
       "x1|d1|a.txt|text/plain|9|1|2|NULL|ab|20\n"},
      {"file_purged", {}, {"file_purged", R"({"file_uuid":"x1"})"}, {kFiles}, kFilesBase, ""},
  });
}

// The tree field selects the table, "mail" or "file", for creating, renaming and deleting alike. A
// repeated folder_created updates parent, name and account but leaves deleted_seq as it was, so it
// does not revive a deleted folder.
TEST_F(ApplyOpTest, FolderOps) {
  // Deleting a folder stamps its live contents with the same sequence, 20 here, and passes over
  // what was binned before: m2 keeps 6 and r1. Unlike msg_deleted, this path leaves the full-text
  // row of m1 in place, so a row in the index does not prove that a message is live. Binning goes
  // one level deep: d2 inside the deleted d1 stays live.
  Run({
      {"folder_created file folder with parent",
       {},
       {"folder_created", R"({"tree":"file","folder_uuid":"d2","parent_uuid":"d1","name":"Sub"})"},
       {kFileFolders},
       "d1|NULL|Docs|NULL|7\n",
       "d1|NULL|Docs|NULL|7\nd2|d1|Sub|NULL|20\n"},
      {"folder_created over a deleted mail folder keeps its tombstone",
       {{"folder_deleted", R"({"tree":"mail","folder_uuid":"Old"})"}},
       {"folder_created",
        R"({"tree":"mail","folder_uuid":"Old","parent_uuid":"INBOX","name":"Older","account_uuid":"a9"})"},
       {kMailFolders},
       "INBOX|a1|NULL|INBOX|NULL|2\nOld|a1|NULL|Old|10|10\n",
       "INBOX|a1|NULL|INBOX|NULL|2\nOld|a9|INBOX|Older|10|20\n"},
      {"folder_created mail folder without account stores the empty text",
       {},
       {"folder_created", R"({"tree":"mail","folder_uuid":"X","name":"X"})"},
       {kMailFolders},
       "INBOX|a1|NULL|INBOX|NULL|2\nOld|a1|NULL|Old|NULL|3\n",
       "INBOX|a1|NULL|INBOX|NULL|2\nOld|a1|NULL|Old|NULL|3\nX||NULL|X|NULL|20\n"},
      {"folder_renamed mail",
       {},
       {"folder_renamed", R"({"tree":"mail","folder_uuid":"INBOX","name":"Inbox"})"},
       {kMailFolders},
       "INBOX|a1|NULL|INBOX|NULL|2\nOld|a1|NULL|Old|NULL|3\n",
       "INBOX|a1|NULL|Inbox|NULL|20\nOld|a1|NULL|Old|NULL|3\n"},
      {"folder_renamed file",
       {},
       {"folder_renamed", R"({"tree":"file","folder_uuid":"d1","name":"Papers"})"},
       {kFileFolders},
       "d1|NULL|Docs|NULL|7\n",
       "d1|NULL|Papers|NULL|20\n"},
      {"folder_deleted mail bins its live messages but keeps the index",
       {},
       {"folder_deleted", R"({"tree":"mail","folder_uuid":"INBOX"})"},
       {kMailFolders, kMessages, kFullText},
       std::string("INBOX|a1|NULL|INBOX|NULL|2\nOld|a1|NULL|Old|NULL|3\n") + kMessagesBase,
       "INBOX|a1|NULL|INBOX|20|20\nOld|a1|NULL|Old|NULL|3\n"
       "m1|INBOX|Hello|Ann <Ann@X.org>|hi|100|50|0|20|NULL|NULL|0|ann@x.org|x.org|20\n"
       "m2|Old|Binned|bob@y.org||200|60|1|6|r1|300|0|bob@y.org|y.org|6\n"
       "fts|m1|hello|ann <ann@x.org>\n"},
      {"folder_deleted mail leaves already binned messages alone",
       {},
       {"folder_deleted", R"({"tree":"mail","folder_uuid":"Old"})"},
       {kMessages},
       "m1|INBOX|Hello|Ann <Ann@X.org>|hi|100|50|0|NULL|NULL|NULL|0|ann@x.org|x.org|4\n"
       "m2|Old|Binned|bob@y.org||200|60|1|6|r1|300|0|bob@y.org|y.org|6\n",
       "m1|INBOX|Hello|Ann <Ann@X.org>|hi|100|50|0|NULL|NULL|NULL|0|ann@x.org|x.org|4\n"
       "m2|Old|Binned|bob@y.org||200|60|1|6|r1|300|0|bob@y.org|y.org|6\n"},
      {"folder_deleted file bins its files, not subfolders",
       {{"folder_created",
         R"({"tree":"file","folder_uuid":"d2","parent_uuid":"d1","name":"Sub"})"}},
       {"folder_deleted", R"({"tree":"file","folder_uuid":"d1"})"},
       {kFileFolders, kFiles},
       std::string("d1|NULL|Docs|NULL|7\nd2|d1|Sub|NULL|10\n") + kFilesBase,
       "d1|NULL|Docs|20|20\nd2|d1|Sub|NULL|10\nx1|d1|a.txt|text/plain|9|1|2|20|ab|20\n"},
  });
}

// Account records replace the optional fields as a whole, so account_updated without a display
// name or provider sets both to NULL. The login address comes from account_added alone, and
// added_seq keeps its first value of 1 through later records.
TEST_F(ApplyOpTest, AccountAndCredentialOps) {
  // An account has its active credential swapped rather than collected: a credential_updated with
  // the new id c2 stamps c1 with revoked_seq 20 and adds c2 at 20. If the id is the same, the row
  // must end up active, with the new type and secret, revoked_seq NULL and its old added_seq. A
  // record without credential fields leaves c1 untouched, and credential_revoked names just the
  // account.
  Run({
      {"account_added again without credential updates the account only",
       {},
       {"account_added",
        R"({"account_uuid":"a1","display_name":"Ann B","email":"ann@x.org","requires_app_pw":true})"},
       {kAccounts, kCredentials},
       kAccountsBase,
       "a1|Ann B|ann@x.org|NULL|NULL|NULL|1|1|NULL|20\n"
       "cred|c1|a1|imap_password|x'0102'|NULL|1|NULL|1\n"},
      {"account_added with a device-bound credential",
       {},
       {"account_added",
        R"({"account_uuid":"a2","email":"b@y.org","credential_uuid":"c2",)"
        R"("credential_type":"app_password","secret_ciphertext":"/w==","device_id":"dev"})"},
       {kAccounts, kCredentials},
       kAccountsBase,
       "a1|Ann|ann@x.org|x|imap.x.org|993|0|1|NULL|1\n"
       "a2|NULL|b@y.org|NULL|NULL|NULL|0|20|NULL|20\n"
       "cred|c1|a1|imap_password|x'0102'|NULL|1|NULL|1\n"
       "cred|c2|a2|app_password|x'ff'|dev|20|NULL|20\n"},
      {"account_updated keeps the login",
       {},
       {"account_updated", R"({"account_uuid":"a1","host":"h","port":143})"},
       {kAccounts},
       "a1|Ann|ann@x.org|x|imap.x.org|993|0|1|NULL|1\n",
       "a1|NULL|ann@x.org|NULL|h|143|0|1|NULL|20\n"},
      {"account_removed revokes its credentials",
       {},
       {"account_removed", R"({"account_uuid":"a1"})"},
       {kAccounts, kCredentials},
       kAccountsBase,
       "a1|Ann|ann@x.org|x|imap.x.org|993|0|1|20|20\n"
       "cred|c1|a1|imap_password|x'0102'|NULL|1|20|20\n"},
      {"credential_updated replaces the active credential",
       {},
       {"credential_updated",
        R"({"account_uuid":"a1","credential_uuid":"c2","credential_type":"app_password",)"
        R"("secret_ciphertext":"AwQ="})"},
       {kCredentials},
       "cred|c1|a1|imap_password|x'0102'|NULL|1|NULL|1\n",
       "cred|c1|a1|imap_password|x'0102'|NULL|1|20|20\n"
       "cred|c2|a1|app_password|x'0304'|NULL|20|NULL|20\n"},
      {"credential_updated with the same uuid reactivates it",
       {},
       {"credential_updated",
        R"({"account_uuid":"a1","credential_uuid":"c1","credential_type":"app_password",)"
        R"("secret_ciphertext":"AwQ="})"},
       {kCredentials},
       "cred|c1|a1|imap_password|x'0102'|NULL|1|NULL|1\n",
       "cred|c1|a1|app_password|x'0304'|NULL|1|NULL|20\n"},
      {"credential_revoked",
       {},
       {"credential_revoked", R"({"account_uuid":"a1"})"},
       {kCredentials},
       "cred|c1|a1|imap_password|x'0102'|NULL|1|NULL|1\n",
       "cred|c1|a1|imap_password|x'0102'|NULL|1|20|20\n"},
  });
}

// A cursor without a folder is stored under the empty text, not NULL, so that a second record
// finds the same row instead of adding one. It replaces the whole position: uid_next 5 and
// history_id h1 turn into NULL when the next record brings only uidvalidity 9.
TEST_F(ApplyOpTest, CursorDeviceAndSettingOps) {
  Run({
      {"cursor_advanced for a folder",
       {},
       {"cursor_advanced",
        R"({"account_uuid":"a1","folder_uuid":"INBOX","uidvalidity":7,"uid_next":42})"},
       {kCursors},
       "",
       "a1|INBOX|7|42|NULL|20\n"},
      {"cursor_advanced of the root key updates its row",
       {{"cursor_advanced", R"({"account_uuid":"a1","uid_next":5,"history_id":"h1"})"}},
       {"cursor_advanced", R"({"account_uuid":"a1","uidvalidity":9})"},
       {kCursors},
       "a1||NULL|5|h1|10\n",
       "a1||9|NULL|NULL|20\n"},
      {"device_revoked",
       {},
       {"device_revoked", R"({"device_id":"d-1"})"},
       {kDevices},
       "d-1|Laptop|61|32|9|NULL|9\n",
       "d-1|Laptop|61|32|9|20|20\n"},
      {"device_paired again reactivates with the new key",
       {{"device_revoked", R"({"device_id":"d-1"})"}},
       {"device_paired", R"({"device_id":"d-1","public_key":")" + Key32('b') + R"("})"},
       {kDevices},
       "d-1|Laptop|61|32|9|10|10\n",
       "d-1|NULL|62|32|9|NULL|20\n"},
      {"retention_rule_set without folders stores null",
       {},
       {"retention_rule_set",
        R"({"rule_id":"r9","name":"Old mail","enabled":true,"max_age_days":30,)"
        R"("created_device_id":"dev","created_at":77})"},
       {kRules},
       "",
       "r9|Old mail|1|30|||null|dev|77|20\n"},
      {"retention_rule_set with an empty folder list",
       {},
       {"retention_rule_set", R"({"rule_id":"r9","name":"","enabled":false,"folders":[]})"},
       {kRules},
       "",
       "r9||0|0|||[]||0|20\n"},
      {"retention_rule_set update keeps creator and creation time",
       {{"retention_rule_set",
         R"({"rule_id":"r9","name":"A","enabled":true,"created_device_id":"dev1","created_at":5})"}},
       {"retention_rule_set",
        R"({"rule_id":"r9","name":"B","enabled":true,"sender_kind":"domain",)"
        R"("sender_value":"x.org","folders":["INBOX","A<B"],"created_device_id":"dev2",)"
        R"("created_at":6})"},
       {kRules},
       "r9|A|1|0|||null|dev1|5|10\n",
       "r9|B|1|0|domain|x.org|[\"INBOX\",\"A\\u003cB\"]|dev1|5|20\n"},
      {"retention_rule_deleted",
       {{"retention_rule_set", R"({"rule_id":"r9","name":"A","enabled":true})"}},
       {"retention_rule_deleted", R"({"rule_id":"r9"})"},
       {kRules},
       "r9|A|1|0|||null||0|10\n",
       ""},
      {"retention_config_set",
       {},
       {"retention_config_set", R"({"grace_days":7})"},
       {kSettings},
       "grace|30|0\npurge|0/90|0\n",
       "grace|7|20\npurge|0/90|0\n"},
      {"purge_config_set",
       {},
       {"purge_config_set", R"({"enabled":true,"older_than_days":30})"},
       {kSettings},
       "grace|30|0\npurge|0/90|0\n",
       "grace|30|0\npurge|1/30|20\n"},
  });
}

// Replays a whole log from sequence 1 over its own result, where the runner above repeats just one
// record. States in between may differ from the first pass, as m2 starts out restored and is
// binned again at 6, but the final rows must be the same.
TEST_F(StateTest, BatchAppliedTwiceGivesTheSameRows) {
  std::vector<Op> ops = BaseOps();
  // This takes sequence 10, right after the base records. It undoes the rule's binning, so the
  // replay runs its msg_added and msg_deleted over a message that is live and exempt.
  ops.push_back({"msg_restored", R"({"msg_uuid":"m2"})"});
  ops.push_back({"msg_moved", R"({"msg_uuid":"m1","folder_uuid":"Old"})"});
  // No revocation of c1: replaying account_added over a credential that a later record
  // revoked rewinds the credential's last_modified_seq (revocations only touch active
  // credentials), so a replayed log with both is not a fixed point.
  ops.push_back({"file_moved", R"({"file_uuid":"x1","name":"b.txt","updated_at":9})"});
  // Purging m1 and adding it again under the same id checks that nothing of the old message
  // remains: the second pass first recreates "Hello" at 4, then has to end with "Again" once more.
  ops.push_back({"msg_purged", R"({"msg_uuid":"m1"})"});
  ops.push_back({"msg_added", R"({"msg_uuid":"m1","account_uuid":"a1","subject":"Again",)"
                              R"("size_ciphertext":1})"});
  VL_ASSERT_OK(ApplyOps(ops, 1));
  std::string once = DumpAll();
  VL_ASSERT_OK(ApplyOps(ops, 1));
  EXPECT_EQ(DumpAll(), once);
  // m1 must have a single index row with the new subject, and m2 is indexed because its restore
  // came after its binning.
  EXPECT_EQ(Dump("SELECT msg_uuid, subject FROM messages_fts ORDER BY 1"), "m1|again\nm2|binned\n");
}

TEST_F(StateTest, CursorMovesWithTheBatchAndSkipsUnknownOps) {
  // A new database already has a cursor, sequence 0 with the genesis hash, so callers need no
  // special case for the first batch.
  VL_ASSERT_OK_AND_ASSIGN(auto fresh, db_->Cursor(ctx_));
  EXPECT_EQ(fresh.Seq, 0u);
  EXPECT_EQ(fresh.ChainHash, changelog::GenesisHash());
  // 64 hex digits are 32 bytes, the same length as the hashes made up below.
  EXPECT_EQ(base::HexEncode(changelog::GenesisHash()).size(), 64u);

  // The second payload is not JSON, which proves that the payload of an unknown op is not parsed:
  // parsing it would fail the batch.
  std::vector<changelog::Decoded> recs = {
      testutil::Record(
          1, {"msg_added", R"({"msg_uuid":"m1","account_uuid":"a","size_ciphertext":1})"}),
      testutil::Record(2, {"label_added", "not even json"}),
  };
  // The cursor is passed in next to the records and stored as given. Its hash, 32 bytes of 7, is
  // made up, so this call does not check it against the records.
  changelog::Cursor want{2, base::Bytes(32, 7)};
  VL_ASSERT_OK(db_->Apply(ctx_, recs, want));
  VL_ASSERT_OK_AND_ASSIGN(auto got, db_->Cursor(ctx_));
  EXPECT_EQ(got, want);
  EXPECT_EQ(Dump("SELECT count(*) FROM messages"), "1\n");

  // An empty batch still moves the cursor (a page of only skipped records).
  VL_ASSERT_OK(db_->Apply(ctx_, {}, changelog::Cursor{3, base::Bytes(32, 8)}));
  VL_ASSERT_OK_AND_ASSIGN(got, db_->Cursor(ctx_));
  EXPECT_EQ(got.Seq, 3u);
}

// A batch is all or nothing, for rows and cursor alike. The errors name the sequence and op of the
// failing record, which lets a caller find it in the log.
TEST_F(StateTest, FailingRecordRollsBackTheWholeBatch) {
  // This local type hides the Case used by the runner. The table covers failures at different
  // depths: payloads that do not parse or have the wrong type, unknown trees (the match is
  // case-sensitive, so "Mail" fails), secrets and keys that do not decode, and a credential type
  // turned down by the table's own CHECK constraint.
  struct Case {
    Op op;
    std::string error;  // exact text, or a prefix when it ends in "..."
  } cases[] = {
      {{"msg_added", "{not json"}, "statedb: apply seq 12 (msg_added): json: ..."},
      {{"msg_added", R"({"msg_uuid":5})"}, "statedb: apply seq 12 (msg_added): ..."},
      {{"msg_moved", "[]"}, "statedb: apply seq 12 (msg_moved): ..."},
      {{"folder_created", R"({"tree":"x","folder_uuid":"f","name":"n"})"},
       "statedb: apply seq 12 (folder_created): unknown folder tree \"x\""},
      {{"folder_renamed", R"({"folder_uuid":"f","name":"n"})"},
       "statedb: apply seq 12 (folder_renamed): unknown folder tree \"\""},
      {{"folder_deleted", R"({"tree":"Mail","folder_uuid":"f"})"},
       "statedb: apply seq 12 (folder_deleted): unknown folder tree \"Mail\""},
      {{"account_added", R"({"account_uuid":"a","credential_uuid":"c","credential_type":)"
                         R"("imap_password","secret_ciphertext":"!!"})"},
       "statedb: apply seq 12 (account_added): account credential secret: ..."},
      {{"credential_updated", R"({"account_uuid":"a","credential_uuid":"c",)"
                              R"("credential_type":"imap_password","secret_ciphertext":"%"})"},
       "statedb: apply seq 12 (credential_updated): credential secret: ..."},
      {{"credential_updated", R"({"account_uuid":"a","credential_uuid":"c",)"
                              R"("credential_type":"password","secret_ciphertext":"AQ=="})"},
       "statedb: apply seq 12 (credential_updated): CHECK constraint failed: ..."},
      {{"device_paired", R"({"device_id":"d","public_key":"?"})"},
       "statedb: apply seq 12 (device_paired): device pubkey: ..."},
      {{"retention_rule_set", R"({"rule_id":"r","name":"n","enabled":true,"folders":"INBOX"})"},
       "statedb: apply seq 12 (retention_rule_set): ..."},
  };
  // Applied once, outside the loop. There is no reset between cases: each one relies on the
  // rollback of the case before it.
  VL_ASSERT_OK(ApplyOps(BaseOps(), 1));
  for (const Case& c : cases) {
    // These cases have no name, so the payload identifies a failing one.
    SCOPED_TRACE(c.op.payload);
    std::string before = DumpAll();
    // A good record before and after the bad one: none of them may remain.
    auto st = ApplyOps({{"msg_moved", R"({"msg_uuid":"m1","folder_uuid":"Old"})"},
                        {"file_deleted", R"({"file_uuid":"x1"})"},
                        c.op,
                        {"msg_deleted", R"({"msg_uuid":"m1"})"}},
                       10);
    // The batch starts at 10, which puts the bad record at 12, the number in the expected errors.
    // This has to stop the test if the batch went through, because the lines below read the error.
    ASSERT_FALSE(st.has_value());
    if (c.error.ends_with("...")) {
      // Drops the three dots and checks that the message starts with the rest: rfind with position
      // 0 can match only at the front. The open part is detail reported by a lower layer, whose
      // wording is not fixed here.
      EXPECT_EQ(st.error().Text().rfind(c.error.substr(0, c.error.size() - 3), 0), 0u)
          << st.error().Text();
    } else {
      EXPECT_EQ(st.error().Text(), c.error);
    }
    EXPECT_EQ(DumpAll(), before);
    // The cursor has to stay at 9, the last base record, so that the same batch can be sent again.
    VL_ASSERT_OK_AND_ASSIGN(auto cur, db_->Cursor(ctx_));
    EXPECT_EQ(cur.Seq, 9u);
  }
}

TEST_F(StateTest, CanceledContextAppliesNothing) {
  base::Context ctx = ctx_.WithCancel();
  ctx.Cancel();
  // The batch is empty on purpose: an empty batch normally moves the cursor, so a cursor still at
  // 0 shows that cancellation is honoured even without records to apply.
  EXPECT_THAT(db_->Apply(ctx, {}, changelog::Cursor{5, {}}),
              base::testing::FailedWith(base::ErrCanceled));
  // Reads with the parent context, which cancelling the derived one leaves usable.
  VL_ASSERT_OK_AND_ASSIGN(auto cur, db_->Cursor(ctx_));
  EXPECT_EQ(cur.Seq, 0u);
}

TEST(PayloadTest, EncodeOmitsEmptyFieldsExceptAlwaysOnes) {
  // size_ciphertext is written even when 0, while the other unset fields, such as the subject, are
  // left out.
  EXPECT_EQ(changelog::Encode(changelog::MsgAddedPayload{.MsgUUID = "m", .AccountUUID = "a"}),
            R"({"msg_uuid":"m","account_uuid":"a","size_ciphertext":0})");
  EXPECT_EQ(changelog::Encode(changelog::PurgeConfigPayload{}),
            R"({"enabled":false,"older_than_days":0})");
  // An engaged but empty list differs from no list: it is written as [], and after decoding it
  // must still be present and empty. This is the difference the rule cases above see in the
  // database as [] and null.
  changelog::RetentionRulePayload rule{.RuleID = "r", .Folders = std::vector<std::string>{}};
  EXPECT_EQ(changelog::Encode(rule), R"({"rule_id":"r","name":"","enabled":false,"folders":[]})");
  changelog::RetentionRulePayload back;
  VL_ASSERT_OK(Decode(base::AsBytes(changelog::Encode(rule)), &back));
  ASSERT_TRUE(back.Folders.has_value());
  EXPECT_TRUE(back.Folders->empty());
  // Decodes into the same object, whose Folders still holds the empty list from before. A key
  // missing from the input must therefore reset the field, not leave the old value standing.
  VL_ASSERT_OK(Decode(base::AsBytes(R"({"rule_id":"r"})"), &back));
  EXPECT_FALSE(back.Folders.has_value());
}

}  // namespace
}  // namespace vellumark::statedb
