/*
 * Turns a password, a recovery phrase or a stored device key into a key that wraps or opens one
 * random ADK, so each factor reaches the same archive by itself. On the password path, salt and
 * Argon2id parameters give a master key, which yields the auth secret for the server and opens the
 * "password" wrap. Opening ends in `unwrapFactor`, which picks a wrap by its tag. Unlocking must
 * log in before it can fetch the wraps, while recovery receives them with its token.
 */
#include "desktop/internal/boot/boot.h"

#include <utility>

#include "base/format.h"
#include "desktop/internal/devices/identity.h"

namespace vellumark::boot {
namespace {

base::Error deviceIDError(std::string_view id) {
  return base::Errorf("boot: deviceID %q is empty or malformed", id);
}

}  // namespace

// Copies by position, so both structs must declare the fields in this order; two integers swapped
// in one of them could still compile and would change the derived keys.
proto::KDFParams ProtoKDF(const crypto::KDFParams& p) {
  return {p.Version, p.TimeCost, p.MemoryKiB, p.Parallelism, p.KeyLen};
}

crypto::KDFParams CryptoKDF(const proto::KDFParams& p) {
  return {p.Version, p.TimeCost, p.MemoryKiB, p.Parallelism, p.KeyLen};
}

// Costs do not offset each other: 3 passes, 262143 KiB and 8 lanes fail for one missing KiB. A
// value equal to the floor passes.
base::Status CheckServerKDF(const crypto::KDFParams& p) {
  VL_TRY(crypto::ValidateKDFParams(p));
  // The server chooses the parameters; cheap ones would let it test guessed passwords
  // against the secret it is sent far faster than the archive was meant to allow.
  const crypto::KDFParams& floor = crypto::kDefaultKDFParams;
  struct Check {
    const char* what;
    uint32_t got, least;
  } checks[] = {
      {"passes", p.TimeCost, floor.TimeCost},
      {"KiB of memory", p.MemoryKiB, floor.MemoryKiB},
      {"lanes", p.Parallelism, floor.Parallelism},
  };
  for (const Check& c : checks) {
    if (c.got < c.least) {
      return base::Fail(
          base::Errorf("boot: the server asks for weaker password hashing than this program uses "
                       "(%d %s, at least %d): refusing to send a secret derived from it",
                       c.got, c.what, c.least));
    }
  }
  return base::Ok();
}

std::vector<proto::WrappedADK> ProtoWraps(const std::vector<crypto::WrappedADK>& wraps) {
  std::vector<proto::WrappedADK> out;
  out.reserve(wraps.size());
  for (const auto& w : wraps) out.push_back({w.FactorTag, base::Base64Encode(w.Blob)});
  return out;
}

// The ADK is random, not derived from the password, and each wrap holds all of it. A factor can
// therefore be replaced with one new wrap, as `ResetPassword` does, without re-encrypting the
// archive.
base::Result<Provisioned> Provision(std::string_view password) {
  if (password.empty()) return base::Fail(base::Error::New("boot: password must not be empty"));
  Provisioned p;
  auto identity = VL_TRY(devices::NewIdentity());
  p.DeviceID = identity.ID;
  p.SigningPub = std::move(identity.Pub);
  p.SigningPriv = std::move(identity.Priv);

  p.Salt = VL_TRY(crypto::NewArchiveSalt());
  p.KDFParams = crypto::kDefaultKDFParams;
  crypto::MasterKey master =
      VL_TRY(crypto::DeriveMasterKey(base::AsBytes(password), p.Salt, p.KDFParams));
  p.ADK = VL_TRY(crypto::NewADK());
  auto phrase = VL_TRY(crypto::NewRecoveryPhrase());
  p.Phrase = std::move(phrase.Phrase);
  // `RandomFill` takes no length, so the buffer must have its full size first.
  p.DeviceKEK.resize(crypto::kKeySize);
  VL_TRYF(crypto::RandomFill(p.DeviceKEK), "boot: read random device kek: %w");

  p.Wraps.push_back(VL_TRY(crypto::WrapADK(p.ADK, master, crypto::kFactorPassword)));
  p.Wraps.push_back(VL_TRY(crypto::WrapADK(p.ADK, phrase.KEK, crypto::kFactorPhrase)));
  p.Wraps.push_back(VL_TRY(
      crypto::WrapADK(p.ADK, p.DeviceKEK, std::string(crypto::kFactorDevicePrefix) + p.DeviceID)));
  p.AuthSecret = VL_TRY(crypto::DeriveAuthSecret(master));
  p.PhraseVerifier = VL_TRY(crypto::DerivePhraseVerifier(phrase.KEK));
  base::Wipe(master);
  base::Wipe(phrase.KEK);
  return p;
}

// The order follows from the data: salt and parameters give the master key, that gives the auth
// secret, and the login made with it opens the session `GetWraps` needs. Empty input returns
// before the first request.
base::Result<Unlocked> Unlock(const base::Context& ctx, AuthClient& client,
                              std::string_view username, std::string_view password) {
  if (username.empty()) return base::Fail(base::Error::New("boot: username must not be empty"));
  if (password.empty()) return base::Fail(base::Error::New("boot: password must not be empty"));
  proto::SaltResponse salt = VL_TRY(client.FetchSalt(ctx, username));
  base::Bytes salt_bytes = VL_TRYF(base::Base64Decode(salt.Salt), "boot: decode salt: %w");
  // Must stay ahead of `Login`, which sends a value derived under these parameters.
  VL_TRY(CheckServerKDF(CryptoKDF(salt.KDF)));
  crypto::MasterKey master =
      VL_TRY(crypto::DeriveMasterKey(base::AsBytes(password), salt_bytes, CryptoKDF(salt.KDF)));
  Unlocked out;
  out.AuthSecret = VL_TRY(crypto::DeriveAuthSecret(master));
  proto::LoginResponse login =
      VL_TRY(client.Login(ctx, username, base::Base64Encode(out.AuthSecret)));
  auto wraps = VL_TRY(client.GetWraps(ctx));
  // Kept as a result, not yet passed to `VL_TRY`, so that the master key is wiped even if the wrap
  // does not open.
  auto adk = unwrapFactor(wraps, crypto::kFactorPassword, master);
  base::Wipe(master);
  out.ADK = VL_TRY(std::move(adk));
  out.ArchiveID = login.ArchiveID;
  return out;
}

// Skips the salt and Argon2id, since the stored secret is already their product. The login comes
// first because `UnlockFromKeychain` fetches the wraps in its session.
base::Result<WarmUnlocked> WarmUnlock(const base::Context& ctx, LoginClient& client,
                                      keychain::Store& store, std::string_view username,
                                      base::ByteView auth_secret, std::string_view device_id) {
  if (username.empty()) return base::Fail(base::Error::New("boot: username must not be empty"));
  if (auth_secret.empty()) {
    return base::Fail(base::Error::New("boot: auth-secret must not be empty"));
  }
  proto::LoginResponse login = VL_TRY(client.Login(ctx, username, base::Base64Encode(auth_secret)));
  WarmUnlocked out;
  out.ADK = VL_TRY(UnlockFromKeychain(ctx, client, store, device_id));
  out.ArchiveID = login.ArchiveID;
  return out;
}

// A wrong length is reported before the wraps are fetched, so a damaged store item is not mistaken
// for a bad wrap. The store's error is wrapped with `%w`, so callers can still test for
// `keychain::ErrNotPresent`.
base::Result<crypto::ADK> UnlockFromKeychain(const base::Context& ctx, WrapFetcher& client,
                                             keychain::Store& store, std::string_view device_id) {
  base::Bytes kek = VL_TRYF(store.Get(DeviceKEKItem(device_id)), "boot: load device kek: %w");
  if (kek.size() != crypto::kKeySize) {
    return base::Fail(base::Errorf("boot: stored device kek has wrong length %d", kek.size()));
  }
  auto adk = UnlockWithDevice(ctx, client, device_id, kek);
  base::Wipe(kek);
  return adk;
}

base::Result<crypto::ADK> UnlockWithDevice(const base::Context& ctx, WrapFetcher& client,
                                           std::string_view device_id, base::ByteView kek) {
  if (!devices::ValidID(device_id)) return base::Fail(deviceIDError(device_id));
  auto wraps = VL_TRY(client.GetWraps(ctx));
  return unwrapFactor(wraps, std::string(crypto::kFactorDevicePrefix) + std::string(device_id),
                      kek);
}

// The first wrap with the tag decides; a later duplicate is not tried, even if the first does not
// open. Tags are compared whole, so "device:dev1" does not match "device:dev10".
base::Result<crypto::ADK> unwrapFactor(const std::vector<proto::WrappedADK>& wraps,
                                       std::string_view factor_tag, base::ByteView kek) {
  for (const auto& w : wraps) {
    if (w.FactorTag != factor_tag) continue;
    base::Bytes blob = VL_TRYF(base::Base64Decode(w.Blob), "boot: decode %q wrap: %w", factor_tag);
    return crypto::UnwrapADK(factor_tag, blob, kek);
  }
  return base::Fail(base::Errorf("boot: archive has no %q wrap", factor_tag));
}

// The phrase is parsed before the server is asked, so a malformed one costs no request.
base::Result<Recovered> RecoverWithPhrase(const base::Context& ctx, RecoverClient& client,
                                          std::string_view username, std::string_view phrase) {
  if (username.empty()) return base::Fail(base::Error::New("boot: username must not be empty"));
  base::Bytes kek = VL_TRY(crypto::RecoveryPhraseKEK(base::TrimSpace(phrase)));
  auto reply = client.Recover(ctx, username);
  if (!reply) {
    base::Wipe(kek);
    return base::Fail(reply.error());
  }
  auto adk = unwrapFactor(reply->Wraps, crypto::kFactorPhrase, kek);
  auto verifier = crypto::DerivePhraseVerifier(kek);
  base::Wipe(kek);
  // Replaces a missing wrap, bad Base64 and a failed decryption with one text; errors from the
  // server or the phrase parser keep their own.
  if (!adk) {
    return base::Fail(base::Error::New("boot: recovery failed \u2014 check the recovery phrase"));
  }
  if (!verifier) return base::Fail(verifier.error());
  return Recovered{std::move(reply->RecoveryToken), std::move(*adk), std::move(*verifier)};
}

base::Result<crypto::AuthSecret> ResetPassword(const base::Context& ctx, ResetClient& client,
                                               std::string_view recovery_token,
                                               std::string_view new_password, base::ByteView adk,
                                               base::ByteView phrase_verifier) {
  if (recovery_token.empty()) {
    return base::Fail(base::Error::New("boot: recovery token must not be empty"));
  }
  if (new_password.empty()) {
    return base::Fail(base::Error::New("boot: new password must not be empty"));
  }
  // With a new salt, even the old password entered again gives another master key and auth secret.
  base::Bytes salt = VL_TRY(crypto::NewArchiveSalt());
  crypto::MasterKey master =
      VL_TRY(crypto::DeriveMasterKey(base::AsBytes(new_password), salt, crypto::kDefaultKDFParams));
  auto wrap = crypto::WrapADK(adk, master, crypto::kFactorPassword);
  auto secret = crypto::DeriveAuthSecret(master);
  base::Wipe(master);
  if (!wrap) return base::Fail(wrap.error());
  if (!secret) return base::Fail(secret.error());

  proto::ResetRequest req;
  req.RecoveryToken = std::string(recovery_token);
  // Salt and parameters must be the ones used above, because the next `Unlock` derives from what
  // the server returns.
  req.Salt = base::Base64Encode(salt);
  req.KDF = ProtoKDF(crypto::kDefaultKDFParams);
  req.AuthSecret = base::Base64Encode(*secret);
  req.Wraps = ProtoWraps({*wrap});
  req.PhraseVerifier = base::Base64Encode(phrase_verifier);
  VL_TRY(client.ResetCredentials(ctx, req));
  return std::move(*secret);
}

// Mints only on `ErrNotPresent`. A locked store or a 5-byte value returns an error instead,
// because a new KEK would overwrite the item and leave wraps made under the old one unopenable.
base::Result<base::Bytes> loadOrMintDeviceKEK(keychain::Store& store, std::string_view device_id) {
  std::string item = DeviceKEKItem(device_id);
  auto got = store.Get(item);
  if (got) {
    if (got->size() != crypto::kKeySize) {
      return base::Fail(base::Errorf("boot: stored device kek has wrong length %d", got->size()));
    }
    return std::move(*got);
  }
  if (!base::Is(got.error(), keychain::ErrNotPresent)) {
    return base::Fail(base::Errorf("boot: read device kek: %w", got.error()));
  }
  base::Bytes kek(crypto::kKeySize);
  VL_TRYF(crypto::RandomFill(kek), "boot: read random device kek: %w");
  // Stored before it is used, so no wrap is uploaded under a KEK that was not saved.
  VL_TRYF(store.Set(item, kek), "boot: persist device kek: %w");
  return kek;
}

// The checks come before the first write, and both keys are stored before the upload. The call can
// be repeated after a failed upload: it reuses the stored KEK and uploads under the same tag.
base::Status CompleteJoin(const base::Context& ctx, std::string_view device_id,
                          base::ByteView signing_priv, WrapUploader& uploader, base::ByteView adk,
                          keychain::Store& store) {
  if (!devices::ValidID(device_id)) return base::Fail(deviceIDError(device_id));
  if (signing_priv.size() != devices::kPrivateKeySize) {
    return base::Fail(base::Errorf("boot: signing key must be %d bytes, got %d",
                                   devices::kPrivateKeySize, signing_priv.size()));
  }
  // Bytes 32 to 63 are the public key; the length check above must come first, since `subspan(32)`
  // needs at least 32 bytes.
  if (devices::DeriveID(signing_priv.subspan(32)) != device_id) {
    return base::Fail(base::Error::New("boot: deviceID does not match the signing key"));
  }
  base::Bytes kek = VL_TRY(loadOrMintDeviceKEK(store, device_id));
  if (auto set = store.Set(DeviceSigningItem(device_id), signing_priv); !set) {
    base::Wipe(kek);
    return base::Fail(base::Errorf("boot: persist signing key: %w", set.error()));
  }
  auto wrap =
      crypto::WrapADK(adk, kek, std::string(crypto::kFactorDevicePrefix) + std::string(device_id));
  base::Wipe(kek);
  if (!wrap) return base::Fail(wrap.error());
  VL_TRYF(uploader.PutWrap(ctx, wrap->FactorTag, base::Base64Encode(wrap->Blob)),
          "boot: upload device wrap: %w");
  return base::Ok();
}

}  // namespace vellumark::boot
