// A registration for tests and benchmarks: an account on a test server with random
// secrets, the program's Argon2id parameters and a password wrap, so that the server
// accepts it and nothing in it is ever used to open anything.
#pragma once

#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/uuid.h"
#include "proto/api.h"

namespace vellumark::proto::testing {

inline RegisterRequest RandomRegistration(std::string username) {
  RegisterRequest reg;
  reg.Username = std::move(username);
  reg.Salt = base::Base64Encode(base::RandomBytes(32));
  reg.KDF = KDFParams{1, 3, 262144, 4, 32};
  reg.AuthSecret = base::Base64Encode(base::RandomBytes(32));
  reg.PhraseVerifier = base::Base64Encode(base::RandomBytes(32));
  reg.Wraps = {WrappedADK{"password", base::Base64Encode(base::RandomBytes(73))}};
  return reg;
}

}  // namespace vellumark::proto::testing
