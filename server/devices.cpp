// Removing a device from an archive and changing the archive password with a session.
//
// All devices of an archive sign in with the same auth secret (it comes from the
// password), so the server cannot tell devices apart by their credentials. A device
// names itself at login instead, and its session is bound to that id. Removing a device
// marks its id revoked: its sessions end, logins naming it are refused, its "device:"
// wrap is deleted (so its key in the secret store unwraps nothing), and appends of
// records it signed are refused. A removed device that still knows the password could
// sign in without naming itself and read; changing the password shuts that door too.
#include <algorithm>

#include "base/format.h"
#include "base/uuid.h"
#include "proto/record.h"
#include "server/impl.h"

namespace vellumark::server {

using base::Json;

base::Result<bool> Server::Impl::DeviceRevoked(const std::string& archive,
                                               std::string_view device_id) {
  auto revoked = VL_TRY(store->RevokedDevices(archive));
  return std::find(revoked.begin(), revoked.end(), device_id) != revoked.end();
}

std::optional<Response> Server::Impl::BindWrapDevice(const std::string& archive,
                                                     const std::string& token,
                                                     const std::string& tag) {
  if (tag.rfind("device:", 0) != 0) return std::nullopt;
  std::string id = tag.substr(7);
  auto revoked = DeviceRevoked(archive, id);
  if (!revoked) return Internal(revoked.error());
  if (*revoked) {
    return ErrorReply(403, "device_revoked", "this device was removed from the archive");
  }
  if (token.empty() || !proto::IsValidDeviceID(id)) return std::nullopt;
  auto own = store->SessionDevice(TokenHash(token));
  if (!own) return Internal(own.error());
  if (own->empty()) {
    if (auto st = store->SetSessionDevice(archive, TokenHash(token), id); !st) {
      return Internal(st.error());
    }
  }
  return std::nullopt;
}

std::optional<Response> Server::Impl::RefuseRevokedSigners(const std::string& archive,
                                                           const std::vector<Json>& records) {
  auto revoked = store->RevokedDevices(archive);
  if (!revoked) return Internal(revoked.error());
  if (revoked->empty()) return std::nullopt;
  for (const Json& rec : records) {
    auto it = rec.find("created_device_id");
    if (it == rec.end() || !it->is_string()) continue;
    const auto& id = it->get_ref<const std::string&>();
    if (std::find(revoked->begin(), revoked->end(), id) != revoked->end()) {
      return ErrorReply(403, "device_revoked",
                        "a record is signed by a device that was removed from this archive");
    }
  }
  return std::nullopt;
}

Response Server::Impl::RemoveDevice(const std::string& archive, const std::string& device_id,
                                    const Request& req) {
  if (!proto::IsValidDeviceID(device_id)) return BadRequest("invalid device id");
  auto own = store->SessionDevice(TokenHash(req.token));
  if (!own) return Internal(own.error());
  if (*own == device_id) {
    return ErrorReply(403, "forbidden", "a device cannot remove itself");
  }
  if (auto st = store->RevokeDevice(archive, device_id); !st) return Internal(st.error());
  Response r;
  r.status = 204;
  return r;
}

Response Server::Impl::ChangeCredentials(const std::string& archive, const Request& req) {
  auto in = proto::Decode<proto::ChangeCredentialsRequest>(req.body);
  if (!in) return BadRequest(in.error().Text());
  if (!in->DeviceID.empty() && !proto::IsValidDeviceID(in->DeviceID)) {
    return BadRequest("invalid device_id");
  }
  // Guesses of the old password through a stolen session count like login guesses.
  if (int64_t wait = Limited("change", archive, req.source)) return RateLimited(wait);
  auto old = base::Base64Decode(in->OldAuthSecret);
  if (!old) return BadRequest("old_auth_secret is not Base64");
  base::Bytes auth;
  if (auto st = CheckCredentials(in->Salt, in->KDF, in->AuthSecret, &auth); !st) {
    base::Wipe(*old);
    return BadRequest(st.error().Text());
  }
  if (in->Wraps.size() != 1 || in->Wraps[0].FactorTag != "password") {
    base::Wipe(*old);
    base::Wipe(auth);
    return BadRequest("exactly one wrap, tagged \"password\", is required");
  }
  if (auto st = CheckWrap(in->Wraps[0]); !st) {
    base::Wipe(*old);
    base::Wipe(auth);
    return BadRequest(st.error().Text());
  }
  Account c;
  c.Salt = in->Salt;
  c.KDF = in->KDF;
  c.AuthSalt = base::RandomBytes(16);
  c.AuthHash = Sha256(c.AuthSalt, auth);
  base::Wipe(auth);
  auto proven = [&](base::ByteView salt, base::ByteView hash) {
    base::Bytes got = Sha256(salt, *old);
    return hash.size() == got.size() && sodium_memcmp(hash.data(), got.data(), got.size()) == 0;
  };
  std::string token = NewToken();
  auto st = store->ChangeCredentials(archive, c, in->Wraps[0], proven, TokenHash(token),
                                     Now() + opts.SessionTTLSeconds, in->DeviceID);
  base::Wipe(*old);
  if (base::Is(st, ErrBadToken)) {
    return ErrorReply(401, "wrong_password", "the current password is not correct");
  }
  if (!st) return Internal(st.error());
  return Reply(proto::ChangeCredentialsResponse{token});
}

}  // namespace vellumark::server
