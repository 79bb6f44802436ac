// Device linking on the session's engine: recording the key of a device whose join this
// device approves.
#pragma once

#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"

namespace vellumark::sync {
class Engine;
}

namespace vellumark::clientapi {

// Records a device's key in the change log (`device_paired`). When this device's chain
// head is behind the server, pulls once and tries again; that second result is final.
base::Status VouchDevice(const base::Context& ctx, sync::Engine& engine, std::string_view device_id,
                         base::ByteView public_key);

}  // namespace vellumark::clientapi
