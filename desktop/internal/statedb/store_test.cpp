// Push state, chain head and snapshot images.
#include "base/json.h"
#include "base/testing.h"
#include "desktop/internal/statedb/state_testing.h"

namespace vellumark::statedb {

using base::sqlite::Conn;
namespace {

using base::testing::FailedWithText;
using testutil::Op;
using testutil::StateTest;

// Envelopes from this helper differ only in their uuid, so comparing a looked-up record with
// Envelope("r1") checks that the fixed fields survive storage as well as the id. The initializer
// is positional and must follow the field order of RecordEnvelope.
proto::RecordEnvelope Envelope(const std::string& uuid) {
  return proto::RecordEnvelope{0,
                               uuid,
                               "msg_added",
                               base::Bytes(32, 1),
                               base::Bytes(32, 2),
                               "dev",
                               base::Bytes{9, 8, 7},
                               base::Bytes(64, 3)};
}

// The fixture opens a new database for each test, so ids such as "o1" can be reused from test to
// test without clashing.
class PushStateTest : public StateTest {};

// Walks one object through unknown, pending, committed and pending again, checking both what
// Lookup reports and the raw row, since the row keeps columns that Lookup's result does not show
// here.
TEST_F(PushStateTest, TwoPhaseLifecycle) {
  VL_ASSERT_OK_AND_ASSIGN(auto unknown, db_->Lookup(ctx_, "o1"));
  // An id with no row is a successful lookup with the state Unknown, not an error.
  EXPECT_EQ(unknown.State, PushState::Unknown);

  VL_ASSERT_OK(db_->MarkPending(ctx_, {"o1", 1234}, Envelope("r1")));
  VL_ASSERT_OK_AND_ASSIGN(auto pending, db_->Lookup(ctx_, "o1"));
  EXPECT_EQ(pending.State, PushState::Pending);
  EXPECT_EQ(pending.Object.UUID, "o1");
  EXPECT_EQ(pending.Object.Size, 1234);
  EXPECT_EQ(pending.PendingRecord, Envelope("r1"));

  // Committing goes by object id and needs no record: size and record_uuid stay as MarkPending
  // wrote them, while the stored envelope is cleared to NULL and therefore reads back as a default
  // one.
  VL_ASSERT_OK(db_->MarkCommitted(ctx_, "o1", 77));
  VL_ASSERT_OK_AND_ASSIGN(auto committed, db_->Lookup(ctx_, "o1"));
  EXPECT_EQ(committed.State, PushState::Committed);
  EXPECT_EQ(committed.Object.Size, 1234);
  EXPECT_EQ(committed.PendingRecord, proto::RecordEnvelope{});
  // In the state column 1 is pending and 2 is committed.
  EXPECT_EQ(Dump("SELECT state, size, record_uuid, pending_record, seq FROM object_push_state"),
            "2|1234|r1|NULL|77\n");

  // Marking pending again (a rebuilt record) keeps the committed sequence column.
  VL_ASSERT_OK(db_->MarkPending(ctx_, {"o1", 99}, Envelope("r2")));
  // The second mark overwrites size and record_uuid but leaves seq at 77, so a non-null seq does
  // not prove that an object is committed; only the state column tells.
  EXPECT_EQ(Dump("SELECT state, size, record_uuid, seq FROM object_push_state"), "1|99|r2|77\n");
}

// ConfirmLanded finds objects by the uuid of their record, not by object id, and touches only
// those still pending.
TEST_F(PushStateTest, ConfirmLandedCommitsOnlyMatchingPendingObjects) {
  VL_ASSERT_OK(db_->MarkPending(ctx_, {"o1", 1}, Envelope("r1")));
  VL_ASSERT_OK(db_->MarkPending(ctx_, {"o2", 2}, Envelope("r2")));
  VL_ASSERT_OK(db_->MarkPending(ctx_, {"o3", 3}, Envelope("r3")));
  // o3 is committed at 5 beforehand so that the later {"r3", 11} can show that a committed row
  // keeps its first sequence.
  VL_ASSERT_OK(db_->MarkCommitted(ctx_, "o3", 5));
  // An empty list is valid input and must succeed without committing anything.
  VL_ASSERT_OK(db_->ConfirmLanded(ctx_, {}));
  // Of the three pairs only r1 takes effect, moving o1 to state 2 with seq 10. r3 belongs to a
  // committed object, and "other" matches no row, which is not an error. o2 is not listed, so it
  // stays pending with its envelope kept for a later attempt.
  VL_ASSERT_OK(db_->ConfirmLanded(ctx_, {{"r1", 10}, {"r3", 11}, {"other", 12}}));
  EXPECT_EQ(Dump("SELECT object_uuid, state, seq, pending_record IS NULL FROM object_push_state "
                 "ORDER BY 1"),
            "o1|2|10|1\no2|1|NULL|0\no3|2|5|1\n");
}

// The end of an append in one transaction: the sequence noted as seen (never lowered),
// the landed objects committed, the head moved; an empty `landed` only moves the head.
TEST_F(PushStateTest, LandedNotesConfirmsAndAdvancesTogether) {
  VL_ASSERT_OK(db_->MarkPending(ctx_, {"o1", 1}, Envelope("r1")));
  VL_ASSERT_OK(db_->MarkPending(ctx_, {"o2", 2}, Envelope("r2")));
  // Two different hashes let the head checks tell which of the two Landed calls wrote last.
  const base::Bytes h1(32, 1), h2(32, 2);
  VL_ASSERT_OK(db_->Landed(ctx_, {{"r1", 7}}, h1, 7));
  EXPECT_EQ(Dump("SELECT object_uuid, state, seq FROM object_push_state ORDER BY 1"),
            "o1|2|7\no2|1|NULL\n");
  VL_ASSERT_OK_AND_ASSIGN(auto head, db_->Head(ctx_));
  EXPECT_EQ(head, (std::pair<base::Bytes, uint64_t>{h1, 7}));
  VL_ASSERT_OK_AND_ASSIGN(uint64_t seen, db_->HighestSeen(ctx_));
  EXPECT_EQ(seen, 7u);

  // Noting 20 first puts the highest seen sequence ahead of the head. Landing at 9 then moves the
  // head to 9 while the seen value stays at max(20, 9) = 20, so the two may differ.
  VL_ASSERT_OK(db_->NoteSeen(ctx_, 20));
  VL_ASSERT_OK(db_->Landed(ctx_, {}, h2, 9));
  VL_ASSERT_OK_AND_ASSIGN(head, db_->Head(ctx_));
  EXPECT_EQ(head, (std::pair<base::Bytes, uint64_t>{h2, 9}));
  VL_ASSERT_OK_AND_ASSIGN(seen, db_->HighestSeen(ctx_));
  EXPECT_EQ(seen, 20u);
  // 2^63 is one more than the largest signed 64-bit integer, which is the widest integer SQLite
  // stores, so the call must fail. The dump after it shows o2 still pending: the confirmation of
  // r2 must not survive when another part of the same call fails. The one is widened to uint64_t
  // before the shift because shifting a plain int by 63 is undefined.
  EXPECT_FALSE(db_->Landed(ctx_, {{"r2", 10}}, h2, uint64_t{1} << 63).has_value());
  EXPECT_EQ(Dump("SELECT object_uuid, state FROM object_push_state ORDER BY 1"), "o1|2\no2|1\n");
}

TEST_F(PushStateTest, OddStoredStates) {
  {
    // Raw SQL plants rows in chosen odd shapes. The inner block ends the life of the connection
    // before the lookups below run.
    Conn c = db_->Acquire();
    VL_ASSERT_OK(
        c.Exec("INSERT INTO object_push_state (object_uuid, state, size, pending_record) VALUES "
               "('weird', 7, 1, NULL), ('empty', 1, 5, NULL), ('broken', 1, 5, '{\"seq\":'), "
               "('wrongtype', 1, 5, '{\"seq\":\"x\"}')"));
  }
  // A state number outside the known ones, here 7, reads as Unknown instead of failing the lookup.
  VL_ASSERT_OK_AND_ASSIGN(auto weird, db_->Lookup(ctx_, "weird"));
  EXPECT_EQ(weird.State, PushState::Unknown);
  // A pending row without a stored envelope is still Pending and yields a default envelope, so a
  // caller cannot take Pending to mean that a usable record exists.
  VL_ASSERT_OK_AND_ASSIGN(auto empty, db_->Lookup(ctx_, "empty"));
  EXPECT_EQ(empty.State, PushState::Pending);
  EXPECT_EQ(empty.PendingRecord, proto::RecordEnvelope{});
  // One value is cut-off JSON and the other is well-formed JSON with a string for seq. Both must
  // surface as the same kind of error and not as an empty record, unlike the NULL case above.
  for (const char* id : {"broken", "wrongtype"}) {
    auto r = db_->Lookup(ctx_, id);
    ASSERT_FALSE(r.has_value()) << id;
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // parser's own wording free.
    EXPECT_EQ(r.error().Text().rfind("statedb: decode pending record: ", 0), 0u)
        << r.error().Text();
  }
}

TEST_F(PushStateTest, ChainHead) {
  // A new database has no head of its own yet and reports the genesis hash at sequence 0, so
  // callers need no special case for the first append.
  VL_ASSERT_OK_AND_ASSIGN(auto head, db_->Head(ctx_));
  EXPECT_EQ(head.first, changelog::GenesisHash());
  EXPECT_EQ(head.second, 0u);
  base::Bytes h(32, 0xab);
  VL_ASSERT_OK(db_->Advance(ctx_, h, 5));
  VL_ASSERT_OK_AND_ASSIGN(head, db_->Head(ctx_));
  EXPECT_EQ(head.first, h);
  EXPECT_EQ(head.second, 5u);
  // A head without a hash reads as genesis at sequence 0.
  VL_ASSERT_OK(db_->Advance(ctx_, {}, 6));
  VL_ASSERT_OK_AND_ASSIGN(head, db_->Head(ctx_));
  EXPECT_EQ(head.first, changelog::GenesisHash());
  EXPECT_EQ(head.second, 0u);
  // The apply cursor is separate from the head.
  VL_ASSERT_OK_AND_ASSIGN(auto cur, db_->Cursor(ctx_));
  EXPECT_EQ(cur.Seq, 0u);
}

// Pins the digest as a literal. The head test compares with GenesisHash() itself and would not
// notice if that value changed.
TEST(GenesisTest, IsTheHashOfTheGenesisText) {
  // sha256sum of the 16 bytes "chain/v1/genesis".
  EXPECT_EQ(base::HexEncode(changelog::GenesisHash()),
            "7804492024f3df365f1536527e9b56ed9e96ce385162d0bde8eaf08c81e10dfe");
}

// Rows of the eight image tables, in the columns the image carries, plus the sender
// columns derived from them.
std::string ImageRows(DB& db) {
  // Two databases with equal content must give equal text, so each query is ordered by key. The
  // messages columns are named one by one because rule_id, binned_at and retention_exempt are not
  // carried by the image. For the full-text rows the dump records whether the rowid matches its
  // message, not the rowid itself, which may differ between databases.
  std::string out;
  Conn c = db.Acquire();
  for (const char* q :
       {"SELECT * FROM devices ORDER BY 1", "SELECT * FROM accounts ORDER BY 1",
        "SELECT * FROM credentials ORDER BY 1", "SELECT * FROM mail_folders ORDER BY 1",
        "SELECT msg_uuid, account_uuid, folder_uuid, rfc822_message_id, subject, sender, snippet, "
        "sent_at, size_ciphertext, has_attachment, deleted_seq, last_modified_seq, sender_addr, "
        "sender_domain FROM messages ORDER BY 1",
        "SELECT * FROM sync_cursors ORDER BY 1, 2", "SELECT * FROM file_folders ORDER BY 1",
        "SELECT * FROM files ORDER BY 1",
        "SELECT f.msg_uuid, f.subject, f.sender, f.snippet, f.rowid = m.rowid FROM messages_fts f "
        "JOIN messages m ON m.msg_uuid = f.msg_uuid ORDER BY 1"}) {
    // The first 40 characters of the query label each block, so a failed comparison shows which
    // table differs; substr simply stops early for shorter queries.
    out += std::string(q).substr(0, 40) + "\n" + testutil::Dump(c, q);
  }
  return out;
}

// Tests here build their source state through ApplyOps, so the image is made from rows that
// records produced.
class SnapshotTest : public StateTest {};

TEST_F(SnapshotTest, ImageRoundTripsBetweenTwoDatabases) {
  VL_ASSERT_OK(db_->SeedRootDevice(ctx_, "root", base::Bytes(32, 1), "this device"));
  // The 17 ops cover live and deleted or revoked rows: mail folders, messages, files and devices
  // have one of each. Sparse records such as a2 and f2 exercise absent fields, and m1 carries a
  // non-ASCII subject and a negative time.
  VL_ASSERT_OK(ApplyOps(
      {{"account_added", R"({"account_uuid":"a1","display_name":"Ann","email":"a@x.org",)"
                         R"("port":993,"requires_app_pw":true,"credential_uuid":"c1",)"
                         R"("credential_type":"imap_password","secret_ciphertext":"AQI=",)"
                         R"("device_id":"root"})"},
       {"account_added", R"({"account_uuid":"a2"})"},
       {"folder_created",
        R"({"tree":"mail","folder_uuid":"INBOX","name":"INBOX","account_uuid":"a1"})"},
       {"folder_created",
        R"({"tree":"mail","folder_uuid":"Gone","name":"Gone","account_uuid":"a1"})"},
       {"folder_deleted", R"({"tree":"mail","folder_uuid":"Gone"})"},
       {"msg_added", R"({"msg_uuid":"m1","account_uuid":"a1","folder_uuid":"INBOX",)"
                     R"("rfc822_message_id":"<1@x>","subject":"Șir <b>","sender":"Ann <A@X.org>",)"
                     R"("snippet":"hi","sent_at":-62135596800,"size_ciphertext":5,)"
                     R"("has_attachment":true})"},
       {"msg_added", R"({"msg_uuid":"m2","account_uuid":"a1","subject":"binned",)"
                     R"("size_ciphertext":6})"},
       {"msg_deleted", R"({"msg_uuid":"m2","rule_id":"r","binned_at":5})"},
       {"cursor_advanced", R"({"account_uuid":"a1","uid_next":3})"},
       {"cursor_advanced", R"({"account_uuid":"a1","folder_uuid":"INBOX","uidvalidity":1,)"
                           R"("uid_next":9,"history_id":"h"})"},
       {"folder_created", R"({"tree":"file","folder_uuid":"d1","name":"Docs"})"},
       {"file_added", R"({"file_uuid":"f1","folder_uuid":"d1","name":"a","mime":"x/y",)"
                      R"("size_ciphertext":1,"created_at":2,"updated_at":3,"content_hash":"ab"})"},
       {"file_added", R"({"file_uuid":"f2","name":"b","size_ciphertext":1,"created_at":2,)"
                      R"("updated_at":3})"},
       {"file_deleted", R"({"file_uuid":"f2"})"},
       {"device_paired", R"({"device_id":"p1","public_key":")" + testutil::Key32('p') + R"("})"},
       {"device_revoked", R"({"device_id":"p1"})"},
       {"retention_rule_set", R"({"rule_id":"r","name":"n","enabled":true})"}},
      1));
  VL_ASSERT_OK_AND_ASSIGN(auto image, db_->SnapshotImage(ctx_));
  // Seventeen ops starting at 1 end at 17, and ApplyOps fills the 32-byte hash with that same
  // number.
  EXPECT_EQ(image.second.Seq, 17u);
  EXPECT_EQ(image.second.ChainHash, base::Bytes(32, 17));

  // The target holds rows of its own, a retention rule and push state, all but the
  // latter two replaced by the image.
  testutil::TempDir other_dir;
  // Declared after other_dir, so the database is destroyed before the folder that holds its file.
  VL_ASSERT_OK_AND_ASSIGN(auto other, DB::Open(other_dir.Path("other.db")));
  std::vector<changelog::Decoded> junk = {
      testutil::Record(1, {"msg_added", R"({"msg_uuid":"zz","account_uuid":"q","subject":"old",)"
                                        R"("size_ciphertext":1})"}),
      testutil::Record(2,
                       {"retention_rule_set", R"({"rule_id":"keep","name":"k","enabled":true})"}),
      testutil::Record(3, {"account_added", R"({"account_uuid":"q"})"})};
  // Leaves the target with a cursor of its own at 3, which the load below has to replace.
  VL_ASSERT_OK(other->Apply(ctx_, junk, changelog::Cursor{3, base::Bytes(32, 3)}));
  VL_ASSERT_OK(other->MarkPending(ctx_, {"o", 1}, Envelope("r")));

  base::Bytes hash(32, 0x5a);
  // The sequence and hash passed here become the target's cursor, not the 17 written inside the
  // image; 40 is chosen to differ from both 17 and 3.
  VL_ASSERT_OK(other->LoadSnapshot(ctx_, image.first, 40, hash));
  EXPECT_EQ(ImageRows(*other), ImageRows(*db_));
  VL_ASSERT_OK_AND_ASSIGN(auto cur, other->Cursor(ctx_));
  EXPECT_EQ(cur, (changelog::Cursor{40, hash}));
  {
    Conn c = other->Acquire();
    EXPECT_EQ(testutil::Dump(c, "SELECT rule_id FROM retention_rules"), "keep\n");
    EXPECT_EQ(testutil::Dump(c, "SELECT object_uuid FROM object_push_state"), "o\n");
    // Only the live message is searchable, and binning columns did not travel.
    EXPECT_EQ(testutil::Dump(c, "SELECT msg_uuid FROM messages_fts"), "m1\n");
    EXPECT_EQ(testutil::Dump(c,
                             "SELECT msg_uuid, rule_id, binned_at, retention_exempt, "
                             "sender_addr FROM messages ORDER BY 1"),
              "m1|NULL|NULL|0|a@x.org\nm2|NULL|NULL|0|NULL\n");
  }
  // The plain "sir" must find the subject "Șir <b>", so the index filled by the load ignores case
  // and diacritics just as for applied records.
  VL_ASSERT_OK_AND_ASSIGN(auto hits, other->SearchMessages(ctx_, "sir", 0));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].SentAt, -62135596800);

  // Publishing from the loaded database gives the same tables again.
  VL_ASSERT_OK_AND_ASSIGN(auto again, other->SnapshotImage(ctx_));
  auto a = base::ParseJSON(base::AsText(image.first));
  auto b = base::ParseJSON(base::AsText(again.first));
  ASSERT_TRUE(a.has_value() && b.has_value());
  // The two images differ by design in these keys, 17 against 40 and their hashes, so they are
  // removed before the rest is compared.
  a->erase("seq");
  a->erase("chain_hash");
  b->erase("seq");
  b->erase("chain_hash");
  EXPECT_EQ(*a, *b);
}

// Fixes the key names and their order, which are the format that images are exchanged in; renaming
// or reordering a key breaks this test.
TEST_F(SnapshotTest, ImageHasTheDocumentedKeys) {
  // The eight ops give every list at least one element, because element_keys looks at element 0.
  // The credential comes from account_added, which has no op of its own here.
  VL_ASSERT_OK(ApplyOps(
      {{"msg_added", R"({"msg_uuid":"m1","account_uuid":"a1","size_ciphertext":5})"},
       {"account_added", R"({"account_uuid":"a1","credential_uuid":"c","credential_type":)"
                         R"("imap_password","secret_ciphertext":"AQI="})"},
       {"file_added",
        R"({"file_uuid":"f","name":"n","size_ciphertext":1,"created_at":1,"updated_at":1})"},
       {"folder_created", R"({"tree":"file","folder_uuid":"d","name":"n"})"},
       {"folder_created", R"({"tree":"mail","folder_uuid":"m","name":"n"})"},
       {"msg_folder_added", R"({"msg_uuid":"m1","folder_uuid":"m"})"},
       {"cursor_advanced", R"({"account_uuid":"a1"})"},
       {"device_paired", R"({"device_id":"p","public_key":")" + testutil::Key32('p') + R"("})"}},
      1));
  VL_ASSERT_OK_AND_ASSIGN(auto image, db_->SnapshotImage(ctx_));
  auto text = std::string(base::AsText(image.first));
  // OrderedJson keeps keys in the order of the text; a sorting JSON type would hide a change of
  // order.
  auto doc = base::OrderedJson::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre(
                        "seq", "chain_hash", "devices", "accounts", "credentials", "mail_folders",
                        "messages", "message_folders", "sync_cursors", "file_folders", "files"));
  // Joins the keys of a list's first element, each followed by a space, which is why the expected
  // strings end in one.
  auto element_keys = [&](const char* list) {
    std::string out;
    for (auto& [k, v] : doc[list][0].items()) out += k + " ";
    return out;
  };
  EXPECT_EQ(element_keys("devices"), "DeviceID Name PubKey AddedSeq RevokedSeq LastModifiedSeq ");
  EXPECT_EQ(element_keys("accounts"),
            "AccountUUID DisplayName Email Provider Host Port RequiresAppPW AddedSeq DeletedSeq "
            "LastModifiedSeq ");
  EXPECT_EQ(element_keys("credentials"),
            "CredentialUUID AccountUUID CredentialType SecretCiphertext DeviceID AddedSeq "
            "RevokedSeq LastModifiedSeq ");
  EXPECT_EQ(element_keys("mail_folders"),
            "FolderUUID AccountUUID ParentUUID Name DeletedSeq LastModifiedSeq ");
  EXPECT_EQ(element_keys("messages"),
            "MsgUUID AccountUUID FolderUUID RFC822MessageID Subject Sender Snippet SentAt "
            "SizeCiphertext HasAttachment DeletedSeq LastModifiedSeq ");
  EXPECT_EQ(element_keys("message_folders"), "MsgUUID FolderUUID LastModifiedSeq ");
  EXPECT_EQ(element_keys("sync_cursors"),
            "AccountUUID FolderUUID UIDValidity UIDNext HistoryID LastModifiedSeq ");
  EXPECT_EQ(element_keys("file_folders"), "FolderUUID ParentUUID Name DeletedSeq LastModifiedSeq ");
  EXPECT_EQ(element_keys("files"),
            "FileUUID FolderUUID Name MIME SizeCiphertext CreatedAt UpdatedAt DeletedSeq "
            "LastModifiedSeq ContentHash ");
  EXPECT_EQ(doc["credentials"][0]["SecretCiphertext"], "AQI=");
  // m1 was put in folder "m" by msg_folder_added, but its own FolderUUID stays unset. Unset values
  // are written as "" and 0 here, not as null.
  EXPECT_EQ(doc["messages"][0]["FolderUUID"], "");
  EXPECT_EQ(doc["messages"][0]["DeletedSeq"], 0);
  // The last of the eight ops has sequence 8, so the hash is 32 bytes of 8, written as base64.
  EXPECT_EQ(doc["chain_hash"], base::Base64Encode(base::Bytes(32, 8)));
}

// A load must be all or nothing, whether it fails while decoding or while inserting.
TEST_F(SnapshotTest, BadImageChangesNothing) {
  VL_ASSERT_OK(
      ApplyOps({{"msg_added", R"({"msg_uuid":"m1","account_uuid":"a1","size_ciphertext":5})"}}, 1));
  // The text covers the full-text rows and log_apply_state too, so a half-finished load shows up
  // even if the message rows look right.
  std::string before = DumpAll();
  struct Case {
    std::string image;
    std::string error_prefix;
  } cases[] = {
      {"{", "statedb: decode snapshot image: json: "},
      {"[1]", "statedb: decode snapshot image: image is not a JSON object"},
      {R"({"devices":{}})", "statedb: decode snapshot image: devices is not a list"},
      {R"({"messages":[{"MsgUUID":"x","AccountUUID":"a","SizeCiphertext":"big"}]})",
       "statedb: decode snapshot image: messages: "},
      {R"({"devices":[{"DeviceID":"d","PubKey":"!!"}]})",
       "statedb: decode snapshot image: devices: "},
      // Rows that break a constraint fail on insert, after the tables were cleared.
      {R"({"messages":[{"MsgUUID":"x","AccountUUID":"a"},{"MsgUUID":"x","AccountUUID":"a"}]})",
       "UNIQUE constraint failed: messages.msg_uuid"},
  };
  // The cases share one database, so each one relies on the previous failure having left it
  // untouched. The last is the strictest: its duplicate MsgUUID is noticed only after the old rows
  // were deleted, so equality there means the deletion was rolled back.
  for (const Case& c : cases) {
    auto st = db_->LoadSnapshot(ctx_, base::AsBytes(c.image), 99, base::Bytes(32, 9));
    ASSERT_FALSE(st.has_value()) << c.image;
    EXPECT_EQ(st.error().Text().rfind(c.error_prefix, 0), 0u) << st.error().Text();
    EXPECT_EQ(DumpAll(), before) << c.image;
  }
}

}  // namespace
}  // namespace vellumark::statedb
