// Differential fuzzing of payload decoding: the flat-object reader that `Decode` tries
// first must agree with the general decoder on every input, giving the same fields or
// an error with the same text. The first byte picks the payload type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "desktop/internal/changelog/payloadfields_testing.h"
#include "desktop/internal/changelog/payloads.h"

namespace vellumark::changelog {
namespace {

using testutil::Fields;

template <typename T>
void Agree(base::ByteView in) {
  T fast, general;
  auto a = Decode(in, &fast);
  auto b = DecodeWithoutFastPath(in, &general);
  if (a.has_value() != b.has_value()) std::abort();
  if (!a.has_value()) {
    if (a.error().Text() != b.error().Text()) std::abort();
    return;
  }
  if (!(Fields(fast) == Fields(general))) std::abort();
}

}  // namespace
}  // namespace vellumark::changelog

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellumark::changelog;
  if (size == 0) return 0;
  vellumark::base::ByteView in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      Agree<MsgAddedPayload>(in);
      break;
    case 1:
      Agree<CursorAdvancedPayload>(in);
      break;
    default:
      Agree<RetentionRulePayload>(in);
  }
  return 0;
}
