#include "desktop/shell/navigation.h"

#include <string>

#include "desktop/shell/window.h"

namespace vellumark::shell {

Navigation DecideNavigation(std::string_view uri, bool new_window, bool link_clicked) {
  const std::string origin = kOrigin;
  const bool inside = uri == origin || uri.starts_with(origin + "/") || uri.starts_with("about:");
  if (inside) return new_window ? Navigation::Refuse : Navigation::Load;
  const bool outward =
      uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:");
  // A message's HTML is shown in a frame of the interface: only a link the user clicked
  // there may leave the window, never the frame navigating itself.
  if (outward && link_clicked) return Navigation::OpenOutside;
  return Navigation::Refuse;
}

}  // namespace vellumark::shell
