#include "desktop/shell/navigation.h"

#include <gtest/gtest.h>

namespace vellumark::shell {
namespace {

TEST(Navigation, OnlyClickedLinksLeaveTheWindow) {
  struct Case {
    const char* uri;
    bool new_window, clicked;
    Navigation want;
  } cases[] = {
      {"app://localhost/", false, false, Navigation::Load},
      {"app://localhost", false, true, Navigation::Load},
      {"about:blank", false, false, Navigation::Load},
      {"about:srcdoc", false, false, Navigation::Load},
      {"app://localhost/", true, true, Navigation::Refuse},
      {"app://localhostile.example/", false, false, Navigation::Refuse},
      // A link the user clicked in a message, in place or with a target.
      {"https://example.com/a", false, true, Navigation::OpenOutside},
      {"http://example.com/a", true, true, Navigation::OpenOutside},
      {"mailto:ana@example.com", true, true, Navigation::OpenOutside},
      // The frame navigating on its own (a refresh, a script, a form, a redirect).
      {"https://203.0.113.9/track", false, false, Navigation::Refuse},
      {"https://203.0.113.9/track", true, false, Navigation::Refuse},
      // Never anything but the web and mail, clicked or not.
      {"file:///etc/passwd", false, true, Navigation::Refuse},
      {"ftp://example.com/", true, true, Navigation::Refuse},
      {"javascript:alert(1)", false, true, Navigation::Refuse},
      {"data:text/html,hi", true, true, Navigation::Refuse},
      {"", false, true, Navigation::Refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecideNavigation(c.uri, c.new_window, c.clicked), c.want)
        << c.uri << " new_window=" << c.new_window << " clicked=" << c.clicked;
  }
}

}  // namespace
}  // namespace vellumark::shell
