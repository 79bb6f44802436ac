/*
 * Seals and opens the list of trusted devices handed to a joining device, and decides whether a
 * join request is well formed. SealTrustAnchor goes from list to JSON to sealed blob to Base64,
 * and OpenTrustAnchor takes the same steps backwards. WellFormedJoinRequest relies on RequestKey
 * to tie the device id to the key.
 */
#include "desktop/internal/devices/link.h"

#include <utility>

#include "base/json.h"
#include "desktop/internal/devices/identity.h"

namespace vellumark::devices {

std::optional<base::Bytes> RequestKey(const proto::DeviceLinkMsg& m) {
  auto pub = base::Base64Decode(m.SigningPub);
  if (!pub || pub->size() != 32) return std::nullopt;
  // Without this comparison a message could carry the id of one device with the key of another.
  if (DeriveID(*pub) != m.DeviceID) return std::nullopt;
  return std::move(*pub);
}

bool WellFormedJoinRequest(const proto::DeviceLinkMsg& m) {
  return m.Type == kJoinRequest && ValidID(m.RequestID) && ValidID(m.DeviceID) &&
         RequestKey(m).has_value();
}

base::Result<std::string> SealTrustAnchor(std::string_view request_id,
                                          const std::vector<crypto::DeviceKey>& devices,
                                          base::ByteView adk) {
  // Starting from an explicit array makes an empty device list dump as [], which OpenTrustAnchor
  // accepts as a list.
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& d : devices) {
    list.push_back({{"device_id", d.DeviceID}, {"pub", base::Base64Encode(d.Pub)}});
  }
  std::string text = list.dump();
  auto blob = VL_TRY(crypto::Seal(crypto::kKindDeviceAnchor, request_id, base::AsBytes(text), adk));
  return base::Base64Encode(blob);
}

base::Result<std::vector<crypto::DeviceKey>> OpenTrustAnchor(std::string_view request_id,
                                                             std::string_view text,
                                                             base::ByteView adk) {
  base::Bytes blob = VL_TRY(base::Base64Decode(text));
  // Opening comes before parsing, so the parser sees only text sealed under this ADK and request
  // id.
  base::Bytes plain = VL_TRY(crypto::Open(crypto::kKindDeviceAnchor, request_id, blob, adk));
  base::Json list = VL_TRY(base::ParseJSON(base::AsText(plain)));
  if (!list.is_array()) return base::Fail(base::Error::New("json: trust anchor is not a list"));
  std::vector<crypto::DeviceKey> out;
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    auto id = e.find("device_id");
    auto pub = e.find("pub");
    // The order matters: each iterator is compared with end() before it is dereferenced, and
    // get<std::string>() below needs both values to be strings.
    if (id == e.end() || !id->is_string() || pub == e.end() || !pub->is_string()) continue;
    auto key = base::Base64Decode(pub->get<std::string>());
    if (!key || key->size() != 32) continue;
    out.push_back({id->get<std::string>(), std::move(*key)});
  }
  return out;
}

}  // namespace vellumark::devices
