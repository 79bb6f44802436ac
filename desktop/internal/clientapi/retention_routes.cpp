// Retention rules in the local API: the rule list, saving and deleting rules, the grace
// period, the preview, the export of a rule's matches as a ZIP of .eml files, the audit,
// and the daily sweeper with its work function.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/userfiles.h"
#include "desktop/internal/boot/boot.h"
#include "desktop/internal/changelog/payloads.h"
#include "desktop/internal/clientapi/core.h"
#include "desktop/internal/clientapi/request.h"
#include "desktop/internal/clientapi/routes.h"
#include "desktop/internal/clientapi/session.h"
#include "desktop/internal/retention/retention.h"
#include "desktop/internal/sync/errors.h"
#include "desktop/internal/ziparchive/ziparchive.h"

namespace vellumark::clientapi {

using namespace std::chrono_literals;

namespace {

constexpr auto kRetentionInterval = 86400s;
constexpr int64_t kSampleRows = 20;
constexpr int64_t kAuditRows = 100;
constexpr const char* kExportName = "archive-export.zip";
// Appends that meet another device's records pull and try again this often.
constexpr int kConflictRetries = 3;
// The export is written through a buffer of this size.
constexpr size_t kExportBuffer = size_t{1} << 20;

const base::Context& background() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// Rule ids: a UUID from the interface, or any short id of letters, digits, "-" and "_";
// empty where a route does not need one.
constexpr std::string_view kRuleIDProblem = "must be at most 64 letters, digits, '-' or '_'";
// True for an empty id, because the loop then has nothing to refuse; a route that needs an id must
// test for that itself. The unsigned char matters: isalnum is undefined for the negative values
// that bytes above 0x7f can have as plain char.
bool IsRuleID(std::string_view id) {
  if (id.size() > 64) return false;
  for (unsigned char c : id) {
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// A rule as the routes take it (snake-case keys of the rule record).
struct RuleRequest {
  statedb::RetentionRule rule;
  bool folders_given = false;  // a list, possibly empty, rather than absent or null
  bool apply_now = false;
};

// Shared by saving, preview and export. It gives either a decoded rule within its size limits or a
// finished 400 reply; whether the rule makes sense is left to validate, which the caller runs
// next.
std::expected<RuleRequest, Response> readRule(const Request& r) {
  auto fields = decode(r);
  if (!fields) return std::unexpected(fields.error());
  RuleRequest q;
  base::Json folders;
  auto done = fields->Str("rule_id", &q.rule.RuleID)
                  .Str("name", &q.rule.Name)
                  .Bool("enabled", &q.rule.Enabled)
                  .Int("max_age_days", &q.rule.MaxAgeDays)
                  .Str("sender_kind", &q.rule.SenderKind)
                  .Str("sender_value", &q.rule.SenderValue)
                  .Raw("folders", &folders)
                  .Str("created_device_id", &q.rule.CreatedDeviceID)
                  .Int("created_at", &q.rule.CreatedAt)
                  .Bool("apply_now", &q.apply_now)
                  .Done();
  if (!done) return std::unexpected(BadRequest(done.error()));
  // Only the upper bound of the age is tested here; a negative age passes and is refused by
  // validate with a text of its own. Likewise sender_kind is merely limited to 16 bytes, and its
  // permitted values are checked there. A created_at of 0 is accepted and stands for "not given".
  if (auto bad = Check()
                     .That(IsRuleID(q.rule.RuleID), "rule_id", kRuleIDProblem)
                     .Text("name", q.rule.Name, kMaxNameBytes)
                     .That(q.rule.MaxAgeDays <= kMaxDays, "max_age_days",
                           base::Sprintf("must be at most %d", kMaxDays))
                     .Text("sender_kind", q.rule.SenderKind, 16)
                     .Text("sender_value", q.rule.SenderValue, kMaxQueryBytes)
                     .Text("created_device_id", q.rule.CreatedDeviceID, 64)
                     .Range("created_at", q.rule.CreatedAt, 0, int64_t{1} << 40)
                     .Failed()) {
    return std::unexpected(*bad);
  }
  // The raw value is put back under its key in a small object because FieldReader reads named
  // fields; a wrong type is then reported as a fault of "folders". An empty list ends with
  // folders_given true, while null or an absent key leaves it false.
  if (!folders.is_null()) {
    base::Json wrapped = base::Json::object();
    wrapped["folders"] = folders;
    base::FieldReader list(wrapped);
    if (auto ok = list.StrList("folders", &q.rule.Folders).Done(); !ok) {
      return std::unexpected(BadRequest(ok.error()));
    }
    if (auto bad =
            Check().List("folders", q.rule.Folders, kMaxListItems, kMaxFolderKeyBytes).Failed()) {
      return std::unexpected(*bad);
    }
    q.folders_given = true;
  }
  return q;
}

// The rule's first fault, or "" when it is acceptable.
std::string validate(const statedb::RetentionRule& rule) {
  // The tests run from single fields to the rule as a whole, and the first fault wins.
  if (rule.MaxAgeDays < 0) return "maxAgeDays must be >= 0";
  if (!rule.SenderKind.empty() && rule.SenderKind != "address" && rule.SenderKind != "domain") {
    return "invalid sender kind";
  }
  // A value of nothing but white space counts as missing: kind "domain" with two spaces is
  // refused, since it would name no sender.
  if (!rule.SenderKind.empty() &&
      rule.SenderValue.find_first_not_of(" \t\n\r\v\f") == std::string::npos) {
    return "a sender condition needs a value";
  }
  // Refuses a rule without a condition, which would otherwise have nothing to limit the messages
  // it applies to.
  if (!statedb::HasEffectiveCondition(rule)) return "rule needs at least one condition";
  return "";
}

Response lockedReply() { return WriteStatus(401, base::Json{{"error", "archive is locked"}}); }

// Sends the text as it stands, without the "bad request: <field>" form of the Check replies.
Response rejected(const std::string& text) { return WriteStatus(400, base::Json{{"error", text}}); }

// Replies use camel-case keys while readRule expects snake case, so a rule taken from the list
// must be renamed ("ruleId" to "rule_id") before it is sent back. The creation time and device are
// not included.
base::OrderedJson ruleJSON(const statedb::RetentionRule& r) {
  return base::OrderedJson{{"ruleId", r.RuleID},         {"name", r.Name},
                           {"enabled", r.Enabled},       {"maxAgeDays", r.MaxAgeDays},
                           {"senderKind", r.SenderKind}, {"senderValue", r.SenderValue},
                           {"folders", r.Folders}};
}

}  // namespace

// Seconds since the Unix epoch. A clock set in the configuration takes precedence, and the writer
// below is given this same method, so cutoffs and writes follow one clock.
int64_t ServiceCore::now() const {
  if (cfg_.Now) return cfg_.Now();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Appends through the session's engine and applies. An append that meets records of
// another device pulls them and tries again: the records are harmless to repeat.
retention::RetentionWriter ServiceCore::RetentionWriter(std::shared_ptr<sync::Engine> engine) {
  // The append function holds the engine by shared_ptr and so keeps it alive. The client pointer
  // and `this` are plain pointers, so the writer must not outlive the core or its client.
  retention::RetentionWriter w;
  w.Append = [engine](const base::Context& ctx,
                      std::span<const sync::RecordInput> records) -> base::Status {
    // With three tries the attempts are 0, 1 and 2: a conflict on the first two leads to a pull
    // and another append, and a conflict on the third is returned as the error.
    for (int attempt = 0;; ++attempt) {
      auto seqs = engine->AppendRecords(ctx, records);
      if (seqs) break;
      // Only a chain conflict is worth repeating; any other error ends the loop at once.
      if (!base::Is(seqs.error(), sync::ErrChainConflict) || attempt + 1 >= kConflictRetries) {
        return base::Fail(base::Errorf("clientapi: retention append: %w", seqs.error()));
      }
      // The pull has to come before the next append, which would otherwise meet the same unseen
      // records again.
      auto pulled = engine->PullAndApply(ctx);
      if (!pulled) {
        return base::Fail(base::Errorf("clientapi: retention pull: %w", pulled.error()));
      }
    }
    // The records are in the log; a failed pull is repeated by the next one.
    if (auto pulled = engine->PullAndApply(ctx); !pulled) {
      base::Logf("clientapi: retention pull: %v", pulled.error());
    }
    // Success means that the records are in the log. After a failed pull the local database may
    // not show them yet.
    return base::Ok();
  };
  cloudapi::Client* client = cfg_.Client;
  w.DeleteObject = [client](const base::Context& ctx, std::string_view id) -> base::Status {
    return client->DeleteObject(ctx, id);
  };
  w.DeleteObjects = [client](const base::Context& ctx,
                             std::span<const std::string> ids) -> base::Status {
    return client->DeleteObjects(ctx, ids);
  };
  w.Now = [this] { return now(); };
  // Zero or a negative setting leaves the writer's own default batch size in place.
  if (cfg_.RetentionBatch > 0) w.Batch = cfg_.RetentionBatch;
  return w;
}

base::Status ServiceCore::SweepRetention(const base::Context& ctx) {
  std::shared_ptr<sync::Engine> engine;
  {
    // The lock covers only the look at the session and the copy of the pointer. The sweep itself
    // runs unlocked, so its network calls do not hold up other users of mu_.
    std::lock_guard lock(mu_);
    // A locked archive is not an error: the timer may fire at such a time, and there is simply
    // nothing to do.
    if (!live_.unlocked || !live_.session || !live_.session->engine) return base::Ok();
    // This shared_ptr points at the engine but shares ownership of the session, so the whole
    // session stays alive until the sweep ends, even if live_ lets go of it meanwhile.
    engine = std::shared_ptr<sync::Engine>(live_.session, live_.session->engine.get());
  }
  auto done = retention::SweepRetention(ctx, *cfg_.DB, RetentionWriter(engine));
  if (!done) return base::Fail(done.error());
  return base::Ok();
}

// Runs with mu_ held.
void ServiceCore::StartRetentionSweeper() {
  // A second call wakes the running scheduler instead of starting another beside it. The cast is
  // unchecked and relies on the handle holding nothing but the sync::Scheduler stored below; an
  // empty handle gives null.
  if (auto sched = std::static_pointer_cast<sync::Scheduler>(live_.retention.handle)) {
    sched->Trigger();
    return;
  }
  auto created = sync::Scheduler::New(
      [this](const base::Context& ctx) -> base::Status { return SweepRetention(ctx); },
      kRetentionInterval, sync::WithSchedulerErrorHandler([](const base::Error& err) {
        base::Logf("retention-sweep: %v", err);
      }));
  // The handle is still empty on this path, so a later call tries to create the scheduler again.
  if (!created) {
    base::Logf("retention-sweep: scheduler init: %v", created.error());
    return;
  }
  std::shared_ptr<sync::Scheduler> sched = std::move(*created);
  live_.retention.handle = sched;
  // The task captures its own reference, so clearing the handle cannot destroy the scheduler while
  // Run is using it.
  live_.retention.task = StartTask([sched](const base::Context& ctx) { sched->Run(ctx); });
  // Asks for a first sweep now instead of leaving it to the 86400-second interval.
  sched->Trigger();
}

namespace routes {

// Needs only the local database, so unlike the routes that append it does not ask for an engine.
Response RetentionRules(ServiceCore&, const Unlocked& unlocked, const Request&) {
  statedb::DB* db = unlocked.DB;
  auto rules = statedb::ListRetentionRules(*db, background());
  if (!rules) return WriteErr(rules.error());
  auto grace = statedb::RetentionGraceDays(*db, background());
  if (!grace) return WriteErr(grace.error());
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& r : *rules) list.push_back(ruleJSON(r));
  return WriteStatus(200, base::OrderedJson{{"rules", list}, {"graceDays", *grace}});
}

Response SetRetentionRule(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  statedb::DB* db = unlocked.DB;
  auto engine = unlocked.Engine;
  if (!engine) return lockedReply();
  auto q = readRule(r);
  if (!q) return q.error();
  statedb::RetentionRule& rule = q->rule;
  // readRule lets an empty id pass because a preview or an export can work on an unsaved rule; a
  // saved one needs an id to be found again.
  if (rule.RuleID.empty()) return rejected("rule needs an id");
  if (auto fault = validate(rule); !fault.empty()) return rejected(fault);
  // Missing creation data is filled in before encoding, so the record itself carries the values
  // and a device that reads it need not consult its own clock.
  if (rule.CreatedAt == 0) rule.CreatedAt = svc.now();
  if (rule.CreatedDeviceID.empty()) {
    // A device id that cannot be read does not stop the save; the field just stays empty.
    if (auto id = svc.cfg_.Keychain->Get(boot::kItemDeviceID))
      rule.CreatedDeviceID = base::ToText(*id);
  }
  changelog::RetentionRulePayload p;
  p.RuleID = rule.RuleID;
  p.Name = rule.Name;
  p.Enabled = rule.Enabled;
  p.MaxAgeDays = rule.MaxAgeDays;
  p.SenderKind = rule.SenderKind;
  p.SenderValue = rule.SenderValue;
  // Set only when the request had a list, so the record can tell "no list sent" from "an empty
  // list".
  if (q->folders_given) p.Folders = rule.Folders;
  p.CreatedDeviceID = rule.CreatedDeviceID;
  p.CreatedAt = rule.CreatedAt;
  retention::RetentionWriter w = svc.RetentionWriter(engine);
  sync::RecordInput rec{std::string(changelog::op::kRetentionRuleSet),
                        base::ToBytes(changelog::Encode(p))};
  // The rule goes into the log before any message is binned under it, so a failed append leaves
  // the messages untouched.
  if (auto st = w.Append(background(), std::span(&rec, 1)); !st) return WriteErr(st.error());
  // A disabled rule is saved but not applied, even when apply_now is set. If binning fails, the
  // reply is an error although the rule is already stored; sending the request again appends the
  // rule once more.
  if (q->apply_now && rule.Enabled) {
    auto binned = retention::BinForRule(background(), *db, w, rule,
                                        statedb::RetentionAgeCutoff(rule, svc.now()));
    if (!binned) return WriteErr(binned.error());
  }
  return WriteStatus(200, base::Json{{"ok", true}});
}

Response DeleteRetentionRule(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  auto engine = unlocked.Engine;
  if (!engine) return lockedReply();
  auto fields = decode(r);
  if (!fields) return fields.error();
  changelog::RetentionRuleDeletedPayload p;
  if (auto done = fields->Str("RuleId", &p.RuleID).Done(); !done) return BadRequest(done.error());
  // Both tests are needed: IsRuleID accepts an empty id, and the order makes an empty one read "is
  // required".
  if (auto bad = Check()
                     .That(!p.RuleID.empty(), "RuleId", "is required")
                     .That(IsRuleID(p.RuleID), "RuleId", kRuleIDProblem)
                     .Failed()) {
    return *bad;
  }
  // Deleting a rule that does not exist changes nothing and appends nothing.
  auto rules = statedb::ListRetentionRules(*svc.cfg_.DB, background());
  if (!rules) return WriteErr(rules.error());
  // Answers ok for an unknown id, so deleting the same rule twice succeeds both times.
  if (std::none_of(rules->begin(), rules->end(),
                   [&](const statedb::RetentionRule& x) { return x.RuleID == p.RuleID; })) {
    return WriteStatus(200, base::Json{{"ok", true}});
  }
  sync::RecordInput rec{std::string(changelog::op::kRetentionRuleDeleted),
                        base::ToBytes(changelog::Encode(p))};
  if (auto st = svc.RetentionWriter(engine).Append(background(), std::span(&rec, 1)); !st) {
    return WriteErr(st.error());
  }
  return WriteStatus(200, base::Json{{"ok", true}});
}

Response SetRetentionConfig(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  auto engine = unlocked.Engine;
  if (!engine) return lockedReply();
  auto fields = decode(r);
  if (!fields) return fields.error();
  changelog::RetentionConfigPayload p;
  if (auto done = fields->Int("GraceDays", &p.GraceDays).Done(); !done) {
    return BadRequest(done.error());
  }
  // Has to precede the range check, which would refuse a negative number too, but with a different
  // text. What remains for Range is a value above 36500.
  if (p.GraceDays < 0) return rejected("graceDays must be >= 0");
  if (auto bad = Check().Range("GraceDays", p.GraceDays, 0, kMaxDays).Failed()) return *bad;
  sync::RecordInput rec{std::string(changelog::op::kRetentionConfigSet),
                        base::ToBytes(changelog::Encode(p))};
  if (auto st = svc.RetentionWriter(engine).Append(background(), std::span(&rec, 1)); !st) {
    return WriteErr(st.error());
  }
  return WriteStatus(200, base::Json{{"ok", true}});
}

// Reads only and appends nothing. The rule comes from the request and need not be saved, so its id
// may be empty.
Response RetentionPreview(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  statedb::DB* db = unlocked.DB;
  auto q = readRule(r);
  if (!q) return q.error();
  if (auto fault = validate(q->rule); !fault.empty()) return rejected(fault);
  // One cutoff serves both the match list and the sample, so the rows shown are chosen by the same
  // age limit as the count.
  int64_t cutoff = statedb::RetentionAgeCutoff(q->rule, svc.now());
  auto matches = statedb::RetentionMatches(*db, background(), q->rule, cutoff);
  if (!matches) return WriteErr(matches.error());
  base::OrderedJson by_mailbox = base::OrderedJson::object();
  base::OrderedJson bytes_by_mailbox = base::OrderedJson::object();
  int64_t freed = 0;
  // Message count and byte total for each folder. The map keeps folders sorted by name, and the
  // ordered JSON objects preserve that order in the reply.
  std::map<std::string, std::pair<int64_t, int64_t>> per;
  for (const auto& m : *matches) {
    // The first message of a folder creates its entry as 0 and 0. Two messages of 100 and 250
    // bytes in INBOX give a count of 2 and 350 bytes there, and add 350 to freedBytes.
    auto& [n, bytes] = per[m.Folder];
    ++n;
    bytes += m.Size;
    freed += m.Size;
  }
  for (const auto& [folder, v] : per) {
    by_mailbox[folder] = v.first;
    bytes_by_mailbox[folder] = v.second;
  }
  // At most 20 rows are sampled, while "count" below covers the full match list.
  auto sample = statedb::RetentionSample(*db, background(), q->rule, cutoff, kSampleRows);
  if (!sample) return WriteErr(sample.error());
  base::OrderedJson rows = base::OrderedJson::array();
  for (const auto& s : *sample) {
    rows.push_back(base::OrderedJson{{"sender", s.Sender},
                                     {"subject", s.Subject},
                                     {"sentAt", s.SentAt},
                                     {"mailbox", s.Mailbox}});
  }
  return WriteStatus(200, base::OrderedJson{{"count", matches->size()},
                                            {"byMailbox", by_mailbox},
                                            {"freedBytes", freed},
                                            {"bytesByMailbox", bytes_by_mailbox},
                                            {"sample", rows}});
}

Response RetentionAudit(ServiceCore&, const Unlocked& unlocked, const Request&) {
  statedb::DB* db = unlocked.DB;
  auto entries = statedb::RetentionAudit(*db, background(), kAuditRows);
  if (!entries) return WriteErr(entries.error());
  // Starts as an array, so an archive without audit entries answers [] and not null.
  base::OrderedJson out = base::OrderedJson::array();
  for (const auto& e : *entries) {
    out.push_back(base::OrderedJson{{"ruleId", e.RuleID},
                                    {"ruleName", e.RuleName},
                                    {"nMessages", e.NMessages},
                                    {"nBytes", e.NBytes},
                                    {"at", e.At}});
  }
  return WriteStatus(200, out);
}

}  // namespace routes

// The export is the user's copy of what a rule would erase: it is a new 0600 file
// beside the user's other saves (never replacing one, never written through a link),
// streamed one message at a time. Messages that cannot be read are left out and named
// in the reply.
namespace routes {

Response ExportMatches(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  const auto& app = unlocked.App;
  statedb::DB* db = svc.cfg_.DB;
  auto q = readRule(r);
  if (!q) return q.error();
  if (auto fault = validate(q->rule); !fault.empty()) return rejected(fault);
  // Read once, so the age cutoff and the time stamped on each ZIP entry agree.
  const int64_t at = svc.now();
  auto matches = statedb::RetentionMatches(*db, background(), q->rule,
                                           statedb::RetentionAgeCutoff(q->rule, at));
  if (!matches) return WriteErr(matches.error());

  // Only the folder of the download path is used. CreateUnique settles the file name, which is why
  // the reply takes its path from the created file and not from kExportName.
  std::string dir = std::filesystem::path(DownloadPath(kExportName)).parent_path().string();
  auto out = base::CreateUnique(dir, kExportName);
  if (!out) return WriteErr(base::Errorf("clientapi: create export: %w", out.error()));
  std::string buf;
  buf.reserve(kExportBuffer);
  // The buffer is emptied only after the write succeeded; a failed write returns early through
  // VL_TRY.
  auto flush = [&]() -> base::Status {
    VL_TRY(out->Write(std::string_view(buf)));
    buf.clear();
    return base::Ok();
  };
  // The size is tested after the append, so the buffer can pass 1 MiB by the length of one piece:
  // a 3 MiB piece is held whole and then written in one go.
  ziparchive::ZipWriter zip([&](base::ByteView b) -> base::Status {
    buf.append(reinterpret_cast<const char*>(b.data()), b.size());
    if (buf.size() >= kExportBuffer) return flush();
    return base::Ok();
  });
  int64_t count = 0;
  std::vector<std::string> skipped;
  for (const auto& m : *matches) {
    auto raw = app->RawMessage(background(), m.MsgUUID);
    // A message that cannot be read costs only itself, whereas a failed write below ends the
    // export, because the archive would be incomplete.
    if (!raw) {
      base::Logf("clientapi: export %s: left out: %v", m.MsgUUID, raw.error());
      skipped.push_back(m.MsgUUID);
      continue;
    }
    // Entries are named by message id and not by subject, so equal subjects cannot collide and no
    // text from a mail ends up in a file name.
    if (auto st = zip.Add(m.MsgUUID + ".eml", *raw, at); !st) {
      return WriteErr(base::Errorf("clientapi: write export: %w", st.error()));
    }
    ++count;
  }
  // The order matters: Finish sends the end of the archive through the buffer, flush writes what
  // is left below the 1 MiB mark, and only then is the file committed. Without the last flush the
  // ZIP would lack its end.
  if (auto st = zip.Finish(); !st) {
    return WriteErr(base::Errorf("clientapi: write export: %w", st.error()));
  }
  if (auto st = flush(); !st)
    return WriteErr(base::Errorf("clientapi: write export: %w", st.error()));
  std::string path = out->path();
  if (auto st = out->Commit(); !st) {
    return WriteErr(base::Errorf("clientapi: close export: %w", st.error()));
  }
  // The counts add up to the number of matches: with 10 matches and 2 unreadable ones, "count" is
  // 8 and "skipped" is 2. A caller must look at "skipped", since the status is 200 even then.
  return WriteStatus(
      200,
      base::OrderedJson{
          {"path", path}, {"count", count}, {"skipped", skipped.size()}, {"skippedIds", skipped}});
}

}  // namespace routes

}  // namespace vellumark::clientapi
