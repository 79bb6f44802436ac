// Messages in more than one folder: msg_folder_added and how moves, the bin, purges and
// folder deletions treat the further folders; the views and the snapshot image.
#include "desktop/internal/statedb/membership.h"

#include "base/format.h"
#include "base/json.h"
#include "base/testing.h"
#include "desktop/internal/statedb/state_testing.h"

namespace vellumark::statedb {
namespace {

using testutil::Op;
using testutil::StateTest;

// Sequences 1 to 8: folders INBOX, Work and Old of account a1 (and an INBOX message of
// account a2), m1 and m3 in INBOX, m2 and m4 in Work.
std::vector<Op> BaseOps() {
  // The shared word "report" lets one search match all messages, and the distinct sent_at values
  // fix the newest-first order that the expected lists rely on.
  auto msg = [](const char* id, const char* account, const char* folder, int sent) {
    return Op{"msg_added", base::Sprintf(R"({"msg_uuid":"%s","account_uuid":"%s",)"
                                         R"("folder_uuid":"%s","subject":"report %s",)"
                                         R"("sent_at":%d,"size_ciphertext":10})",
                                         id, account, folder, id, sent)};
  };
  return {
      {"folder_created",
       R"({"tree":"mail","folder_uuid":"INBOX","name":"INBOX","account_uuid":"a1"})"},
      {"folder_created",
       R"({"tree":"mail","folder_uuid":"Work","name":"Work","account_uuid":"a1"})"},
      {"folder_created", R"({"tree":"mail","folder_uuid":"Old","name":"Old","account_uuid":"a1"})"},
      msg("m1", "a1", "INBOX", 100),
      msg("m2", "a1", "Work", 200),
      msg("m3", "a1", "INBOX", 300),
      msg("m4", "a1", "Work", 400),
      msg("b1", "a2", "INBOX", 500),
  };
}

// Keys go in unchecked, so a case can name a message that does not exist or an empty folder.
Op Add(const char* msg, const char* folder) {
  return {"msg_folder_added",
          base::Sprintf(R"({"msg_uuid":"%s","folder_uuid":"%s"})", msg, folder)};
}

// The base records take sequences 1 to 8, so a test that applies more starts at 9.
class MembershipTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    VL_ASSERT_OK(ApplyOps(BaseOps(), 1));
  }
  // "id:folder" of a folder's list, newest first.
  std::string Listed(const char* folder, const char* account = "") {
    // An empty account means no restriction to one. The folder printed is the one the list
    // reports: m1 shows as "m1:Work" in the Work list although its own folder is INBOX. An error
    // becomes part of the string, so it fails the comparison and shows its text.
    auto list = db_->ListMessages(ctx_, folder, 100, 0, account);
    if (!list) return "ERROR " + list.error().Text();
    std::string out;
    for (const auto& m : *list) out += m.UUID + ":" + m.FolderUUID + " ";
    return out;
  }
};

// Runs each history on a fresh database and compares the stored memberships, three folder lists
// and the bin. Checking all of them together catches a change that is right in the table but wrong
// in the views, or the reverse.
TEST_F(MembershipTest, RecordsAndWhatUndoesThem) {
  struct Case {
    const char* name;
    std::vector<Op> ops;  // after the base, from sequence 9
    std::string rows;     // message_folders
    std::string inbox, work, old;
    std::string binned;  // messages in the bin
  };
  // The last number of a row is the sequence that wrote it, counted from 9: adding m1 to Work
  // twice uses 9 and 10 and leaves 10. The bin cases keep the row at 9, since binning only hides
  // the membership and a restore shows it again. In the last case m2 joins Old at 10 and INBOX at
  // 11; the deletion at 12 uses up the INBOX row and leaves the one for Old.
  const Case cases[] = {
      {"added twice is one membership",
       {Add("m1", "Work"), Add("m1", "Work")},
       "m1|Work|10\n",
       "m3:INBOX m1:INBOX ",
       "m4:Work m2:Work m1:Work ",
       "",
       ""},
      {"its own folder, or a message that is not there, adds nothing",
       {Add("m1", "INBOX"), Add("zz", "Work"), Add("m1", "")},
       "",
       "m3:INBOX m1:INBOX ",
       "m4:Work m2:Work ",
       "",
       ""},
      {"a binned message leaves every folder and comes back with its restore",
       {Add("m1", "Work"), {"msg_deleted", R"({"msg_uuid":"m1"})"}},
       "m1|Work|9\n",
       "m3:INBOX ",
       "m4:Work m2:Work ",
       "",
       "m1\n"},
      {"restored",
       {Add("m1", "Work"),
        {"msg_deleted", R"({"msg_uuid":"m1"})"},
        {"msg_restored", R"({"msg_uuid":"m1"})"}},
       "m1|Work|9\n",
       "m3:INBOX m1:INBOX ",
       "m4:Work m2:Work m1:Work ",
       "",
       ""},
      {"restored after its further folder was deleted",
       {Add("m1", "Old"),
        {"msg_deleted", R"({"msg_uuid":"m1"})"},
        {"folder_deleted", R"({"tree":"mail","folder_uuid":"Old"})"},
        {"msg_restored", R"({"msg_uuid":"m1"})"}},
       "",
       "m3:INBOX m1:INBOX ",
       "m4:Work m2:Work ",
       "",
       ""},
      {"a move puts it in the one folder asked for",
       {Add("m1", "Work"),
        Add("m1", "Old"),
        {"msg_moved", R"({"msg_uuid":"m1","folder_uuid":"Old"})"}},
       "",
       "m3:INBOX ",
       "m4:Work m2:Work ",
       "m1:Old ",
       ""},
      {"purged",
       {Add("m1", "Work"),
        {"msg_deleted", R"({"msg_uuid":"m1"})"},
        {"msg_purged", R"({"msg_uuid":"m1"})"}},
       "",
       "m3:INBOX ",
       "m4:Work m2:Work ",
       "",
       ""},
      // m2 is also in INBOX and Old: it moves to the first live one by key instead of
      // going to the bin with m4; m1 only leaves Work.
      {"deleting a folder",
       {Add("m1", "Work"),
        Add("m2", "Old"),
        Add("m2", "INBOX"),
        {"folder_deleted", R"({"tree":"mail","folder_uuid":"Work"})"}},
       "m2|Old|10\n",
       "m3:INBOX m2:INBOX m1:INBOX ",
       "",
       "m2:Old ",
       "m4\n"},
  };
  // db_ stays open on one case's file until the next case replaces it, so a directory has to
  // outlive its own iteration.
  std::vector<std::unique_ptr<testutil::TempDir>> dirs;  // a database of its own per case
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dirs.push_back(std::make_unique<testutil::TempDir>());
    VL_ASSERT_OK_AND_ASSIGN(db_, DB::Open(dirs.back()->Path("case.db")));
    // The base is applied again because the database that SetUp filled has just been replaced by
    // an empty one.
    VL_ASSERT_OK(ApplyOps(BaseOps(), 1));
    VL_ASSERT_OK(ApplyOps(c.ops, 9));
    EXPECT_EQ(Dump("SELECT * FROM message_folders ORDER BY 1, 2"), c.rows);
    // Limited to a1, which keeps b1 of account a2 out of the expected INBOX lists.
    EXPECT_EQ(Listed("INBOX", "a1"), c.inbox);
    EXPECT_EQ(Listed("Work"), c.work);
    EXPECT_EQ(Listed("Old"), c.old);
    EXPECT_EQ(Dump("SELECT msg_uuid FROM messages WHERE deleted_seq IS NOT NULL ORDER BY 1"),
              c.binned);
  }
}

// Checks that the reading side treats a further folder like the message's own. After the three
// additions Work holds m2 and m4 as own messages and m1, m3 and b1 as further ones, which gives 5
// in total, 4 for a1 and 1 for a2. INBOX still counts 3, because an added folder takes nothing
// from the first.
TEST_F(MembershipTest, CountsSearchesAndPagesIncludeFurtherMembers) {
  VL_ASSERT_OK(ApplyOps({Add("m1", "Work"), Add("m3", "Work"), Add("b1", "Work")}, 9));
  VL_ASSERT_OK_AND_ASSIGN(auto counts, db_->MessageCountsByFolder(ctx_));
  EXPECT_EQ(counts.Total["Work"], 5);
  EXPECT_EQ(counts.Total["INBOX"], 3);
  EXPECT_EQ(counts.ByAccount["a1"]["Work"], 4);
  EXPECT_EQ(counts.ByAccount["a2"]["Work"], 1);

  // One account's view of the folder, and pages across both kinds of member.
  EXPECT_EQ(Listed("Work", "a1"), "m4:Work m3:Work m2:Work m1:Work ");
  // The full list is m4, m3, m2, m1. Skipping one and taking two gives m3, a further member, and
  // m2, an own one, so the page spans both kinds and shows that they are sorted together before
  // the limit applies.
  VL_ASSERT_OK_AND_ASSIGN(auto page, db_->ListMessages(ctx_, "Work", 2, 1, "a1"));
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].UUID, "m3");
  EXPECT_EQ(page[1].UUID, "m2");
  // m3 was sent at exactly 300, so a count of 2 also shows that the bound is inclusive.
  VL_ASSERT_OK_AND_ASSIGN(int64_t newer, db_->MessagesNewerThan(ctx_, "Work", 300, "a1"));
  EXPECT_EQ(newer, 2);  // m4 and m3

  // All five messages match "report" and all are in Work, so the negated search must find none. A
  // filter that looked at the own folder alone would return m1, m3 and b1 there.
  VL_ASSERT_OK_AND_ASSIGN(auto hits, db_->Search(ctx_, "folder:Work report", 100, 0));
  EXPECT_EQ(hits.Total, 5);
  VL_ASSERT_OK_AND_ASSIGN(auto outside, db_->Search(ctx_, "-folder:Work report", 100, 0));
  EXPECT_EQ(outside.Total, 0);
  VL_ASSERT_OK_AND_ASSIGN(auto inbox, db_->Search(ctx_, "folder:INBOX report", 100, 0));
  EXPECT_EQ(inbox.Total, 3);

  // Three answers: in as a further folder, in as the own folder, and in neither. FurtherFolders
  // then has to leave out INBOX, the own folder of m1.
  VL_ASSERT_OK_AND_ASSIGN(bool in, db_->InFolder(ctx_, "m1", "Work"));
  EXPECT_TRUE(in);
  VL_ASSERT_OK_AND_ASSIGN(in, db_->InFolder(ctx_, "m1", "INBOX"));
  EXPECT_TRUE(in);
  VL_ASSERT_OK_AND_ASSIGN(in, db_->InFolder(ctx_, "m2", "INBOX"));
  EXPECT_FALSE(in);
  VL_ASSERT_OK_AND_ASSIGN(auto further, db_->FurtherFolders(ctx_, "m1"));
  EXPECT_EQ(further, std::vector<std::string>{"Work"});
}

// Flags have three states that must not merge: a known set, known to be empty, and never recorded.
// The second record for f1 has no flags field, and a missing field must not erase what an earlier
// record said.
TEST_F(MembershipTest, FlagsKnownNoneAndUnknownStayApart) {
  VL_ASSERT_OK(ApplyOps(
      {{"msg_added",
        R"({"msg_uuid":"f1","account_uuid":"a1","size_ciphertext":1,"flags":"\\Seen"})"},
       {"msg_added", R"({"msg_uuid":"f2","account_uuid":"a1","size_ciphertext":1,"flags":""})"},
       // A record of an older writer again for f1 keeps the flags known.
       {"msg_added", R"({"msg_uuid":"f1","account_uuid":"a1","size_ciphertext":1})"}},
      9));
  VL_ASSERT_OK_AND_ASSIGN(auto f1, db_->MessageFlags(ctx_, "f1"));
  EXPECT_EQ(f1, std::optional<std::string>("\\Seen"));
  VL_ASSERT_OK_AND_ASSIGN(auto f2, db_->MessageFlags(ctx_, "f2"));
  EXPECT_EQ(f2, std::optional<std::string>(""));
  // The base record of m1 had no flags field, so the call succeeds with nullopt; a message that
  // does not exist is an error instead.
  VL_ASSERT_OK_AND_ASSIGN(auto m1, db_->MessageFlags(ctx_, "m1"));
  EXPECT_EQ(m1, std::nullopt);
  EXPECT_THAT(db_->MessageFlags(ctx_, "zz"), base::testing::FailedWith(ErrNotFound));
}

// Sends memberships and flags through a snapshot image into a second database and compares both by
// dump. Then it loads an image without them into that same database, to show that loading replaces
// the earlier state and does not merge with it.
TEST_F(MembershipTest, SnapshotCarriesMembershipsAndFlags) {
  VL_ASSERT_OK(ApplyOps(
      {Add("m1", "Work"),
       Add("m2", "Old"),
       {"msg_added", R"({"msg_uuid":"f1","account_uuid":"a1","size_ciphertext":1,"flags":""})"},
       {"msg_added", R"({"msg_uuid":"f2","account_uuid":"a1","size_ciphertext":1,)"
                     R"("flags":"\\Seen \\Flagged"})"}},
      9));
  VL_ASSERT_OK_AND_ASSIGN(auto image, db_->SnapshotImage(ctx_));
  const std::string rows = "SELECT * FROM message_folders ORDER BY 1, 2";
  // The separate IS NULL column keeps unknown flags and known empty flags apart in the dumped
  // text.
  const std::string flags = "SELECT msg_uuid, flags IS NULL, flags FROM messages ORDER BY 1";
  const std::string want_rows = Dump(rows), want_flags = Dump(flags);
  // Guards the comparison below, which would also pass if both databases had no memberships.
  ASSERT_EQ(want_rows, "m1|Work|9\nm2|Old|10\n");

  testutil::TempDir other_dir;
  VL_ASSERT_OK_AND_ASSIGN(auto other, DB::Open(other_dir.Path("other.db")));
  VL_ASSERT_OK(other->LoadSnapshot(ctx_, image.first, 20, base::Bytes(32, 2)));
  {
    base::sqlite::Conn c = other->Acquire();
    EXPECT_EQ(testutil::Dump(c, rows), want_rows);
    EXPECT_EQ(testutil::Dump(c, flags), want_flags);
  }
  // m2 and m4 by their own folder and m1 by its membership: the loaded rows also take part in the
  // list.
  VL_ASSERT_OK_AND_ASSIGN(auto work, other->ListMessages(ctx_, "Work", 10, 0));
  EXPECT_EQ(work.size(), 3u);

  // An image of an older writer: no list of memberships, no flags. Loading it also
  // drops the memberships the database held.
  auto doc = base::ParseJSON(base::AsText(image.first));
  // The image is JSON, so the older form is made by removing keys from the real one; everything
  // else in it stays valid.
  ASSERT_TRUE(doc.has_value());
  doc->erase("message_folders");
  for (auto& m : (*doc)["messages"]) m.erase("Flags");
  std::string older = base::EncodeJSON(*doc);
  VL_ASSERT_OK(other->LoadSnapshot(ctx_, base::AsBytes(older), 21, base::Bytes(32, 3)));
  base::sqlite::Conn c = other->Acquire();
  EXPECT_EQ(testutil::Dump(c, rows), "");
  // f1 and f2 had known flags after the first load, so a count of 0 shows that a missing key
  // resets them to unknown.
  EXPECT_EQ(testutil::Dump(c, "SELECT count(*) FROM messages WHERE flags IS NOT NULL"), "0\n");
}

}  // namespace
}  // namespace vellumark::statedb
