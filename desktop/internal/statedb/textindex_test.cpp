// Search as the user types it: folding, punctuation, operators, the device's text
// index and pages of results.
#include <algorithm>
#include <chrono>

#include "base/testing.h"
#include "desktop/internal/changelog/payloads.h"
#include "desktop/internal/statedb/fold.h"
#include "desktop/internal/statedb/query.h"
#include "desktop/internal/statedb/state_testing.h"

namespace vellumark::statedb {

using base::sqlite::Text;
namespace {

using testutil::Op;

TEST(Fold, FoldsCaseMarksAndLettersWithoutDecomposition) {
  // Folding may change the length of a text: ß and ẞ become two letters, þ becomes th, and a
  // ligature splits into its letters. Both the dotless ı and the dotted İ end up as a plain i, so
  // either spelling finds the other. A script without case or marks, as in 日本語, passes through
  // untouched.
  const std::pair<const char*, const char*> cases[] = {
      {"Łódź", "lodz"},
      {"Straße", "strasse"},
      {"STRASSE", "strasse"},
      {"ẞ", "ss"},
      {"отчёт", "отчет"},
      {"ОТЧЁТ", "отчет"},
      {"Ærøskøbing", "aeroskobing"},
      {"Œuvre", "oeuvre"},
      {"Đorđe", "dorde"},
      {"Þór", "thor"},
      {"Ştefan Ștefan", "stefan stefan"},
      {"Zoë Ångström", "zoe angstrom"},
      {"ﬁle", "file"},          // ligature
      {"ＡＢＣ１２", "abc12"},  // full width
      {"ıi İ", "ii i"},
      {"Crème brûlée", "creme brulee"},
      {"йогурт", "йогурт"},  // a letter of its own, not и with a mark
      {"ΣΟΦΊΑ", "σοφια"},
      {"日本語", "日本語"},
      {"a\xff"
       "b",
       "a b"},  // invalid UTF-8
  };
  // The input is printed on failure, since the loop gives each case the same line.
  for (const auto& [in, want] : cases) EXPECT_EQ(Fold(in), want) << in;
}

TEST(Fold, WordsSplitLikeTheIndex) {
  EXPECT_EQ(Words(Fold("john.doe@example.com")),
            (std::vector<std::string>{"john", "doe", "example", "com"}));
  // Punctuation separates words and is then dropped: O'Brien gives two words, C++ only c, and 50%
  // only 50. Search splits its query in the same way, which is how these spellings find their
  // messages.
  EXPECT_EQ(Words(Fold("O'Brien, C++ (draft) 50% #12")),
            (std::vector<std::string>{"o", "brien", "c", "draft", "50", "12"}));
  // Text of punctuation alone has no words at all. A query such as * therefore ends up empty
  // instead of failing.
  EXPECT_TRUE(Words("* -- \"'").empty());
}

// The vocabulary of word starts is built from WordViews; the index's own tokenizer
// must find exactly those words, or a word start would miss (or invent) a term.
TEST(Fold, WordViewsAreTheTokenizersWords) {
  // Some literals are broken right after an escape because a hex escape in C++ takes every hex
  // digit that follows: \xff directly before b would be read as the single escape \xffb.
  const char* texts[] = {
      "john.doe@example.com O'Brien, C++ (draft) 50% #12 snake_case tab\there\nnext",
      "Crème brûlée — naïve café; ΣΟΦΊΑ σοφία, йогурт!",
      "日本語のテキスト、東京 2024年",
      "emoji \xF0\x9F\x98\x80"
      "between\xF0\x9F\x98\x80 words \xEE\x80\x80"
      "private\xEE\x80\x80 use",
      "x\xC2\xA0nbsp ² ½ ⅷ ǅ ʰmod a1b2 trailing",
      "a\xff"
      "b broken \xC3 byte",
  };
  VL_ASSERT_OK_AND_ASSIGN(auto conn, base::sqlite::Connection::Open(":memory:"));
  base::sqlite::Conn c = conn->Acquire();
  // With remove_diacritics 0 the tokenizer leaves marks alone, so the folding seen here is Fold's.
  // The row form of fts5vocab lists a term once however often it occurs.
  VL_ASSERT_OK(
      c.Exec("CREATE VIRTUAL TABLE t USING fts5(x, tokenize = 'unicode61 remove_diacritics 0'); "
             "CREATE VIRTUAL TABLE v USING fts5vocab(t, row)"));
  for (const char* raw : texts) {
    std::string folded = Fold(raw);
    SCOPED_TRACE(folded);
    // The vocabulary covers the whole table, so the words of the previous text would otherwise be
    // counted with this one's.
    VL_ASSERT_OK(c.Exec("DELETE FROM t"));
    VL_ASSERT_OK(c.Run("INSERT INTO t (x) VALUES (?)", {Text(folded)}));
    std::vector<std::string> tokenizer;
    VL_ASSERT_OK(c.Query("SELECT term FROM v ORDER BY term", {},
                         [&](const base::sqlite::Row& r) -> base::Status {
                           tokenizer.push_back(r.Text(0));
                           return base::Ok();
                         }));
    // The views own no text, so folded has to outlive them. They are copied into strings to be
    // compared with the terms read back from the table.
    std::vector<std::string_view> views = WordViews(folded);
    std::vector<std::string> ours(views.begin(), views.end());
    EXPECT_EQ(Words(folded), ours);  // in order, repeats kept
    // The vocabulary comes back without repeats and in byte order, which is also how std::sort
    // orders strings. Sorting has to come before unique, which only drops equal neighbours.
    std::sort(ours.begin(), ours.end());
    ours.erase(std::unique(ours.begin(), ours.end()), ours.end());
    EXPECT_EQ(ours, tokenizer);
  }
}

TEST(ParseSearch, ReadsOperatorsWordsAndPhrases) {
  // The three raw literals join into one query; the space that ends each of the first two keeps
  // its last operator apart from the next.
  VL_ASSERT_OK_AND_ASSIGN(auto q,
                          ParseSearch(R"(from:"Zoë Å" to:bob -spam "exact phrase" has:attachment )"
                                      R"(folder:Inbox -account:work before:2024-05-31 after:2023 )"
                                      R"(larger:1.5k smaller:2M Re: FILENAME:report.pdf)"));
  // Only from:, to:, spam, the phrase, Re: and FILENAME: become text terms. The attachment,
  // folder, account, date and size operators fill fields of their own, which BuildConditions turns
  // into SQL on the message row.
  ASSERT_EQ(q.terms.size(), 6u);
  EXPECT_EQ(q.terms[0].field, Field::From);
  EXPECT_EQ(q.terms[0].words, (std::vector<std::string>{"zoe", "a"}));
  EXPECT_FALSE(q.terms[0].prefix);  // quoted
  EXPECT_EQ(q.terms[1].field, Field::To);
  // An unquoted word also stands for longer words that start with it, so bob would match bobby
  // too.
  EXPECT_TRUE(q.terms[1].prefix);
  EXPECT_TRUE(q.terms[2].negated);
  EXPECT_EQ(q.terms[3].words, (std::vector<std::string>{"exact", "phrase"}));
  EXPECT_FALSE(q.terms[3].prefix);
  EXPECT_EQ(q.terms[4].words, (std::vector<std::string>{"re"}));  // not an operator
  // Operator names are read without regard to case.
  EXPECT_EQ(q.terms[5].field, Field::Filename);
  EXPECT_EQ(q.has_attachment, true);
  // Folder and account values arrive folded, because BuildConditions compares them with folded
  // names: Inbox has to become inbox to equal a mailbox called INBOX.
  EXPECT_EQ(q.folders, (std::vector<std::string>{"inbox"}));
  EXPECT_EQ(q.not_accounts, (std::vector<std::string>{"work"}));
  // Midnight UTC at the start of 31 May 2024. The condition is sent_at < this value, so mail of
  // the named day itself is left out.
  EXPECT_EQ(q.before, 1717113600);
  // A year alone means its first instant, 1 January 2023 at midnight UTC; sent_at >= includes it.
  EXPECT_EQ(q.after, 1672531200);
  // k counts 1024 bytes, so 1.5k is 1.5 * 1024 = 1536; M is 1024 * 1024.
  EXPECT_EQ(q.larger, 1536);
  EXPECT_EQ(q.smaller, 2 << 20);
  // The flag picks the table: false for messages_fts, true for messages_text. Several words in one
  // term become a phrase, so they must stand side by side.
  EXPECT_EQ(MatchExpression(q.terms[0], false), R"(sender : "zoe a")");
  // The text table has no sender column. The empty expression tells Term to skip that table, so a
  // from: term is answered by messages_fts alone.
  EXPECT_EQ(MatchExpression(q.terms[0], true), "");
  // The star stands outside the quotes, where FTS5 reads it as a prefix match on the last word.
  EXPECT_EQ(MatchExpression(q.terms[1], true), R"(to_addr : "bob" *)");
  EXPECT_EQ(MatchExpression(q.terms[3], true), R"("exact phrase")");

  // Negated bounds turn round; a value that does not read is the user's to fix.
  VL_ASSERT_OK_AND_ASSIGN(auto neg, ParseSearch("-before:2024-01-01 -larger:10"));
  // Not before an instant is the same as at or after it, so the value stays the same and only the
  // field changes: midnight UTC on 1 January 2024.
  EXPECT_EQ(neg.after, 1704067200);
  EXPECT_EQ(neg.smaller, 10);
  for (const char* bad : {"before:yesterday", "after:2024-13-01", "larger:big", "smaller:5x"}) {
    EXPECT_THAT(ParseSearch(bad), base::testing::FailedWith(ErrBadQuery)) << bad;
  }
  // Operators without a value, and has: with another value, are words.
  VL_ASSERT_OK_AND_ASSIGN(auto words, ParseSearch("from: has:pdf"));
  ASSERT_EQ(words.terms.size(), 2u);
  // has:pdf stays one term of two words, so it looks for has directly followed by pdf, not for the
  // two anywhere in a message.
  EXPECT_EQ(words.terms[1].words, (std::vector<std::string>{"has", "pdf"}));
}

// Messages in two accounts and three folders, a binned one and a purged one, some
// with text indexed on the device.
class TextSearch : public testutil::StateTest {
 protected:
  // Leaves m1 to m4 and m7 live, m5 binned and m6 purged. The expected ids in the tests below
  // depend on this exact set, on its dates and sizes, and on m3 and m4 having no indexed text yet.
  void SetUp() override {
    StateTest::SetUp();
    std::vector<Op> ops = {
        {"account_added",
         R"({"account_uuid":"a1","display_name":"Work","email":"me@work.example",)"
         R"("credential_uuid":"c1","credential_type":"imap_password","secret_ciphertext":"AQI="})"},
        {"account_added",
         R"({"account_uuid":"a2","display_name":"Home","email":"me@home.example",)"
         R"("credential_uuid":"c2","credential_type":"imap_password","secret_ciphertext":"AQI="})"},
        {"folder_created",
         R"({"tree":"mail","folder_uuid":"INBOX","name":"INBOX","account_uuid":"a1"})"},
        {"folder_created",
         R"({"tree":"mail","folder_uuid":"Archive/2023","name":"Archive/2023","account_uuid":"a1"})"},
        {"folder_created",
         R"({"tree":"mail","folder_uuid":"Sent","name":"Sent","account_uuid":"a2"})"},
    };
    // Only collects the operation; nothing is stored until ApplyOps runs. Each message added here
    // has the same snippet, which gives the paging test one word that matches several messages.
    auto add = [&](const char* id, const char* account, const char* folder, const char* subject,
                   const char* sender, int64_t sent_at, int64_t size, bool att) {
      ops.push_back(
          {"msg_added", changelog::Encode(changelog::MsgAddedPayload{.MsgUUID = id,
                                                                     .AccountUUID = account,
                                                                     .FolderUUID = folder,
                                                                     .Subject = subject,
                                                                     .Sender = sender,
                                                                     .Snippet = "preview",
                                                                     .SentAt = sent_at,
                                                                     .SizeCiphertext = size,
                                                                     .HasAttachment = att})});
    };
    // 2023-06-15, 2024-01-10, 2024-03-01, 2024-07-04, 2024-09-09
    add("m1", "a1", "INBOX", "Invoice #12 for Łódź", "Łukasz Wąsik <lukasz@example.pl>", 1686787200,
        4000, true);
    add("m2", "a1", "Archive/2023", "Re: quarterly report", "John Doe <john.doe@example.com>",
        1704844800, 9000, false);
    add("m3", "a2", "Sent", "Straße und отчёт", "me@home.example", 1709251200, 200000, true);
    add("m4", "a1", "INBOX", "C++ e-mail don't (draft", "O'Brien <ob@example.ie>", 1720051200, 300,
        false);
    add("m5", "a2", "Sent", "binned invoice", "x@y.z", 1725840000, 10, false);
    add("m6", "a2", "Sent", "purged invoice", "x@y.z", 1725840001, 10, false);
    ops.push_back({"msg_deleted", R"({"msg_uuid":"m5"})"});
    ASSERT_TRUE(ApplyOps(ops, 1).has_value());
    // Words such as zoe, scan and aeroskobing occur in this text but not in m1's subject or
    // sender, so finding them proves that the text index was read.
    Index("m1", {.To = "Zoë Ångström <zoe@example.se>",
                 .Filenames = "scan-0042.pdf",
                 .Body = "Please find the ærøskøbing estimate attached. 50% upfront."});
    Index("m2", {.To = "team@example.com",
                 .Cc = "boss@example.com",
                 .Body = "The numbers look good: revenue up, costs flat."});
    // A binned message still has its row, so its text is indexed like any other; the deleted_seq
    // condition is what keeps it out of results.
    Index("m5", {.Body = "revenue of the binned message"});
    Index("m6", {.Body = "revenue of the purged message"});
    // Text indexed before the record arrives is found once it does.
    Index("m7", {.Body = "latecomer revenue"});
    // Adds the row that m7's waiting text belongs to. The purge comes in this later batch so that
    // m6 already has entries in the text index when its row goes. m7 gets no folder, sender or
    // snippet, which several expectations below rely on.
    ASSERT_TRUE(ApplyOps({{"msg_added",
                           changelog::Encode(changelog::MsgAddedPayload{.MsgUUID = "m7",
                                                                        .AccountUUID = "a2",
                                                                        .Subject = "late",
                                                                        .SentAt = 1725840002,
                                                                        .SizeCiphertext = 10})},
                          {"msg_purged", R"({"msg_uuid":"m6"})"}},
                         100)
                    .has_value());
  }

  // Also checks that the text was new: IndexMessageText returns false for a message that is
  // indexed already, so a test can use this once per message and only where SetUp did not. A
  // failed ASSERT leaves this helper, not the calling test.
  void Index(const char* id, MessageText t) {
    auto added = db_->IndexMessageText(ctx_, id, t);
    ASSERT_TRUE(added.has_value()) << added.error().Text();
    ASSERT_TRUE(*added);
  }

  // Returns the ids sorted and joined by spaces, so the order of results is not checked here: hits
  // m7 and m2 give "m2 m7". An error comes back as text, which makes a comparison fail with the
  // reason in view.
  std::string Find(std::string_view q) {
    auto r = db_->Search(ctx_, q, 100, 0);
    if (!r) return "error: " + r.error().Text();
    std::vector<std::string> ids;
    for (const auto& m : r->Messages) ids.push_back(m.UUID);
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : " ") + id;
    return out;
  }
};

TEST_F(TextSearch, OrdinaryPunctuationIsSearchedAsWords) {
  // AND, NEAR, ^ and {subject}: have a meaning in FTS5's own query language, but here they are
  // plain words or dropped punctuation. C++ has to match c as a whole word: m2 holds com and
  // costs, and would be found as well if c were taken as a word start.
  const std::pair<const char*, const char*> cases[] = {
      {"john.doe@example.com", "m2"},
      {"Re: quarterly report", "m2"},
      {"e-mail", "m4"},
      {"don't", "m4"},
      {"O'Brien", "m4"},
      {"C++", "m4"},
      {"Invoice #12", "m1"},
      {"50%", "m1"},
      {"(draft", "m4"},
      {"\"unbalanced", ""},
      {"\"quarterly rep", "m2"},  // runs to the end, as a phrase
      {"AND", ""},
      {"OR NOT NEAR", ""},
      {"*", ""},
      {"subject:", ""},
      {"\"", ""},
      {"'; DROP TABLE messages; --", ""},
      {"{subject}: x", ""},
      {"^invoice", "m1"},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(Find(q), want) << q;
}

TEST_F(TextSearch, FoldedWordsAndPrefixesMatch) {
  // Hits may come from either table: lodz from m1's subject, aeroskobing from its indexed body. In
  // quart rep each word is a term of its own and both must match, while the closed quotes around
  // quart ask for the whole word, which no message has.
  const std::pair<const char*, const char*> cases[] = {
      {"lodz", "m1"},         {"ŁÓDŹ", "m1"},    {"strasse", "m3"},     {"отчет", "m3"},
      {"lukasz wasik", "m1"}, {"invoi", "m1"},   {"aeroskobing", "m1"}, {"zoe", "m1"},
      {"quart rep", "m2"},    {"\"quart\"", ""},  // quoted words are whole words
      {"revenue", "m2 m7"},  // body only; binned and purged messages are not found
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(Find(q), want) << q;
}

TEST_F(TextSearch, EachOperatorAndCombinations) {
  // Operators without words, such as has:attachment, are answered from the message rows alone. m7
  // has no folder, so it counts as outside the inbox. Sizes work out as 100k = 102400, which only
  // m3 with 200000 exceeds, and 1k = 1024, which leaves m4 with 300 and m7 with 10.
  const std::pair<const char*, const char*> cases[] = {
      {"from:lukasz", "m1"},
      {"from:john.doe@example.com", "m2"},
      {"from:quarterly", ""},  // a subject word is not a sender
      {"subject:quarterly", "m2"},
      {"subject:john", ""},
      {"to:zoe", "m1"},
      {"to:boss", ""},
      {"cc:boss", "m2"},
      {"filename:scan", "m1"},
      {"filename:\"scan 0042 pdf\"", "m1"},
      {"has:attachment", "m1 m3"},
      {"-has:attachment", "m2 m4 m7"},
      {"folder:inbox", "m1 m4"},
      {"folder:2023", "m2"},  // the last element of a path
      {"folder:nosuch", ""},
      {"-folder:inbox", "m2 m3 m7"},
      {"account:home", "m3 m7"},
      {"account:me@work.example", "m1 m2 m4"},
      {"before:2024-01-01", "m1"},
      {"after:2024-07", "m4 m7"},
      {"after:2024 before:2024-06-01", "m2 m3"},
      {"larger:100k", "m3"},
      {"smaller:1k", "m4 m7"},
      {"larger:1k smaller:10k", "m1 m2"},
      {"\"numbers look\"", "m2"},
      {"\"look numbers\"", ""},
      {"revenue -costs", "m7"},
      {"revenue -from:john", "m7"},
      {"invoice has:attachment folder:inbox from:lukasz after:2023-01-01", "m1"},
      {"report account:home", ""},
      {"-invoice -revenue", "m3 m4"},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(Find(q), want) << q;
  // Search parses the text before it reads anything and passes the parser's error on.
  EXPECT_THAT(db_->Search(ctx_, "before:soon", 10, 0), base::testing::FailedWith(ErrBadQuery));
}

TEST_F(TextSearch, TextIsIndexedOncePerMessageAndCounted) {
  // m1 has a doc row from SetUp, so this text is skipped, nothing is added and the result is
  // false.
  VL_ASSERT_OK_AND_ASSIGN(bool again, db_->IndexMessageText(ctx_, "m1", {.Body = "other"}));
  EXPECT_FALSE(again);
  EXPECT_EQ(Find("other"), "");
  // INT64_MAX starts above every real rowid. m5 is not listed because binned messages were indexed
  // too, and m7 because its waiting text moved over when its row arrived.
  VL_ASSERT_OK_AND_ASSIGN(auto todo, db_->MessagesWithoutText(ctx_, INT64_MAX, 10));
  std::vector<std::string> ids;
  for (const auto& m : todo) ids.push_back(m.UUID);
  EXPECT_EQ(ids, (std::vector<std::string>{"m4", "m3"}));  // highest rowid first
  // The bound is exclusive: passing a listed rowid goes on with the messages below it, so m4
  // itself is not returned again.
  VL_ASSERT_OK_AND_ASSIGN(auto below, db_->MessagesWithoutText(ctx_, todo[0].Rowid, 10));
  ASSERT_EQ(below.size(), 1u);
  EXPECT_EQ(below[0].UUID, "m3");
  // An unreadable message gets a doc row with state 2 and no full-text entry. It counts as
  // handled, so it is not offered for indexing again.
  VL_ASSERT_OK_AND_ASSIGN(bool added, db_->IndexMessageText(ctx_, "m4", {.Unreadable = true}));
  EXPECT_TRUE(added);
  VL_ASSERT_OK_AND_ASSIGN(auto st, db_->TextIndexProgress(ctx_));
  EXPECT_EQ(st.Messages, 6);  // m6 was purged
  // m1, m2, m4, m5 and m7. The doc row that m6 left behind joins no message and is not counted.
  EXPECT_EQ(st.Indexed, 5);   // all but m3
  EXPECT_EQ(st.Unreadable, 1);
  EXPECT_GT(st.TextBytes, 0);
}

// Text folded ahead (on the thread that read the message) is stored as the index
// would have folded it; folding it twice changes nothing.
TEST_F(TextSearch, TextFoldedAheadIsIndexedTheSame) {
  MessageText t{.Cc = "Þór", .Body = "Letters from Đorđe"};
  FoldForIndex(t);
  EXPECT_TRUE(t.Folded);
  EXPECT_EQ(t.Body, "letters from dorde");
  // The Folded flag makes this second call return at once, leaving the text as it is.
  FoldForIndex(t);
  EXPECT_EQ(t.Cc, "thor");
  std::vector<std::pair<std::string, MessageText>> texts{{"m3", t}};
  // Text marked as folded is stored without another pass through Fold, so a wrong flag would put
  // unfolded words in the index.
  VL_ASSERT_OK_AND_ASSIGN(int64_t added, db_->IndexMessageTexts(ctx_, texts));
  EXPECT_EQ(added, 1);
  // The query is folded as well, so the capitals and strokes typed here meet the stored dorde.
  EXPECT_EQ(Find("ĐORĐE"), "m3");
  EXPECT_EQ(Find("cc:thor"), "m3");
}

TEST_F(TextSearch, PagesCarryTheTotal) {
  // Six pages of one over the five live messages that preview matches.
  std::vector<std::string> seen;
  for (int64_t offset = 0; offset < 6; ++offset) {
    VL_ASSERT_OK_AND_ASSIGN(auto page, db_->Search(ctx_, "preview", 1, offset));
    // m7 was added without a snippet, m5 is binned and m6 purged, which leaves m1 to m4. The total
    // is the same on every page, including those past the end.
    EXPECT_EQ(page.Total, 4);
    if (offset >= 4) {
      EXPECT_TRUE(page.Messages.empty());
      continue;
    }
    ASSERT_EQ(page.Messages.size(), 1u);
    seen.push_back(page.Messages[0].UUID);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"m4", "m3", "m2", "m1"}));  // newest first
  // A query without words gives an empty result, neither an error nor every message.
  VL_ASSERT_OK_AND_ASSIGN(auto none, db_->Search(ctx_, "  * ", 10, 0));
  EXPECT_EQ(none.Total, 0);
}

// Merging the full-text tables into one segment each changes no result, stops at its
// deadline, and is done again for text indexed after it.
TEST_F(TextSearch, MergingTheIndexKeepsEveryResult) {
  // Chosen to read both tables in different ways: whole words, short word starts, a phrase, single
  // columns and excluded terms.
  const char* queries[] = {"revenue",          "rev",       "r",      "invoice -binned",
                           "\"costs flat\"",   "from:john", "to:zoe", "filename:scan",
                           "preview -revenue", "late"};
  auto all = [&] {
    std::string out;
    for (const char* q : queries) out += std::string(q) + ": " + Find(q) + "\n";
    return out;
  };
  auto segments = [&](const char* table) {
    // Held only until the lambda returns. MergeTextIndex acquires the connection itself, and the
    // database has just one.
    base::sqlite::Conn c = db_->Acquire();
    int64_t n = 0;
    EXPECT_TRUE(c.QueryRow(std::string("SELECT count(DISTINCT segid) FROM ") + table + "_idx", {},
                           [&](const base::sqlite::Row& r) -> base::Status {
                             n = r.Int(0);
                             return base::Ok();
                           })
                    .has_value());
    return n;
  };
  const std::string before = all();
  // Each text in SetUp was committed in its own transaction, which leaves several segments. With a
  // single one the merge would have nothing to do and the checks below would prove nothing.
  ASSERT_GT(segments("messages_text"), 1);
  const auto now = std::chrono::steady_clock::now();
  // The deadline has already passed, so the merge gives up before its first step and reports that
  // work remains.
  VL_ASSERT_OK_AND_ASSIGN(bool cut, db_->MergeTextIndex(ctx_, now - std::chrono::seconds(1)));
  EXPECT_FALSE(cut);
  VL_ASSERT_OK_AND_ASSIGN(bool done, db_->MergeTextIndex(ctx_, now + std::chrono::minutes(1)));
  EXPECT_TRUE(done);
  EXPECT_EQ(segments("messages_text"), 1);
  EXPECT_LE(segments("messages_fts"), 1);
  EXPECT_EQ(all(), before);

  // m4 had no text until now. Its new segment stands beside the merged one, so the next call has
  // to start a fresh merge and not take the table as finished.
  Index("m4", {.Body = "revenue forecast"});
  VL_ASSERT_OK_AND_ASSIGN(done, db_->MergeTextIndex(ctx_, now + std::chrono::minutes(1)));
  EXPECT_TRUE(done);
  EXPECT_EQ(segments("messages_text"), 1);
  // A word start is looked up in text_terms first, so this also needs forecast to have been added
  // to the vocabulary.
  EXPECT_EQ(Find("forec"), "m4");
  EXPECT_EQ(Find("revenue"), "m2 m4 m7");
}

}  // namespace
}  // namespace vellumark::statedb
