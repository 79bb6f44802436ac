// Whether the window starts hidden in the tray.
#pragma once

#include <cstddef>
#include <functional>

#include "base/error.h"

namespace vellumark::shell {

// Counts the devices of the archive on this machine that are not revoked.
using ActiveDeviceCount = std::function<base::Result<size_t>()>;

// A device that already belongs to an archive starts hidden: true when the count
// succeeds and is at least one, and a tray host is present to show the icon (without
// one the user could not reach a hidden window). The count is always asked for.
bool StartHidden(const ActiveDeviceCount& active_devices, bool tray_host_present);

}  // namespace vellumark::shell
