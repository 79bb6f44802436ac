// The completeness report: the mailboxes whose messages at the mail server are not all
// in the archive, with how many and why, as the last archiving run of each found them.
#include "desktop/internal/clientapi/core.h"

namespace vellumark::clientapi {

base::Json ServiceCore::GapsJSON(const base::Context& ctx) {
  base::Json list = base::Json::array();
  auto rows = cfg_.DB->Incomplete(ctx);
  if (!rows) return list;
  for (const auto& k : *rows) {
    int64_t unknown = k.Missing - k.Refused - k.TooLarge - k.NotFetched;
    list.push_back(base::Json{{"accountUuid", k.AccountUUID},
                              {"mailbox", k.Mailbox},
                              {"onServer", k.ServerCount},
                              {"missing", k.Missing},
                              {"refused", k.Refused},
                              {"tooLarge", k.TooLarge},
                              {"notFetched", k.NotFetched},
                              {"unknown", unknown > 0 ? unknown : 0},
                              {"checkedAt", k.CheckedAt}});
  }
  return list;
}

int64_t ServiceCore::MissingCount(const base::Context& ctx, std::string_view account) {
  auto rows = cfg_.DB->Incomplete(ctx);
  if (!rows) return 0;
  int64_t n = 0;
  for (const auto& k : *rows) {
    if (account.empty() || k.AccountUUID == account) n += k.Missing;
  }
  return n;
}

}  // namespace vellumark::clientapi
