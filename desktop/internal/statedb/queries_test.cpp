/*
 * Checks what the queries of the state database return, row by row. Each test applies records
 * through ApplyOps, whose last argument is the sequence number of the first record, and then
 * compares the results of queries on db_ with exact views, ordered ids or counts. Records of a
 * batch take effect in order, so a delete stands after the add it refers to, and a later batch
 * starts at a higher number. Small helpers build message records and reduce rows to ids or names.
 * The last test reads from several threads while batches are being written.
 */
#include <map>
#include <thread>

#include "base/format.h"
#include "base/testing.h"
#include "desktop/internal/changelog/payloads.h"
#include "desktop/internal/statedb/state_testing.h"

namespace vellumark::statedb {
namespace {

using base::testing::FailedWith;
using testutil::Op;
using testutil::StateTest;

// The id feeds two other fields: it is repeated in the snippet, and only "m2" gets an attachment,
// so a test that uses the id m2 gets that flag with it. The size is always 100. The designated
// initializers have to keep the member order of the payload struct.
Op Msg(const std::string& uuid, const std::string& folder, int64_t sent_at,
       const std::string& subject = "", const std::string& sender = "",
       const std::string& account = "a1") {
  return {"msg_added",
          changelog::Encode(changelog::MsgAddedPayload{.MsgUUID = uuid,
                                                       .AccountUUID = account,
                                                       .FolderUUID = folder,
                                                       .Subject = subject,
                                                       .Sender = sender,
                                                       .Snippet = "snippet of " + uuid,
                                                       .SentAt = sent_at,
                                                       .SizeCiphertext = 100,
                                                       .HasAttachment = uuid == "m2"})};
}

// Keeps the order of the rows, so ElementsAre on the result checks both which messages came back
// and how they were sorted.
std::vector<std::string> UUIDs(const std::vector<MessageView>& v) {
  std::vector<std::string> out;
  for (const auto& m : v) out.push_back(m.UUID);
  return out;
}

std::vector<std::string> Names(const std::vector<FileView>& v) {
  std::vector<std::string> out;
  for (const auto& f : v) out.push_back(f.Name);
  return out;
}

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Adds nothing to the fixture and only gives these tests a suite name of their own; db_ and ctx_
// are inherited.
class QueryTest : public StateTest {};

TEST_F(QueryTest, AllFoldersListMergesAccountsInDateOrder) {
  // Three accounts with interleaved dates; a binned message of one account is hidden.
  std::vector<Op> ops;
  // i % 3 deals the messages out to acct0, acct1 and acct2 in turn, so neighbouring dates belong
  // to different accounts. A list that put one account after another would fail the checks below.
  // Dates run from 1000 to 1029 without a repeat, which leaves one possible order.
  for (int i = 0; i < 30; ++i) {
    std::string account = "acct" + std::to_string(i % 3);
    ops.push_back(Msg("x" + std::to_string(100 + i), "INBOX", 1000 + i, "", "", account));
  }
  // x128 is the second newest message, so hiding it changes the first page: x127 has to move up to
  // second place.
  ops.push_back({"msg_deleted", R"({"msg_uuid":"x128"})"});
  VL_ASSERT_OK(ApplyOps(ops, 1));

  VL_ASSERT_OK_AND_ASSIGN(auto first, db_->ListMessages(ctx_, "", 4, 0));
  EXPECT_THAT(UUIDs(first), ElementsAre("x129", "x127", "x126", "x125"));
  // 29 messages stay visible, at offsets 0 to 28. Offset 26 therefore starts the last three, and
  // 29 is the first offset past the end, which gives an empty list and not an error. If the hidden
  // message still counted towards the offset, this page would shift.
  VL_ASSERT_OK_AND_ASSIGN(auto later, db_->ListMessages(ctx_, "", 3, 26));
  EXPECT_THAT(UUIDs(later), ElementsAre("x102", "x101", "x100"));
  VL_ASSERT_OK_AND_ASSIGN(auto past_end, db_->ListMessages(ctx_, "", 10, 29));
  EXPECT_THAT(past_end, IsEmpty());
  VL_ASSERT_OK_AND_ASSIGN(auto whole, db_->ListMessages(ctx_, "", 100, 0));
  ASSERT_EQ(whole.size(), 29u);
  for (size_t i = 1; i < whole.size(); ++i) EXPECT_GT(whole[i - 1].SentAt, whole[i].SentAt);
}

TEST_F(QueryTest, MessageListsOrderLimitAndRecycleBin) {
  std::vector<Op> ops;
  // Odd numbers go to INBOX and even ones to Sent, 60 each, with dates 1001 to 1120. The four
  // messages added after the loop are newer than all of these, so they come first wherever they
  // are shown.
  for (int i = 1; i <= 120; ++i) {
    ops.push_back(Msg("n" + std::to_string(1000 + i), i % 2 ? "INBOX" : "Sent", 1000 + i));
  }
  ops.push_back(Msg("m1", "INBOX", 5000, "Top"));
  ops.push_back(Msg("m2", "", 4000, "No folder"));
  ops.push_back(Msg("m3", "INBOX", 6000, "Binned first"));
  ops.push_back(Msg("m4", "INBOX", 7000, "Binned second"));
  ops.push_back({"msg_deleted", R"({"msg_uuid":"m3"})"});
  ops.push_back({"msg_deleted", R"({"msg_uuid":"m4"})"});
  VL_ASSERT_OK(ApplyOps(ops, 1));

  // 122 messages are visible, so the default limit really cuts this list.
  VL_ASSERT_OK_AND_ASSIGN(auto all, db_->ListMessages(ctx_, "", 0, 0));
  ASSERT_EQ(all.size(), 100u);  // limit 0 means 100
  EXPECT_EQ(all[0].UUID, "m1");
  EXPECT_EQ(all[1].UUID, "m2");  // messages without folder are part of "all folders"
  EXPECT_EQ(all[2].UUID, "n1120");
  for (size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i - 1].SentAt, all[i].SentAt);

  // m1, dated 5000, takes offset 0 of INBOX, so offset 1 starts at n1119. The ids then go down in
  // steps of two because the even numbers are in Sent.
  VL_ASSERT_OK_AND_ASSIGN(auto page, db_->ListMessages(ctx_, "INBOX", 3, 1));
  EXPECT_THAT(UUIDs(page), ElementsAre("n1119", "n1117", "n1115"));
  VL_ASSERT_OK_AND_ASSIGN(auto whole, db_->ListMessages(ctx_, "INBOX", 500, 0));
  EXPECT_EQ(whole.size(), 61u);  // 60 odd ones and m1; the binned ones are hidden
  // An unknown folder gives an empty list, not an error.
  VL_ASSERT_OK_AND_ASSIGN(auto none, db_->ListMessages(ctx_, "Nope", 10, 0));
  EXPECT_THAT(none, IsEmpty());

  VL_ASSERT_OK_AND_ASSIGN(auto bin, db_->ListDeletedMessages(ctx_, 0));
  EXPECT_THAT(UUIDs(bin), ElementsAre("m4", "m3"));  // most recently deleted first
  VL_ASSERT_OK_AND_ASSIGN(bin, db_->ListDeletedMessages(ctx_, 1));
  EXPECT_THAT(UUIDs(bin), ElementsAre("m4"));

  VL_ASSERT_OK_AND_ASSIGN(auto m2, db_->GetMessage(ctx_, "m2"));
  EXPECT_EQ(m2,
            (MessageView{"m2", "a1", "", "No folder", "", "snippet of m2", 4000, 100, true, ""}));
  // A binned message fails in the same way as one that never existed. MessageState, below, is what
  // tells the two apart.
  EXPECT_THAT(db_->GetMessage(ctx_, "m3"), FailedWith(ErrNotFound));
  EXPECT_THAT(db_->GetMessage(ctx_, "zz"), FailedWith(ErrNotFound));

  // The first flag says that the message is known, the second that it is binned. An unknown id is
  // a successful result with both flags false.
  VL_ASSERT_OK_AND_ASSIGN(auto s3, db_->MessageState(ctx_, "m3"));
  EXPECT_EQ(s3, (ItemState{true, true}));
  VL_ASSERT_OK_AND_ASSIGN(auto s1, db_->MessageState(ctx_, "m1"));
  EXPECT_EQ(s1, (ItemState{true, false}));
  VL_ASSERT_OK_AND_ASSIGN(auto sz, db_->MessageState(ctx_, "zz"));
  EXPECT_EQ(sz, (ItemState{false, false}));

  // Binned messages are left out, and messages without a folder are counted under the empty key.
  // The sum 1 + 61 + 60 = 122 has to agree with the count for the account, since all messages here
  // belong to a1.
  VL_ASSERT_OK_AND_ASSIGN(auto counts, db_->MessageCountsByFolder(ctx_));
  EXPECT_EQ(counts.Total, (std::map<std::string, int64_t>{{"", 1}, {"INBOX", 61}, {"Sent", 60}}));
  VL_ASSERT_OK_AND_ASSIGN(auto n, db_->MessageCountForAccount(ctx_, "a1"));
  EXPECT_EQ(n, 122);
  VL_ASSERT_OK_AND_ASSIGN(auto ids, db_->AccountMessageUUIDs(ctx_, "a1"));
  EXPECT_EQ(ids.size(), 124u);  // tombstoned ones included
}

TEST_F(QueryTest, SearchFoldsDiacriticsAndHidesBinnedMessages) {
  // m1 writes the name with a comma below the S and m2 with a cedilla, which are different letters
  // in Unicode; both have to fold to a plain s. The name is in the subject of m1 but in the sender
  // of m2, so a word without an operator must be looked up in both. m4 is added, binned and added
  // again, which brings it back into the index without lifting the deletion.
  VL_ASSERT_OK(ApplyOps({Msg("m1", "INBOX", 100, "Întâlnire cu Ștefan", "Ana <ana@x.ro>"),
                         Msg("m2", "INBOX", 300, "Raport", "Ştefan Popescu <s@x.ro>"),
                         Msg("m3", "INBOX", 200, "stefan again", "x@y.z"),
                         Msg("m4", "INBOX", 400, "Stefan binned", "x@y.z"),
                         {"msg_deleted", R"({"msg_uuid":"m4","rule_id":"r","binned_at":1})"},
                         Msg("m4", "INBOX", 400, "Stefan binned", "x@y.z")},
                        1));
  // m4 is binned but back in the index (msg_added re-indexes): still never shown.
  EXPECT_EQ(Dump("SELECT count(*) FROM messages_fts"), "4\n");
  // Hits come newest first, by the dates 300, 200 and 100. m4, dated 400, would lead the list if
  // the search relied on the index alone.
  VL_ASSERT_OK_AND_ASSIGN(auto hits, db_->SearchMessages(ctx_, "stefan", 0));
  EXPECT_THAT(UUIDs(hits), ElementsAre("m2", "m3", "m1"));
  // All words are required, and only m1 has the first one.
  VL_ASSERT_OK_AND_ASSIGN(hits, db_->SearchMessages(ctx_, "intalnire STEFAN", 0));
  EXPECT_THAT(UUIDs(hits), ElementsAre("m1"));
  // The limit applies after sorting, so the oldest hit, m1, is the one that drops out.
  VL_ASSERT_OK_AND_ASSIGN(hits, db_->SearchMessages(ctx_, "stefan", 2));
  EXPECT_THAT(UUIDs(hits), ElementsAre("m2", "m3"));
  VL_ASSERT_OK_AND_ASSIGN(hits, db_->SearchMessages(ctx_, "from:popescu", 0));
  EXPECT_THAT(UUIDs(hits), ElementsAre("m2"));
  // The negated operator takes m1, whose sender is Ana, out of the three hits for the plain word.
  VL_ASSERT_OK_AND_ASSIGN(hits, db_->SearchMessages(ctx_, "stefan -from:ana", 0));
  EXPECT_THAT(UUIDs(hits), ElementsAre("m2", "m3"));

  // What the full-text engine would read as its own syntax is searched as words.
  for (const char* text : {"\"unbalanced", "AND", "nosuchcolumn:x", "(a", "sender:popescu"}) {
    // Take "sender:popescu": sender is a column of the index but not a search operator, so the
    // text is looked up as the words "sender popescu" in a row and finds nothing, although
    // from:popescu finds m2. A syntax error raised by the engine would show up here as a failed
    // result.
    auto r = db_->SearchMessages(ctx_, text, 0);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().Text();
    EXPECT_THAT(UUIDs(*r), ElementsAre()) << text;
  }
  // The connection is usable after these searches.
  VL_ASSERT_OK_AND_ASSIGN(hits, db_->SearchMessages(ctx_, "raport", 0));
  EXPECT_THAT(UUIDs(hits), ElementsAre("m2"));
}

TEST_F(QueryTest, AccountsFoldersCursorsAndCredentials) {
  // Accounts and folders are added in another order than the lists return them: a2 before a1, Sent
  // before INBOX. a4 and f3 are added and then removed again. The uidvalidity is the largest
  // unsigned 32-bit value, which would turn negative in a signed 32-bit variable.
  VL_ASSERT_OK(ApplyOps(
      {{"account_added", R"({"account_uuid":"a2","display_name":"Zed","email":"z@x.org",)"
                         R"("port":993,"requires_app_pw":true,"credential_uuid":"c2",)"
                         R"("credential_type":"app_password","secret_ciphertext":"AQ=="})"},
       {"account_added", R"({"account_uuid":"a1","display_name":"Ann","email":"a@x.org"})"},
       {"account_added", R"({"account_uuid":"a3","email":"n@x.org"})"},
       {"account_added", R"({"account_uuid":"a4","display_name":"Gone"})"},
       {"account_removed", R"({"account_uuid":"a4"})"},
       {"folder_created",
        R"({"tree":"mail","folder_uuid":"f2","name":"Sent","account_uuid":"a1"})"},
       {"folder_created",
        R"({"tree":"mail","folder_uuid":"f1","name":"INBOX","account_uuid":"a1"})"},
       {"folder_created", R"({"tree":"mail","folder_uuid":"f3","name":"Old","account_uuid":"a1"})"},
       {"folder_deleted", R"({"tree":"mail","folder_uuid":"f3"})"},
       {"cursor_advanced", R"({"account_uuid":"a1","uidvalidity":4294967295,"uid_next":9,)"
                           R"("history_id":"h"})"}},
      1));
  VL_ASSERT_OK_AND_ASSIGN(auto accounts, db_->ListAccounts(ctx_));
  ASSERT_EQ(accounts.size(), 3u);
  EXPECT_EQ(accounts[0].UUID, "a3");  // no display name sorts first
  // The record of a1 carries neither a port nor a credential; what is missing there reads back as
  // empty, zero or false.
  EXPECT_EQ(accounts[1], (AccountView{"a1", "Ann", "a@x.org", "", "", 0, false, false}));
  EXPECT_EQ(accounts[2], (AccountView{"a2", "Zed", "z@x.org", "", "", 993, true, true}));

  VL_ASSERT_OK_AND_ASSIGN(auto folders, db_->ListMailFolders(ctx_, "a1"));
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0], (MailFolderView{"f1", "a1", "", "INBOX"}));
  EXPECT_EQ(folders[1].Name, "Sent");
  VL_ASSERT_OK_AND_ASSIGN(auto refs, db_->AllMailFolders(ctx_));
  EXPECT_EQ(refs.size(), 3u);  // the deleted one too

  VL_ASSERT_OK_AND_ASSIGN(auto cur, db_->GetSyncCursor(ctx_, "a1", ""));
  EXPECT_EQ(cur, (SyncCursor{4294967295u, 9, "h"}));
  // The cursor record named no folder, so it is found under the empty folder name only. INBOX of
  // the same account gives a default cursor, neither an error nor the values stored above.
  VL_ASSERT_OK_AND_ASSIGN(cur, db_->GetSyncCursor(ctx_, "a1", "INBOX"));
  EXPECT_EQ(cur, SyncCursor{});

  // The secret is base64 text in the record and raw bytes in the result.
  VL_ASSERT_OK_AND_ASSIGN(auto cred, db_->AccountCredential(ctx_, "a2"));
  EXPECT_EQ(cred.Type, "app_password");
  EXPECT_EQ(cred.SecretCiphertext, base::Bytes{1});
  EXPECT_THAT(db_->AccountCredential(ctx_, "a1"), FailedWith(ErrNotFound));
  // The update brings a new credential id, c9, together with a new type and secret, and the lookup
  // by account must return the new values. The batch starts at 20 although the first one ended at
  // 10, so a gap in the numbers is accepted.
  VL_ASSERT_OK(ApplyOps(
      {{"credential_updated", R"({"account_uuid":"a2","credential_uuid":"c9",)"
                              R"("credential_type":"imap_password","secret_ciphertext":"Ag=="})"}},
      20));
  VL_ASSERT_OK_AND_ASSIGN(cred, db_->AccountCredential(ctx_, "a2"));
  EXPECT_EQ(cred.Type, "imap_password");
  EXPECT_EQ(cred.SecretCiphertext, base::Bytes{2});
  VL_ASSERT_OK(ApplyOps({{"credential_revoked", R"({"account_uuid":"a2"})"}}, 21));
  EXPECT_THAT(db_->AccountCredential(ctx_, "a2"), FailedWith(ErrNotFound));
  // Revoking the credential leaves the account in the list and clears Connected. Index 2 is still
  // a2 because the names, and with them the order, have not changed.
  VL_ASSERT_OK_AND_ASSIGN(accounts, db_->ListAccounts(ctx_));
  EXPECT_FALSE(accounts[2].Connected);
}

TEST_F(QueryTest, FilesAndFileFolders) {
  // f1, f2 and f3 share the hash h1 and were created at 5, 3 and 1. f1 names no folder, which puts
  // it at the top level. f3 and f4 are binned within the batch, so d4 ends up with nothing but a
  // binned file.
  VL_ASSERT_OK(ApplyOps(
      {{"folder_created", R"({"tree":"file","folder_uuid":"d1","name":"Docs"})"},
       {"folder_created", R"({"tree":"file","folder_uuid":"d2","parent_uuid":"d1","name":"A"})"},
       {"folder_created", R"({"tree":"file","folder_uuid":"d3","name":"Empty"})"},
       {"folder_created", R"({"tree":"file","folder_uuid":"d4","name":"Binned files"})"},
       {"file_added", R"({"file_uuid":"f1","name":"top.txt","size_ciphertext":1,"created_at":5,)"
                      R"("updated_at":5,"content_hash":"h1"})"},
       {"file_added", R"({"file_uuid":"f2","folder_uuid":"d1","name":"b.txt","size_ciphertext":2,)"
                      R"("created_at":3,"updated_at":4,"content_hash":"h1","mime":"text/plain"})"},
       {"file_added", R"({"file_uuid":"f3","folder_uuid":"d1","name":"a.txt","size_ciphertext":3,)"
                      R"("created_at":1,"updated_at":1,"content_hash":"h1"})"},
       {"file_deleted", R"({"file_uuid":"f3"})"},
       {"file_added", R"({"file_uuid":"f4","folder_uuid":"d4","name":"x","size_ciphertext":1,)"
                      R"("created_at":1,"updated_at":1})"},
       {"file_deleted", R"({"file_uuid":"f4"})"}},
      1));
  VL_ASSERT_OK_AND_ASSIGN(auto top, db_->ListFiles(ctx_, ""));
  EXPECT_THAT(Names(top), ElementsAre("top.txt"));  // only the top level
  VL_ASSERT_OK_AND_ASSIGN(auto docs, db_->ListFiles(ctx_, "d1"));
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0], (FileView{"f2", "d1", "b.txt", "text/plain", 2, 3, 4, ""}));

  // The oldest live file of a hash: f3 is older but binned.
  VL_ASSERT_OK_AND_ASSIGN(auto same, db_->FileByContentHash(ctx_, "h1"));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->UUID, "f2");
  // Finding no file is a successful result with an empty optional, unlike GetFile, which fails
  // with ErrNotFound.
  VL_ASSERT_OK_AND_ASSIGN(same, db_->FileByContentHash(ctx_, ""));
  EXPECT_FALSE(same.has_value());

  // The latest deletion comes first: x (f4) was binned after a.txt (f3). Sorting by name would
  // give the reverse.
  VL_ASSERT_OK_AND_ASSIGN(auto bin, db_->ListDeletedFiles(ctx_));
  EXPECT_THAT(Names(bin), ElementsAre("x", "a.txt"));
  EXPECT_THAT(db_->GetFile(ctx_, "f3"), FailedWith(ErrNotFound));
  VL_ASSERT_OK_AND_ASSIGN(auto f1, db_->GetFile(ctx_, "f1"));
  EXPECT_EQ(f1.FolderUUID, "");
  VL_ASSERT_OK_AND_ASSIGN(auto st, db_->FileState(ctx_, "f4"));
  EXPECT_EQ(st, (ItemState{true, true}));

  // The list is flat and goes by name, so the subfolder A comes before its parent Docs. Only the
  // parent id tells how folders nest.
  VL_ASSERT_OK_AND_ASSIGN(auto ff, db_->ListFileFolders(ctx_));
  ASSERT_EQ(ff.size(), 4u);
  EXPECT_EQ(ff[0], (FileFolderView{"d2", "d1", "A"}));
  VL_ASSERT_OK_AND_ASSIGN(auto refs, db_->AllFileFolders(ctx_));
  EXPECT_EQ(refs.size(), 4u);

  // d1 holds the live file f2 and the subfolder d2. d4 counts as empty because its one file is
  // binned, while d2 and d3 never held anything.
  struct Case {
    const char* folder;
    bool empty;
  } cases[] = {{"d1", false}, {"d2", true}, {"d3", true}, {"d4", true}};
  for (const Case& c : cases) {
    VL_ASSERT_OK_AND_ASSIGN(bool empty, db_->FolderIsEmpty(ctx_, c.folder));
    EXPECT_EQ(empty, c.empty) << c.folder;
  }
  // A folder that holds only a live subfolder is not empty.
  VL_ASSERT_OK(ApplyOps({{"file_deleted", R"({"file_uuid":"f2"})"}}, 20));
  VL_ASSERT_OK_AND_ASSIGN(bool empty, db_->FolderIsEmpty(ctx_, "d1"));
  EXPECT_FALSE(empty);
}

TEST_F(QueryTest, DevicesAndRootSeeding) {
  // Each key repeats a single byte value, so the first byte printed by the dump further down is
  // enough to tell which key is stored.
  base::Bytes k1(32, 1), k2(32, 2), k3(32, 3);
  VL_ASSERT_OK(db_->SeedRootDevice(ctx_, "root", k1, "this device"));
  VL_ASSERT_OK(ApplyOps(
      {{"device_paired", R"({"device_id":"p1","public_key":")" + base::Base64Encode(k2) + R"("})"},
       {"device_revoked", R"({"device_id":"root"})"}},
      1));
  VL_ASSERT_OK_AND_ASSIGN(auto active, db_->Devices(ctx_));
  EXPECT_THAT(active, ElementsAre(DeviceKey{"p1", k2}));
  // The seeded root stays in this list in spite of its revocation, and p1, which was paired by a
  // record, is not in it. Devices, above, shows the opposite choice.
  VL_ASSERT_OK_AND_ASSIGN(auto anchors, db_->AnchorDevices(ctx_));
  EXPECT_THAT(anchors, ElementsAre(DeviceKey{"root", k1}));

  // Seeding a revoked device reactivates it with the new key; name and sequences stay.
  VL_ASSERT_OK(db_->SeedRootDevice(ctx_, "root", k3, "trusted device"));
  // The root's last_modified_seq of 2 comes from its revocation: seeding clears revoked_seq but
  // takes no sequence number of its own. Its added_seq is 0, below the number of the first record.
  EXPECT_EQ(Dump("SELECT device_id, name, hex(substr(pub_key, 1, 1)), added_seq, revoked_seq, "
                 "last_modified_seq FROM devices ORDER BY 1"),
            "p1|NULL|02|1|NULL|1\nroot|this device|03|0|NULL|2\n");

  // One fault in each pair: an empty id with a valid key, then a valid id with a key one byte
  // short of 32.
  for (auto [id, key] : {std::pair<std::string, base::Bytes>{"", k1}, {"x", base::Bytes(31, 1)}}) {
    EXPECT_THAT(db_->SeedRootDevice(ctx_, id, key, ""),
                base::testing::FailedWithText("statedb: invalid root device"));
  }

  // The list tells when each device was linked: the time its record carries, 0 for a
  // root and for a record of an older writer; pairing again takes the new time.
  VL_ASSERT_OK(
      ApplyOps({{"device_paired", R"({"device_id":"p2","public_key":")" + base::Base64Encode(k2) +
                                      R"(","paired_at":1700000000})"},
                {"device_paired", R"({"device_id":"p3","public_key":")" + base::Base64Encode(k3) +
                                      R"(","paired_at":1700000100})"},
                {"device_paired", R"({"device_id":"p3","public_key":")" + base::Base64Encode(k3) +
                                      R"(","paired_at":1700000200})"}},
               3));
  VL_ASSERT_OK_AND_ASSIGN(auto listed, db_->DeviceList(ctx_));
  // Looking the times up by id keeps the check independent of the order of the list. p3 is paired
  // at 1700000100 and again at 1700000200, and has to show the second time.
  std::map<std::string, int64_t> linked;
  for (const auto& d : listed) linked[d.DeviceID] = d.LinkedAt;
  EXPECT_EQ(linked, (std::map<std::string, int64_t>{
                        {"root", 0}, {"p1", 0}, {"p2", 1700000000}, {"p3", 1700000200}}));
}

TEST_F(QueryTest, ReadersRunBesideApplyingWriters) {
  // Readers on several threads while batches are applied: every read sees a whole batch.
  std::atomic<bool> stop{false};
  // Counts failed reads as well as totals that show part of a batch. The reader threads assert
  // nothing themselves; the main thread checks the count at the end.
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto counts = db_->MessageCountsByFolder(ctx_);
        // A read that fails beside a writer is as wrong as a partial one, and there is no total to
        // look at.
        if (!counts) {
          ++bad;
          continue;
        }
        // Before the first batch there is no entry for F, and operator[] then adds a zero, which
        // passes the test. A total such as 37 would mean that a batch was seen half applied.
        int64_t n = counts->Total["F"];
        if (n % 10 != 0) ++bad;  // batches add ten messages at a time
      }
    });
  }
  for (int b = 0; b < 20; ++b) {
    // b * 10 + i gives the ids m0 to m199 without a repeat, so every batch raises the total by
    // exactly ten, which the modulo test depends on. The sequence numbers move on in step: 1, 11,
    // 21.
    std::vector<Op> ops;
    for (int i = 0; i < 10; ++i) ops.push_back(Msg("m" + std::to_string(b * 10 + i), "F", i));
    ASSERT_TRUE(ApplyOps(ops, 1 + b * 10).has_value());
  }
  // This has to come before the joins, because the readers loop until they see it. The joins make
  // the count final and end the threads before the locals they captured by reference go away.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vellumark::statedb
