// Conversations from References/In-Reply-To, with the subject as the fallback.
#include "desktop/internal/statedb/conversation.h"

#include <map>
#include <set>

#include "base/testing.h"
#include "desktop/internal/changelog/payloads.h"
#include "desktop/internal/statedb/sql_testing.h"
#include "desktop/internal/statedb/state_testing.h"

namespace vellumark::statedb {

using base::sqlite::Conn;
namespace {

using changelog::Encode;
using changelog::MsgAddedPayload;
using testutil::Op;

// BaseSubject strips one tag or prefix per pass until none is left. "RE: Fwd: re:Lunch   on
// Friday " loses three prefixes in three passes, then its runs of spaces shrink to one and the
// trailing space goes. "[team] Re: [team] ..." needs tag, prefix and tag taken off in turn.
// "Regarding:" begins with "re", but the next character is "g" and not a colon, so it stays.
TEST(BaseSubject, TakesOffTagsAndReplyPrefixes) {
  const struct {
    const char* in;
    const char* base;
    bool reply;
  } cases[] = {
      {"Lunch on Friday", "lunch on friday", false},
      {"Re: Lunch on Friday", "lunch on friday", true},
      {"RE: Fwd: re:Lunch   on  Friday ", "lunch on friday", true},
      {"[team] Re: [team] Lunch on Friday", "lunch on friday", true},
      {"AW: Mittagessen", "mittagessen", true},
      {"Re[2]: Budget", "budget", true},
      {"Re (3): Budget", "budget", true},
      {"Odp: Łódź", "lodz", true},
      {"Regarding: the plan", "regarding: the plan", false},  // not a prefix
      {"Re:", "", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    bool reply = false;
    EXPECT_EQ(BaseSubject(c.in, &reply), c.base) << c.in;
    EXPECT_EQ(reply, c.reply) << c.in;
  }
}

// Fixture whose helpers feed messages in through change records and indexed text, then render
// threads, groups and folder lists as short strings, so that a whole result is compared in one
// EXPECT_EQ. A failed read is rendered as "error: ..." and shows up as a mismatch.
class ConversationTest : public testutil::StateTest {
 protected:
  // A message of account a1 (unless given) with its Message-ID and the IDs it answers.
  void Add(const std::string& id, const std::string& message_id, const std::string& subject,
           int64_t sent_at, std::vector<std::string> refs, const std::string& account = "a1",
           const std::string& folder = "INBOX") {
    // The record goes in before the text, so the message's row exists with its Message-ID and
    // subject while the IDs it answers are still unknown. AddArchived takes the opposite order.
    ASSERT_TRUE(ApplyOps({{"msg_added", Encode(MsgAddedPayload{.MsgUUID = id,
                                                               .AccountUUID = account,
                                                               .FolderUUID = folder,
                                                               .RFC822MessageID = message_id,
                                                               .Subject = subject,
                                                               .Sender = "From " + id,
                                                               .SentAt = sent_at,
                                                               .SizeCiphertext = 10})}},
                         ++seq_)
                    .has_value());
    VL_ASSERT_OK_AND_ASSIGN(
        bool added, db_->IndexMessageText(ctx_, id, {.Body = "x", .References = std::move(refs)}));
    EXPECT_TRUE(added);
  }

  // Gives the ids in Conversation's own order, oldest first, and "" for an unknown message.
  std::string Thread(const std::string& id) {
    auto r = db_->Conversation(ctx_, id, 100);
    if (!r) return "error: " + r.error().Text();
    std::string out;
    for (const auto& m : *r) out += (out.empty() ? "" : " ") + m.UUID;
    return out;
  }

  // Text indexed while archiving, before the message's record arrives.
  void AddArchived(const std::string& id, const std::string& message_id, const std::string& subject,
                   int64_t sent_at, std::vector<std::string> refs) {
    // The references are handed over while no record for this id has been applied, so they have to
    // be kept until the record below arrives.
    VL_ASSERT_OK_AND_ASSIGN(
        bool noted, db_->IndexMessageText(ctx_, id, {.Body = "x", .References = std::move(refs)}));
    EXPECT_TRUE(noted);
    ASSERT_TRUE(ApplyOps({{"msg_added", Encode(MsgAddedPayload{.MsgUUID = id,
                                                               .AccountUUID = "a1",
                                                               .FolderUUID = "INBOX",
                                                               .RFC822MessageID = message_id,
                                                               .Subject = subject,
                                                               .Sender = "From " + id,
                                                               .SentAt = sent_at,
                                                               .SizeCiphertext = 10})}},
                         ++seq_)
                    .has_value());
  }

  // The messages grouped by their conversation ids, each group sorted: "a b | c".
  std::string Groups() {
    Conn c = db_->Acquire();
    return Groups(c);
  }
  // Takes the caller's connection so that HeadsAndRebuilt can read the groups inside its open
  // transaction.
  std::string Groups(Conn& c) {
    // The inner ORDER BY hands the ids of a group to group_concat in sorted order. Groups are
    // ordered by their smallest msg_uuid and the conv_id is not printed, so the text doesn't
    // depend on the order in which messages arrived.
    std::string dump = testutil::Dump(
        c,
        "SELECT group_concat(msg_uuid, ' ') FROM (SELECT mc.conv_id, m.msg_uuid FROM "
        "message_conversations mc JOIN messages m ON m.rowid = mc.msg_rowid ORDER BY mc.conv_id, "
        "m.msg_uuid) GROUP BY conv_id ORDER BY min(msg_uuid)");
    // Each dumped row ends in a newline, so the last group is followed by a bar too: "a b c|".
    for (char& ch : dump) {
      if (ch == '\n') ch = '|';
    }
    return dump;
  }

  // A folder's list by conversation: "newest(count; senders) ..." and the total.
  std::string List(const std::string& folder, int64_t limit = 100, int64_t offset = 0,
                   const std::string& account = "") {
    // A conversation of three in the folder comes out as "r2(3; r2 r1 root) ": the newest message,
    // the count in that folder, then up to three distinct senders, newest first.
    auto page = db_->ListConversations(ctx_, folder, limit, offset, account);
    if (!page) return "error: " + page.error().Text();
    std::string out;
    for (const ConversationRow& r : page->Rows) {
      out += r.Newest.UUID + "(" + std::to_string(r.Count) + ";";
      // "From " is five characters, so "From r2" gives "r2". Messages listed here need a sender in
      // that form; substr throws on one shorter than five characters.
      for (const std::string& s : r.Senders) out += " " + s.substr(5);  // less "From "
      out += ") ";
    }
    // Total counts the conversations of the whole folder, or of the chosen account in it, not
    // those on the page.
    return out + "of " + std::to_string(page->Total);
  }

  // The folder lists as they stand, and as computed again from nothing.
  std::pair<std::string, std::string> HeadsAndRebuilt() {
    Conn c = db_->Acquire();
    // Ordered by folder and message, not by conversation id, so both dumps line up row for row.
    const std::string sql =
        "SELECT h.folder_uuid, m.msg_uuid, h.members FROM conversation_heads h JOIN messages m "
        "ON m.rowid = h.msg_rowid ORDER BY 1, 2";
    // Read before the rebuild, which deletes both tables first. The groups are appended so that a
    // wrong grouping shows even where the folder rows agree.
    std::string now = testutil::Dump(c, sql) + Groups(c);
    // The rebuild runs in a transaction that is never committed here. If its rows were kept, the
    // later steps of a test would start from rebuilt lists and no longer check the ones updated
    // step by step.
    auto tx = base::sqlite::Tx::Begin(c);
    if (!tx) return {now, "error"};
    if (auto st = RebuildConversations(c); !st) return {now, st.error().Text()};
    return {now, testutil::Dump(c, sql) + Groups(c)};
  }

  // The last sequence number used. Add takes the next one for its single record; a direct batch
  // starts at seq_ + 1 and must then add its number of operations, or the next record would reuse
  // a number.
  uint64_t seq_ = 0;
};

// Checks the walk over Message-IDs and, for messages linked to nothing, the subject fallback. The
// dates matter to the fallback, which reaches 60 days either way.
TEST_F(ConversationTest, LinksMissingParentsLoopsAndSubjectChanges) {
  constexpr int64_t kDay = 86400, t = 1'700'000'000;
  // root <- r1 <- r2 (subject changed) ; r3 answers a root that was never archived.
  Add("root", "root@x", "Plan", t, {});
  // Arrives before r1, which it names, and has a different subject, so the references alone can
  // link it.
  Add("r2", "r2@x", "Something else entirely", t + 2 * kDay, {"root@x", "r1@x"});
  Add("r1", "r1@x", "Re: Plan", t + kDay, {"root@x"});
  Add("o1", "o1@x", "Re: Trip", t + 3 * kDay, {"gone@x"});
  Add("o2", "o2@x", "Re: Trip", t + 4 * kDay, {"gone@x", "o1@x"});
  // A loop: each names the other.
  Add("l1", "l1@x", "Loop", t + 5 * kDay, {"l2@x"});
  // The walk ends because a rowid already among the members is skipped and an ID already seen is
  // not queued again.
  Add("l2", "l2@x", "Re: Loop", t + 6 * kDay, {"l1@x"});
  // The same Message-ID in another account is another conversation.
  Add("b1", "r1@x", "Re: Plan", t + kDay, {"root@x"}, "a2");
  // Subject fallback: a reply without headers, an unrelated mail of the same subject
  // long after, and an original that is no reply.
  Add("s1", "s1@x", "Lunch", t, {});
  // One day after s1, with the same folded subject "lunch" and a reply prefix on one of the two,
  // so the fallback joins them.
  Add("s2", "s2@x", "RE: lunch", t + kDay, {});
  // 200 days is beyond the 60-day window of both s1 and s2, so s3 stays alone although its subject
  // matches.
  Add("s3", "s3@x", "Re: Lunch", t + 200 * kDay, {});
  Add("n1", "n1@x", "Weekly report", t, {});
  // Only seven days from n1 and with the same subject, but neither has a reply prefix, so they
  // stay apart.
  Add("n2", "n2@x", "Weekly report", t + 7 * kDay, {});

  // Starting from the root or from a late reply must give the same thread. b1 shares r1's
  // Message-ID and names root@x, yet stays alone because both lookups are limited to its account.
  // An unknown id gives an empty list and not an error.
  const std::pair<const char*, const char*> cases[] = {
      {"root", "root r1 r2"}, {"r2", "root r1 r2"}, {"o1", "o1 o2"}, {"l2", "l1 l2"},
      {"b1", "b1"},           {"s2", "s1 s2"},      {"s1", "s1 s2"}, {"s3", "s3"},
      {"n1", "n1"},           {"nosuch", ""},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(Thread(id), want) << id;

  // A binned message leaves the conversation; a purged one too, and its links go.
  ASSERT_TRUE(ApplyOps({{"msg_deleted", R"({"msg_uuid":"r1"})"}}, ++seq_).has_value());
  // r2 names root@x itself, so it stays in the thread without r1 between them.
  EXPECT_EQ(Thread("root"), "root r2");
  ASSERT_TRUE(ApplyOps({{"msg_purged", R"({"msg_uuid":"r2"})"}}, ++seq_).has_value());
  EXPECT_EQ(Thread("root"), "root");
}

// A message can need indexing again for its links alone. The second pass must take the links and
// leave the text as it was first indexed.
TEST_F(ConversationTest, LinksOfTextIndexedEarlierAreReadOnce) {
  Add("a", "a@x", "Plan", 1000, {});
  // As after the upgrade: the text is indexed but its links were never read.
  {
    Conn c = db_->Acquire();
    // Puts "a" back into the state where its text counts as indexed but its links as unread.
    ASSERT_TRUE(c.Run("UPDATE message_text_docs SET links = 0").has_value());
  }
  ASSERT_TRUE(ApplyOps({{"msg_added", Encode(MsgAddedPayload{.MsgUUID = "b",
                                                             .AccountUUID = "a1",
                                                             .RFC822MessageID = "b@x",
                                                             .Subject = "Other",
                                                             .SentAt = 2000,
                                                             .SizeCiphertext = 10})}},
                       ++seq_)
                  .has_value());
  VL_ASSERT_OK_AND_ASSIGN(auto todo, db_->MessagesWithoutText(ctx_, INT64_MAX, 10));
  // "a" is due for its links and "b" because no text was ever indexed for it.
  ASSERT_EQ(todo.size(), 2u);
  // The body differs from the "x" indexed first, so the search for "changed" below can tell
  // whether the text was replaced.
  VL_ASSERT_OK_AND_ASSIGN(bool again,
                          db_->IndexMessageText(ctx_, "a", {.Body = "changed", .References = {}}));
  EXPECT_TRUE(again);
  VL_ASSERT_OK_AND_ASSIGN(bool b,
                          db_->IndexMessageText(ctx_, "b", {.Body = "y", .References = {"a@x"}}));
  EXPECT_TRUE(b);
  // The subjects "Plan" and "Other" differ, so the link comes from b's reference to a@x and not
  // from the fallback.
  EXPECT_EQ(Thread("a"), "a b");
  VL_ASSERT_OK_AND_ASSIGN(auto found, db_->Search(ctx_, "changed", 10, 0));
  EXPECT_TRUE(found.Messages.empty());  // the text itself was not indexed twice
  VL_ASSERT_OK_AND_ASSIGN(auto left, db_->MessagesWithoutText(ctx_, INT64_MAX, 10));
  EXPECT_TRUE(left.empty());
}

// Each message's conversation id groups what the reading pane's walk finds, however the
// links arrived: a reply before its parent, text indexed before or after the record,
// loops, a missing parent named by two replies, the subject fallback.
TEST_F(ConversationTest, IdsGroupWhatTheReadingPaneShows) {
  // Uses nearly the same mail as the first test, in another order and with Add and AddArchived
  // mixed, so that the stored ids are checked against more than one way for links to arrive.
  constexpr int64_t kDay = 86400, t = 1'700'000'000;
  Add("r2", "r2@x", "Something else entirely", t + 2 * kDay, {"root@x", "r1@x"});
  AddArchived("r1", "r1@x", "Re: Plan", t + kDay, {"root@x"});
  // The root comes last and names nothing. It joins because joinOne also looks for messages that
  // answer its own Message-ID, and r1 and r2 both do.
  Add("root", "root@x", "Plan", t, {});
  AddArchived("o1", "o1@x", "Re: Trip", t + 3 * kDay, {"gone@x"});
  // Names just the missing parent, whereas in the first test it also names o1@x. Here the shared
  // gone@x has to be enough to link the two.
  Add("o2", "o2@x", "Re: Trip", t + 4 * kDay, {"gone@x"});
  Add("l1", "l1@x", "Loop", t + 5 * kDay, {"l2@x"});
  AddArchived("l2", "l2@x", "Re: Loop", t + 6 * kDay, {"l1@x"});
  Add("b1", "r1@x", "Re: Plan", t + kDay, {"root@x"}, "a2");
  Add("s1", "s1@x", "Lunch", t, {});
  AddArchived("s2", "s2@x", "RE: lunch", t + kDay, {});
  Add("s3", "s3@x", "Re: Lunch", t + 200 * kDay, {});
  Add("n1", "n1@x", "Weekly report", t, {});
  Add("n2", "n2@x", "Weekly report", t + 7 * kDay, {});
  // The groups stand in order of their smallest id, so "r1 r2 root" sorts under r1 although root
  // is the oldest message.
  EXPECT_EQ(Groups(), "b1|l1 l2|n1|n2|o1 o2|r1 r2 root|s1 s2|s3|");
  for (const char* id : {"r2", "o1", "l1", "s1", "s3", "n2", "b1"}) {
    // Thread lists by date and the query below by id. The set brings "root r1 r2" into the order
    // r1, r2, root so the two can be compared.
    std::set<std::string> pane;
    const std::string thread = Thread(id);
    // `rest` is a view into `thread`, which therefore has to stay a named string for the whole
    // loop. At the last id find returns npos, so substr takes all that remains and `rest` becomes
    // empty.
    for (std::string_view rest = thread; !rest.empty();) {
      size_t sp = rest.find(' ');
      pane.emplace(rest.substr(0, sp));
      rest = sp == std::string_view::npos ? "" : rest.substr(sp + 1);
    }
    Conn c = db_->Acquire();
    // Looks up the conversation id of the one message, then lists every message that carries it,
    // whatever its folder.
    std::string group = testutil::Dump(
        c,
        "SELECT m.msg_uuid FROM message_conversations mc JOIN messages m ON m.rowid = "
        "mc.msg_rowid WHERE mc.conv_id = (SELECT conv_id FROM message_conversations x JOIN "
        "messages y ON y.rowid = x.msg_rowid WHERE y.msg_uuid = '" +
            std::string(id) + "') ORDER BY 1");
    std::string want;
    for (const std::string& p : pane) want += p + "\n";
    EXPECT_EQ(group, want) << id;
  }
  auto [now, rebuilt] = HeadsAndRebuilt();
  EXPECT_EQ(now, rebuilt);
}

// A folder listed by conversation follows its members as they move, go to the bin,
// come back and are purged; the lists kept up to date match the ones computed anew.
TEST_F(ConversationTest, FolderListsFollowTheirMembers) {
  constexpr int64_t kDay = 86400, t = 1'700'000'000;
  // Two operations in one batch use two sequence numbers, hence the += 2 after it.
  ASSERT_TRUE(
      ApplyOps(
          {{"folder_created",
            R"({"tree":"mail","folder_uuid":"INBOX","name":"INBOX","account_uuid":"a1"})"},
           {"folder_created",
            R"({"tree":"mail","folder_uuid":"Archive","name":"Archive","account_uuid":"a1"})"}},
          seq_ + 1)
          .has_value());
  seq_ += 2;
  Add("root", "root@x", "Plan", t, {});
  Add("r1", "r1@x", "Re: Plan", t + kDay, {"root@x"});
  Add("r2", "r2@x", "Re: Plan", t + 3 * kDay, {"r1@x"});
  Add("solo", "solo@x", "Alone", t + 2 * kDay, {});
  Add("old", "old@x", "Old news", t - 10 * kDay, {});
  // Sorts last in the folder: a time of 0 is lower than the others here, and the descending order
  // puts a missing one last as well.
  Add("undated", "undated@x", "When?", 0, {});
  // Belongs to the same conversation as root, r1 and r2 but lies in Archive. Each folder counts
  // its own members, so the four messages show as 3 in INBOX and 1 in Archive.
  Add("arch", "arch@x", "Re: Plan", t + 4 * kDay, {"root@x"}, "a1", "Archive");
  Add("other", "other@x", "Elsewhere", t + 5 * kDay, {}, "a2");

  // The steps build on each other: each starts from the folders as the one before left them. When
  // r2 moves away, r1 becomes the newest in INBOX at one day after t, so the conversation drops
  // below solo, which is at two days.
  const struct {
    const char* step;
    std::vector<Op> ops;
    const char* inbox;
    const char* archive;
  } cases[] = {
      {"as archived",
       {},
       "other(1; other) r2(3; r2 r1 root) solo(1; solo) old(1; old) undated(1; undated) of 5",
       "arch(1; arch) of 1"},
      {"the newest member moves away",
       {{"msg_moved", R"({"msg_uuid":"r2","folder_uuid":"Archive"})"}},
       "other(1; other) solo(1; solo) r1(2; r1 root) old(1; old) undated(1; undated) of 5",
       "arch(2; arch r2) of 1"},
      {"binned",
       {{"msg_deleted", R"({"msg_uuid":"r1"})"}, {"msg_deleted", R"({"msg_uuid":"solo"})"}},
       "other(1; other) root(1; root) old(1; old) undated(1; undated) of 4",
       "arch(2; arch r2) of 1"},
      {"restored",
       {{"msg_restored", R"({"msg_uuid":"r1"})"}},
       "other(1; other) r1(2; r1 root) old(1; old) undated(1; undated) of 4",
       "arch(2; arch r2) of 1"},
      {"purged",
       {{"msg_purged", R"({"msg_uuid":"r2"})"}, {"msg_purged", R"({"msg_uuid":"arch"})"}},
       "other(1; other) r1(2; r1 root) old(1; old) undated(1; undated) of 4",
       "of 0"},
  };
  for (const auto& c : cases) {
    if (!c.ops.empty()) {
      ASSERT_TRUE(ApplyOps(c.ops, seq_ + 1).has_value()) << c.step;
    }
    // Advances by the size of the batch just applied, which is 0 for the first step.
    seq_ += c.ops.size();
    EXPECT_EQ(List("INBOX"), c.inbox) << c.step;
    EXPECT_EQ(List("Archive"), c.archive) << c.step;
    // Checked after each step, so a list that goes wrong is reported at the step that caused it
    // and not at the end.
    auto [now, rebuilt] = HeadsAndRebuilt();
    EXPECT_EQ(now, rebuilt) << c.step;
  }
  // Pages and one account's rows.
  EXPECT_EQ(List("INBOX", 2, 1), "r1(2; r1 root) old(1; old) of 4");
  // The offset lies past the last of the four conversations: no rows, but the total is still the
  // full count.
  EXPECT_EQ(List("INBOX", 2, 4), "of 4");
  // Both the rows and the total are limited to account a2.
  EXPECT_EQ(List("INBOX", 10, 0, "a2"), "other(1; other) of 1");
  EXPECT_EQ(List("nosuch"), "of 0");
}

// Archived mail arrives a batch at a time: a thread, a second thread and the reply that
// joins them, all in one batch, give the lists one message at a time would.
TEST_F(ConversationTest, AThreadAppliedInOneBatchListsAsOneAtATime) {
  constexpr int64_t kDay = 86400, t = 1'700'000'000;
  const struct {
    const char *id, *subject;
    int64_t sent_at;
    std::vector<std::string> refs;
  } mail[] = {
      {"a1", "Plan", t, {}},
      {"a2", "Re: Plan", t + kDay, {"a1@x"}},
      {"b1", "Budget", t + 2 * kDay, {}},
      {"b2", "Re: Budget", t + 3 * kDay, {"b1@x"}},
      {"a3", "Re: Plan", t + 4 * kDay, {"a2@x", "a1@x"}},
      {"j", "Re: Plan and budget", t + 5 * kDay, {"a3@x", "b2@x"}},  // joins both
      {"c1", "Lunch", t + 6 * kDay, {}},
  };
  std::vector<Op> ops;
  for (const auto& m : mail) {
    // All texts are indexed before any record is applied, so the references of the whole thread
    // are known when the single batch adds its messages.
    VL_ASSERT_OK_AND_ASSIGN(bool noted,
                            db_->IndexMessageText(ctx_, m.id, {.Body = "x", .References = m.refs}));
    EXPECT_TRUE(noted);
    // The Message-ID is the id followed by "@x", the form the refs in the table use.
    ops.push_back({"msg_added", Encode(MsgAddedPayload{.MsgUUID = m.id,
                                                       .AccountUUID = "a1",
                                                       .FolderUUID = "INBOX",
                                                       .RFC822MessageID = std::string(m.id) + "@x",
                                                       .Subject = m.subject,
                                                       .Sender = std::string("From ") + m.id,
                                                       .SentAt = m.sent_at,
                                                       .SizeCiphertext = 10})});
  }
  // c1 is added and moved within one batch, so its folder row has to end up in Work and leave none
  // in INBOX.
  ops.push_back({"msg_moved", R"({"msg_uuid":"c1","folder_uuid":"Work"})"});
  ASSERT_TRUE(ApplyOps(ops, seq_ + 1).has_value());
  seq_ += ops.size();
  // j names a3@x and b2@x, which is enough to bring in a1, a2 and b1 through the conversations
  // those two are already in.
  EXPECT_EQ(Groups(), "a1 a2 a3 b1 b2 j|c1|");
  // Six members but three senders, because a row stops collecting at three distinct ones. By date
  // they are j, a3 and b2, so both former threads appear.
  EXPECT_EQ(List("INBOX"), "j(6; j a3 b2) of 1");
  EXPECT_EQ(List("Work"), "c1(1; c1) of 1");
  auto [now, rebuilt] = HeadsAndRebuilt();
  EXPECT_EQ(now, rebuilt);
}

// A message listed in further folders brings its conversation into each of them, for as
// long as it is listed there.
TEST_F(ConversationTest, FurtherFoldersListTheConversationToo) {
  constexpr int64_t kDay = 86400, t = 1'700'000'000;
  ASSERT_TRUE(
      ApplyOps({{"folder_created",
                 R"({"tree":"mail","folder_uuid":"INBOX","name":"INBOX","account_uuid":"a1"})"},
                {"folder_created",
                 R"({"tree":"mail","folder_uuid":"Work","name":"Work","account_uuid":"a1"})"}},
               seq_ + 1)
          .has_value());
  seq_ += 2;
  Add("root", "root@x", "Plan", t, {});
  Add("r1", "r1@x", "Re: Plan", t + kDay, {"root@x"});
  // Added and listed in a further folder by the same batch, before its conversation is
  // joined.
  ASSERT_TRUE(ApplyOps({{"msg_added", Encode(MsgAddedPayload{.MsgUUID = "solo",
                                                             .AccountUUID = "a1",
                                                             .FolderUUID = "INBOX",
                                                             .RFC822MessageID = "solo@x",
                                                             .Subject = "Alone",
                                                             .Sender = "From solo",
                                                             .SentAt = t + 2 * kDay,
                                                             .SizeCiphertext = 10})},
                        {"msg_folder_added", R"({"msg_uuid":"solo","folder_uuid":"Work"})"}},
                       seq_ + 1)
                  .has_value());
  seq_ += 2;

  // Again cumulative. A conversation's count is per folder: with r1 listed in Work too, INBOX
  // shows 2 and Work shows 1. Binning r1 takes it out of both folders and restoring brings both
  // back, so its further listing outlives the bin. Once moved to Work, where it was already
  // listed, it still counts once there.
  const struct {
    const char* step;
    std::vector<Op> ops;
    const char* inbox;
    const char* work;
  } cases[] = {
      {"as archived", {}, "solo(1; solo) r1(2; r1 root) of 2", "solo(1; solo) of 1"},
      {"a reply listed in Work too",
       {{"msg_folder_added", R"({"msg_uuid":"r1","folder_uuid":"Work"})"}},
       "solo(1; solo) r1(2; r1 root) of 2",
       "solo(1; solo) r1(1; r1) of 2"},
      {"binned: out of both",
       {{"msg_deleted", R"({"msg_uuid":"r1"})"}},
       "solo(1; solo) root(1; root) of 2",
       "solo(1; solo) of 1"},
      {"restored: back in both",
       {{"msg_restored", R"({"msg_uuid":"r1"})"}},
       "solo(1; solo) r1(2; r1 root) of 2",
       "solo(1; solo) r1(1; r1) of 2"},
      {"moved to Work: only there",
       {{"msg_moved", R"({"msg_uuid":"r1","folder_uuid":"Work"})"}},
       "solo(1; solo) root(1; root) of 2",
       "solo(1; solo) r1(1; r1) of 2"},
      {"purged",
       {{"msg_purged", R"({"msg_uuid":"solo"})"}},
       "root(1; root) of 1",
       "r1(1; r1) of 1"},
  };
  for (const auto& c : cases) {
    if (!c.ops.empty()) {
      ASSERT_TRUE(ApplyOps(c.ops, seq_ + 1).has_value()) << c.step;
    }
    seq_ += c.ops.size();
    EXPECT_EQ(List("INBOX"), c.inbox) << c.step;
    EXPECT_EQ(List("Work"), c.work) << c.step;
    // The rebuild fills every folder from conversation_places in one statement, so this also
    // compares the rows of further folders.
    auto [now, rebuilt] = HeadsAndRebuilt();
    EXPECT_EQ(now, rebuilt) << c.step;
  }
}

// A reply to a message already in two conversations' reach merges them, and the
// folder lists with them.
TEST_F(ConversationTest, AMessageLinkingTwoConversationsMergesThem) {
  Add("a", "a@x", "First", 1000, {});
  Add("b", "b@x", "Second", 2000, {});
  // Different subjects and no references, so there are two conversations before c arrives.
  EXPECT_EQ(List("INBOX"), "b(1; b) a(1; a) of 2");
  // The subject "both" matches neither message, so the merge comes from the two references alone.
  // joinOne gives all of them the lowest id and has to remove the folder rows of the id that
  // disappears.
  Add("c", "c@x", "Re: both", 3000, {"a@x", "b@x"});
  EXPECT_EQ(Groups(), "a b c|");
  EXPECT_EQ(List("INBOX"), "c(3; c b a) of 1");
  // A folder row left under the old id of b's conversation would appear in `now` and be missing
  // from `rebuilt`.
  auto [now, rebuilt] = HeadsAndRebuilt();
  EXPECT_EQ(now, rebuilt);
}

}  // namespace
}  // namespace vellumark::statedb
