// The archiving fetch: which messages of a mailbox are new, and fetching them in batches.
//
// A mailbox is selected once per walk. Its new UIDs are listed by UID SEARCH with an
// explicit upper bound (the highest UID, read from the last message): some servers answer
// "n:*" with nothing. The list is checked against what the mailbox reports (its message
// count, its highest UID); when the two disagree, the UIDs are listed with UID FETCH
// instead. Batches are then fetched by UID from that list.
#include <algorithm>
#include <set>

#include "base/format.h"
#include "desktop/internal/imapclient/session.h"

namespace vellumark::imapclient {
namespace {

// The part of `uids` (ascending) within [first, last], without duplicates.
std::vector<uint32_t> Within(std::vector<uint32_t> uids, uint32_t first, uint32_t last) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::erase_if(uids, [&](uint32_t u) { return u < first || u > last; });
  return uids;
}

// Whether a listing of the UIDs in [first, top] fits a mailbox of `exists` messages
// whose highest UID is `top`: it holds `top`, no more UIDs than messages, and all of
// them when it starts at the first UID.
bool Plausible(const std::vector<uint32_t>& uids, uint32_t first, uint32_t top, uint32_t exists) {
  if (uids.empty() || uids.back() != top || uids.size() > exists) return false;
  return first > 1 || uids.size() == exists;
}

}  // namespace

base::Result<uint32_t> Session::UIDOfMessage(const base::Context& ctx, uint32_t seq) {
  if (seq == 0) return uint32_t{0};
  uint32_t uid = 0;
  Command cmd("FETCH");
  cmd.Raw(base::Sprintf("%d (UID)", seq));
  auto r = client_->Execute(ctx, cmd, [&](Response& r) -> base::Status {
    if (r.name != "FETCH" || r.number != seq) return base::Ok();
    if (const Value* v = FetchItem(r, "UID")) uid = ToUID(*v);
    return base::Ok();
  });
  if (!r) return base::Fail(Classify(r.error()));
  if (uid == 0) {
    return base::Fail(base::Errorf("imapclient: the server sent no UID for message %d", seq));
  }
  return uid;
}

base::Result<std::vector<uint32_t>> Session::FetchUIDs(const base::Context& ctx,
                                                       std::string_view set) {
  std::vector<uint32_t> uids;
  Command cmd("UID FETCH");
  cmd.Raw(set).Raw("(UID)");
  auto r = client_->Execute(ctx, cmd, [&](Response& r) -> base::Status {
    if (r.name != "FETCH") return base::Ok();
    if (const Value* v = FetchItem(r, "UID"); v != nullptr && ToUID(*v) != 0) {
      uids.push_back(ToUID(*v));
    }
    return base::Ok();
  });
  if (!r) return base::Fail(Classify(r.error()));
  return uids;
}

base::Result<Session::FetchPlan> Session::Discover(const base::Context& ctx,
                                                   std::string_view mailbox, uint32_t uidValidity,
                                                   uint32_t lastUID) {
  Selected sel = VL_TRY(Select(ctx, mailbox, false));
  FetchPlan plan;
  plan.mailbox = std::string(mailbox);
  plan.uidValidity = sel.uidValidity;
  plan.start = (uidValidity != 0 && uidValidity == sel.uidValidity && lastUID < UINT32_MAX)
                   ? lastUID + 1
                   : 1;
  // Every UID below the UIDNEXT of the SELECT is in this view of the mailbox or gone for
  // good, so the cursor may move up to it. A server that gives no UIDNEXT (or one below
  // a UID it holds) has its view bounded by its highest UID instead: a UIDNEXT asked
  // after the SELECT could already count a message this view does not show.
  plan.top = sel.uidNext > 0 ? sel.uidNext - 1 : plan.start - 1;
  plan.empty = sel.exists == 0;
  if (sel.exists == 0) return plan;

  uint32_t highest = VL_TRY(UIDOfMessage(ctx, sel.exists));
  if (sel.uidNext == 0 || highest >= sel.uidNext) plan.top = std::max(highest, plan.start - 1);
  if (highest < plan.start) return plan;

  Command search("UID SEARCH");
  search.Raw(base::Sprintf("UID %d:%d", plan.start, highest));
  std::vector<uint32_t> uids = Within(VL_TRY(UIDSearch(ctx, search)), plan.start, highest);
  if (!Plausible(uids, plan.start, highest, sel.exists)) {
    uids = Within(VL_TRY(FetchUIDs(ctx, base::Sprintf("%d:%d", plan.start, highest))), plan.start,
                  highest);
    if (!Plausible(uids, plan.start, highest, sel.exists)) {
      return base::Fail(base::Errorf(
          "imapclient: the server's list of the UIDs from %d to %d (%d of them) does not fit "
          "the %d messages of %q",
          plan.start, highest, uids.size(), sel.exists, mailbox));
    }
  }
  plan.uids = std::move(uids);
  return plan;
}

// The RFC822.SIZE of each of `uids` the server tells.
base::Result<std::map<uint32_t, int64_t>> Session::Sizes(const base::Context& ctx,
                                                         const std::vector<uint32_t>& uids) {
  std::map<uint32_t, int64_t> sizes;
  Command cmd("UID FETCH");
  cmd.Raw(FormatUIDSet(uids)).Raw("(UID RFC822.SIZE)");
  auto r = client_->Execute(ctx, cmd, [&](Response& r) -> base::Status {
    if (r.name != "FETCH") return base::Ok();
    const Value* uid = FetchItem(r, "UID");
    const Value* size = FetchItem(r, "RFC822.SIZE");
    if (uid == nullptr || size == nullptr || !size->IsNumber()) return base::Ok();
    sizes[ToUID(*uid)] = static_cast<int64_t>(std::min<uint64_t>(size->number, INT64_MAX));
    return base::Ok();
  });
  if (!r) return base::Fail(Classify(r.error()));
  return sizes;
}

base::Result<FetchResult> Session::FetchSince(const base::Context& ctx, std::string_view mailbox,
                                              uint32_t uidValidity, uint32_t lastUID, int limit,
                                              int64_t maxBytes) {
  // The list of an earlier call goes on when this call continues where it ended.
  bool continues = plan_ && plan_->mailbox == mailbox && plan_->uidValidity == uidValidity &&
                   uidValidity != 0 && lastUID + uint64_t{1} >= plan_->start;
  if (!continues) {
    FetchPlan plan = VL_TRY(Discover(ctx, mailbox, uidValidity, lastUID));
    plan_ = std::move(plan);
    lastUID = plan_->start - 1;
  }
  const FetchPlan& plan = *plan_;
  FetchResult res;
  res.UIDValidity = plan.uidValidity;
  res.Empty = plan.empty;
  auto from = std::upper_bound(plan.uids.begin(), plan.uids.end(), lastUID);
  size_t n = limit <= 0 ? kDefaultBatchLimit : static_cast<size_t>(limit);
  size_t left = static_cast<size_t>(plan.uids.end() - from);
  std::vector<uint32_t> batch(from, from + static_cast<ptrdiff_t>(std::min(n, left)));
  res.Done = batch.size() == left;
  res.LastUID = res.Done ? std::max(plan.top, lastUID) : 0;
  if (batch.empty()) {
    res.LastUID = std::max(plan.top, lastUID);
    return res;
  }

  // Sizes first: a message the program does not accept is passed over, and with a byte
  // limit the batch ends before the message that would take it past the limit.
  std::map<uint32_t, int64_t> sizes = VL_TRY(Sizes(ctx, batch));
  std::vector<uint32_t> wanted;
  int64_t sum = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    auto it = sizes.find(batch[i]);
    int64_t size = it == sizes.end() ? 0 : it->second;
    if (size > static_cast<int64_t>(kMaxMessageBytes)) {
      res.TooLarge.push_back(PassedOver{batch[i], size});
      continue;
    }
    if (maxBytes > 0 && !wanted.empty() && sum + size > maxBytes) {
      batch.resize(i);
      res.Done = false;
      break;
    }
    sum += size;
    wanted.push_back(batch[i]);
  }
  if (!res.Done) res.LastUID = batch.back();
  if (wanted.empty()) return res;

  // What the server may send for the batch: the bytes it announced, within the limit,
  // and one message more; a server that sends beyond it is not followed.
  const int64_t budget =
      (maxBytes > 0 ? std::max(maxBytes, sum) : sum) + static_cast<int64_t>(kMaxMessageBytes);
  int64_t received = 0;
  std::set<uint32_t> pending(wanted.begin(), wanted.end());
  Command fetch("UID FETCH");
  fetch.Raw(FormatUIDSet(wanted)).Raw("(UID FLAGS BODY.PEEK[])");
  auto r = client_->Execute(ctx, fetch, [&](Response& r) -> base::Status {
    if (r.name != "FETCH") return base::Ok();
    const Value* uid = FetchItem(r, "UID");
    const Value* body = FetchItem(r, "BODY[]");
    if (uid == nullptr || body == nullptr || body->kind != Value::Kind::String) return base::Ok();
    uint32_t u = ToUID(*uid);
    if (pending.erase(u) == 0) return base::Ok();
    received += static_cast<int64_t>(body->text.size());
    if (received > budget) {
      return base::Fail(base::Errorf(
          "imapclient: fetch %q: the server sent more than the %d bytes of the batch (at UID %d)",
          mailbox, budget, u));
    }
    FetchedMessage m;
    m.UID = u;
    m.Raw = base::ToBytes(body->text);
    std::string().swap(const_cast<Value*>(body)->text);  // one copy of a large message
    if (!ParseHeaders(m.Raw, m)) {
      FetchedMessage bare;
      bare.UID = m.UID;
      bare.Raw = std::move(m.Raw);
      m = std::move(bare);
    }
    if (const Value* flags = FetchItem(r, "FLAGS"); flags != nullptr && flags->IsList()) {
      for (const Value& f : flags->list) {
        if (!f.Str().empty()) m.Flags.emplace_back(f.Str());
      }
    }
    res.Messages.push_back(std::move(m));
    return base::Ok();
  });
  if (!r) return base::Fail(Classify(r.error()));
  if (pending.empty()) return res;

  // Not sent: gone since the listing (proven by asking for their UIDs), or held back.
  std::vector<uint32_t> missing(pending.begin(), pending.end());
  std::vector<uint32_t> held =
      Within(VL_TRY(FetchUIDs(ctx, FormatUIDSet(missing))), missing.front(), missing.back());
  std::set_intersection(held.begin(), held.end(), missing.begin(), missing.end(),
                        std::back_inserter(res.Withheld));
  if (!res.Withheld.empty()) {
    res.LastUID = std::max(lastUID, res.Withheld.front() - 1);
    res.Done = true;  // asked again at the next walk, not in a loop now
  }
  return res;
}

}  // namespace vellumark::imapclient
