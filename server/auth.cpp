// Accounts and sessions: salts, registration, login, recovery and the password reset.
#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/log.h"
#include "base/uuid.h"
#include "proto/record.h"
#include "server/impl.h"

namespace vellumark::server {

using base::Json;

// Handles the life of an account's credentials: it registers, logs in, recovers, resets and logs
// out, and hands out the tokens that later requests present. The store is given hashes of tokens,
// never the tokens themselves, so each lookup hashes what the client sent first. A forgotten
// password takes two calls: Recover returns a token with the phrase wrap, and Reset spends that
// token together with proof of the phrase. The name-based lookups pass through the shared limiters
// before they reach the store.
base::Result<std::string> Server::Impl::Authenticate(const std::string& token) {
  if (token.empty()) return base::Fail(ErrBadToken);
  return store->SessionArchive(TokenHash(token), Now(), opts.SessionTTLSeconds);
}

std::string Server::Impl::BearerToken(SoupServerMessage* msg) {
  return BearerTokenOf(soup_server_message_get_request_headers(msg));
}

std::string BearerTokenOf(SoupMessageHeaders* headers) {
  const char* h = soup_message_headers_get_one(headers, "Authorization");
  if (h == nullptr) return {};
  std::string_view v(h);
  if (v.size() < 7 || g_ascii_strncasecmp(h, "Bearer ", 7) != 0) return {};
  v.remove_prefix(7);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  return std::string(v);
}

namespace {

std::string Key(std::string_view kind, std::string_view username) {
  std::string key(kind);
  key += '\0';
  key += username;
  return key;
}

std::string PairKey(std::string_view kind, std::string_view username, std::string_view source) {
  std::string key = Key(kind, username);
  key += '\0';
  key += SourceKey(source);
  return key;
}

}  // namespace

int64_t Server::Impl::Limited(std::string_view kind, std::string_view username,
                              std::string_view source) {
  // A name is limited per source, so that guessing from one place locks out only that
  // place, and, ten times more loosely, over all sources together. A request the
  // per-source limit refuses costs the name nothing, so one place cannot use up the
  // name's allowance for everyone.
  if (int64_t wait = limiter->Take(PairKey(kind, username, source), NowMs())) return wait;
  return name_limiter->Take(Key(kind, username), NowMs());
}

int64_t Server::Impl::SourceLimited(std::string_view source) {
  return source_limiter->Take(SourceKey(source), NowMs());
}

Response Server::Impl::RateLimited(int64_t wait_ms) {
  return ErrorReply(429, "rate_limited", "too many requests for this user; try again later",
                    wait_ms);
}

proto::EntitlementEnvelope Server::Impl::Entitlement(const std::string& archive_id) {
  base::OrderedJson payload = {{"archive_id", archive_id},
                               {"max_file_bytes", opts.MaxFileBytes},
                               {"quota_bytes", opts.QuotaBytes},
                               {"issued_at", Now()}};
  // The signature covers exactly these serialized bytes, and the same bytes are sent in Base64. A
  // client must verify the decoded text as received, since serializing the JSON again could change
  // it.
  std::string text = payload.dump();
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), sign_sk);
  return {base::Base64Encode(base::AsBytes(text)),
          base::Base64Encode(base::ByteView(sig, sizeof sig))};
}

// Shared by Register and Reset, so both accept the same ranges. The decoded secret is moved to
// secret_out only after every check has passed; on failure the caller's buffer is left as it was.
base::Status Server::Impl::CheckCredentials(const std::string& salt, const proto::KDFParams& kdf,
                                            const std::string& auth_secret,
                                            base::Bytes* secret_out) {
  auto s = base::Base64Decode(salt);
  if (!s || s->size() < 16 || s->size() > 64) {
    return base::Fail(base::Error::New("salt must be Base64 of 16 to 64 bytes"));
  }
  if (kdf.KeyLen < 16 || kdf.KeyLen > 64 || kdf.TimeCost == 0 || kdf.MemoryKiB == 0 ||
      kdf.Parallelism == 0) {
    return base::Fail(base::Error::New("kdf_params out of range"));
  }
  auto a = base::Base64Decode(auth_secret);
  if (!a || a->size() < 16 || a->size() > 64) {
    return base::Fail(base::Error::New("auth_secret must be Base64 of 16 to 64 bytes"));
  }
  *secret_out = std::move(*a);
  return base::Ok();
}

base::Status Server::Impl::CheckWrap(const proto::WrappedADK& w) {
  if (!ValidFactorTag(w.FactorTag)) {
    return base::Fail(base::Errorf("invalid factor_tag %q", w.FactorTag));
  }
  auto b = base::Base64Decode(w.Blob);
  // The limit applies to the decoded bytes, not to the Base64 text, which is about a third longer.
  if (!b || b->empty() || b->size() > 1024) {
    return base::Fail(
        base::Errorf("blob of wrap %q must be Base64 of 1 to 1024 bytes", w.FactorTag));
  }
  return base::Ok();
}

Response Server::Impl::Salt(const Request& req) {
  auto in = proto::Decode<proto::SaltRequest>(req.body);
  if (!in) return BadRequest(in.error().Text());
  if (!ValidUsername(in->Username)) return BadRequest("invalid username");
  // Every login asks for the salt first: a limit over all sources would let anyone lock
  // the owner out, so the salt is limited per source only.
  if (int64_t wait = limiter->Take(PairKey("salt", in->Username, req.source), NowMs())) {
    return RateLimited(wait);
  }
  auto acct = store->AccountByUsername(in->Username);
  if (!acct) return Internal(acct.error());
  if (*acct) return Reply(proto::SaltResponse{(*acct)->Salt, (*acct)->KDF});
  // Unknown users get a salt that is stable per name, so the answer does not tell
  // which names exist.
  base::Bytes fake = HmacSha256(secret, "fake-salt\0" + in->Username);
  return Reply(proto::SaltResponse{base::Base64Encode(fake), DefaultKDF()});
}

Response Server::Impl::Register(const Request& req) {
  auto in = proto::Decode<proto::RegisterRequest>(req.body);
  if (!in) return BadRequest(in.error().Text());
  if (!ValidUsername(in->Username)) return BadRequest("invalid username");
  base::Bytes auth;
  if (auto st = CheckCredentials(in->Salt, in->KDF, in->AuthSecret, &auth); !st) {
    return BadRequest(st.error().Text());
  }
  bool has_password = false;
  for (const auto& w : in->Wraps) {
    if (auto st = CheckWrap(w); !st) return BadRequest(st.error().Text());
    has_password = has_password || w.FactorTag == "password";
  }
  if (!has_password) return BadRequest("a \"password\" wrap is required");
  auto verifier = base::Base64Decode(in->PhraseVerifier);
  if (!verifier || verifier->size() != kPhraseVerifierBytes) {
    return BadRequest("phrase_verifier must be Base64 of 32 bytes");
  }
  Account a;
  a.ArchiveID = base::NewUUID();
  a.Username = in->Username;
  a.Salt = in->Salt;
  a.KDF = in->KDF;
  a.AuthSalt = base::RandomBytes(16);
  a.AuthHash = Sha256(a.AuthSalt, auth);
  a.PhraseSalt = base::RandomBytes(16);
  a.PhraseHash = Sha256(a.PhraseSalt, *verifier);
  base::Wipe(auth);
  base::Wipe(*verifier);
  std::string token = NewToken();
  auto st = store->CreateAccount(a, in->Wraps, TokenHash(token), Now() + opts.SessionTTLSeconds);
  if (base::Is(st, ErrUserExists)) {
    return ErrorReply(409, "user_exists", "an archive with this username already exists");
  }
  if (!st) return Internal(st.error());
  // The first session is the first device's.
  for (const auto& w : in->Wraps) {
    if (auto failed = BindWrapDevice(a.ArchiveID, token, w.FactorTag)) return *failed;
  }
  return Reply(proto::RegisterResponse{a.ArchiveID, token});
}

Response Server::Impl::Login(const Request& req) {
  auto in = proto::Decode<proto::LoginRequest>(req.body);
  if (!in) return BadRequest(in.error().Text());
  if (!ValidUsername(in->Username)) return BadRequest("invalid username");
  const std::string pair = PairKey("login", in->Username, req.source);
  if (int64_t wait = limiter->Take(pair, NowMs())) return RateLimited(wait);
  if (int64_t wait = failures_limiter->Peek(pair, NowMs())) return RateLimited(wait);
  if (!in->DeviceID.empty() && !proto::IsValidDeviceID(in->DeviceID)) {
    return BadRequest("invalid device_id");
  }
  auto secret_bytes = base::Base64Decode(in->AuthSecret);
  if (!secret_bytes) return BadRequest("auth_secret is not Base64");
  auto acct = store->AccountByUsername(in->Username);
  if (!acct) return Internal(acct.error());
  // Unknown users cost the same hash and comparison as known ones.
  base::Bytes auth_salt = *acct ? (*acct)->AuthSalt : base::Bytes(16, 0);
  base::Bytes want = *acct ? (*acct)->AuthHash : base::Bytes(crypto_hash_sha256_BYTES, 0xff);
  base::Bytes got = Sha256(auth_salt, *secret_bytes);
  base::Wipe(*secret_bytes);
  bool match = want.size() == got.size() &&
               sodium_memcmp(want.data(), got.data(), got.size()) == 0 && acct->has_value();
  // Only failures count against the name over all sources. While the name is held
  // back, guesses are not answered, except one from each source that has not failed
  // for it lately: so the owner, elsewhere, still logs in, and whoever guesses gets a
  // single try per address.
  const std::string name = Key("login", in->Username);
  int64_t held = name_limiter->Peek(name, NowMs());
  if (!match) {
    int64_t wait = name_limiter->Take(name, NowMs());
    failed_limiter->Take(pair, NowMs());
    failures_limiter->Take(pair, NowMs());
    if (held > 0 || wait > 0) return RateLimited(std::max(held, wait));
    return ErrorReply(401, "unauthorized", "invalid username or password");
  }
  if (held > 0 && failed_limiter->Peek(pair, NowMs()) > 0) return RateLimited(held);
  const Account& a = **acct;
  if (!in->DeviceID.empty()) {
    auto revoked = DeviceRevoked(a.ArchiveID, in->DeviceID);
    if (!revoked) return Internal(revoked.error());
    if (*revoked) {
      return ErrorReply(403, "device_revoked", "this device was removed from the archive");
    }
  }
  std::string token = NewToken();
  if (auto st = store->CreateSession(a.ArchiveID, TokenHash(token), Now() + opts.SessionTTLSeconds);
      !st) {
    return Internal(st.error());
  }
  if (!in->DeviceID.empty()) {
    if (auto st = store->SetSessionDevice(a.ArchiveID, TokenHash(token), in->DeviceID); !st) {
      return Internal(st.error());
    }
  }
  auto wraps = store->Wraps(a.ArchiveID);
  if (!wraps) return Internal(wraps.error());
  proto::LoginResponse out;
  out.SessionToken = token;
  out.ArchiveID = a.ArchiveID;
  for (const auto& w : *wraps) {
    if (w.FactorTag == "password") out.Wraps.HasPassword = true;
    if (w.FactorTag == "phrase") out.Wraps.HasPhrase = true;
    if (w.FactorTag.rfind("device:", 0) == 0) out.Wraps.DeviceIDs.push_back(w.FactorTag.substr(7));
  }
  out.Entitlement = Entitlement(a.ArchiveID);
  return Reply(out);
}

Response Server::Impl::Recover(const Request& req) {
  auto in = proto::Decode<proto::RecoverRequest>(req.body);
  if (!in) return BadRequest(in.error().Text());
  if (!ValidUsername(in->Username)) return BadRequest("invalid username");
  if (int64_t wait = Limited("recover", in->Username, req.source)) return RateLimited(wait);
  auto acct = store->AccountByUsername(in->Username);
  if (!acct) return Internal(acct.error());
  std::string token = NewToken();
  proto::RecoverResponse out;
  out.RecoveryToken = token;
  // Known and unknown names do the same work, so the time of the answer tells nothing:
  // the wraps are read and a token is stored either way; an unknown name's token
  // belongs to no archive and resets nothing.
  const std::string archive = *acct ? (*acct)->ArchiveID : std::string();
  auto wraps = store->Wraps(archive);
  if (!wraps) return Internal(wraps.error());
  if (auto st =
          store->CreateRecoveryToken(archive, TokenHash(token), Now() + opts.RecoveryTTLSeconds);
      !st) {
    return Internal(st.error());
  }
  if (!*acct) {
    // An unknown user gets a token that opens nothing and a stable wrap that no
    // phrase unwraps, shaped like a real one.
    base::Bytes blob{0x01};
    for (std::string part : {"a", "b", "c"}) {
      base::Bytes h = HmacSha256(secret, "fake-phrase-wrap\0" + part + in->Username);
      blob.insert(blob.end(), h.begin(), h.begin() + 24);
    }
    out.Wraps.push_back({"phrase", base::Base64Encode(blob)});
    return Reply(out);
  }
  // Only the phrase wrap: the password wrap without a login would let anyone try
  // passwords offline.
  for (const auto& w : *wraps) {
    if (w.FactorTag == "phrase") out.Wraps.push_back(w);
  }
  return Reply(out);
}

Response Server::Impl::Reset(const Request& req) {
  auto in = proto::Decode<proto::ResetRequest>(req.body);
  if (!in) return BadRequest(in.error().Text());
  if (in->RecoveryToken.empty()) return BadRequest("recovery_token is required");
  base::Bytes auth;
  if (auto st = CheckCredentials(in->Salt, in->KDF, in->AuthSecret, &auth); !st) {
    return BadRequest(st.error().Text());
  }
  if (in->Wraps.size() != 1 || in->Wraps[0].FactorTag != "password") {
    return BadRequest("exactly one wrap, tagged \"password\", is required");
  }
  if (auto st = CheckWrap(in->Wraps[0]); !st) return BadRequest(st.error().Text());
  auto verifier = base::Base64Decode(in->PhraseVerifier);
  if (!verifier) return BadRequest("phrase_verifier is not Base64");
  Account c;
  c.Salt = in->Salt;
  c.KDF = in->KDF;
  c.AuthSalt = base::RandomBytes(16);
  c.AuthHash = Sha256(c.AuthSalt, auth);
  base::Wipe(auth);
  // The token alone is handed to whoever names the user; the reset also needs the value
  // only the recovery phrase yields. An archive that never stored one cannot be reset.
  auto proven = [&](base::ByteView salt, base::ByteView hash) {
    base::Bytes got = Sha256(salt.empty() ? base::ByteView(base::Bytes(16, 0)) : salt, *verifier);
    bool same =
        hash.size() == got.size() && sodium_memcmp(hash.data(), got.data(), got.size()) == 0;
    return same && !salt.empty();
  };
  auto st = store->ResetCredentials(TokenHash(in->RecoveryToken), Now(), c, in->Wraps[0], proven);
  base::Wipe(*verifier);
  if (base::Is(st, ErrBadToken)) {
    return ErrorReply(401, "unauthorized", "invalid or expired recovery token");
  }
  if (base::Is(st, ErrBadVerifier)) {
    return ErrorReply(403, "recovery_failed",
                      "the recovery phrase was not proven; nothing was changed");
  }
  if (!st) return Internal(st.error());
  // Every session of the archive has ended: so do their streams and sockets.
  EndSessions("", {}, true);
  return JSONReply(200, base::OrderedJson::object());
}

Response Server::Impl::Logout(const Request& req) {
  if (req.token.empty()) return Unauthorized();
  if (auto st = store->DeleteSession(TokenHash(req.token)); !st) return Internal(st.error());
  EndSessions("", TokenHash(req.token), true);
  return JSONReply(200, base::OrderedJson::object());
}

}  // namespace vellumark::server
