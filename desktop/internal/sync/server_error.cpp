#include <string>
#include <utility>

#include "base/format.h"
#include "desktop/internal/sync/fakes.h"
#include "desktop/internal/sync/interfaces.h"

namespace vellumark::sync {

namespace {

// The code of a failure reply, as a typed detail of the error.
struct ServerFailure {
  int Status = 0;
  std::string Code;
};

}  // namespace

base::Error ServerError(int status, std::string code, std::string message) {
  std::string text = message.empty()
                         ? base::Sprintf("server: code=%s, http=%d", code, status)
                         : base::Sprintf("server: %s (code=%s, http=%d)", message, code, status);
  return base::Error::WithDetail(ServerFailure{status, std::move(code)}, std::move(text));
}

std::string ServerErrorCode(const base::Error& err) {
  if (const auto* f = err.As<ServerFailure>()) return f->Code;
  return "";
}

}  // namespace vellumark::sync
