// The reader's own rules, with an in-memory object source standing in for the server.
#include "desktop/internal/app/read.h"

#include <map>

#include "base/testing.h"
#include "base/uuid.h"

namespace vellumark::app {
namespace {

using base::testing::FailedWithText;
const base::Context kCtx = base::Context::Background();

// Serves sealed objects from a map the test fills. A missing id gives a fixed error text, which
// the tests look for behind the reader's own prefix.
class MapFetcher final : public ObjectFetcher {
 public:
  base::Result<base::Bytes> GetObject(const base::Context&, std::string_view id) override {
    auto it = objects.find(std::string(id));
    if (it == objects.end()) return base::Fail(base::Error::New("object not found"));
    return it->second;
  }
  std::map<std::string, base::Bytes> objects;
};

// Seals one text under different pairings of kind and id and checks that only the pair matching
// the requested message opens. No database is passed, since none of these reads uses one.
TEST(MessageReader, OpensWhatWasSealedForTheMessageOnly) {
  const base::Bytes adk = base::RandomBytes(32);
  const std::string raw = "From: a@example.com\r\nSubject: Hi\r\n\r\nbody\r\n";
  MapFetcher fetcher;
  fetcher.objects["m1"] = *crypto::Seal("msg", "m1", base::AsBytes(raw), adk);
  // Sealed for another message, and as another kind.
  fetcher.objects["m2"] = *crypto::Seal("msg", "m1", base::AsBytes(raw), adk);
  // The id is right here, so only the kind "file" can make this one fail.
  fetcher.objects["m3"] = *crypto::Seal("file", "m3", base::AsBytes(raw), adk);
  auto reader = *MessageReader::New(&fetcher, adk, nullptr);

  auto body = reader->ReadMessage(kCtx, "m1");
  VL_ASSERT_OK(body);
  EXPECT_EQ(body->UUID, "m1");
  EXPECT_EQ(body->Subject, "Hi");
  EXPECT_EQ(base::ToText(body->Raw), raw);
  for (const char* id : {"m2", "m3"}) {
    auto r = reader->ReadMessage(kCtx, id);
    ASSERT_FALSE(r.has_value()) << id;
    // Only the reader's prefix is compared; it shows that the failure came from decrypting and not
    // from fetching.
    EXPECT_TRUE(r.error().Text().starts_with("app: decrypt message: ")) << r.error().Text();
  }
  EXPECT_THAT(reader->ReadMessage(kCtx, "m9"),
              FailedWithText("app: fetch message: object not found"));
  EXPECT_THAT(reader->AttachmentData(kCtx, "m9", 0),
              FailedWithText("app: fetch message: object not found"));
  // m1 opens, but it is plain text without attachments, so even index 0 is not found and the error
  // comes from the extraction step.
  EXPECT_THAT(reader->AttachmentData(kCtx, "m1", 0), FailedWithText("app: attachment 0 not found"));
}

TEST(MessageReader, WithoutFetcherOrQuery) {
  // With both sources null, reads must fail with their own messages while a blank query still
  // succeeds.
  auto reader = *MessageReader::New(nullptr, base::RandomBytes(32), nullptr);
  EXPECT_THAT(reader->ReadMessage(kCtx, "m1"),
              FailedWithText("app: no fetcher configured for ReadMessage"));
  EXPECT_THAT(reader->AttachmentData(kCtx, "m1", 0), FailedWithText("app: no fetcher configured"));
  // An empty query never reaches the database (there is none here).
  for (const char* q : {"", "   ", "\t\n "}) {
    auto r = reader->Search(kCtx, q, 0);
    VL_ASSERT_OK(r);
    EXPECT_TRUE(r->Messages.empty());
    EXPECT_EQ(r->Total, 0);
  }
}

}  // namespace
}  // namespace vellumark::app
