// Turning the user's credentials into the archive data key (ADK) and a server session:
// creating an archive, unlocking it with the password, with this device's key from the
// secret store or with the recovery phrase, setting a new password after recovery, and
// storing the keys of a device another device has just admitted.
//
// The functions hold no state and may run on any thread. They reach the server only
// through the small interfaces below (the cloud client satisfies them all) and persist
// nothing themselves, except `CompleteJoin` in the secret store. Server errors are
// returned as they are, so callers show the server's own message. No key, password or
// phrase ever appears in an error text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "desktop/internal/keychain/keychain.h"
#include "proto/api.h"

namespace vellumark::boot {

// --- Server interfaces ----------------------------------------------------------------
// Every call may block on the network and honours the context.

class WrapFetcher {
 public:
  virtual ~WrapFetcher() = default;
  // The archive's wraps; needs the session of a login (or registration).
  virtual base::Result<std::vector<proto::WrappedADK>> GetWraps(const base::Context& ctx) = 0;
};

class LoginClient : public WrapFetcher {
 public:
  // Succeeds only when the server accepts the secret (Base64); the client keeps the
  // returned session token.
  virtual base::Result<proto::LoginResponse> Login(const base::Context& ctx,
                                                   std::string_view username,
                                                   std::string_view auth_secret) = 0;
};

class AuthClient : public LoginClient {
 public:
  // The archive salt (Base64) and the archive's Argon2id parameters.
  virtual base::Result<proto::SaltResponse> FetchSalt(const base::Context& ctx,
                                                      std::string_view username) = 0;
};

class WrapUploader {
 public:
  virtual ~WrapUploader() = default;
  // Uploads one wrap (blob in Base64) for the logged-in archive.
  virtual base::Status PutWrap(const base::Context& ctx, std::string_view factor_tag,
                               std::string_view blob) = 0;
};

class RecoverClient {
 public:
  virtual ~RecoverClient() = default;
  // A recovery token and the archive's wraps, without a login.
  virtual base::Result<proto::RecoverResponse> Recover(const base::Context& ctx,
                                                       std::string_view username) = 0;
};

class ResetClient {
 public:
  virtual ~ResetClient() = default;
  virtual base::Status ResetCredentials(const base::Context& ctx,
                                        const proto::ResetRequest& req) = 0;
};

// --- Secret-store item names -------------------------------------------------------------

inline constexpr std::string_view kItemDeviceID = "vl-device-id";
inline constexpr std::string_view kItemAccountEmail = "vl-account-email";
inline constexpr std::string_view kItemAuthSecret = "vl-auth-secret";
// The archive server's session token of the last unlock, so that a restart within the
// token's lifetime unlocks without a new login (the server limits logins per user).
inline constexpr std::string_view kItemSessionToken = "vl-session-token";
inline constexpr std::string_view kItemDeviceKEKPrefix = "device-kek/";
inline constexpr std::string_view kItemDeviceSigningPrefix = "device-signing/";

inline std::string DeviceKEKItem(std::string_view device_id) {
  return std::string(kItemDeviceKEKPrefix) + std::string(device_id);
}
inline std::string DeviceSigningItem(std::string_view device_id) {
  return std::string(kItemDeviceSigningPrefix) + std::string(device_id);
}

// --- Results ------------------------------------------------------------------------------

// Everything a new archive is made of. Nothing of it has been sent or stored yet.
struct Provisioned {
  base::Bytes Salt;  // 32 bytes
  crypto::KDFParams KDFParams;
  crypto::AuthSecret AuthSecret;  // 32 bytes
  crypto::ADK ADK;
  crypto::RecoveryPhrase Phrase;
  base::Bytes DeviceKEK;  // 32 bytes
  std::string DeviceID;
  base::Bytes SigningPub;   // 32 bytes
  base::Bytes SigningPriv;  // 64 bytes: seed, then the public key
  // "password", "phrase", then "device:" + DeviceID.
  std::vector<crypto::WrappedADK> Wraps;
  // Sent at registration; a password reset must present it again.
  base::Bytes PhraseVerifier;  // 32 bytes, from the phrase KEK
};

struct Unlocked {
  crypto::ADK ADK;
  std::string ArchiveID;
  crypto::AuthSecret AuthSecret;
};

struct WarmUnlocked {
  std::string ArchiveID;
  crypto::ADK ADK;
};

struct Recovered {
  std::string RecoveryToken;
  crypto::ADK ADK;
  base::Bytes PhraseVerifier;  // for ResetPassword
};

// --- Operations ---------------------------------------------------------------------------

// A new archive for `password` with the default Argon2id parameters. Fails with
// "boot: password must not be empty" before any key is made.
base::Result<Provisioned> Provision(std::string_view password);

// Logs in with the password and unwraps the "password" wrap.
base::Result<Unlocked> Unlock(const base::Context& ctx, AuthClient& client,
                              std::string_view username, std::string_view password);

// Logs in with the stored AuthSecret and unwraps this device's wrap with the device KEK
// from the store.
base::Result<WarmUnlocked> WarmUnlock(const base::Context& ctx, LoginClient& client,
                                      keychain::Store& store, std::string_view username,
                                      base::ByteView auth_secret, std::string_view device_id);

// The ADK from this device's wrap and the device KEK kept in the store. Needs a session.
base::Result<crypto::ADK> UnlockFromKeychain(const base::Context& ctx, WrapFetcher& client,
                                             keychain::Store& store, std::string_view device_id);

// The ADK from the wrap "device:" + id under `kek`. Needs a session.
base::Result<crypto::ADK> UnlockWithDevice(const base::Context& ctx, WrapFetcher& client,
                                           std::string_view device_id, base::ByteView kek);

// A recovery token and the ADK from the recovery phrase (trimmed at both ends). Every
// failure to open the "phrase" wrap reads "boot: recovery failed — check the recovery
// phrase".
base::Result<Recovered> RecoverWithPhrase(const base::Context& ctx, RecoverClient& client,
                                          std::string_view username, std::string_view phrase);

// Replaces the password: a new salt, the default parameters and one new "password" wrap,
// sent with the phrase verifier of the recovery that yielded the token (the server
// refuses a reset without it). Returns the new AuthSecret, with which the caller logs in.
base::Result<crypto::AuthSecret> ResetPassword(const base::Context& ctx, ResetClient& client,
                                               std::string_view recovery_token,
                                               std::string_view new_password, base::ByteView adk,
                                               base::ByteView phrase_verifier);

// Stores the keys of a device another device has just admitted and uploads its wrap:
// checks the id and the key, keeps (or mints) the device KEK and the signing key in the
// store, then uploads the "device:" wrap. What was stored before a failure stays.
base::Status CompleteJoin(const base::Context& ctx, std::string_view device_id,
                          base::ByteView signing_priv, WrapUploader& uploader, base::ByteView adk,
                          keychain::Store& store);

// Wire form of wraps (blob in Base64), and the parameter conversions.
std::vector<proto::WrappedADK> ProtoWraps(const std::vector<crypto::WrappedADK>& wraps);
proto::KDFParams ProtoKDF(const crypto::KDFParams& p);
// Argon2id parameters that came from the server: valid (crypto::ValidateKDFParams) and
// no weaker than those this program gives every archive (3 passes, 256 MiB, 4 lanes).
base::Status CheckServerKDF(const crypto::KDFParams& p);
crypto::KDFParams CryptoKDF(const proto::KDFParams& p);

// Internal steps, exposed for tests.
base::Result<base::Bytes> loadOrMintDeviceKEK(keychain::Store& store, std::string_view device_id);
base::Result<crypto::ADK> unwrapFactor(const std::vector<proto::WrappedADK>& wraps,
                                       std::string_view factor_tag, base::ByteView kek);

}  // namespace vellumark::boot
