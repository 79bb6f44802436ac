// What the processes sharing a PostgreSQL store share besides the data: notices
// (LISTEN/NOTIFY, with a table for the large ones) and request-limit buckets.
#include <cerrno>
#include <cmath>
#include <cstring>

#include <libpq-fe.h>
#include <poll.h>
#include <sodium.h>
#include <unistd.h>

#include "base/log.h"
#include "server/pg_query.h"
#include "server/pg_store.h"

namespace vellumark::server {

using namespace pg;

namespace {

// NOTIFY payloads must stay below 8000 bytes; larger notices go through a table.
constexpr size_t kMaxPayload = 7000;
// Announce deletes rows older than this when it stores the next large notice, so a listener that
// reads its notice later than that may find no row and skips it.
constexpr int64_t kNoticeBodySeconds = 60;

// A limit whose buckets live in the database. A failing database lets requests through
// (they fail on their own a moment later) rather than locking everyone out.
class PgLimiter : public Limiter {
 public:
  PgLimiter(PgStore* store, std::string name, int burst, double per_minute)
      : store_(store), name_(std::move(name)), burst_(burst), per_minute_(per_minute) {}
  // The result is a wait in milliseconds, where 0 means the request may go ahead, so the 0
  // returned on a store error is what lets the request through.
  int64_t Take(const std::string& key, int64_t now_ms) override {
    auto wait = store_->TakeToken(name_, key, burst_, per_minute_, now_ms);
    if (!wait) {
      base::Logf("%s", wait.error().Text());
      return 0;
    }
    return *wait;
  }
  int64_t Peek(const std::string& key, int64_t now_ms) override {
    auto wait = store_->PeekToken(name_, key, burst_, per_minute_, now_ms);
    if (!wait) {
      base::Logf("%s", wait.error().Text());
      return 0;
    }
    return *wait;
  }

 private:
  // Not owned: NewLimiter passes the store's own pointer, so the store must outlive the limiters
  // it makes.
  PgStore* store_;
  const std::string name_;
  const int burst_;
  const double per_minute_;
};

// User names and addresses are kept only as a hash.
base::Bytes BucketID(const std::string& name, const std::string& key) {
  // The zero byte keeps the two parts apart: without it, name "ab" with key "c" and name "a" with
  // key "bc" would share one bucket.
  std::string material = name;
  material += '\0';
  material += key;
  base::Bytes id(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(id.data(), reinterpret_cast<const unsigned char*>(material.data()),
                     material.size());
  return id;
}

}  // namespace

std::unique_ptr<Limiter> PgStore::NewLimiter(const std::string& name, int burst,
                                             double per_minute) {
  return std::make_unique<PgLimiter>(this, name, burst, per_minute);
}

base::Result<int64_t> PgStore::TakeToken(const std::string& name, const std::string& key, int burst,
                                         double per_minute, int64_t now_ms) {
  // A limit without a positive burst and rate limits nothing. The check also keeps the divisions
  // by per_ms below from dividing by zero.
  if (burst <= 0 || per_minute <= 0) return int64_t{0};
  const double per_ms = per_minute / 60000.0;
  base::Bytes id = BucketID(name, key);
  auto lease = VL_TRY(Acquire());
  PGconn* c = lease.get();
  // One take in 256 also prunes. A row whose full_at_ms has passed would have refilled to the
  // whole burst, which is how a missing row is treated, so deleting it changes no answer.
  if (takes_.fetch_add(1) % 256 == 255) {
    VL_TRY(
        Run(c, "prune rate limits", "DELETE FROM rate_buckets WHERE full_at_ms < $1", {P(now_ms)}));
  }
  // The refilled count of the old row, as the SET expressions all see the old row.
#define VL_REFILLED "LEAST($2::float8, b.tokens + GREATEST(0, $3::bigint - b.at_ms) * $4::float8)"
  // One statement refills, decides and stores, so processes taking from the same key queue on the
  // row. With burst 5 and 60 per minute, the first take inserts 4 tokens. A later row of 0.25
  // tokens, taken from 500 ms on, refills to 0.75: allowed is false and 0.75 is stored without a
  // deduction. GREATEST keeps at_ms from moving back when another process's clock is behind, so no
  // stretch of time is credited twice.
  auto r =
      VL_TRY(Run(c, "take rate token",
                 "INSERT INTO rate_buckets AS b (key, tokens, at_ms, allowed, full_at_ms) "
                 "VALUES ($1, $2::float8 - 1, $3::bigint, true, $3::bigint + $5::bigint) "
                 "ON CONFLICT (key) DO UPDATE SET "
                 "tokens = " VL_REFILLED " - CASE WHEN " VL_REFILLED " >= 1 THEN 1 ELSE 0 END, "
                 "allowed = " VL_REFILLED " >= 1, "
                 "at_ms = GREATEST(b.at_ms, $3::bigint), "
                 "full_at_ms = GREATEST(b.at_ms, $3::bigint) + $5::bigint "
                 "RETURNING allowed, tokens",
                 {P(base::ByteView(id)), P(static_cast<double>(burst)), P(now_ms), P(per_ms),
                  P(static_cast<int64_t>(std::ceil(burst / per_ms)))}));
#undef VL_REFILLED
  if (r.size() != 1) return base::Fail(base::Error::New("server: postgres: no rate bucket"));
  if (r.Text(0, 0) == "t") return int64_t{0};
  double tokens = std::strtod(r.Text(0, 1).c_str(), nullptr);
  // The time until the count reaches one whole token: 0.75 tokens at 0.001 per ms gives 250 ms.
  // The floor of 1 matters because 0 would read as allowed.
  return std::max<int64_t>(1, static_cast<int64_t>(std::ceil((1.0 - tokens) / per_ms)));
}

// Computes the same refill as TakeToken but writes nothing, so asking costs no token. The answer
// can be outdated by the time a take follows.
base::Result<int64_t> PgStore::PeekToken(const std::string& name, const std::string& key, int burst,
                                         double per_minute, int64_t now_ms) {
  if (burst <= 0 || per_minute <= 0) return int64_t{0};
  const double per_ms = per_minute / 60000.0;
  base::Bytes id = BucketID(name, key);
  auto lease = VL_TRY(Acquire());
  auto r =
      VL_TRY(Run(lease.get(), "read rate token",
                 "SELECT LEAST($2::float8, tokens + GREATEST(0, $3::bigint - at_ms) * "
                 "$4::float8) FROM rate_buckets WHERE key = $1",
                 {P(base::ByteView(id)), P(static_cast<double>(burst)), P(now_ms), P(per_ms)}));
  // No row means the key was never used or its full bucket was pruned; either way a token is
  // there.
  if (r.size() == 0) return int64_t{0};
  double tokens = std::strtod(r.Text(0, 0).c_str(), nullptr);
  if (tokens >= 1.0) return int64_t{0};
  return std::max<int64_t>(1, static_cast<int64_t>(std::ceil((1.0 - tokens) / per_ms)));
}

base::Status PgStore::Announce(const Notice& notice) {
  auto lease = VL_TRY(Acquire());
  PGconn* c = lease.get();
  std::string text = NoticeText(origin_, notice);
  // The size is that of the whole text, origin included, as that is what NOTIFY would carry.
  if (text.size() > kMaxPayload) {
    VL_TRY(Run(c, "prune notices",
               "DELETE FROM notice_bodies WHERE sent_at < extract(epoch from now())::bigint - $1",
               {P(kNoticeBodySeconds)}));
    auto r = VL_TRY(Run(c, "store notice",
                        "INSERT INTO notice_bodies (sent_at, body) "
                        "VALUES (extract(epoch from now())::bigint, $1) RETURNING id",
                        {P(text)}));
    // The stored body is the full text, but the payload repeats the origin in front of the row id,
    // so the sending process can drop its own notice without a query. The insert has already
    // committed here, so a listener woken by the notify can see the row.
    text = origin_ + "\n@" + r.Text(0, 0);
  }
  VL_TRY(Run(c, "notify", "SELECT pg_notify($1, $2)", {P(kChannel), P(text)}));
  return base::Ok();
}

void PgStore::OnNotice(std::function<void(const Notice&)> fn) {
  // Read before the move below, which leaves fn unspecified.
  const bool fn_set = static_cast<bool>(fn);
  {
    std::lock_guard lock(notice_mu_);
    handler_ = std::move(fn);
  }
  // The thread is started once and stays until the destructor. Later calls only swap the handler,
  // and an empty fn silences it while the thread keeps running.
  if (fn_set && !listener_.joinable()) {
    if (stop_fd_ < 0) {
      base::Logf("server: postgres listen: no event descriptor; notices of other processes off");
      return;
    }
    listener_ = std::thread([this] { ListenLoop(); });
  }
}

// Runs on its own connection, outside the pool, because LISTEN belongs to one session and this one
// waits for as long as the store lives.
void PgStore::ListenLoop() {
  PGconn* c = nullptr;
  bool stop = false;
  bool reported = false;
  while (!stop) {
    if (c == nullptr || PQstatus(c) != CONNECTION_OK) {
      if (c != nullptr) PQfinish(c);
      c = pg::Open(url_);
      // Issued again after each reconnect, since a new session listens to nothing. Notices sent
      // while there was no connection are not delivered later.
      Rows r(PQstatus(c) == CONNECTION_OK ? PQexec(c, (std::string("LISTEN ") + kChannel).c_str())
                                          : nullptr);
      if (PQstatus(c) != CONNECTION_OK || !r.ok()) {
        // Notices are hints (clients pull the log; device-link peers repeat): retry.
        if (!reported) base::Logf("server: postgres listen: %s", Trimmed(PQerrorMessage(c)));
        // One log line per outage; a successful LISTEN clears the flag.
        reported = true;
        PQfinish(c);
        c = nullptr;
        // Serves as a one-second pause between attempts that ends at once when the destructor
        // signals stop_fd_.
        pollfd p{stop_fd_, POLLIN, 0};
        stop = poll(&p, 1, 1000) > 0;
        continue;
      }
      reported = false;
    }
    pollfd fds[2] = {{PQsocket(c), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int n = poll(fds, 2, 5000);
    if (n < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
    if (n > 0 && fds[0].revents != 0 && PQconsumeInput(c) == 0) {
      PQfinish(c);
      c = nullptr;
      continue;
    }
    // Drained after a timeout too, because the body query below may have read further notices into
    // libpq's queue without leaving the socket readable.
    while (PGnotify* note = PQnotifies(c)) {
      std::string text = note->extra;
      PQfreemem(note);
      auto nl = text.find('\n');
      // The text up to the first newline is the sender's origin. This process's own notices are
      // dropped here, as are payloads with no newline.
      if (nl == std::string::npos || text.compare(0, nl, origin_) == 0) continue;
      std::string rest = text.substr(nl + 1);
      if (rest.starts_with("@")) {
        Rows r = Query(c, "SELECT body FROM notice_bodies WHERE id = $1", {P(rest.substr(1))});
        if (!r.ok() || r.size() == 0) continue;
        std::string body = r.Text(0, 0);
        nl = body.find('\n');
        if (nl == std::string::npos) continue;
        rest = body.substr(nl + 1);
      }
      Notice n;
      // Only the first two newlines split, so Data may contain more. "log\nA1\n10" gives Topic
      // "log", Archive "A1" and Data "10"; with fewer than two newlines the notice is skipped.
      auto a = rest.find('\n');
      auto b = a == std::string::npos ? a : rest.find('\n', a + 1);
      if (b == std::string::npos) continue;
      n.Topic = rest.substr(0, a);
      n.Archive = rest.substr(a + 1, b - a - 1);
      n.Data = rest.substr(b + 1);
      // The handler runs under notice_mu_, so once OnNotice has swapped it, the old one is no
      // longer running. A slow handler holds up both OnNotice and the notices behind it.
      std::lock_guard lock(notice_mu_);
      if (handler_) handler_(n);
    }
  }
  if (c != nullptr) PQfinish(c);
}

}  // namespace vellumark::server
