// What the window does with a navigation of its webview: the interface's own pages load
// in place; a link the user clicked to the web or to a mail address opens in the
// desktop's default application; anything else (a message frame that navigates itself,
// a script, a redirect, a form) is refused.
#pragma once

#include <string_view>

namespace vellumark::shell {

enum class Navigation {
  Load,         // stays in the window
  OpenOutside,  // handed to the desktop's default application
  Refuse,       // dropped
};

// `uri` is the target, `new_window` whether the page asked for another window (a link
// with a target), `link_clicked` whether the user clicked a link with a pointer or key
// for it (not a page that navigates on its own).
Navigation DecideNavigation(std::string_view uri, bool new_window, bool link_clicked);

}  // namespace vellumark::shell
