// /recoveryPdf saving the sheet for the user, and /detectLocale asking the tenant's
// services (scripted on loopback). The sheet is real; the desktop's opener is a
// stand-in script found first on PATH that records what it was asked to open.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "base/testing.h"
#include "desktop/internal/clientapi/service.h"
#include "desktop/internal/locale/server_testing.h"

namespace vellumark::clientapi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A widely published BIP-39 test phrase. The first test looks for one of its words, "sausage", in
// the text of the finished sheet.
const char kPhrase[] =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";

// A file that cannot be opened reads as an empty string. The opened helper relies on this while
// the opener has not yet created its log.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test a private tree with its own home, temporary directory and opener script, and
// points the process environment at it. Requests go straight to the service's handler, and the
// tests then inspect the files and the opener's log.
class SheetRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must run before TMPDIR is changed below, because temp_directory_path reads that variable.
    std::string tmpl = (fs::temp_directory_path() / "vl-sheet-XXXXXX").string();
    // mkdtemp fills in the X characters in place, which is why the template is a modifiable
    // string.
    root_ = mkdtemp(tmpl.data());
    home_ = root_ / "home";
    fs::create_directories(home_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "tmp");
    opened_ = root_ / "opened.log";
    // The script appends its first argument as one line per start, so the log keeps the order of
    // the calls. The temporary stream is closed at the end of the statement, before anything can
    // run the script.
    std::ofstream(root_ / "bin" / "xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_.string() << "'\n";
    // Without the execute permission a search of PATH would pass over the script and could reach
    // the desktop's real opener.
    fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_all);
    // The old values are taken before the first setenv. An unset variable is kept as nullopt,
    // distinct from an empty one, so that TearDown can unset it again.
    for (const char* v : {"HOME", "PATH", "TMPDIR"}) {
      const char* old = std::getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    // The script's folder goes first so that it wins, and the previous PATH stays behind it
    // because the tests still need sh and pdftotext.
    setenv("PATH", ((root_ / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
    setenv("HOME", home_.c_str(), 1);
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);

    ServiceConfig c;
    // The space is deliberate input: the file name drops it and becomes
    // "myApp-Recovery-Phrase.pdf", while the sheet's text keeps "my App".
    c.Tenant.ProductName = "my App";
    c.Tenant.BrandName = "my-brand";
    svc_ = Service::New(std::move(c));
    handler_ = svc_->Handler();
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    // The error code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  Response post(const std::string& body) {
    Request r;
    r.method = "POST";
    r.path = "/recoveryPdf";
    r.body = body;
    return handler_(r);
  }
  // The paths the opener was started with, waiting up to `wait` for `want` of them.
  std::vector<std::string> opened(size_t want, std::chrono::milliseconds wait = 30s) {
    // The opener is a separate process and may write its line after the reply has arrived, so the
    // log is polled. It is read at least once, and when time runs out the lines found so far are
    // returned, leaving the caller to judge their number.
    auto end = std::chrono::steady_clock::now() + wait;
    std::vector<std::string> lines;
    do {
      // Each pass rereads the whole log, so lines from the previous pass must go first or they
      // would count twice.
      lines.clear();
      std::istringstream in(readFile(opened_));
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() >= want) break;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return lines;
  }
  // Every file under the test's folder except the opener.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      // Only files directly in bin are left out. The opener's log sits in the root and would be
      // listed, so an empty result also means that no log had been written.
      if (!e.is_directory() && e.path().parent_path() != root_ / "bin") {
        out.push_back(fs::relative(e.path(), root_).string());
      }
    }
    // Directory iteration has no fixed order; sorting makes the result comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_, home_, opened_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::shared_ptr<Service> svc_;
  Handler handler_;
};

// Runs one request per layout of the home folder and checks the reply, the saved file's place and
// mode, the text of the sheet and the path given to the opener.
TEST_F(SheetRoute, SavesIntoDownloadsElseHome) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& home)> prepare;
    const char* want;  // relative to the home folder
  } cases[] = {
      {"Downloads folder", [](const fs::path& h) { fs::create_directory(h / "Downloads"); },
       "Downloads/myApp-Recovery-Phrase.pdf"},
      {"no Downloads folder", [](const fs::path&) {}, "myApp-Recovery-Phrase.pdf"},
      {"Downloads is a file", [](const fs::path& h) { std::ofstream(h / "Downloads") << "x"; },
       "myApp-Recovery-Phrase.pdf"},
      {"Downloads is a link to a folder",
       [](const fs::path& h) {
         fs::create_directory(h / "elsewhere");
         fs::create_directory_symlink(h / "elsewhere", h / "Downloads");
       },
       "Downloads/myApp-Recovery-Phrase.pdf"},
  };
  // Counts the sheets opened so far, since the log is not cleared between cases. In the third case
  // the helper waits for three lines and the last one must be that case's path.
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from an empty home keeps an earlier sheet from pushing this one to a numbered name.
    fs::remove_all(home_);
    fs::create_directory(home_);
    c.prepare(home_);
    Response r = post(R"({"Phrase":")" + std::string(kPhrase) + R"(","Locale":"ro"})");
    ASSERT_EQ(r.status, 200) << r.body;
    std::string want = (home_ / c.want).string();
    // Compared as raw text, so the trailing newline is part of what is checked.
    EXPECT_EQ(r.body, base::Json({{"opened", true}, {"path", want}}).dump() + "\n");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    ASSERT_TRUE(fs::is_regular_file(want));
    // Exactly read and write for the owner: the sheet holds the phrase in plain text, so a bit for
    // group or others fails the test.
    EXPECT_EQ(fs::status(want).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::string pdf = readFile(want);
    EXPECT_EQ(pdf.rfind("%PDF-", 0), 0u);
    // The sheet of the tenant's product in the requested language.
    std::string text = [&] {
      std::string out;
      // The final dash makes pdftotext write to standard output, which is read here until it ends.
      FILE* f = popen(("pdftotext '" + want + "' -").c_str(), "r");
      char buf[4096];
      for (size_t k; (k = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, k);
      pclose(f);
      return out;
    }();
    EXPECT_THAT(text, ::testing::HasSubstr("Fraza ta de recuperare"));
    // No address is known to this service: only the creation date (today) is printed.
    EXPECT_THAT(text, ::testing::HasSubstr("my App\ncreată la "));
    EXPECT_THAT(text, ::testing::HasSubstr("sausage"));
    EXPECT_THAT(text, ::testing::HasSubstr("my-brand — arhivare privată de e-mail"));
    EXPECT_EQ(opened(++n).back(), want);
  }
  // The count must be exact: a line beyond one per case would mean a sheet was opened twice.
  EXPECT_EQ(opened(n).size(), n);
  // Nothing was written to the temporary directory.
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

// An occupied name, even one taken by a link, has to lead to a new numbered file and leave both
// the link and its target as they were.
TEST_F(SheetRoute, NeverOverwritesOrWritesThroughALink) {
  fs::path dl = home_ / "Downloads";
  fs::create_directory(dl);
  // A link planted at the sheet's name, pointing at a file of the user's.
  std::ofstream(home_ / "notes.txt") << "keep me";
  fs::create_symlink(home_ / "notes.txt", dl / "myApp-Recovery-Phrase.pdf");

  // Also covers lenient input: lower-case keys, an upper-case locale and a phrase with blanks
  // around it. Inside the raw string the \t is a JSON escape, which the parser turns into a tab.
  const std::string body = R"({"phrase":"  alpha beta\tgamma  ","locale":"EN"})";
  // The link holds the plain name, so the first sheet becomes (1); the second finds both taken and
  // becomes (2).
  for (const char* want : {"myApp-Recovery-Phrase (1).pdf", "myApp-Recovery-Phrase (2).pdf"}) {
    Response r = post(body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(base::ParseJSON(r.body)->at("path"), (dl / want).string());
    EXPECT_EQ(fs::status(dl / want).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(readFile(home_ / "notes.txt"), "keep me");
  // The link must survive as a link, so replacing it with a regular file would fail here.
  EXPECT_TRUE(fs::is_symlink(dl / "myApp-Recovery-Phrase.pdf"));
  for (const char* name : {"myApp-Recovery-Phrase (1).pdf", "myApp-Recovery-Phrase (2).pdf"}) {
    EXPECT_EQ(readFile(dl / name).rfind("%PDF-", 0), 0u) << name;
  }
  EXPECT_EQ(opened(2).size(), 2u);
}

// Each case has to fail with its own status and message, without repeating the phrase, saving a
// sheet or starting the opener.
TEST_F(SheetRoute, Errors) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string body;
    int status;
    std::string error;  // the whole error text, or its start when it ends in "*"
  } cases[] = {
      {"empty body", [] {}, "", 400, "bad request: *"},
      {"malformed body", [] {}, R"({"Phrase":)", 400, "bad request: *"},
      {"phrase of the wrong type", [] {}, R"({"Phrase":12,"Locale":"en"})", 400, "bad request: *"},
      {"no phrase", [] {}, R"({"Locale":"en"})", 400, "bad request: Phrase is required"},
      {"blank phrase", [] {}, R"({"Phrase":" \n\t ","Locale":"en"})", 400,
       "bad request: Phrase is required"},
      {"no home folder", [] { unsetenv("HOME"); }, R"({"Phrase":"alpha beta","Locale":"en"})", 500,
       "recoverypdf: no home folder to save the sheet in"},
      {"home folder missing", [this] { setenv("HOME", (root_ / "gone").c_str(), 1); },
       R"({"Phrase":"alpha beta","Locale":"en"})", 500, "*No such file or directory*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for every case, because an earlier one may have unset HOME or pointed it at a
    // folder that does not exist.
    setenv("HOME", home_.c_str(), 1);
    c.prepare();
    Response r = post(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto reply = base::ParseJSON(r.body);
    ASSERT_TRUE(reply.has_value()) << r.body;
    std::string err = reply->value("error", "");
    // The leading star has to be tested first, since such a pattern ends in a star as well; the
    // text between the two may then occur anywhere. With only a final star, "bad request: *"
    // compares the first 13 characters.
    if (c.error.front() == '*') {
      EXPECT_THAT(err, ::testing::HasSubstr(c.error.substr(1, c.error.size() - 2)));
    } else if (c.error.back() == '*') {
      EXPECT_EQ(err.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << err;
    } else {
      EXPECT_EQ(err, c.error);
    }
    EXPECT_EQ(err.find("alpha"), std::string::npos) << "the phrase is in the error";
  }
  // Nothing written anywhere, nothing opened.
  EXPECT_EQ(files(), std::vector<std::string>{});
  // Nothing is expected, so this waits out the full half second to give a wrongly started opener
  // time to show up.
  EXPECT_TRUE(opened(1, 500ms).empty());
}

// Runs detection once with the tenant's addresses and once with a detector passed in, both served
// by the same scripted server.
TEST(DetectLocaleRoute, AsksTheTenantsServices) {
  locale::testing::ScriptedServer srv;
  srv.Set("/ip", {200, "198.51.100.4\n"});
  // The blanks and capitals around the code are intended: " RO " must still come out as the locale
  // "ro".
  srv.Set("/country/198.51.100.4", {200, R"({"country_code":" RO "})"});
  for (bool injected : {false, true}) {
    ServiceConfig c;
    c.Tenant.IPEchoURL = srv.URL() + "/ip";
    // This address ends in a slash and the injected detector's does not; both forms have to reach
    // the same scripted country path.
    c.Tenant.CountryLookupURL = srv.URL() + "/country/";
    if (injected) c.Detector = locale::Detector::New({srv.URL() + "/ip", srv.URL() + "/country"});
    auto svc = Service::New(std::move(c));
    Request r;
    r.method = "POST";
    r.path = "/detectLocale";
    r.body = "{}";
    Response out = svc->Handler()(r);
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, "{\"locale\":\"ro\"}\n");
  }
  // Two passes with one address request and one country request each make four, so the second
  // service did not reuse the first one's answer.
  EXPECT_EQ(srv.Paths().size(), 4u);

  // The services out of reach: English.
  srv.Set("/ip", {503, ""});
  // A new service is built after the failure is scripted, so no earlier detection can supply the
  // answer.
  ServiceConfig c;
  c.Tenant.IPEchoURL = srv.URL() + "/ip";
  c.Tenant.CountryLookupURL = srv.URL() + "/country";
  Request r;
  r.method = "POST";
  r.path = "/detectLocale";
  r.body = "{}";
  EXPECT_EQ(Service::New(std::move(c))->Handler()(r).body, "{\"locale\":\"en\"}\n");
}

}  // namespace
}  // namespace vellumark::clientapi
