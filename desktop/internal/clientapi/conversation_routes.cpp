// The conversation of a message, for the reading pane.
#include "desktop/internal/clientapi/core.h"
#include "desktop/internal/clientapi/mail.h"
#include "desktop/internal/clientapi/request.h"
#include "desktop/internal/clientapi/routes.h"
#include "desktop/internal/clientapi/session.h"

namespace vellumark::clientapi::routes {

Response Conversation(ServiceCore&, const Unlocked& unlocked, const Request& r) {
  const auto& a = unlocked.App;
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string id;
  if (auto done = fields->Str("Uuid", &id).Done(); !done) return BadRequest(done.error());
  if (auto bad = Check().UUID("Uuid", &id).Failed()) return *bad;
  auto list = a->Conversation(base::Context::Background(), id);
  if (!list) return WriteErr(list.error());
  base::OrderedJson out = base::OrderedJson::object();
  out["messages"] = MessageViewsJSON(*list);
  return WriteStatus(200, out);
}

}  // namespace vellumark::clientapi::routes
