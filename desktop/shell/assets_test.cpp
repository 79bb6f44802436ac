/*
 * Checks path cleaning, routing, static serving and the embedded tree beneath them. Most cases
 * send a request through an AssetHandler built over the small tree kTree, with a recording API
 * handler behind it, and compare status, headers and body. Status 299 marks a reply that came from
 * the API, so the routing tests can tell the two sides apart. The last test runs the same path
 * over the interface that is really compiled in.
 */
#include "desktop/shell/assets.h"

#include <mutex>
#include <regex>
#include <vector>

#include "base/testing.h"
#include "desktop/shell/embedfs.h"

namespace vellumark::shell {
namespace {

using clientapi::Request;
using clientapi::Response;

// The blob needs an explicit length because a view made from a plain literal stops at the first
// NUL; that is also why the PNG entry holds just the four bytes before its NUL. The blob's inner
// NUL makes it binary for the content type check. The last entry lies outside "frontend/dist" and
// must stay unreachable.
constexpr EmbeddedFile kTree[] = {
    {"frontend/dist/index.html", "<!doctype html><title>start</title>"},
    {"frontend/dist/assets/index-abc123.js", "console.log('app');"},
    {"frontend/dist/assets/style-def456.css", "body{}"},
    {"frontend/dist/assets/a b&c.png", "\x89PNG\0"},
    {"frontend/dist/docs/index.html", "<p>docs</p>"},
    {"frontend/dist/blob", std::string_view("\x01\0\x02", 3)},
    {"frontend/other.txt", "outside the interface"},
};

// An API handler that records what reached it.
struct RecordingAPI {
  std::mutex mu;
  std::vector<Request> seen;

  clientapi::Handler Handler() {
    // The handler keeps a pointer to this object, so the object must stay in place and outlive
    // every copy of the handler.
    return [this](const Request& r) {
      std::lock_guard lock(mu);
      seen.push_back(r);
      Response resp = clientapi::WriteText(299, "api");
      return resp;
    };
  }
};

Request Get(std::string path, std::string query = "") {
  Request r;
  r.method = "GET";
  r.path = std::move(path);
  r.query = std::move(query);
  return r;
}

// The handler is optional because it has no default constructor and comes from New, which can
// fail. The recorder is declared first, so it is destroyed after the handler that points to it.
class AssetHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto handler = AssetHandler::New(EmbeddedFS(kTree), api_.Handler());
    ASSERT_TRUE(handler.has_value()) << handler.error().Text();
    handler_.emplace(std::move(*handler));
  }

  RecordingAPI api_;
  std::optional<AssetHandler> handler_;
};

// The cases cover empty input, a missing leading slash, climbing above the root, and "/...", which
// is an ordinary name and not a dot segment.
TEST(CleanPath, ResolvesDotsAndSlashes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/a/./b/", "/a/b"},
      {"/a/b/..", "/a"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/assets/../index.html", "/index.html"},
      {"a/b", "/a/b"},
      {"/.", "/"},
      {"/...", "/..."},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "input " << c.in;
}

TEST_F(AssetHandlerTest, PostsAndFaviconGoToTheLocalAPI) {
  Request post = Get("/status");
  post.method = "POST";
  post.body = "{}";
  Request unknown_post = Get("/no/such/route");
  unknown_post.method = "POST";
  Request favicon = Get("/favicon", "domain=example.com");
  Request head_favicon = Get("/favicon");
  head_favicon.method = "HEAD";

  // Requests are served one after another, so the recorded order matches this list and the indexes
  // below are fixed.
  for (const Request* r : {&post, &unknown_post, &favicon, &head_favicon}) {
    SCOPED_TRACE(r->method + " " + r->path);
    EXPECT_TRUE(AssetHandler::GoesToAPI(*r));
    EXPECT_EQ(handler_->Serve(*r).status, 299);
  }
  // This must be an ASSERT: going on with fewer entries would index past the end of the vector.
  ASSERT_EQ(api_.seen.size(), 4u);
  EXPECT_EQ(api_.seen[0].body, "{}");
  EXPECT_EQ(api_.seen[1].path, "/no/such/route");
  EXPECT_EQ(api_.seen[2].QueryValue("domain"), "example.com");
}

// The favicon match is exact, so a trailing slash or an extension keeps the request on the file
// side, as does a GET for a path like "/status".
TEST_F(AssetHandlerTest, OtherRequestsNeverReachTheAPI) {
  for (const char* path :
       {"/status", "/favicon/", "/favicon.ico", "/", "/assets/index-abc123.js"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(AssetHandler::GoesToAPI(Get(path)));
    EXPECT_NE(handler_->Serve(Get(path)).status, 299);
  }
  EXPECT_TRUE(api_.seen.empty());
}

// The start page must come back with status 200 at the requested URL, not through a redirect.
// "/other.txt" exists in the full tree but not below the interface folder, so it counts as
// missing.
TEST_F(AssetHandlerTest, PathsNamingNoFileServeIndexHTML) {
  for (const char* path :
       {"/", "/files", "/settings/accounts", "/status", "//", "/./", "/../../etc/passwd",
        "/assets/missing.js", "/other.txt", "/index.htm", "/favicon.ico"}) {
    SCOPED_TRACE(path);
    Response r = handler_->Serve(Get(path));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<!doctype html><title>start</title>");
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.Header("Content-Security-Policy"), kInterfacePolicy);
  }
}

// A path with dot segments is served directly, without a redirect to its clean form. The blob has
// no expected body because its NUL would cut short a comparison with a C string.
TEST_F(AssetHandlerTest, ServesEmbeddedFilesWithTheirTypes) {
  struct Case {
    const char* path;
    const char* body;
    const char* type;
  } cases[] = {
      {"/assets/index-abc123.js", "console.log('app');", "text/javascript; charset=utf-8"},
      {"/assets/style-def456.css", "body{}", "text/css; charset=utf-8"},
      {"/assets/../assets/./index-abc123.js", "console.log('app');",
       "text/javascript; charset=utf-8"},
      {"/assets/a b&c.png", "\x89PNG", "image/png"},
      {"/blob", nullptr, "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Response r = handler_->Serve(Get(c.path));
    EXPECT_EQ(r.status, 200);
    if (c.body != nullptr) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  }
}

TEST_F(AssetHandlerTest, HeadSendsNoBody) {
  Request head = Get("/assets/index-abc123.js");
  head.method = "HEAD";
  Response r = handler_->Serve(head);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // The script "console.log('app');" is 19 bytes long, and HEAD must report that although the body
  // is empty.
  EXPECT_EQ(r.Header("Content-Length"), "19");
}

TEST_F(AssetHandlerTest, FoldersRedirectThenList) {
  Response bare = handler_->Serve(Get("/assets"));
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.Header("Location"), "assets/");
  EXPECT_EQ(handler_->Serve(Get("/assets", "v=2")).Header("Location"), "assets/?v=2");

  Response listing = handler_->Serve(Get("/assets/"));
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(listing.Header("Content-Security-Policy"), kInterfacePolicy);
  // Entries come sorted by name. The first one shows both escapes: "&" is "%26" in the link and
  // "&amp;" in the text.
  EXPECT_THAT(listing.body,
              ::testing::HasSubstr("<a href=\"a%20b%26c.png\">a b&amp;c.png</a>\n"
                                   "<a href=\"index-abc123.js\">index-abc123.js</a>\n"
                                   "<a href=\"style-def456.css\">style-def456.css</a>\n"));

  // A folder with its own index.html serves it.
  Response docs = handler_->Serve(Get("/docs/"));
  EXPECT_EQ(docs.status, 200);
  EXPECT_EQ(docs.body, "<p>docs</p>");
}

// Each location is relative to the requested URL. From "/assets/index-abc123.js/" the "../" leaves
// the level that the extra slash opened, which gives "/assets/index-abc123.js".
TEST_F(AssetHandlerTest, CanonicalRedirects) {
  struct Case {
    const char* path;
    const char* location;
  } cases[] = {
      {"/index.html", "./"},
      {"/docs/index.html", "./"},
      {"/assets/index-abc123.js/", "../index-abc123.js"},
      {"/docs", "docs/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Response r = handler_->Serve(Get(c.path));
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.Header("Location"), c.location);
  }
}

TEST(AssetHandler, MissingInterfaceFolderFails) {
  constexpr EmbeddedFile other[] = {{"frontend/src/main.tsx", "x"}};
  // One tree is empty; the other has a "frontend" folder but no "dist" in it. Both must fail in
  // the same way.
  for (EmbeddedFS fs : {EmbeddedFS(), EmbeddedFS(other)}) {
    auto handler = AssetHandler::New(fs, [](const Request&) { return Response{}; });
    ASSERT_FALSE(handler.has_value());
    EXPECT_EQ(handler.error().Text(), "open frontend/dist: file does not exist");
    // The sentinel must still be found inside the wrapped error, so callers need not compare the
    // text.
    EXPECT_TRUE(base::Is(handler.error(), ErrNotExist));
  }
}

TEST(EmbeddedFS, FoldersAreImpliedByPaths) {
  EmbeddedFS fs(kTree);
  EXPECT_EQ(fs.Stat("frontend"), EmbeddedFS::Kind::kDir);
  EXPECT_EQ(fs.Stat("frontend/dist/assets"), EmbeddedFS::Kind::kDir);
  EXPECT_EQ(fs.Stat("frontend/dist/blob"), EmbeddedFS::Kind::kFile);
  // A bare string prefix of a folder name is not a folder: "frontend/dis" must not match
  // "frontend/dist".
  EXPECT_EQ(fs.Stat("frontend/dis"), EmbeddedFS::Kind::kMissing);
  EXPECT_EQ(fs.Stat(""), EmbeddedFS::Kind::kDir);
  EXPECT_EQ(fs.ReadFile("frontend/dist/blob")->size(), 3u);
  EXPECT_FALSE(fs.ReadFile("frontend/dist").has_value());

  auto sub = fs.Sub("frontend/dist");
  ASSERT_TRUE(sub.has_value());
  std::vector<std::string> names;
  for (const auto& e : sub->ReadDir("")) names.push_back(e.name + (e.dir ? "/" : ""));
  // Files and folders are sorted together by name, not grouped by kind.
  EXPECT_THAT(names, ::testing::ElementsAre("assets/", "blob", "docs/", "index.html"));
  EXPECT_EQ(sub->Stat("other.txt"), EmbeddedFS::Kind::kMissing);
}

// The interface compiled into this build: its start page loads its script from
// assets/, and that script is served as JavaScript.
TEST(EmbeddedInterface, StartPageAndScriptAreServed) {
  int api_calls = 0;
  auto handler = AssetHandler::New(EmbeddedFS(EmbeddedFrontendFiles()), [&](const Request&) {
    ++api_calls;
    return Response{};
  });
  ASSERT_TRUE(handler.has_value()) << handler.error().Text();
  Response index = handler->Serve(Get("/"));
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.Header("Content-Type"), "text/html; charset=utf-8");
  std::smatch m;
  // The raw string needs the "re" delimiter because the pattern itself contains a parenthesis
  // followed by a quote. The matches point into index.body, which therefore has to stay alive and
  // unchanged while m is used.
  ASSERT_TRUE(std::regex_search(index.body, m, std::regex(R"re(src="(/assets/[^"]+\.js)")re")))
      << index.body;
  Response script = handler->Serve(Get(m[1].str()));
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_GT(script.body.size(), 0u);
  EXPECT_EQ(handler->Serve(Get("/files")).body, index.body);
  EXPECT_EQ(api_calls, 0);
}

}  // namespace
}  // namespace vellumark::shell
