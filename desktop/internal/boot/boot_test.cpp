/*
 * Runs the boot functions against an in-memory server and secret store, with the `crypto` and
 * `devices` code doing real work in between. `FakeServer` stands in for all the server interfaces:
 * `MakeArchive` builds an archive by the same derivations as the code under test, and `calls` logs
 * the requests in order, so a test can prove that bad input stops before the network. Archives
 * opened with `Unlock` need parameters no weaker than the defaults; tests that do not call
 * `Unlock` use `kCheap` or no archive at all.
 */
#include "desktop/internal/boot/boot.h"

#include <map>
#include <optional>

#include "base/format.h"
#include "base/testing.h"
#include "desktop/internal/devices/identity.h"

namespace vellumark::boot {
namespace {

using base::testing::FailedWith;
using base::testing::FailedWithText;

// Cheap Argon2id parameters for archives the fake server holds (the lowest accepted).
constexpr crypto::KDFParams kCheap{1, 1, 8192, 1, 32};

// An archive server in memory that records what it was sent.
class FakeServer final : public AuthClient,
                         public WrapUploader,
                         public RecoverClient,
                         public ResetClient {
 public:
  // Makes an archive for (user, password) with `params`, a phrase wrap and optionally a
  // device wrap.
  void MakeArchive(const std::string& user, const std::string& password,
                   crypto::KDFParams params = kCheap) {
    // One master key gives both the login secret and the key of the password wrap, as in
    // `Provision`, so the right password passes `Login` and the unwrap alike.
    user_ = user;
    salt_ = *crypto::NewArchiveSalt();
    kdf_ = params;
    adk_ = *crypto::NewADK();
    auto master = *crypto::DeriveMasterKey(base::AsBytes(password), salt_, params);
    secret_ = *crypto::DeriveAuthSecret(master);
    auto phrase = *crypto::NewRecoveryPhrase();
    phrase_ = phrase.Phrase;
    // Tests remove or damage these by position: index 0 is the password wrap, index 1 the phrase
    // wrap.
    wraps_ = ProtoWraps({*crypto::WrapADK(adk_, master, crypto::kFactorPassword),
                         *crypto::WrapADK(adk_, phrase.KEK, crypto::kFactorPhrase)});
  }
  // Needs `MakeArchive` first, which sets `adk_`. `ProtoWraps` works on lists, hence the list of
  // one and `[0]`. The prefix is spelled out, so a change to `kFactorDevicePrefix` would make the
  // device tests fail.
  void AddDeviceWrap(const std::string& id, base::ByteView kek) {
    wraps_.push_back(ProtoWraps({*crypto::WrapADK(adk_, kek, "device:" + id)})[0]);
  }

  base::Result<proto::SaltResponse> FetchSalt(const base::Context&,
                                              std::string_view user) override {
    // Logged before the user is checked, so refused requests appear in `calls` too.
    calls.push_back("salt");
    if (user != user_) return base::Fail(base::Error::New("server: unknown user"));
    return proto::SaltResponse{base::Base64Encode(salt_), ProtoKDF(kdf_)};
  }
  base::Result<proto::LoginResponse> Login(const base::Context&, std::string_view user,
                                           std::string_view secret) override {
    calls.push_back("login");
    if (user != user_ || secret != base::Base64Encode(secret_)) {
      return base::Fail(base::Error::New("server: invalid credentials"));
    }
    logged_in_ = true;
    proto::LoginResponse r;
    r.ArchiveID = "archive-1";
    r.SessionToken = "token";
    return r;
  }
  base::Result<std::vector<proto::WrappedADK>> GetWraps(const base::Context&) override {
    calls.push_back("wraps");
    // Code that fetched the wraps before its login would fail here.
    if (!logged_in_) return base::Fail(base::Error::New("server: unauthorized"));
    return wraps_;
  }
  // For functions that expect an open session and do not log in themselves, such as
  // `UnlockFromKeychain`.
  void ForceLogin() { logged_in_ = true; }
  // Uploads go to `put` and not to `wraps_`, so a test sees just what was sent. A call that fails
  // with `put_error` is logged but adds nothing to `put`.
  base::Status PutWrap(const base::Context&, std::string_view tag, std::string_view blob) override {
    calls.push_back("putwrap");
    if (put_error) return base::Fail(*put_error);
    put.push_back({std::string(tag), std::string(blob)});
    return base::Ok();
  }
  // Needs no login, unlike `GetWraps`, and returns `wraps_` as a test has left it.
  base::Result<proto::RecoverResponse> Recover(const base::Context&,
                                               std::string_view user) override {
    calls.push_back("recover");
    if (user != user_) return base::Fail(base::Error::New("server: unknown user"));
    return proto::RecoverResponse{"recovery-token", wraps_};
  }
  // Records the request and leaves the archive as it was, so the old password would still log in.
  base::Status ResetCredentials(const base::Context&, const proto::ResetRequest& req) override {
    calls.push_back("reset");
    reset = req;
    return base::Ok();
  }

  std::vector<proto::WrappedADK> wraps_;
  crypto::ADK adk_;
  std::string phrase_;
  std::vector<std::string> calls;
  std::vector<proto::WrappedADK> put;
  std::optional<base::Error> put_error;
  std::optional<proto::ResetRequest> reset;

 private:
  std::string user_;
  base::Bytes salt_;
  crypto::KDFParams kdf_;
  crypto::AuthSecret secret_;
  bool logged_in_ = false;
};

const base::Context kCtx = base::Context::Background();

// Each wrap is opened with its own factor and must give the same ADK, which shows that one factor
// is enough.
TEST(Provision, MakesThreeWrapsThatOpenWithTheirFactors) {
  EXPECT_THAT(Provision(""), FailedWithText("boot: password must not be empty"));

  VL_ASSERT_OK_AND_ASSIGN(Provisioned p, Provision("correct horse"));
  EXPECT_EQ(p.Salt.size(), 32u);
  EXPECT_EQ(p.KDFParams, crypto::kDefaultKDFParams);
  EXPECT_EQ(p.AuthSecret.size(), 32u);
  EXPECT_EQ(p.DeviceKEK.size(), 32u);
  EXPECT_EQ(p.SigningPriv.size(), 64u);
  EXPECT_EQ(p.DeviceID, devices::DeriveID(p.SigningPub));
  ASSERT_EQ(p.Wraps.size(), 3u);
  EXPECT_EQ(p.Wraps[0].FactorTag, "password");
  EXPECT_EQ(p.Wraps[1].FactorTag, "phrase");
  EXPECT_EQ(p.Wraps[2].FactorTag, "device:" + p.DeviceID);

  auto wire = ProtoWraps(p.Wraps);
  // Derived again from the returned salt and parameters, so the test fails if `Provision` reports
  // values other than those it used.
  auto master = *crypto::DeriveMasterKey(base::AsBytes("correct horse"), p.Salt, p.KDFParams);
  EXPECT_EQ(*unwrapFactor(wire, "password", master), p.ADK);
  EXPECT_EQ(*crypto::DeriveAuthSecret(master), p.AuthSecret);
  EXPECT_EQ(*unwrapFactor(wire, "phrase", *crypto::RecoveryPhraseKEK(p.Phrase)), p.ADK);
  EXPECT_EQ(*unwrapFactor(wire, "device:" + p.DeviceID, p.DeviceKEK), p.ADK);
  // The verifier comes from the phrase KEK under its own label: neither the KEK nor the
  // auth secret.
  auto phrase_kek = *crypto::RecoveryPhraseKEK(p.Phrase);
  EXPECT_EQ(p.PhraseVerifier, *crypto::DerivePhraseVerifier(phrase_kek));
  EXPECT_EQ(p.PhraseVerifier.size(), 32u);
  EXPECT_NE(p.PhraseVerifier, phrase_kek);
  EXPECT_NE(p.PhraseVerifier, p.AuthSecret);
}

// The archive has the default parameters because `Unlock` would refuse `kCheap` before its login.
TEST(Unlock, ChecksInputsAndUnwrapsThePasswordWrap) {
  FakeServer srv;
  srv.MakeArchive("a@example.com", "pw", crypto::kDefaultKDFParams);
  EXPECT_THAT(Unlock(kCtx, srv, "", "pw"), FailedWithText("boot: username must not be empty"));
  EXPECT_THAT(Unlock(kCtx, srv, "a@example.com", ""),
              FailedWithText("boot: password must not be empty"));
  EXPECT_TRUE(srv.calls.empty());

  // An unknown user fails at the salt request, a wrong password later at `Login`, since the
  // derivation cannot tell that it is wrong.
  EXPECT_THAT(Unlock(kCtx, srv, "b@example.com", "pw"), FailedWithText("server: unknown user"));
  EXPECT_THAT(Unlock(kCtx, srv, "a@example.com", "wrong"),
              FailedWithText("server: invalid credentials"));

  VL_ASSERT_OK_AND_ASSIGN(Unlocked u, Unlock(kCtx, srv, "a@example.com", "pw"));
  EXPECT_EQ(u.ADK, srv.adk_);
  EXPECT_EQ(u.ArchiveID, "archive-1");
  EXPECT_EQ(u.AuthSecret.size(), 32u);
}

// Covers both stages of `CheckServerKDF`: the limits of `ValidateKDFParams` and the higher floor
// of the defaults.
TEST(Unlock, RefusesWeakServerParametersBeforeLogin) {
  // A server that answers with 4 MiB of memory must not get a login with a secret
  // derived from such weak parameters.
  class WeakSalt final : public AuthClient {
   public:
    base::Result<proto::SaltResponse> FetchSalt(const base::Context&, std::string_view) override {
      // 3 passes and 4 lanes meet the floor, so the 4096 KiB alone cause the refusal.
      return proto::SaltResponse{base::Base64Encode(base::Bytes(32, 1)), {1, 3, 4096, 4, 32}};
    }
    base::Result<proto::LoginResponse> Login(const base::Context&, std::string_view,
                                             std::string_view) override {
      ADD_FAILURE() << "login called";
      return proto::LoginResponse{};
    }
    base::Result<std::vector<proto::WrappedADK>> GetWraps(const base::Context&) override {
      return std::vector<proto::WrappedADK>{};
    }
  } weak;
  // 4096 is below the 8192 that `ValidateKDFParams` demands, so its message appears and the floor
  // is not reached.
  EXPECT_THAT(
      Unlock(kCtx, weak, "a", "pw"),
      FailedWithText("crypto: KDFParams.MemoryKiB must be in [8192, 2097152] KiB, got 4096"));

  // Valid parameters below those every archive gets are refused as well, each field on
  // its own, before anything is derived or sent.
  struct Case {
    crypto::KDFParams params;
    const char* want;
  } cases[] = {
      {{1, 2, 262144, 4, 32}, "(2 passes, at least 3)"},
      {{1, 3, 262143, 4, 32}, "(262143 KiB of memory, at least 262144)"},
      {{1, 3, 262144, 3, 32}, "(3 lanes, at least 4)"},
      {{1, 1, 8192, 1, 32}, "(1 passes, at least 3)"},
  };
  // The first three rows each miss the floor by one in a single field, such as 262143 KiB against
  // 262144. The last is low in all three, and the message names the passes because they are
  // compared first.
  for (const auto& c : cases) {
    FakeServer srv;
    // The archive is made with the same weak parameters, so `Unlock` would succeed if the check
    // were missing; the single "salt" entry in `calls` shows that it stopped there.
    srv.MakeArchive("a", "pw", c.params);
    auto u = Unlock(kCtx, srv, "a", "pw");
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().Text(),
              std::string("boot: the server asks for weaker password hashing than this program "
                          "uses ") +
                  c.want + ": refusing to send a secret derived from it");
    EXPECT_EQ(srv.calls, (std::vector<std::string>{"salt"})) << c.want;
  }
  // Stronger parameters than the defaults are fine.
  FakeServer strong;
  // 4 passes and 8 lanes exceed the floor and the memory equals it, so the floor is a minimum and
  // not a required value.
  strong.MakeArchive("a", "pw", {1, 4, 262144, 8, 32});
  VL_EXPECT_OK(Unlock(kCtx, strong, "a", "pw"));
}

TEST(Unlock, MissingPasswordWrapAfterLogin) {
  FakeServer srv;
  srv.MakeArchive("a", "pw", crypto::kDefaultKDFParams);
  // The login still works because the secret does not depend on the wraps; the error comes from
  // `unwrapFactor`.
  srv.wraps_.erase(srv.wraps_.begin());  // drop "password"
  EXPECT_THAT(Unlock(kCtx, srv, "a", "pw"),
              FailedWithText("boot: archive has no \"password\" wrap"));
  EXPECT_EQ(srv.calls, (std::vector<std::string>{"salt", "login", "wraps"}));
}

// Takes the stored KEK through its states in turn: absent, one byte short, right length with no
// wrap on the server, matching, and a different key. No password is used, so `kCheap` is enough.
TEST(UnlockFromKeychain, DeviceKEKEdgeCases) {
  FakeServer srv;
  srv.MakeArchive("a", "pw");
  // Without a session `GetWraps` would fail and hide the later cases.
  srv.ForceLogin();
  keychain::MemStore store;
  const std::string id = "dev1";

  auto missing = UnlockFromKeychain(kCtx, srv, store, id);
  // The added prefix must not hide the store's error code from callers.
  EXPECT_THAT(missing, FailedWith(keychain::ErrNotPresent));
  EXPECT_EQ(base::testing::ErrorText(missing), "boot: load device kek: keychain: key not present");

  ASSERT_TRUE(store.Set(DeviceKEKItem(id), base::Bytes(31, 7)));
  EXPECT_THAT(UnlockFromKeychain(kCtx, srv, store, id),
              FailedWithText("boot: stored device kek has wrong length 31"));

  base::Bytes kek(32, 9);
  ASSERT_TRUE(store.Set(DeviceKEKItem(id), kek));
  // The length is right now, so the call reaches the server, which has no wrap for this device
  // yet.
  EXPECT_THAT(UnlockFromKeychain(kCtx, srv, store, id),
              FailedWithText("boot: archive has no \"device:dev1\" wrap"));
  srv.AddDeviceWrap(id, kek);
  VL_ASSERT_OK_AND_ASSIGN(auto adk, UnlockFromKeychain(kCtx, srv, store, id));
  EXPECT_EQ(adk, srv.adk_);

  // Another device's KEK does not open this device's wrap.
  ASSERT_TRUE(store.Set(DeviceKEKItem(id), base::Bytes(32, 8)));
  // Length and tag are right, so it is the decryption that must notice the wrong key.
  EXPECT_THAT(UnlockFromKeychain(kCtx, srv, store, id), FailedWith(crypto::ErrAuthentication));
}

TEST(UnlockWithDevice, RejectsMalformedIDsBeforeAskingTheServer) {
  FakeServer srv;
  // An empty id, a long one, one with a space and one shaped like a path. The KEK has the right
  // length, so the id alone causes the refusal.
  for (std::string id :
       {std::string(), std::string(65, 'a'), std::string("a b"), std::string("../x")}) {
    EXPECT_THAT(UnlockWithDevice(kCtx, srv, id, base::Bytes(32)),
                FailedWithText(base::Sprintf("boot: deviceID %q is empty or malformed", id)));
  }
  EXPECT_TRUE(srv.calls.empty());
}

// `kCheap` works here because a warm unlock neither fetches nor checks the parameters.
TEST(WarmUnlock, LogsInWithTheStoredSecretAndUsesTheDeviceWrap) {
  FakeServer srv;
  srv.MakeArchive("a", "pw");
  keychain::MemStore store;
  base::Bytes kek(32, 5);
  srv.AddDeviceWrap("dev1", kek);
  ASSERT_TRUE(store.Set(DeviceKEKItem("dev1"), kek));
  // Rebuilds the secret that an earlier `Unlock` would have returned for storing.
  auto salt = *base::Base64Decode(srv.FetchSalt(kCtx, "a")->Salt);
  auto secret =
      *crypto::DeriveAuthSecret(*crypto::DeriveMasterKey(base::AsBytes("pw"), salt, kCheap));

  EXPECT_THAT(WarmUnlock(kCtx, srv, store, "", secret, "dev1"),
              FailedWithText("boot: username must not be empty"));
  EXPECT_THAT(WarmUnlock(kCtx, srv, store, "a", {}, "dev1"),
              FailedWithText("boot: auth-secret must not be empty"));
  EXPECT_THAT(WarmUnlock(kCtx, srv, store, "a", base::Bytes(32, 1), "dev1"),
              FailedWithText("server: invalid credentials"));

  VL_ASSERT_OK_AND_ASSIGN(WarmUnlocked w, WarmUnlock(kCtx, srv, store, "a", secret, "dev1"));
  EXPECT_EQ(w.ArchiveID, "archive-1");
  EXPECT_EQ(w.ADK, srv.adk_);
}

TEST(RecoverWithPhrase, TrimsThePhraseAndHidesWhichStepFailed) {
  FakeServer srv;
  srv.MakeArchive("a", "pw");
  EXPECT_THAT(RecoverWithPhrase(kCtx, srv, "", srv.phrase_),
              FailedWithText("boot: username must not be empty"));
  // A malformed phrase is found locally and keeps its own error, unlike the well-formed but wrong
  // one below.
  EXPECT_THAT(RecoverWithPhrase(kCtx, srv, "a", "not a phrase"),
              FailedWith(crypto::ErrInvalidRecoveryPhrase));
  EXPECT_TRUE(srv.calls.empty()) << "the server is contacted only with a valid phrase";

  VL_ASSERT_OK_AND_ASSIGN(Recovered r,
                          RecoverWithPhrase(kCtx, srv, "a", " \n" + srv.phrase_ + "\n\t "));
  EXPECT_EQ(r.RecoveryToken, "recovery-token");
  EXPECT_EQ(r.ADK, srv.adk_);
  EXPECT_EQ(r.PhraseVerifier,
            *crypto::DerivePhraseVerifier(*crypto::RecoveryPhraseKEK(srv.phrase_)));

  // A valid phrase of another archive, and a phrase wrap that is not Base64.
  auto other = *crypto::NewRecoveryPhrase();
  EXPECT_THAT(RecoverWithPhrase(kCtx, srv, "a", other.Phrase),
              FailedWithText("boot: recovery failed \u2014 check the recovery phrase"));
  srv.wraps_[1].Blob = "!!";
  EXPECT_THAT(RecoverWithPhrase(kCtx, srv, "a", srv.phrase_),
              FailedWithText("boot: recovery failed \u2014 check the recovery phrase"));
  // With no phrase wrap at all, the text of `unwrapFactor` about a missing wrap must not show
  // through.
  srv.wraps_.erase(srv.wraps_.begin() + 1);
  EXPECT_THAT(RecoverWithPhrase(kCtx, srv, "a", srv.phrase_),
              FailedWithText("boot: recovery failed \u2014 check the recovery phrase"));
}

// No archive is needed: `ResetPassword` does not compare the ADK or the verifier with anything,
// and the fake just records the request.
TEST(ResetPassword, SendsOnePasswordWrapWithDefaultParameters) {
  FakeServer srv;
  crypto::ADK adk = *crypto::NewADK();
  base::Bytes verifier(32, 7);
  EXPECT_THAT(ResetPassword(kCtx, srv, "", "new", adk, verifier),
              FailedWithText("boot: recovery token must not be empty"));
  EXPECT_THAT(ResetPassword(kCtx, srv, "tok", "", adk, verifier),
              FailedWithText("boot: new password must not be empty"));

  VL_ASSERT_OK_AND_ASSIGN(auto secret, ResetPassword(kCtx, srv, "tok", "new", adk, verifier));
  ASSERT_TRUE(srv.reset.has_value());
  EXPECT_EQ(srv.reset->RecoveryToken, "tok");
  EXPECT_EQ(srv.reset->PhraseVerifier, base::Base64Encode(verifier));
  EXPECT_EQ(srv.reset->KDF, ProtoKDF(crypto::kDefaultKDFParams));
  EXPECT_EQ(srv.reset->AuthSecret, base::Base64Encode(secret));
  ASSERT_EQ(srv.reset->Wraps.size(), 1u);
  EXPECT_EQ(srv.reset->Wraps[0].FactorTag, "password");
  // Derives the key as a later `Unlock` would, from the salt in the request, so the wrap opens
  // only if that salt was the one used.
  auto master = *crypto::DeriveMasterKey(base::AsBytes("new"), *base::Base64Decode(srv.reset->Salt),
                                         crypto::kDefaultKDFParams);
  EXPECT_EQ(*unwrapFactor(srv.reset->Wraps, "password", master), adk);
}

// Each refused call breaks one check, in the order of the code: the form of the id, the length of
// the key, then their match.
TEST(CompleteJoin, ChecksIdentityThenStoresKeysAndUploadsTheWrap) {
  FakeServer srv;
  keychain::MemStore store;
  crypto::ADK adk = *crypto::NewADK();
  auto id = *devices::NewIdentity();
  auto other = *devices::NewIdentity();

  EXPECT_THAT(CompleteJoin(kCtx, "bad id", id.Priv, srv, adk, store),
              FailedWithText("boot: deviceID \"bad id\" is empty or malformed"));
  EXPECT_THAT(CompleteJoin(kCtx, id.ID, base::ByteView(id.Priv).first(32), srv, adk, store),
              FailedWithText("boot: signing key must be 64 bytes, got 32"));
  EXPECT_THAT(CompleteJoin(kCtx, id.ID, other.Priv, srv, adk, store),
              FailedWithText("boot: deviceID does not match the signing key"));
  EXPECT_EQ(store.Size(), 0u);
  EXPECT_TRUE(srv.calls.empty());

  VL_ASSERT_OK(CompleteJoin(kCtx, id.ID, id.Priv, srv, adk, store));
  auto kek = *store.Get(DeviceKEKItem(id.ID));
  EXPECT_EQ(*store.Get(DeviceSigningItem(id.ID)), id.Priv);
  ASSERT_EQ(srv.put.size(), 1u);
  EXPECT_EQ(srv.put[0].FactorTag, "device:" + id.ID);
  // Opening the upload with the KEK read back from the store shows that the saved key is the one
  // used.
  EXPECT_EQ(*unwrapFactor(srv.put, "device:" + id.ID, kek), adk);

  // A second run reuses the stored KEK and uploads the same tag again.
  VL_ASSERT_OK(CompleteJoin(kCtx, id.ID, id.Priv, srv, adk, store));
  EXPECT_EQ(*store.Get(DeviceKEKItem(id.ID)), kek);
  ASSERT_EQ(srv.put.size(), 2u);
  EXPECT_EQ(srv.put[1].FactorTag, srv.put[0].FactorTag);
  EXPECT_EQ(*unwrapFactor({srv.put[1]}, "device:" + id.ID, kek), adk);

  // Both keys are already stored, so the upload is the one step that fails.
  srv.put_error = base::Error::New("server: boom");
  EXPECT_THAT(CompleteJoin(kCtx, id.ID, id.Priv, srv, adk, store),
              FailedWithText("boot: upload device wrap: server: boom"));
}

TEST(CompleteJoin, StoreFailuresAreWrapped) {
  FakeServer srv;
  crypto::ADK adk = *crypto::NewADK();
  auto id = *devices::NewIdentity();
  struct Case {
    std::string op;
    std::string want;
  } cases[] = {
      {"get", "boot: read device kek: keychain: locked"},
      {"set", "boot: persist device kek: keychain: locked"},
  };
  for (const auto& c : cases) {
    // A new store has no KEK, so "get" fails in the lookup, while "set" gets past it, mints a KEK
    // and fails to save it.
    keychain::MemStore store;
    store.FailNext(c.op, base::Error::New("keychain: locked"));
    EXPECT_THAT(CompleteJoin(kCtx, id.ID, id.Priv, srv, adk, store), FailedWithText(c.want))
        << c.op;
  }
  // The KEK is stored, then writing the signing key fails.
  keychain::MemStore store;
  // With a KEK present `loadOrMintDeviceKEK` writes nothing, so the failing "set" is the one for
  // the signing key.
  ASSERT_TRUE(store.Set(DeviceKEKItem(id.ID), base::Bytes(32, 3)));
  store.FailNext("set", base::Error::New("keychain: locked"));
  EXPECT_THAT(CompleteJoin(kCtx, id.ID, id.Priv, srv, adk, store),
              FailedWithText("boot: persist signing key: keychain: locked"));
  ASSERT_TRUE(store.Set(DeviceKEKItem(id.ID), base::Bytes(5, 3)));
  // A KEK of 5 bytes is reported and not replaced by a new one.
  EXPECT_THAT(CompleteJoin(kCtx, id.ID, id.Priv, srv, adk, store),
              FailedWithText("boot: stored device kek has wrong length 5"));
  EXPECT_TRUE(srv.put.empty());
}

}  // namespace
}  // namespace vellumark::boot
