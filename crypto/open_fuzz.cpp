// libFuzzer target: opening arbitrary blobs, and unwrapping arbitrary wrap blobs, must fail
// cleanly or (for the blobs the target seals itself) round-trip; never crash or read out of
// bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "crypto/crypto.h"
#include "crypto/internal.h"

using namespace vellumark;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const base::Bytes adk(32, 0x42);
  static const crypto::ObjectCipher cipher = *crypto::ObjectCipher::New(adk);
  base::ByteView in(data, size);

  // The blob as found, against the kind and id its own header names (so decryption is
  // reached) and against fixed ones.
  if (auto h = crypto::internal::DecodeHeader(in)) {
    (void)cipher.Open(h->Kind, h->ObjectID, in);
  }
  (void)crypto::Open("msg", "0b7e5c1a-3f2d-4c8e-9a61-2d5f0e4b7c39", in, adk);
  (void)crypto::UnwrapADK("password", in, adk);

  // Sealing the input under a kind and id taken from it opens to the same bytes.
  size_t k = size > 0 ? data[0] % 16 : 0;
  if (size >= 1 + k) {
    std::string_view kind(reinterpret_cast<const char*>(data + 1), k);
    base::ByteView rest = in.subspan(1 + k);
    auto sealed = cipher.Seal(kind, "id", rest);
    if (!sealed) std::abort();
    auto opened = cipher.Open(kind, "id", *sealed);
    if (!opened || *opened != base::Bytes(rest.begin(), rest.end())) std::abort();
  }
  return 0;
}
