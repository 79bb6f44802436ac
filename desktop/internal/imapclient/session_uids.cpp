// The read-only views of a mailbox that the completeness check and provider purge's
// proof of identity need: every UID it holds, and the raw bytes of a few messages.
#include <algorithm>
#include <cctype>
#include <climits>
#include <set>

#include "desktop/internal/imapclient/session.h"

namespace vellumark::imapclient {
namespace {

uint32_t UIDOf(const Value& v) {
  if (!v.IsNumber() || v.number == 0 || v.number > UINT32_MAX) return 0;
  return static_cast<uint32_t>(v.number);
}

// The value of an item of a FETCH response ("BODY[]" also matches "BODY[]<0>").
const Value* Item(const Response& r, std::string_view name) {
  if (r.fields.empty() || !r.fields[0].IsList()) return nullptr;
  const auto& items = r.fields[0].list;
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    if (items[i].kind != Value::Kind::Atom) continue;
    std::string_view key = items[i].Str();
    if (key.size() < name.size()) continue;
    bool match = true;
    for (size_t k = 0; k < name.size() && match; ++k) {
      match = std::toupper(static_cast<unsigned char>(key[k])) == name[k];
    }
    if (match && (key.size() == name.size() || key[name.size()] == '<')) return &items[i + 1];
  }
  return nullptr;
}

}  // namespace

base::Result<MailboxUIDsResult> Session::MailboxUIDs(const base::Context& ctx,
                                                     std::string_view mailbox) {
  Selected sel = VL_TRY(Select(ctx, mailbox, true));
  MailboxUIDsResult res;
  res.UIDValidity = sel.uidValidity;
  res.Exists = sel.exists;
  if (sel.exists == 0) return res;
  Command cmd("UID FETCH");
  cmd.Raw("1:* (UID)");
  auto r = client_->Execute(ctx, cmd, [&](Response& r) -> base::Status {
    if (r.name != "FETCH") return base::Ok();
    const Value* uid = Item(r, "UID");
    if (uid != nullptr && UIDOf(*uid) != 0) res.UIDs.push_back(UIDOf(*uid));
    return base::Ok();
  });
  if (!r) return base::Fail(Classify(r.error()));
  std::sort(res.UIDs.begin(), res.UIDs.end());
  res.UIDs.erase(std::unique(res.UIDs.begin(), res.UIDs.end()), res.UIDs.end());
  return res;
}

base::Result<std::map<uint32_t, base::Bytes>> Session::FetchRaw(const base::Context& ctx,
                                                                std::string_view mailbox,
                                                                const std::vector<uint32_t>& uids) {
  std::vector<uint32_t> sorted(uids);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::erase(sorted, 0u);
  std::map<uint32_t, base::Bytes> out;
  if (sorted.empty()) return out;
  VL_TRY(Select(ctx, mailbox, true));
  std::set<uint32_t> wanted(sorted.begin(), sorted.end());
  Command cmd("UID FETCH");
  cmd.Raw(FormatUIDSet(sorted)).Raw("(UID BODY.PEEK[])");
  auto r = client_->Execute(ctx, cmd, [&](Response& r) -> base::Status {
    if (r.name != "FETCH") return base::Ok();
    const Value* uid = Item(r, "UID");
    const Value* body = Item(r, "BODY[]");
    if (uid == nullptr || body == nullptr || body->kind != Value::Kind::String) return base::Ok();
    uint32_t u = UIDOf(*uid);
    if (wanted.erase(u) == 0) return base::Ok();
    out.emplace(u, base::ToBytes(body->text));
    return base::Ok();
  });
  if (!r) return base::Fail(Classify(r.error()));
  return out;
}

}  // namespace vellumark::imapclient
