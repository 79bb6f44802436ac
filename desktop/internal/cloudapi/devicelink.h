// The device-link WebSocket client behind Client::DeviceLinkWS.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "desktop/internal/cloudapi/client.h"

namespace vellumark::cloudapi {

// Opens a WebSocket to `url`, sending "Authorization: Bearer <token>" when `token` is
// not empty. The connection runs on a thread of its own with its own main context.
base::Result<std::unique_ptr<DeviceLink>> DialDeviceLink(const base::Context& ctx,
                                                         const std::string& url,
                                                         const std::string& token);

}  // namespace vellumark::cloudapi
