// The conversation of a message, for the reading pane, and a folder listed by
// conversation.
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

// A page of a folder one row per conversation: {`conversations`: the newest message of
// each with its `count` and `senders`, `total`}.
Response Conversations(ServiceCore&, const Unlocked& unlocked, const Request& r) {
  auto req = DecodeFolderPage(r, true);
  if (!req) return req.error();
  auto page = unlocked.DB->ListConversations(base::Context::Background(), req->Folder, req->Limit,
                                             req->Offset, req->Account);
  if (!page) return WriteErr(page.error());
  base::OrderedJson rows = base::OrderedJson::array();
  for (const statedb::ConversationRow& row : page->Rows) {
    base::OrderedJson j = MessageViewJSON(row.Newest);
    j["count"] = row.Count;
    j["senders"] = row.Senders;
    rows.push_back(std::move(j));
  }
  base::OrderedJson out = base::OrderedJson::object();
  out["conversations"] = std::move(rows);
  out["total"] = page->Total;
  return WriteStatus(200, out);
}

}  // namespace vellumark::clientapi::routes
