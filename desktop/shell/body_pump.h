// Moves a request body from a GInputStream into a BodyPipe on a GLib main context, a
// piece per idle turn, and stops while the pipe is full, so the main loop never blocks
// and the handler receives the body with bounded memory.
#pragma once

#include <memory>

#include <gio/gio.h>

#include "desktop/internal/cloudapi/body_pipe.h"

namespace vellumark::shell {

// Capacity of the pipe between a receiver and its handler.
inline constexpr size_t kBodyPipeBytes = 8 << 20;

// Takes ownership of `in` and pumps it on `context` (nullptr: the default one) until it
// ends, fails or the handler abandons the pipe. Call on the context's thread.
std::shared_ptr<cloudapi::BodyPipe> PumpBody(GInputStream* in, GMainContext* context);

}  // namespace vellumark::shell
