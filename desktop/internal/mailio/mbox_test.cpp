/*
 * Checks the mbox reader and writer on small files built in a temporary folder. ReadAll opens a
 * reader and pulls messages to the end, and the tests compare raw bytes, sizes and byte offsets
 * with expected values. The writer test reads its output back through the same helper, so it also
 * depends on the reader. Label parsing is tested both through a message header and directly.
 */
#include "desktop/internal/mailio/mbox.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellumark::mailio {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the six X characters, so it needs a writable buffer that
    // outlives the call.
    std::string tmpl = (fs::temp_directory_path() / "mailio-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  // Binary mode keeps the bytes as given, which the offset checks need. The unnamed stream closes
  // at the end of its statement, so the content is written before the path is returned.
  std::string File(const std::string& name, const std::string& content) const {
    std::string p = (fs::path(path_) / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string Path(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

// Next gives a result that may hold an error, and inside it a value that is empty at the end of
// the file. Both end the loop, but an error also records a failure. ASSERT can't be used in a
// function that returns a value, so after a failure the caller gets what was read so far.
std::vector<MboxMessage> ReadAll(const std::string& path, Variant v = Variant::Auto,
                                 int64_t from = 0, size_t max = kMaxMessageBytes) {
  auto r = MboxReader::Open(path, v, from, max);
  EXPECT_TRUE(r) << r.error().Text();
  std::vector<MboxMessage> out;
  if (!r) return out;
  for (;;) {
    auto m = (*r)->Next();
    EXPECT_TRUE(m) << m.error().Text();
    if (!m || !*m) break;
    out.push_back(std::move(**m));
  }
  return out;
}

std::string Text(const MboxMessage& m) { return std::string(m.Raw.begin(), m.Raw.end()); }

// Content-Length counts the body without the blank line that closes the message. In the mboxcl2
// case the lines take 6, 1, 12 and 6 bytes with their line ends, 25 in all, so the bare From line
// stays in the body. In the fallback case 2 ends inside "longer body" and 999 runs past the end of
// the file, so the separators decide.
TEST(MboxReaderTest, Variants) {
  const std::string big_body(20 << 20, 'x');
  struct Case {
    const char* name;
    Variant variant;
    std::string file;
    std::vector<std::string> want;
  } cases[] = {
      {"mboxrd unquotes one level",
       Variant::Mboxrd,
       "From a@b Mon Jan  1 00:00:00 2024\nSubject: one\n\n>From here\n>>From there\nplain\n\n"
       "From c@d Mon Jan  1 00:00:00 2024\nSubject: two\n\nbody\n",
       {"Subject: one\n\nFrom here\n>From there\nplain\n", "Subject: two\n\nbody\n"}},
      {"mboxo unquotes only a single >",
       Variant::Mboxo,
       "From a@b x\nSubject: one\n\n>From here\n>>From there\n\n",
       {"Subject: one\n\nFrom here\n>>From there\n"}},
      {"From inside a paragraph is no separator",
       Variant::Auto,
       "From a@b x\nSubject: one\n\nline\nFrom me to you\n\nFrom c@d x\nSubject: two\n\nb\n",
       {"Subject: one\n\nline\nFrom me to you\n", "Subject: two\n\nb\n"}},
      {"CRLF line ends kept",
       Variant::Auto,
       "From a@b x\r\nSubject: one\r\n\r\nbody\r\n\r\nFrom c@d x\r\nSubject: two\r\n\r\nb2\r\n",
       {"Subject: one\r\n\r\nbody\r\n", "Subject: two\r\n\r\nb2\r\n"}},
      {"last message without a line end",
       Variant::Auto,
       "From a@b x\nSubject: one\n\nbody\n\nFrom c@d x\nSubject: two\n\nno end",
       {"Subject: one\n\nbody\n", "Subject: two\n\nno end"}},
      {"8-bit header bytes kept",
       Variant::Auto,
       "From a@b x\nSubject: \xc8\x98tefan \xff\n\nb\n",
       {"Subject: \xc8\x98tefan \xff\n\nb\n"}},
      {"mboxcl2 body by length holds a bare From line",
       Variant::Mboxcl2,
       "From a@b x\nContent-Length: 25\n\nhello\n\nFrom inside\n>From\n\nFrom c@d "
       "x\nContent-Length: "
       "3\n\nhi\n\n",
       {"Content-Length: 25\n\nhello\n\nFrom inside\n>From\n", "Content-Length: 3\n\nhi\n"}},
      {"auto takes a fitting Content-Length",
       Variant::Auto,
       "From a@b x\nContent-Length: 19\n\nhi\n\nFrom not a sep\n\nFrom c@d x\nSubject: s\n\nb\n",
       {"Content-Length: 19\n\nhi\n\nFrom not a sep\n", "Subject: s\n\nb\n"}},
      {"mboxcl unquotes its counted body",
       Variant::Mboxcl,
       "From a@b x\nContent-Length: 13\n\n>From quoted\n\n",
       {"Content-Length: 13\n\nFrom quoted\n"}},
      {"a wrong Content-Length falls back to separators",
       Variant::Mboxcl2,
       "From a@b x\nContent-Length: 2\n\nlonger body\n\nFrom c@d x\nContent-Length: 999\n\nb\n",
       {"Content-Length: 2\n\nlonger body\n", "Content-Length: 999\n\nb\n"}},
      {"empty lines before the first message",
       Variant::Auto,
       "\n\nFrom a@b x\nSubject: one\n\nb\n",
       {"Subject: one\n\nb\n"}},
      {"empty file", Variant::Auto, "", {}},
      {"a 20 MB message between two small ones",
       Variant::Auto,
       "From a@b x\nSubject: s\n\n1\n\nFrom a@b x\nSubject: big\n\n" + big_body +
           "\n\nFrom a@b x\nSubject: t\n\n3\n",
       {"Subject: s\n\n1\n", "Subject: big\n\n" + big_body + "\n", "Subject: t\n\n3\n"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.File("box", c.file);
    auto got = ReadAll(path, c.variant);
    ASSERT_EQ(got.size(), c.want.size());
    int64_t prev_end = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      // EXPECT_EQ would print both strings on failure, 20 MB each in the big case; this prints the
      // first 200 bytes.
      EXPECT_TRUE(Text(got[i]) == c.want[i])
          << "message " << i << ": " << Text(got[i]).substr(0, 200);
      // Size is counted after unquoting: the mboxcl body has 13 bytes in the file but 12 in Raw.
      EXPECT_EQ(got[i].Size, static_cast<int64_t>(c.want[i].size()));
      // Messages may not overlap, but gaps are allowed: with two empty lines in front, the first
      // Offset is 2.
      EXPECT_GE(got[i].Offset, prev_end);
      EXPECT_EQ(c.file.compare(static_cast<size_t>(got[i].Offset), 5, "From "), 0);
      prev_end = got[i].End;
    }
    // The empty file gives no messages, and back() on an empty vector is undefined. The last End
    // must reach the file size, so a closing blank line belongs to the message's span.
    if (!got.empty()) {
      EXPECT_EQ(got.back().End, static_cast<int64_t>(c.file.size()));
    }
  }
}

// Each message takes 26 bytes, so they start at 0, 26, 52, 78 and 104. Resuming at the End of the
// third gives the last two, with offsets still counted from the start of the file: 78, not 0. The
// End of the last is a valid position that yields nothing.
TEST(MboxReaderTest, ResumesAtAMessageEnd) {
  TempDir dir;
  std::string file;
  for (int i = 0; i < 5; ++i) file += "From a@b x\nSubject: " + std::to_string(i) + "\n\nb\n\n";
  std::string path = dir.File("box", file);
  auto all = ReadAll(path);
  ASSERT_EQ(all.size(), 5u);
  auto rest = ReadAll(path, Variant::Auto, all[2].End);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(Text(rest[0]), Text(all[3]));
  EXPECT_EQ(rest[0].Offset, all[3].Offset);
  EXPECT_TRUE(ReadAll(path, Variant::Auto, all[4].End).empty());

  // A position that is not a message start is refused.
  auto bad = MboxReader::Open(path, Variant::Auto, all[0].Offset + 3);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("no message starting at byte"), std::string::npos);
  std::string not_mbox = dir.File("text", "Subject: hi\n\nbody\n");
  EXPECT_FALSE(MboxReader::Open(not_mbox));
}

// With a limit of 1000 bytes the first message keeps its size but loses its content: 12 bytes of
// header and empty line plus 5001 of body make 5013. Reading then goes on to the next message.
TEST(MboxReaderTest, PassesOverTooLargeMessages) {
  TempDir dir;
  std::string path = dir.File("box", "From a@b x\nSubject: s\n\n" + std::string(5000, 'y') +
                                         "\n\nFrom a@b x\nSubject: t\n\nsmall\n");
  auto got = ReadAll(path, Variant::Auto, 0, 1000);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].TooLarge);
  EXPECT_TRUE(got[0].Raw.empty());
  EXPECT_EQ(got[0].Size, static_cast<int64_t>(std::string("Subject: s\n\n").size() + 5001));
  EXPECT_FALSE(got[1].TooLarge);
  EXPECT_EQ(Text(got[1]), "Subject: t\n\nsmall\n");
}

// The quoted comma stays inside its label, the folded header line is joined before splitting, and
// the encoded word comes back undecoded. Envelope is the separator line without its leading "From
// ".
TEST(MboxReaderTest, TakeoutLabels) {
  TempDir dir;
  std::string path =
      dir.File("takeout.mbox",
               "From 1234@xxx Mon Jan 01 00:00:00 +0000 2024\nX-GM-THRID: 1\nX-Gmail-Labels: "
               "Inbox,Important,\"Work, old\",\n =?UTF-8?Q?x?=\nSubject: s\n\nb\n\n"
               "From 1235@xxx Mon Jan 01 00:00:00 +0000 2024\nSubject: none\n\nb\n");
  auto got = ReadAll(path);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Labels,
            (std::vector<std::string>{"Inbox", "Important", "Work, old", "=?UTF-8?Q?x?="}));
  EXPECT_TRUE(got[1].Labels.empty());
  EXPECT_EQ(got[0].Envelope, "1234@xxx Mon Jan 01 00:00:00 +0000 2024");
}

// Reading as mboxrd takes one > off a quoted From line, so the writer must add one even where some
// are present: ">From quoted" has to be stored as ">>From quoted". The two empty lines ending the
// first message must survive next to the blank line between messages.
TEST(MboxWriterTest, RoundTripsByteForByte) {
  std::vector<std::string> msgs = {
      "Subject: a\n\nFrom the start\n>From quoted\n>>From twice\n\n\n",
      "Subject: b\r\n\r\nCRLF body\r\nFrom x\r\n",
      "Subject: c\n\nend\n",
      "From: header line that starts like a separator is quoted too\n\nx\n",
  };
  TempDir dir;
  std::string path = dir.Path("out.mbox");
  {
    auto w = MboxWriter::Create(path);
    ASSERT_TRUE(w) << w.error().Text();
    for (const auto& m : msgs)
      ASSERT_TRUE((*w)->Add(base::AsBytes(m), "x@y Mon Jan  1 00:00:00 2024"));
    ASSERT_TRUE((*w)->Close());
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto got = ReadAll(path, Variant::Mboxrd);
  ASSERT_EQ(got.size(), msgs.size());
  for (size_t i = 0; i < msgs.size(); ++i) EXPECT_EQ(Text(got[i]), msgs[i]) << i;
  // Auto reads the same.
  auto again = ReadAll(path);
  ASSERT_EQ(again.size(), msgs.size());
  for (size_t i = 0; i < msgs.size(); ++i) EXPECT_EQ(Text(again[i]), msgs[i]) << i;

  // An existing file is never replaced.
  auto second = MboxWriter::Create(path);
  EXPECT_FALSE(second);
}

// Spaces around a label are trimmed and empty entries dropped, so " Inbox , Sent ,, " gives two
// labels. Inside quotes a comma is text and a backslash lets a quote through.
TEST(GmailLabelsTest, Parse) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"Inbox", {"Inbox"}},
      {" Inbox , Sent ,, ", {"Inbox", "Sent"}},
      {"\"a,b\",c", {"a,b", "c"}},
      {"\"say \\\"hi\\\"\"", {"say \"hi\""}},
      {"Category Personal,Opened", {"Category Personal", "Opened"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseGmailLabels(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vellumark::mailio
