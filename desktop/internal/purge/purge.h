// Provider purge planning: which archived messages are old enough to be moved from the
// mail provider to its Trash. The plan only reads the state database; the moves
// themselves are the archiving App's (one IMAP session per account), and nothing here
// or there changes the archive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vellumark::statedb {
class DB;
}

namespace vellumark::purge {

using TimePoint = std::chrono::sys_seconds;

// Default age, in days, of mail the purge moves, and the largest age that counts (older
// than any mail; larger ones are taken as this).
inline constexpr int64_t kDefaultOlderThanDays = 90;
inline constexpr int64_t kMaxOlderThanDays = int64_t{1} << 24;

// An archived message as the plan sees it.
struct Candidate {
  std::string MsgUUID;
  std::string AccountUUID;
  std::string Mailbox;       // the IMAP mailbox it was archived from; "" when none
  uint32_t ProviderUID = 0;  // not filled by the plan's source
  TimePoint SentAt{};
  uint64_t DurablySeq = 0;  // sequence of the last applied record that touched it
  int64_t SizeBytes = 0;
  bool operator==(const Candidate&) const = default;
};

// Eligible: its record is applied here (DurablySeq not 0) and it was sent before `cutoff`.
bool Eligible(const Candidate& c, TimePoint cutoff);

// Where the candidates come from (the state database in the program).
class CandidateSource {
 public:
  virtual ~CandidateSource() = default;
  // Live messages sent after the epoch and before `cutoff`, oldest first.
  virtual base::Result<std::vector<Candidate>> PurgeCandidates(const base::Context& ctx,
                                                               TimePoint cutoff) = 0;
};

// The provider side: moving messages of a mailbox to the Trash.
class Mailbox {
 public:
  virtual ~Mailbox() = default;
  virtual base::Status MoveToTrash(const base::Context& ctx, std::string_view source,
                                   std::string_view trash, const std::vector<uint32_t>& uids) = 0;
};

// A CandidateSource over the state database (not owned; must outlive it).
std::unique_ptr<CandidateSource> StoreSource(statedb::DB* db);

struct Options {
  bool Enabled = false;
  std::chrono::seconds OlderThan = std::chrono::days(kDefaultOlderThanDays);
  std::string TrashMailbox;
};

// What a run would move.
struct Plan {
  int64_t Count = 0;                         // eligible candidates
  std::map<std::string, int64_t> ByMailbox;  // mailbox -> eligible count
  std::vector<Candidate> Eligible;           // in the source's order
  int64_t NotEligible = 0;                   // candidates left out
  int64_t FreedBytes = 0;                    // bytes of the eligible ones
  std::map<std::string, int64_t> BytesByMailbox;
};

// Keeps the eligible candidates, counting and summing per mailbox (a message without a
// mailbox counts under "").
Plan MakePlan(std::vector<Candidate> candidates, TimePoint cutoff);

using Clock = std::function<TimePoint()>;

class Purger;
using PurgerOption = std::function<void(Purger&)>;
// Replaces the system clock.
PurgerOption WithClock(Clock clock);

class Purger {
 public:
  // The source is required; the mailbox may be null for planning alone. Neither is
  // owned.
  static base::Result<std::unique_ptr<Purger>> New(CandidateSource* source, Mailbox* mailbox,
                                                   Options options,
                                                   std::vector<PurgerOption> opts = {});

  // The clock's now minus OlderThan.
  TimePoint Cutoff() const;
  // Reads the candidates for the cutoff and plans; "purge: list candidates: %w".
  base::Result<purge::Plan> Plan(const base::Context& ctx) const;

  const purge::Options& options() const { return options_; }

 private:
  friend PurgerOption WithClock(Clock clock);
  Purger(CandidateSource* source, Mailbox* mailbox, purge::Options options);

  CandidateSource* source_;
  Mailbox* mailbox_;
  purge::Options options_;
  Clock clock_;
};

// The age in days a run or dry run uses: `requested` when above 0, else `stored` when
// above 0, else kDefaultOlderThanDays.
int64_t EffectiveDays(int64_t requested, int64_t stored);
// `now` minus `days` whole days.
TimePoint CutoffFor(TimePoint now, int64_t days);

}  // namespace vellumark::purge
