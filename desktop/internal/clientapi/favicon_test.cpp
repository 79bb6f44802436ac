#include "desktop/internal/clientapi/favicon.h"

#include "base/testing.h"

namespace vellumark::clientapi {
namespace {

// A hostile or broken archive server must not get a page or a script served under the
// interface's origin through the icon route.
TEST(FaviconContentType, PassesOnlyImageTypes) {
  struct Case {
    const char* server;
    std::optional<std::string> want;
  } cases[] = {
      {"image/png", "image/png"},
      {"Image/X-Icon", "image/x-icon"},
      {"image/svg+xml; charset=utf-8", "image/svg+xml"},
      {"image/vnd.microsoft.icon", "image/vnd.microsoft.icon"},
      {"", "image/x-icon"},  // none named: the usual icon type
      {"text/html", std::nullopt},
      {"text/html; x=image/png", std::nullopt},
      {"application/javascript", std::nullopt},
      {"application/xhtml+xml", std::nullopt},
      {"image/", std::nullopt},
      {"image/png/x", std::nullopt},
      {"image/png\r\nSet-Cookie: a=b", std::nullopt},
      {" ; charset=utf-8", std::nullopt},
      {"imagex/png", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FaviconContentType(c.server), c.want) << "'" << c.server << "'";
  }
}

}  // namespace
}  // namespace vellumark::clientapi
