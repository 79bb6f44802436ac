#include <string>
#include <utility>

#include "desktop/internal/cloudapi/client.h"
#include "desktop/internal/sync/interfaces.h"

namespace vellumark::sync {

// Failure replies are recognised by the cloud client's error type, so the fakes produce
// exactly what the real client does.
base::Error ServerError(int status, std::string code, std::string message) {
  return cloudapi::MakeAPIError(cloudapi::APIError{status, std::move(code), std::move(message)});
}

std::string ServerErrorCode(const base::Error& err) { return cloudapi::ErrorCode(err); }

}  // namespace vellumark::sync
