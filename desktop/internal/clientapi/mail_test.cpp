// The mail views end to end: a real archive server on loopback, a real state database,
// messages pushed through the session's engine and read back through the routes.
#include "desktop/internal/clientapi/mail.h"

#include <filesystem>
#include <fstream>
#include <mutex>

#include <sys/stat.h>

#include "base/bytes.h"
#include "base/testing.h"
#include "base/uuid.h"
#include "desktop/internal/clientapi/env_testing.h"
#include "desktop/internal/sync/engine.h"

namespace vellumark::clientapi {
namespace {

using namespace testenv;
namespace fs = std::filesystem;
const base::Context kCtx = base::Context::Background();

// Binary mode keeps the CRLF line ends, so results can be compared byte for byte. A file that
// cannot be opened reads as an empty string, which makes a comparison with real content fail.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat reports on the path itself, so a link in place of a file is not mistaken for its target.
// The mask drops the file type and leaves the permission bits, such as 0600.
int Mode(const std::string& path) {
  struct stat st {};
  // EXPECT is used because gtest's ASSERT macros need a function that returns void. After a
  // failure the zeroed struct makes the result 0.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Points HOME and the runtime folder at temporary folders for one test.
class ScopedHome {
 public:
  ScopedHome() : dir_(TempDir()) {
    // The old values must be recorded before the first setenv below, or the destructor would
    // restore the test's own folders.
    Keep("HOME");
    Keep("XDG_RUNTIME_DIR");
    Keep("XDG_CACHE_HOME");
    fs::create_directories(dir_ + "/home/Downloads");
    fs::create_directories(dir_ + "/run");
    // The mode is replaced outright so that it does not depend on the umask. A runtime folder is
    // expected to belong to its user alone.
    fs::permissions(dir_ + "/run", fs::perms::owner_all, fs::perm_options::replace);
    setenv("HOME", (dir_ + "/home").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    // Unset rather than redirected, so a cache folder set on the developer's machine plays no part
    // in the test.
    unsetenv("XDG_CACHE_HOME");
  }
  // A variable that was absent before is removed again instead of being set to an empty string,
  // since programs can tell the two apart.
  ~ScopedHome() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    fs::remove_all(dir_);
  }
  std::string Downloads() const { return dir_ + "/home/Downloads"; }
  // The constructor makes only "run"; the "vellumark" folder below it has to be created by the
  // code under test, whose choice of mode is then checked.
  std::string Private() const { return dir_ + "/run/vellumark"; }
  std::string Dir() const { return dir_; }

 private:
  // The value is copied at once because a later setenv may invalidate the pointer that getenv
  // returned.
  void Keep(const char* name) {
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::string dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The opener stand-in: records the paths handed to the desktop.
struct Opened {
  // The opener holds this while it tests `fail` and appends a path, and OpenedPaths holds it while
  // copying the list.
  std::mutex mu;
  std::vector<std::string> paths;
  // When set, the opener returns an error and records nothing, as if the desktop's program could
  // not be started.
  bool fail = false;
};

// An HTML part with its inline chart, followed by three attachments: a named PDF, a part without a
// name, and a name that tries to climb out of its folder. The tests rely on that order for the
// indexes 0, 1 and 2. The Date header equals 1797328800, the time the tests also archive it under.
const char kReport[] =
    "From: Ana Pop <ana@example.com>\r\nSubject: Quarterly report\r\n"
    "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <r@x>\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
    "--m\r\nContent-Type: multipart/related; boundary=\"r\"\r\n\r\n"
    "--r\r\nContent-Type: text/html\r\n\r\n<p>See <img src=\"cid:chart@x\"></p>\r\n"
    "--r\r\nContent-Type: image/gif\r\nContent-ID: <chart@x>\r\nContent-Disposition: inline\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nR0lGODlhAQABAAAAACw=\r\n--r--\r\n"
    "--m\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; "
    "filename=\"report.pdf\"\r\n\r\n%PDF-1\r\n"
    "--m\r\nContent-Type: application/octet-stream\r\n\r\nraw\r\n"
    "--m\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; "
    "filename=\"../../../escape.txt\"\r\n\r\nout\r\n--m--\r\n";

// Each test gets its own home folder, server and unlocked device, so files and messages from one
// test cannot affect the counts or the numbered names of another.
class MailRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so a server that did not start
    // gives one clear error.
    ASSERT_FALSE(server_.URL().empty());
    ServiceConfig base;
    // The lambda holds its own shared pointer to the record, which therefore lives as long as the
    // service may call the opener.
    base.Opener = [o = opened_](const std::string& path) -> base::Status {
      std::lock_guard lock(o->mu);
      if (o->fail) return base::Fail(base::Error::New("exec: xdg-open: not found"));
      o->paths.push_back(path);
      return base::Ok();
    };
    d_ = std::make_unique<Device>(server_.URL(), Device::Secrets::Memory, base);
    // Every route answers 401 until an archive is unlocked.
    for (const char* route : {"/mailFolders", "/folderCounts", "/messages", "/messageOffset",
                              "/message", "/messageBody", "/openMessageEml", "/saveMessageEml",
                              "/openAttachment", "/search", "/conversation", "/conversations"}) {
      // The empty bodies lack fields that several routes need, so getting 401 rather than 400
      // shows that the lock is tested before the request is read.
      EXPECT_EQ(d_->Post(route, base::Json::object(), 401),
                (base::Json{{"error", "archive is locked"}}))
          << route;
    }
    // Onboarding creates the account and leaves its archive unlocked, which the tests depend on
    // from here.
    d_->Post("/onboard", {{"Email", Email()}, {"Password", "pw"}});
    ASSERT_EQ(d_->State(), "unlocked");
  }

  // Pushes a message into the archive and applies it.
  void Archive(const std::string& id, std::string_view raw, const std::string& subject,
               int64_t sent_at) {
    auto engine = d_->svc->engine();
    // A failed ASSERT leaves only this helper, not the test that called it, so later checks in
    // that test may fail as a consequence.
    ASSERT_TRUE(engine);
    base::Json payload = {
        {"msg_uuid", id},     {"account_uuid", "acc-1"},       {"folder_uuid", "INBOX"},
        {"subject", subject}, {"sender", "ana@example.com"},   {"snippet", "snippet of " + subject},
        {"sent_at", sent_at}, {"size_ciphertext", raw.size()}, {"has_attachment", false}};
    sync::Message m{id, base::ToBytes(raw), base::ToBytes(payload.dump())};
    // The push sends the message to the server and the pull brings it back and applies it. The
    // order matters, as the pull has nothing new to apply before the push.
    VL_ASSERT_OK(engine->PushMessage(kCtx, m));
    VL_ASSERT_OK(engine->PullAndApply(kCtx));
  }

  // Returns a copy made under the lock, so tests can compare it while the service goes on running.
  std::vector<std::string> OpenedPaths() {
    std::lock_guard lock(opened_->mu);
    return opened_->paths;
  }

  // Declared first, so it is built before the server and device and destroyed after them. Both run
  // entirely within the temporary environment.
  ScopedHome home_;
  ServerProcess server_;
  std::shared_ptr<Opened> opened_ = std::make_shared<Opened>();
  // Created in SetUp because it needs the server's URL and the opener.
  std::unique_ptr<Device> d_;
};

// The checks run in sequence on one archive: the counts near the top expect exactly two messages,
// so the third is archived only towards the end.
TEST_F(MailRoutes, ListsCountsSearchAndReads) {
  const std::string report = base::NewUUID(), note = base::NewUUID();
  Archive(report, kReport, "Quarterly report", 1797328800);
  Archive(note, "From: b@example.com\r\nSubject: Lunch\r\n\r\nAt noon?\r\n", "Lunch", 1797300000);

  EXPECT_EQ(d_->Post("/folderCounts"),
            (base::Json{{"counts", {{"INBOX", 2}}}, {"byAccount", {{"acc-1", {{"INBOX", 2}}}}}}));
  // A limit of 0 must still list both messages, and the later sent time puts the report first.
  base::Json list = d_->Post("/messages", {{"FolderUuid", "INBOX"}, {"Limit", 0}, {"Offset", 0}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["uuid"], report);
  EXPECT_EQ(list[1]["uuid"], note);
  EXPECT_EQ(d_->Post("/messages", {{"FolderUuid", "INBOX"}, {"Limit", 1}, {"Offset", 1}}).size(),
            1u);
  // One account's mailbox of the name: this account's two, another account's none.
  EXPECT_EQ(d_->Post("/messages", {{"FolderUuid", "INBOX"}, {"AccountUuid", "acc-1"}}).size(), 2u);
  // An account without such messages gets an empty array, neither null nor an error.
  EXPECT_EQ(d_->Post("/messages", {{"FolderUuid", "INBOX"}, {"AccountUuid", "acc-2"}}),
            base::Json::array());
  // Jumping to a date: the row where the list reaches it.
  for (auto [at, want] : {std::pair{int64_t{1797328801}, 0},
                          {1797328800, 1},
                          {1797300001, 1},
                          {1797300000, 2},
                          {0, 2}}) {
    // The first two rows and the last two around each sent time differ by one second, which pins
    // down that a message sent exactly at the given time is counted.
    EXPECT_EQ(d_->Post("/messageOffset", {{"FolderUuid", "INBOX"}, {"At", at}})["offset"], want)
        << at;
  }
  EXPECT_EQ(d_->Post("/messageOffset",
                     {{"FolderUuid", "INBOX"}, {"At", 0}, {"AccountUuid", "acc-2"}})["offset"],
            0);
  base::Json one = d_->Post("/message", {{"Uuid", note}});
  EXPECT_EQ(one, (base::Json{{"uuid", note},
                             {"accountUuid", "acc-1"},
                             {"folderUuid", "INBOX"},
                             {"subject", "Lunch"},
                             {"sender", "ana@example.com"},
                             {"senderName", ""},
                             {"senderAddress", "ana@example.com"},
                             {"snippet", "snippet of Lunch"},
                             {"sentAt", 1797300000},
                             {"size", 49},
                             {"hasAttachment", false},
                             {"folderPath", ""}}));
  // Two different refusals share the status 400: a string that is no UUID is stopped before the
  // lookup, while a well-formed id fails in it.
  EXPECT_EQ(d_->Post("/message", {{"Uuid", "nope"}}, 400),
            (base::Json{{"error", "bad request: Uuid must be a UUID"}}));
  EXPECT_EQ(d_->Post("/message", {{"Uuid", base::NewUUID()}}, 400),
            (base::Json{{"error", "bad request: Uuid names no archived message"}}));
  // The account has messages in INBOX, yet no folder is listed: this route reports folder records,
  // and the archived messages created none.
  EXPECT_EQ(d_->Post("/mailFolders", {{"AccountUuid", "acc-1"}}), base::Json::array());

  // Search: trimmed, an empty query lists nothing; what people type with punctuation is
  // searched as words; an operator value that does not read is a 400.
  base::Json found = d_->Post("/search", {{"Query", "  quarterly  "}});
  ASSERT_EQ(found["messages"].size(), 1u);
  EXPECT_EQ(found["messages"][0]["uuid"], report);
  EXPECT_EQ(found["total"], 1);
  EXPECT_EQ(d_->Post("/search", {{"Query", "   "}, {"Limit", 0}}),
            (base::Json{{"messages", base::Json::array()}, {"total", 0}, {"totalCapped", false}}));
  // A message linked to no other is a conversation of one; an unknown one has none.
  base::Json conv = d_->Post("/conversation", {{"Uuid", report}});
  ASSERT_EQ(conv["messages"].size(), 1u);
  EXPECT_EQ(conv["messages"][0]["uuid"], report);
  // Unlike /message, this route answers an unknown id with an empty list instead of a 400.
  EXPECT_EQ(d_->Post("/conversation", {{"Uuid", base::NewUUID()}})["messages"],
            base::Json::array());
  EXPECT_EQ(d_->Post("/conversation", {{"Uuid", "x"}}, 400)["error"],
            "bad request: Uuid must be a UUID");
  // Only the report can match, so skipping one result leaves nothing.
  EXPECT_EQ(d_->Post("/search", {{"Query", "quart"}, {"Offset", 1}})["messages"].size(), 0u);
  for (const char* q : {"john.doe@example.com", "Re: quarterly report", "e-mail", "don't",
                        "O'Brien", "C++", "Invoice #12", "50%", "(draft", "\"unbalanced", "AND",
                        "*", "lunch OR quarterly", "subject:(", "NEAR(a b)"}) {
    base::Json r = d_->Post("/search", {{"Query", q}});
    // Just the shape of the reply is checked. Quotes, brackets, "*", AND and NEAR are syntax in
    // many full-text query languages, and here they must not turn a user's typing into an error.
    EXPECT_TRUE(r["messages"].is_array()) << q;
  }
  EXPECT_EQ(d_->Post("/search", {{"Query", "Re: quarterly"}})["total"], 1);
  // The database's own explanation reaches the user behind "bad request: ", because Search treats
  // a query that cannot be read as the caller's mistake.
  EXPECT_EQ(d_->Post("/search", {{"Query", "report before:someday"}}, 400)["error"],
            "bad request: statedb: bad search: before: wants a date such as 2024-05-31");
  // The range check refuses the negative offset before any search runs.
  EXPECT_EQ(d_->Post("/search", {{"Query", "x"}, {"Offset", -1}}, 400)["error"].is_string(), true);

  // The body: HTML with the chart inlined, the attachments in order.
  base::Json body = d_->Post("/messageBody", {{"Uuid", report}});
  EXPECT_EQ(body["uuid"], report);
  EXPECT_EQ(body["subject"], "Quarterly report");
  // The body view reads the message's own headers, so the display name appears here although the
  // payload held only the address.
  EXPECT_EQ(body["from"], "Ana Pop <ana@example.com>");
  EXPECT_EQ(body["date"], 1797328800);
  // The message has no plain text part beside its HTML, and the reply leaves the text empty rather
  // than deriving it.
  EXPECT_EQ(body["text"], "");
  // The cid reference is replaced by the image part's data, so the page needs no further request
  // to show the chart.
  EXPECT_EQ(body["html"], "<p>See <img src=\"data:image/gif;base64,R0lGODlhAQABAAAAACw=\"></p>");
  // The inline chart is not counted as an attachment. The PDF has size 6 because the line break
  // before a MIME boundary belongs to the boundary and not to "%PDF-1". The climbing file name is
  // reported as sent; it is cleaned when a file is written.
  EXPECT_EQ(
      body["attachments"],
      (base::Json::array(
          {{{"index", 0}, {"filename", "report.pdf"}, {"mime", "application/pdf"}, {"size", 6}},
           {{"index", 1},
            {"filename", "attachment-2"},
            {"mime", "application/octet-stream"},
            {"size", 3}},
           {{"index", 2},
            {"filename", "../../../escape.txt"},
            {"mime", "text/plain"},
            {"size", 3}}})));
  // A message without attachments gives null here, not an empty array.
  EXPECT_EQ(d_->Post("/messageBody", {{"Uuid", note}})["attachments"], nullptr);
  // Bodies that do not decode.
  for (const char* route : {"/messageBody", "/openAttachment", "/saveMessageEml", "/search"}) {
    // Raw is used because the body is deliberately broken JSON, which has to be refused before any
    // field is read.
    Response r = d_->Raw(route, "{");
    EXPECT_EQ(r.status, 400) << route;
    EXPECT_TRUE(r.body.starts_with("{\"error\":\"bad request: ")) << r.body;
  }
  // The folder one row per conversation: a reply without headers joins its original by
  // the subject, and the row carries the newest message with the number of messages.
  const std::string reply = base::NewUUID();
  // The reply has no header that refers to the first message, so the shared subject after "Re: "
  // is all that joins them. Its time is the newest of the three.
  Archive(reply, "From: c@example.com\r\nSubject: Re: Lunch\r\n\r\nYes\r\n", "Re: Lunch",
          1797400000);
  base::Json convs = d_->Post("/conversations", {{"FolderUuid", "INBOX"}, {"Limit", 10}});
  // Three messages make two rows: the two about lunch together, and the report alone.
  EXPECT_EQ(convs["total"], 2);
  ASSERT_EQ(convs["conversations"].size(), 2u);
  EXPECT_EQ(convs["conversations"][0]["uuid"], reply);
  EXPECT_EQ(convs["conversations"][0]["subject"], "Re: Lunch");
  EXPECT_EQ(convs["conversations"][0]["count"], 2);
  // Both messages of the conversation were archived with the same payload sender, which is listed
  // once.
  EXPECT_EQ(convs["conversations"][0]["senders"], base::Json::array({"ana@example.com"}));
  EXPECT_EQ(convs["conversations"][1]["uuid"], report);
  EXPECT_EQ(convs["conversations"][1]["count"], 1);
  // The offset skips conversations, not messages. Of two rows one remains, whereas counting
  // messages would have left two.
  EXPECT_EQ(
      d_->Post("/conversations", {{"FolderUuid", "INBOX"}, {"Offset", 1}})["conversations"].size(),
      1u);
  EXPECT_EQ(d_->Post("/conversations", {{"FolderUuid", "INBOX"}, {"AccountUuid", "acc-2"}}),
            (base::Json{{"conversations", base::Json::array()}, {"total", 0}}));
  EXPECT_EQ(d_->Post("/conversations", {{"FolderUuid", ""}}, 400)["error"],
            "bad request: FolderUuid is required");
}

// Programs and launchers are never handed to the desktop, whatever they are called:
// they are saved, unopened and not executable, and the reply names their real type.
// Names lose their bidirectional controls, so they read as what they are.
TEST_F(MailRoutes, ProgramsAreSavedNotOpenedAndNamesShowTheirRealExtension) {
  const std::string id = base::NewUUID();
  // "\x7f" and "ELF" are separate literals because E is a hex digit and would otherwise be read as
  // part of the escape.
  const std::string raw =
      "From: a@example.com\r\nSubject: Invoice\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
      "--m\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
      "filename=\"evil.desktop\"\r\n\r\n[Desktop Entry]\r\nExec=sh -c id\r\n"
      "--m\r\nContent-Type: application/java-archive\r\nContent-Disposition: attachment; "
      "filename=\"payload.jar\"\r\n\r\nPK\x03\x04\r\n"
      "--m\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; "
      "filename*=UTF-8''invoice%E2%80%AEfdp.exe\r\n\r\nMZ\r\n"
      "--m\r\nContent-Type: image/jpeg\r\nContent-Disposition: attachment; "
      "filename=\"photo.jpg\"\r\n\r\n\x7f"
      "ELF\r\n"
      "--m\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; "
      "filename=\"nice.pdf\"\r\n\r\n%PDF-1\r\n"
      "--m\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
      "filename=\"readme.txt\"\r\n\r\n#!/bin/sh\r\n--m--\r\n";
  Archive(id, raw, "Invoice", 1797328800);

  base::Json body = d_->Post("/messageBody", {{"Uuid", id}});
  ASSERT_EQ(body["attachments"].size(), 6u);
  // The encoded character %E2%80%AE is the right-to-left override, with which the name would be
  // displayed as "invoiceexe.pdf". With it removed, the .exe ending is visible.
  EXPECT_EQ(body["attachments"][2]["filename"], "invoicefdp.exe");

  struct Case {
    // The first three rows are recognised by their names. Rows 3 and 5 have harmless names and are
    // recognised by their first bytes, so their extension and kind differ. Row 4 is the ordinary
    // file that must still open.
    int index;
    std::string saved;  // file name in Downloads; "" when it is opened
    std::string kind, extension;
  } cases[] = {
      {0, "evil.desktop", "a desktop launcher (.desktop)", "desktop"},
      {1, "payload.jar", "a Java program (.jar)", "jar"},
      {2, "invoicefdp.exe", "a Windows program (.exe)", "exe"},
      {3, "photo.jpg", "an executable program (ELF)", "jpg"},
      {4, "", "", ""},
      {5, "readme.txt", "a script (#!)", "txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    // Counted afresh for each row, so the check does not depend on how many files earlier rows
    // opened.
    size_t opened_before = OpenedPaths().size();
    base::Json r = d_->Post("/openAttachment", {{"Uuid", id}, {"Index", c.index}});
    if (c.saved.empty()) {
      EXPECT_EQ(r["opened"], true);
      EXPECT_EQ(OpenedPaths().size(), opened_before + 1);
      continue;
    }
    // The saved file has the attachment's plain name, without the prefix of the temporary copy it
    // came from.
    EXPECT_EQ(r, (base::Json{{"opened", false},
                             {"saved", true},
                             {"path", home_.Downloads() + "/" + c.saved},
                             {"kind", c.kind},
                             {"extension", c.extension}}));
    EXPECT_EQ(OpenedPaths().size(), opened_before) << "never handed to the desktop";
    EXPECT_EQ(Mode(r["path"]), 0600) << "not executable";
    EXPECT_FALSE(fs::exists(home_.Private() + "/vl-att-" + c.saved)) << "no copy left";
  }
  EXPECT_EQ(ReadFile(home_.Downloads() + "/evil.desktop"), "[Desktop Entry]\r\nExec=sh -c id");
  // Saving again never replaces the first copy.
  EXPECT_EQ(d_->Post("/openAttachment", {{"Uuid", id}, {"Index", 0}})["path"],
            home_.Downloads() + "/evil (1).desktop");
  // Nor does "Open" after a save hand a program to the desktop.
  size_t opened_before = OpenedPaths().size();
  // The path is taken from the reply because the loop already left a photo.jpg in Downloads, so
  // this copy gets another name.
  std::string saved = d_->Post("/saveAttachment", {{"Uuid", id}, {"Index", 3}})["path"];
  base::Json reopened = d_->Post("/openSaved", {{"Path", saved}});
  EXPECT_EQ(reopened["opened"], false);
  EXPECT_EQ(reopened["kind"], "an executable program (ELF)");
  saved = d_->Post("/saveAttachment", {{"Uuid", id}, {"Index", 4}})["path"];
  EXPECT_EQ(d_->Post("/openSaved", {{"Path", saved}})["opened"], true);
  // The baseline was taken before both attempts, so an increase of one shows that the PDF was
  // handed over and the ELF file was not.
  EXPECT_EQ(OpenedPaths().size(), opened_before + 1);
}

TEST_F(MailRoutes, OpenedFilesStayInThePrivateFolder) {
  const std::string id = base::NewUUID();
  Archive(id, kReport, "Quarterly report", 1797328800);

  // The third row covers the climbing name: only its last component survives, behind the usual
  // prefix.
  struct Case {
    int index;
    std::string file;  // name in the private folder
    std::string data;
  } cases[] = {
      {0, "vl-att-report.pdf", "%PDF-1"},
      {1, "vl-att-attachment-2", "raw"},
      {2, "vl-att-escape.txt", "out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    base::Json r = d_->Post("/openAttachment", {{"Uuid", id}, {"Index", c.index}});
    EXPECT_EQ(r, (base::Json{{"opened", true}, {"path", home_.Private() + "/" + c.file}}));
    EXPECT_EQ(ReadFile(r["path"]), c.data);
    EXPECT_EQ(Mode(r["path"]), 0600);
    // The desktop must receive the very path that the reply names, not another copy.
    EXPECT_EQ(OpenedPaths().back(), r["path"]);
  }
  EXPECT_EQ(Mode(home_.Private()), 0700);
  EXPECT_FALSE(fs::exists(home_.Dir() + "/escape.txt"));

  // A link planted at the next name is neither followed nor replaced; the file gets the
  // next free name. Opening the same attachment twice keeps both files.
  const std::string victim = home_.Dir() + "/victim";
  { std::ofstream(victim) << "mine"; }
  // The loop above already took "vl-att-report.pdf", so "(1)" is the name the next open would try.
  // With the link sitting there, the file has to become "(2)".
  fs::create_symlink(victim, home_.Private() + "/vl-att-report (1).pdf");
  base::Json again = d_->Post("/openAttachment", {{"Uuid", id}, {"Index", 0}});
  EXPECT_EQ(again["path"], home_.Private() + "/vl-att-report (2).pdf");
  // Writing through the link would have changed this file, so its old content shows that the link
  // was not followed.
  EXPECT_EQ(ReadFile(victim), "mine");
  EXPECT_TRUE(fs::is_symlink(home_.Private() + "/vl-att-report (1).pdf"));

  // The whole message for the desktop's mail program.
  base::Json eml = d_->Post("/openMessageEml", {{"Uuid", id}});
  EXPECT_EQ(eml["opened"], true);
  std::string path = eml["path"];
  EXPECT_EQ(fs::path(path).parent_path(), home_.Private());
  EXPECT_TRUE(fs::path(path).filename().string().starts_with("vlmsg-"));
  EXPECT_TRUE(path.ends_with(".eml"));
  // The file holds the message exactly as archived, headers, boundaries and line ends included.
  EXPECT_EQ(ReadFile(path), kReport);
  EXPECT_EQ(Mode(path), 0600);
  // The random part of the name keeps a second open apart from the first.
  EXPECT_NE(d_->Post("/openMessageEml", {{"Uuid", id}})["path"], path);

  // Errors: an index beyond the attachments, an opener that cannot start.
  EXPECT_EQ(d_->Post("/openAttachment", {{"Uuid", id}, {"Index", 3}}, 500),
            (base::Json{{"error", "app: attachment 3 not found"}}));
  // Set only now, after the opens that had to succeed. The file can still be written, so the 500
  // comes from the opener, and its error text reaches the client.
  opened_->fail = true;
  EXPECT_EQ(d_->Post("/openMessageEml", {{"Uuid", id}}, 500),
            (base::Json{{"error", "exec: xdg-open: not found"}}));
}

TEST_F(MailRoutes, SavesNeverReplaceAFile) {
  const std::string id = base::NewUUID();
  Archive(id, kReport, "Quarterly report", 1797328800);
  const std::string dl = home_.Downloads();
  { std::ofstream(dl + "/Report.EML") << "the user's own"; }

  // The rows depend on their order, since each save leaves a file behind that the following ones
  // must avoid.
  struct Case {
    std::string name;
    std::string saved;  // file name in Downloads
  } cases[] = {
      {"", "file-message-" + id + ".eml"},  {"", "file-message-" + id + " (1).eml"},
      {"Report.EML", "Report (1).EML"},     {"  ../../notes  ", "notes.eml"},
      {"/", "file-message-" + id + ".eml"},
  };
  // "/" cleans to nothing and falls back to the message id. The first two rows already took that
  // name and its "(1)", so this one gets "(2)".
  cases[4].saved = "file-message-" + id + " (2).eml";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Json r = d_->Post("/saveMessageEml", {{"Uuid", id}, {"Name", c.name}});
    EXPECT_EQ(r, (base::Json{{"saved", true}, {"path", dl + "/" + c.saved}}));
    EXPECT_EQ(ReadFile(dl + "/" + c.saved), kReport);
    EXPECT_EQ(Mode(dl + "/" + c.saved), 0600);
  }
  // The user's file is compared after all the saves, including the one that asked for exactly its
  // name.
  EXPECT_EQ(ReadFile(dl + "/Report.EML"), "the user's own");

  // Without a Downloads folder the home folder is used.
  fs::remove_all(dl);
  // The name "x" also shows the suffix being added when the caller leaves it out.
  EXPECT_EQ(d_->Post("/saveMessageEml", {{"Uuid", id}, {"Name", "x"}})["path"],
            home_.Dir() + "/home/x.eml");
}

TEST_F(MailRoutes, ObjectsThatCannotBeRead) {
  // A message with no object on the server, and one whose object is not sealed for it.
  const std::string missing = base::NewUUID(), damaged = base::NewUUID();
  // Uploaded directly through the client, so these 80 bytes skip the engine's sealing. The object
  // can be fetched but not decrypted, which separates the two errors below.
  VL_ASSERT_OK(d_->client->UploadObject(kCtx, damaged, base::AsBytes(std::string(80, 'x'))));
  for (const char* route : {"/messageBody", "/openMessageEml", "/saveMessageEml"}) {
    SCOPED_TRACE(route);
    // Neither id was ever archived as a message, yet the routes get as far as the fetch: they ask
    // for the object by its id without needing a list row.
    std::string err = d_->Post(route, {{"Uuid", missing}}, 500)["error"];
    EXPECT_TRUE(err.starts_with("app: fetch message: ")) << err;
    err = d_->Post(route, {{"Uuid", damaged}}, 500)["error"];
    EXPECT_TRUE(err.starts_with("app: decrypt message: ")) << err;
  }
  std::string err = d_->Post("/openAttachment", {{"Uuid", damaged}, {"Index", 0}}, 500)["error"];
  EXPECT_TRUE(err.starts_with("app: decrypt message: ")) << err;
  // The handlers return on the read error before they write or open a file, so a failed read
  // leaves nothing behind for the user to find.
  EXPECT_TRUE(OpenedPaths().empty());
  EXPECT_TRUE(fs::is_empty(home_.Downloads()));
}

}  // namespace
}  // namespace vellumark::clientapi
