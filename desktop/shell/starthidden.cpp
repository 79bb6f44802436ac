/*
 * Combines the two conditions for starting hidden; an empty function counts as zero devices and a
 * failed count gives false.
 */
#include "desktop/shell/starthidden.h"

namespace vellumark::shell {

bool StartHidden(const ActiveDeviceCount& active_devices, bool tray_host_present) {
  base::Result<size_t> count = active_devices ? active_devices() : base::Result<size_t>(0);
  return count.has_value() && *count > 0 && tray_host_present;
}

}  // namespace vellumark::shell
