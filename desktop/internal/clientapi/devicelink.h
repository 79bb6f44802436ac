// The device-link formats and the device-trust steps of approving a join.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "proto/api.h"

namespace vellumark::sync {
class Engine;
}

namespace vellumark::clientapi {

// The trust anchor of a join: the devices as a JSON list of {"device_id", "pub"}, sealed
// under the ADK as kind "deviceanchor" with the join request id as object id, in
// Base64. Only a holder of the ADK can make one, and it opens only for that request.
base::Result<std::string> sealTrustAnchor(std::string_view request_id,
                                          const std::vector<crypto::DeviceKey>& devices,
                                          base::ByteView adk);
// Opens an anchor made for `request_id`. Entries whose key is not 32 bytes of Base64
// are dropped without error.
base::Result<std::vector<crypto::DeviceKey>> openTrustAnchor(std::string_view request_id,
                                                             std::string_view text,
                                                             base::ByteView adk);

// Whether an approver may list a message: a "join_request" whose request id and device
// id have the device-id shape, and whose key is 32 bytes of Base64 from which the
// device id derives. Anything else could not be answered safely.
bool wellFormedJoinRequest(const proto::DeviceLinkMsg& m);

// Records a device's key in the change log (`device_paired`). When this device's chain
// head is behind the server, pulls once and tries again; that second result is final.
base::Status vouchDevice(const base::Context& ctx, sync::Engine& engine, std::string_view device_id,
                         base::ByteView public_key);

}  // namespace vellumark::clientapi
