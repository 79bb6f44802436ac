/*
 * Checks routing, body decoding, error replies and the download location by passing hand-built
 * requests straight to the code, with no server running. The DownloadPath test changes HOME and
 * TMPDIR, which belong to the whole process, so it must not overlap with code that reads them.
 */
#include "desktop/internal/clientapi/http.h"

#include <cstdlib>
#include <filesystem>

#include "base/testing.h"

namespace vellumark::clientapi {
namespace {

Request Post(std::string path, std::string body) {
  Request r;
  r.method = "POST";
  r.path = std::move(path);
  r.body = std::move(body);
  return r;
}

TEST(Router, RoutesByPathAndMethod) {
  Router router;
  router.Handle("POST", "/status", [](const Request&) {
    return WriteStatus(200, base::Json{{"state", "x"}});
  });
  router.Handle("GET", "/favicon",
                [](const Request& r) { return WriteText(200, r.QueryValue("domain")); });

  Response ok = router.Serve(Post("/status", "{}"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("content-type"), "application/json");
  EXPECT_EQ(ok.body, "{\"state\":\"x\"}\n");

  Request get;
  get.method = "GET";
  get.path = "/favicon";
  // Covers skipping another parameter, "%41" as "A", "+" as a space, and the first of two "domain"
  // values winning.
  get.query = "x=1&domain=ex%41mple.com+x&domain=second";
  EXPECT_EQ(router.Serve(get).body, "exAmple.com x\n");

  EXPECT_EQ(router.Serve(Post("/nope", "{}")).status, 404);
  // A GET aimed at a path that has only a POST handler, so the path is known and the reply is 405,
  // not 404.
  Request wrong = get;
  wrong.path = "/status";
  Response r405 = router.Serve(wrong);
  EXPECT_EQ(r405.status, 405);
  EXPECT_EQ(r405.Header("Allow"), "POST");
  EXPECT_EQ(r405.Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Frame, DecodeRejectsEmptyAndMalformedBodies) {
  // An empty body, a cut-off object, and two valid JSON values that are not objects.
  for (const char* body : {"", "{", "[1,2]", "\"x\""}) {
    auto d = decode(Post("/unlock", body));
    ASSERT_FALSE(d.has_value()) << body;
    EXPECT_EQ(d.error().status, 400);
    auto j = base::ParseJSON(d.error().body);
    VL_ASSERT_OK(j);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ((*j)["error"].get<std::string>().rfind("bad request: ", 0), 0u) << d.error().body;
  }
  auto d = decode(Post("/connectAccount", R"({"email":"a@b.c","password":"p"})"));
  ASSERT_TRUE(d.has_value());
  std::string email, password;
  // The body spells the names in lower case, so this also needs field names to match regardless of
  // case.
  VL_ASSERT_OK(d->Str("Email", &email).Str("Password", &password).Done());
  EXPECT_EQ(email, "a@b.c");
  EXPECT_EQ(password, "p");
}

TEST(Frame, ErrorRepliesEscapeMarkup) {
  Response r = WriteErr(base::Error::New("a <b> & c"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"a \\u003cb\\u003e \\u0026 c\"}\n");
  base::Result<base::Json> failed = base::Fail(base::Error::New("boom"));
  EXPECT_EQ(respond(failed).status, 500);
  base::Result<base::Json> fine = base::Json{{"ok", true}};
  EXPECT_EQ(respond(fine).body, "{\"ok\":true}\n");
}

TEST(Frame, DownloadPath) {
  namespace fs = std::filesystem;
  // mkdtemp writes the final name over the X's, so it needs a writable string.
  std::string tmpl = (fs::temp_directory_path() / "vl-dl-XXXXXX").string();
  fs::path home = mkdtemp(tmpl.data());
  const char* old_home = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old_home ? old_home : "";
  setenv("HOME", home.c_str(), 1);
  // Downloads does not exist yet, so the file goes directly into the home folder.
  EXPECT_EQ(DownloadPath("a.eml"), (home / "a.eml").string());
  fs::create_directory(home / "Downloads");
  EXPECT_EQ(DownloadPath("a.eml"), (home / "Downloads" / "a.eml").string());
  unsetenv("HOME");
  setenv("TMPDIR", home.c_str(), 1);
  EXPECT_EQ(DownloadPath("x"), (home / "x").string());
  unsetenv("TMPDIR");
  EXPECT_EQ(DownloadPath("x"), "/tmp/x");
  if (old_home) setenv("HOME", saved.c_str(), 1);
  fs::remove_all(home);
}

}  // namespace
}  // namespace vellumark::clientapi
