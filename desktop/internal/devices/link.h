// The device-link formats of joining an archive: the trust anchor an approving device
// seals for a new one, and what makes a join request answerable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "proto/api.h"

namespace vellumark::devices {

// The type of the device-link message a joining device sends.
inline constexpr std::string_view kJoinRequest = "join_request";

// The trust anchor of a join: the devices as a JSON list of {"device_id", "pub"}, sealed
// under the ADK as kind "deviceanchor" with the join request id as object id, in
// Base64. Only a holder of the ADK can make one, and it opens only for that request.
base::Result<std::string> SealTrustAnchor(std::string_view request_id,
                                          const std::vector<crypto::DeviceKey>& devices,
                                          base::ByteView adk);
// Opens an anchor made for `request_id`. Entries whose key is not 32 bytes of Base64
// are dropped without error.
base::Result<std::vector<crypto::DeviceKey>> OpenTrustAnchor(std::string_view request_id,
                                                             std::string_view text,
                                                             base::ByteView adk);

// The public key of a join request, when it is 32 bytes of Base64 and the device id is
// the one it derives.
std::optional<base::Bytes> RequestKey(const proto::DeviceLinkMsg& m);

// Whether an approver may list a message: a "join_request" whose request id and device
// id have the device-id shape, and whose key is 32 bytes of Base64 from which the
// device id derives. Anything else could not be answered safely.
bool WellFormedJoinRequest(const proto::DeviceLinkMsg& m);

}  // namespace vellumark::devices
