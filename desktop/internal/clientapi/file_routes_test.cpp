// The file space's routes end to end: an unlocked local API over the project's own
// archive server (in-process, on loopback) and a real state database.
#include <filesystem>
#include <fstream>
#include <random>

#include <sys/stat.h>

#include "base/testing.h"
#include "base/uuid.h"
#include "desktop/internal/clientapi/service.h"
#include "desktop/internal/keychain/keychain.h"
#include "server/server.h"

namespace vellumark::clientapi {
namespace {

namespace fs = std::filesystem;

// Bytes that look random but are the same for the same seed. Tests use different seeds where
// content must differ, as equal content would be reported as a duplicate.
std::string Pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Binary mode and stream buffer iterators keep the bytes as they are, including blanks and line
// ends. A file that cannot be opened reads as empty.
std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// One unlocked installation with its own home, runtime folder and opener.
class FileRoutesTest : public ::testing::Test {
 protected:
  // Starts without a small file bound; a test that needs one tears this down and calls Start
  // again.
  void SetUp() override { Start(0); }

  void Start(int64_t max_file_bytes) {
    // A new uuid gives each start its own folder, so a second Start within one test finds neither
    // database nor server data of the first.
    dir_ = fs::temp_directory_path() / ("vl-fileroutes-" + base::NewUUID());
    fs::create_directories(dir_ / "home" / "Downloads");
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "bin");
    // The XDG convention wants the runtime folder accessible to its owner alone.
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    // Environment variables belong to the whole process. Setting them again on each start points
    // the code under test at this start's folders instead of the user's own.
    setenv("HOME", (dir_ / "home").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    // The desktop opener is a stand-in that records what it was asked to open.
    // It writes beside the record and renames, so the record appears complete or not at all.
    std::ofstream(dir_ / "bin" / "xdg-open")
        << "#!/bin/sh\nprintf '%s' \"$1\" > '" << (dir_ / "opened.tmp").string() << "' && mv '"
        << (dir_ / "opened.tmp").string() << "' '" << (dir_ / "opened").string() << "'\n";
    // The script must be executable, or the search through PATH would not run it.
    fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
    setenv("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);

    server::Options o;
    // Port 0 lets the system pick a free one, so the client takes the address from BaseURL() after
    // the start.
    o.Listen = "127.0.0.1:0";
    o.DataDir = (dir_ / "server").string();
    o.LogRequests = false;
    o.MaxFileBytes = max_file_bytes;
    auto srv = server::Server::Start(o);
    ASSERT_TRUE(srv.has_value()) << srv.error().Text();
    srv_ = std::move(*srv);
    client_ = std::move(*cloudapi::Client::New(srv_->BaseURL()));
    db_ = std::move(*statedb::DB::Open((dir_ / "state.db").string()));
    ServiceConfig c;
    // The configuration takes plain pointers to the client, the database and the key store, so
    // these must live as long as the service.
    c.Client = client_.get();
    c.DB = db_.get();
    c.Keychain = &ks_;
    svc_ = Service::New(c);
    handler_ = svc_->Handler();
  }

  // Creates the archive and leaves it unlocked. Tests call it themselves because one of them needs
  // the locked state.
  void Onboard() {
    auto r = Post("/onboard", R"({"Email":"files@example.org","Password":"correct horse"})");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // The handler and the service go before the server they talk to, and the folder goes last. The
  // null checks let it run after a failed Start, and also twice in one test.
  void TearDown() override {
    handler_ = nullptr;
    if (svc_) svc_->Shutdown();
    svc_.reset();
    if (srv_) srv_->Stop();
    fs::remove_all(dir_);
  }

  Response Post(const std::string& path, const std::string& body) {
    Request r;
    r.method = "POST";
    r.path = path;
    r.body = body;
    return handler_(r);
  }
  // For requests that must succeed. An unreadable reply gives a null value, so the test reports
  // the mismatch and carries on.
  base::Json PostOK(const std::string& path, const base::Json& body) {
    auto r = Post(path, base::EncodeJSON(body));
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    auto j = base::ParseJSON(r.body);
    return j ? *j : base::Json();
  }
  // Puts the content in r.body and sets no bodyStream, so the route reads it through its in-memory
  // reader.
  Response Stream(const std::string& query, const std::string& body) {
    Request r;
    r.method = "POST";
    r.path = "/uploadFileStream";
    r.query = query;
    r.body = body;
    return handler_(r);
  }
  // Goes through the Base64 route, so the content has to stay within that route's bound on the
  // request.
  base::Json Upload(const std::string& folder, const std::string& name, const std::string& data,
                    bool force = false) {
    return PostOK("/uploadFile", {{"FolderUuid", folder},
                                  {"Name", name},
                                  {"Mime", "text/plain"},
                                  {"DataB64", base::Base64Encode(base::AsBytes(data))},
                                  {"Force", force}});
  }
  base::Json Files(const std::string& folder = "") {
    return PostOK("/files", {{"FolderUuid", folder}});
  }

  // The members are destroyed in reverse order, so the handler and the service go before the key
  // store, database, client and server declared above them.
  fs::path dir_;
  std::unique_ptr<server::Server> srv_;
  std::unique_ptr<cloudapi::Client> client_;
  std::unique_ptr<statedb::DB> db_;
  keychain::MemStore ks_;
  std::shared_ptr<Service> svc_;
  Handler handler_;
};

TEST_F(FileRoutesTest, EveryRouteIsLockedUntilUnlocked) {
  for (const char* path :
       {"/fileFolders", "/files", "/createFolder", "/uploadFile", "/uploadFileStream", "/openFile",
        "/saveFile", "/moveFile", "/deleteFile", "/deleteFolder", "/restoreFile", "/purgeFile"}) {
    SCOPED_TRACE(path);
    // "{}" lacks fields that several of these routes require. Getting 401 rather than 400 shows
    // that the lock is checked before the fields.
    auto r = Post(path, "{}");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "{\"error\":\"archive is locked\"}\n");
  }
}

TEST_F(FileRoutesTest, UploadsDuplicatesAndTheirPaths) {
  Onboard();
  std::string docs = PostOK("/createFolder", {{"ParentUuid", ""}, {"Name", "Docs"}})["uuid"];
  std::string old = PostOK("/createFolder", {{"ParentUuid", docs}, {"Name", "Old"}})["uuid"];
  auto folders = PostOK("/fileFolders", base::Json::object());
  // Docs is listed before its child Old, and the child names its parent by uuid.
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0]["name"], "Docs");
  EXPECT_EQ(folders[1]["parentUuid"], docs);

  std::string data = Pattern(5000, 1);
  auto first = Upload(old, "report.txt", data)["file"];
  EXPECT_EQ(first["name"], "report.txt");
  EXPECT_EQ(first["folderUuid"], old);
  EXPECT_EQ(first["mime"], "text/plain");

  // The same bytes again, by either route: the first file with its folder path.
  auto dup = Upload("", "other.txt", data);
  ASSERT_TRUE(dup.contains("duplicate")) << dup.dump();
  EXPECT_EQ(dup["duplicate"]["uuid"], first["uuid"]);
  // The path runs from the top level down to the folder that holds the first file, not to the top
  // level, where the second upload was aimed.
  EXPECT_EQ(dup["duplicate"]["folderPath"], "Docs / Old");
  auto sdup = Stream("Name=s.txt&Size=5000", data);
  ASSERT_EQ(sdup.status, 200) << sdup.body;
  EXPECT_EQ((*base::ParseJSON(sdup.body))["duplicate"]["uuid"], first["uuid"]);
  // Neither duplicate may leave a file at the top level, where both uploads were sent.
  EXPECT_TRUE(Files().empty());

  // Forced, and streamed with a name, folder and type in the query.
  auto forced = Upload("", "forced.txt", data, true);
  ASSERT_TRUE(forced.contains("file"));
  // The query is form-encoded: %C3%AF is the UTF-8 form of ï, + is a blank and %2F a slash. The
  // name in the reply shows that all were decoded.
  auto streamed = Stream("FolderUuid=" + docs + "&Name=na%C3%AFve+notes.txt&Mime=text%2Fplain" +
                             "&Force=true&Size=5000",
                         data);
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_EQ((*base::ParseJSON(streamed.body))["file"]["name"], "naïve notes.txt");
  EXPECT_EQ(Files().size(), 1u);
  EXPECT_EQ(Files(docs).size(), 1u);
  // Sizes are the files' own, not those of their sealed copies on the server.
  EXPECT_EQ(forced["file"]["size"], 5000);
  EXPECT_EQ(Files(docs)[0]["size"], 5000);
  EXPECT_EQ(Files()[0]["size"], 5000);

  // Bad input.
  struct Case {
    const char* name;
    // Filled while the array is built, so the requests have already been sent when the loop
    // starts. They are all refused, so none changes what another one meets.
    Response reply;
    int status;
    const char* error;
  } cases[] = {
      {"no name", Post("/uploadFile", R"({"Name":"","DataB64":"eA=="})"), 400,
       "bad request: Name is required"},
      {"not Base64", Post("/uploadFile", R"({"Name":"x","DataB64":"***"})"), 400,
       "bad request: DataB64 must be standard Base64"},
      {"Base64 past its bound",
       Post("/uploadFile",
            R"({"Name":"x","DataB64":")" + std::string(kMaxUploadFileBody, 'A') + R"("})"),
       413,
       "a file sent as Base64 may take at most 2097152 bytes of request; send larger files "
       "through /uploadFileStream"},
      {"no size", Stream("Name=x", "abc"), 400, "bad request: Size must be a byte count, got \"\""},
      {"size not a number", Stream("Name=x&Size=3x", "abc"), 400,
       "bad request: Size must be a byte count, got \"3x\""},
      {"body shorter than its size", Stream("Name=x&Size=4", "abc"), 500,
       "filespace: upload ended after 3 of 4 bytes"},
      {"folder without a name", Post("/createFolder", R"({"Name":""})"), 400,
       "bad request: Name is required"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.reply.status, tc.status) << tc.reply.body;
    auto j = base::ParseJSON(tc.reply.body);
    ASSERT_TRUE(j.has_value());
    // The status is compared in any case; a null error would skip the comparison of the text.
    if (tc.error != nullptr) {
      EXPECT_EQ((*j)["error"], tc.error);
    }
  }
}

TEST_F(FileRoutesTest, MaximumFromTheServersEntitlement) {
  // SetUp has already started a server without this bound, so that one is taken down and a new one
  // started with 1000 bytes.
  TearDown();
  Start(1000);
  Onboard();
  // The bound is inclusive and applies to the file's own bytes: 1000 pass and 1001 do not, by
  // either route. The three contents have different seeds, so none can be answered as a duplicate
  // before its size matters.
  auto ok =
      Post("/uploadFile",
           base::EncodeJSON(base::Json{
               {"Name", "a"}, {"DataB64", base::Base64Encode(base::AsBytes(Pattern(1000, 2)))}}));
  EXPECT_EQ(ok.status, 200) << ok.body;
  auto big =
      Post("/uploadFile",
           base::EncodeJSON(base::Json{
               {"Name", "b"}, {"DataB64", base::Base64Encode(base::AsBytes(Pattern(1001, 3)))}}));
  EXPECT_EQ(big.status, 500);
  EXPECT_EQ(big.body, "{\"error\":\"filespace: file exceeds max_file_bytes\"}\n");
  auto sbig = Stream("Name=c&Size=1001", Pattern(1001, 4));
  EXPECT_EQ(sbig.body, "{\"error\":\"filespace: file exceeds max_file_bytes\"}\n");
}

TEST_F(FileRoutesTest, OpenAndSaveNeverOverwriteAndKeepOnlyTheLastPathElement) {
  Onboard();
  // As Base64 this takes 400000 characters, well within the 2097152 bytes that /uploadFile
  // accepts.
  std::string data = Pattern(300000, 7);
  std::string id = Upload("", "photo.jpg", data)["file"]["uuid"];
  fs::path downloads = dir_ / "home" / "Downloads";
  // Takes the name the first save asks for. Its content is compared at the end to show that no
  // save wrote over it.
  std::ofstream(downloads / "photo.jpg") << "the user's own file";

  struct Case {
    // The order matters, as each saved copy stays: the first save finds photo.jpg taken and gets
    // (1), and the second, cut down to the same name, finds both taken and gets (2).
    const char* name;
    fs::path want;
  } saves[] = {
      {"photo.jpg", downloads / "photo (1).jpg"},
      {"../../photo.jpg", downloads / "photo (2).jpg"},
      {"", downloads / ("file-" + id)},
  };
  for (const auto& tc : saves) {
    SCOPED_TRACE(tc.name);
    auto r = PostOK("/saveFile", {{"Uuid", id}, {"Name", tc.name}});
    EXPECT_EQ(r["saved"], true);
    EXPECT_EQ(fs::path(r["path"].get<std::string>()), tc.want);
    EXPECT_EQ(ReadAll(tc.want), data);
    struct stat st {};
    ASSERT_EQ(stat(tc.want.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode. Only the owner may read the decrypted copy.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(ReadAll(downloads / "photo.jpg"), "the user's own file");

  auto opened = PostOK("/openFile", {{"Uuid", id}, {"Name", "a/b/../../../x.jpg"}});
  EXPECT_EQ(opened["opened"], true);
  fs::path path = opened["path"].get<std::string>();
  EXPECT_EQ(path.filename(), "x.jpg");
  // An opened copy goes below the XDG_RUNTIME_DIR set in Start, not into Downloads.
  EXPECT_EQ(path.parent_path(), dir_ / "run" / "vellumark");
  EXPECT_EQ(ReadAll(path), data);
  struct stat st {};
  ASSERT_EQ(stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The opener is a separate process, so its record appears some time after the reply. The loop
  // waits for at most 100 times 20 ms, 2 seconds in all.
  for (int i = 0; i < 100 && !fs::exists(dir_ / "opened"); ++i) usleep(20000);
  EXPECT_EQ(ReadAll(dir_ / "opened"), path.string());

  // A well-formed uuid that no file has. The 400 comes from the lookup, before any output file is
  // created.
  auto missing = Post("/saveFile", base::EncodeJSON(base::Json{{"Uuid", base::NewUUID()}}));
  EXPECT_EQ(missing.status, 400);
  EXPECT_THAT(missing.body, testing::HasSubstr("bad request: Uuid names no file"));

  // A script of the file space is saved, unopened, not executable; with a bidirectional
  // control in its name it is saved under the name as it reads.
  fs::remove(dir_ / "opened");
  // U+202E makes the text after it read from right to left, so the name would show as "runhs.txt"
  // although it ends in .sh.
  std::string script = Upload("", "run\u202Etxt.sh", "#!/bin/sh\nid\n")["file"]["uuid"];
  auto held = PostOK("/openFile", {{"Uuid", script}, {"Name", "run\u202Etxt.sh"}});
  EXPECT_EQ(held["opened"], false);
  EXPECT_EQ(held["kind"], "a shell script (.sh)");
  EXPECT_EQ(fs::path(held["path"].get<std::string>()), downloads / "runtxt.sh");
  EXPECT_EQ(ReadAll(downloads / "runtxt.sh"), "#!/bin/sh\nid\n");
  ASSERT_EQ(stat((downloads / "runtxt.sh").c_str(), &st), 0);
  // No execute bit, so the script cannot be started by opening the saved copy directly.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // That something does not happen can only be checked after a wait: 200 ms give a wrongly started
  // opener time to leave its record, which was removed above.
  usleep(200000);
  EXPECT_FALSE(fs::exists(dir_ / "opened")) << "handed to the desktop";
}

TEST_F(FileRoutesTest, MoveDeleteRestoreAndPurge) {
  Onboard();
  std::string folder = PostOK("/createFolder", {{"Name", "F"}})["uuid"];
  std::string id = Upload(folder, "a.txt", "alpha")["file"]["uuid"];
  // The folder still holds a.txt, so it must be refused here; the same request succeeds below once
  // the file has moved out.
  EXPECT_EQ(Post("/deleteFolder", base::EncodeJSON(base::Json{{"Uuid", folder}})).body,
            "{\"error\":\"filespace: folder is not empty\"}\n");

  // An empty folder moves the file to the top level and an empty name keeps a.txt. The second call
  // stays in that folder and changes the name alone.
  PostOK("/moveFile", {{"Uuid", id}, {"FolderUuid", ""}, {"Name", ""}});
  ASSERT_EQ(Files().size(), 1u);
  EXPECT_EQ(Files()[0]["name"], "a.txt");
  PostOK("/moveFile", {{"Uuid", id}, {"FolderUuid", ""}, {"Name", "b.txt"}});
  EXPECT_EQ(Files()[0]["name"], "b.txt");
  PostOK("/deleteFolder", {{"Uuid", folder}});
  EXPECT_TRUE(PostOK("/fileFolders", base::Json::object()).empty());

  // The bin cycle; each step with what it must answer.
  struct Step {
    // The steps build on each other. A live file can be restored without effect but not purged;
    // once binned it can go either way; once purged it cannot be restored, while purging it again
    // still succeeds.
    const char* route;
    std::string uuid;
    int status;
    const char* error;
    // Number of files at the top level after the step. b.txt is the only one there, so it is 1
    // while the file is live and 0 while it is binned or purged.
    size_t live_after;
  } steps[] = {
      {"/purgeFile", base::NewUUID(), 200, nullptr, 1},
      {"/purgeFile", id, 500, "file is not in the recycle bin", 1},
      {"/restoreFile", id, 200, nullptr, 1},
      {"/deleteFile", id, 200, nullptr, 0},
      {"/restoreFile", id, 200, nullptr, 1},
      {"/deleteFile", id, 200, nullptr, 0},
      {"/purgeFile", id, 200, nullptr, 0},
      {"/restoreFile", id, 400, "bad request: Uuid names no file", 0},
      {"/purgeFile", id, 200, nullptr, 0},
  };
  int i = 0;
  for (const auto& s : steps) {
    // Names the step by number as well as by route, since the same route occurs several times.
    SCOPED_TRACE(testing::Message() << "step " << i++ << " " << s.route);
    auto r = Post(s.route, base::EncodeJSON(base::Json{{"Uuid", s.uuid}}));
    EXPECT_EQ(r.status, s.status) << r.body;
    if (s.error != nullptr) {
      EXPECT_EQ((*base::ParseJSON(r.body))["error"], s.error);
    }
    EXPECT_EQ(Files().size(), s.live_after);
  }
  // The purged file's object is gone from the server.
  cloudapi::BufferWriter w;
  // Asks the server directly. The local routes answer from the state database and could not show
  // whether the sealed object was deleted.
  auto got = client_->GetFile(base::Context::Background(), id, w);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(cloudapi::ErrorCode(got.error()), "not_found");
  // A missing Uuid is refused as bad input, unlike the purge of an unknown but well-formed one
  // above.
  EXPECT_EQ(Post("/deleteFile", "{}").status, 400);
}

}  // namespace
}  // namespace vellumark::clientapi
