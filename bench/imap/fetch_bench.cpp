// Fetch throughput over TLS from the private Dovecot: the archiving fetch (FetchSince in
// batches of 200, headers and snippet parsed) against the raw floor (one
// UID FETCH 1:* (BODY.PEEK[]) whose literals are read and dropped, no parsing).
//
// Run through bench/imap/run, which fills the mailbox first. Environment: IMAP_HOST,
// IMAPS_PORT, IMAP_CA, IMAP_BENCH_USER, IMAP_BENCH_PASSWORD; IMAP_BENCH_MAILBOX
// (default INBOX); IMAP_BENCH_FLOOR_ONLY=1 measures only the raw floor. Argument: rounds (default
// 3); the median round is reported.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/format.h"
#include "desktop/internal/imapclient/session.h"

namespace imap = vellumark::imapclient;
namespace base = vellumark::base;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  // RawFloor counts one per literal received, ArchivingFetch one per message returned.
  size_t messages = 0;
  size_t bytes = 0;
  double fetchSeconds = 0;  // from the first fetch command to the last byte
  double totalSeconds = 0;  // connect and login included
};

// A variable set to the empty string counts as unset and gives the fallback.
std::string Env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "imap_fetch_bench: %s\n", what.c_str());
  std::exit(1);
}

// Reads lines and skips literals straight off the stream, with nothing parsed or kept.
class RawReader {
 public:
  explicit RawReader(imap::Stream& s) : s_(s) {}

  // Returns the next line without its CRLF. Bytes after it stay in buf_ for the next Line or Skip,
  // so the two can be mixed freely on one stream.
  std::string Line(const base::Context& ctx) {
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      Fill(ctx);
    }
  }
  // Uses up buffered bytes first, then refills: with 30,000 buffered and n = 100,000, it drops the
  // 30,000 and reads on for the other 70,000.
  void Skip(const base::Context& ctx, size_t n) {
    while (n > 0) {
      if (pos_ == buf_.size()) Fill(ctx);
      size_t k = std::min(n, buf_.size() - pos_);
      pos_ += k;
      n -= k;
    }
  }

 private:
  // Drops consumed bytes, grows the buffer by 64 KiB and trims it to what arrived. With 70 bytes
  // held and pos_ at 50, 20 are kept; a read of 1,000 leaves 1,020. A read error ends the program.
  void Fill(const base::Context& ctx) {
    buf_.erase(0, pos_);
    pos_ = 0;
    size_t old = buf_.size();
    buf_.resize(old + (1 << 16));
    auto n = s_.Read(ctx, buf_.data() + old, 1 << 16);
    if (!n) Die(n.error().Text());
    buf_.resize(old + *n);
  }

  imap::Stream& s_;
  std::string buf_;
  // Start of the unconsumed part of buf_; never beyond its end.
  size_t pos_ = 0;
};

// Sends one command and reads to its completion; counts and drops literals.
void Run(const base::Context& ctx, imap::Stream& s, RawReader& r, const std::string& tag,
         const std::string& command, Figures* f) {
  if (auto st = s.Write(ctx, tag + " " + command + "\r\n"); !st) Die(st.error().Text());
  for (;;) {
    std::string line = r.Line(ctx);
    // A line ending in {n} announces n raw bytes right after its CRLF, and the response then goes
    // on. After "* 1 FETCH (UID 7 BODY[] {4096}", 4096 bytes are skipped and the next line is ")".
    // The loop handles several literals in one response.
    while (!line.empty() && line.back() == '}') {
      size_t open = line.rfind('{');
      size_t n = std::strtoull(line.c_str() + open + 1, nullptr, 10);
      r.Skip(ctx, n);
      // Null for commands whose literals are not to be counted.
      if (f != nullptr) {
        ++f->messages;
        f->bytes += n;
      }
      line = r.Line(ctx);
    }
    // Only the line starting with our tag completes the command; untagged lines are read and
    // dropped.
    if (line.rfind(tag + " ", 0) == 0) {
      if (line.compare(tag.size() + 1, 2, "OK") != 0) Die(command.substr(0, 10) + ": " + line);
      return;
    }
  }
}

Figures RawFloor(const std::string& host, int port, const std::string& user,
                 const std::string& password, const std::string& mailbox) {
  base::Context ctx = base::Context::Background();
  Figures f;
  auto start = Clock::now();
  auto stream = imap::Dial(ctx, host, port, true);
  if (!stream) Die(stream.error().Text());
  RawReader r(**stream);
  // The server speaks first, so its greeting must be consumed before the login's replies are read.
  r.Line(ctx);  // greeting
  Run(ctx, **stream, r, "a", "LOGIN " + *imap::QuoteArg(user) + " " + *imap::QuoteArg(password),
      nullptr);
  // EXAMINE opens the mailbox read-only and BODY.PEEK sets no \Seen flag, so a round leaves the
  // mailbox as it was for the next.
  Run(ctx, **stream, r, "b", "EXAMINE " + *imap::QuoteArg(imap::EncodeMailboxName(mailbox)),
      nullptr);
  auto fetchStart = Clock::now();
  Run(ctx, **stream, r, "c", "UID FETCH 1:* (UID BODY.PEEK[])", &f);
  f.fetchSeconds = Since(fetchStart);
  Run(ctx, **stream, r, "d", "LOGOUT", nullptr);
  f.totalSeconds = Since(start);
  return f;
}

Figures ArchivingFetch(const std::string& host, int port, const std::string& user,
                       const std::string& password, const std::string& mailbox) {
  base::Context ctx = base::Context::Background();
  Figures f;
  auto start = Clock::now();
  auto s = imap::Connect(ctx, host, port, user, password);
  if (!s) Die(s.error().Text());
  // The mailbox is named only in FetchSince, so any opening it does counts as fetch time here,
  // whereas RawFloor starts its clock after EXAMINE.
  auto fetchStart = Clock::now();
  // Zeros start from the beginning; each answer's UIDValidity and LastUID are passed to the next
  // call, until Done.
  uint32_t validity = 0, last = 0;
  size_t withSnippet = 0;
  for (;;) {
    auto r = (*s)->FetchSince(ctx, mailbox, validity, last, imap::kDefaultBatchLimit);
    if (!r) Die(r.error().Text());
    for (const auto& m : r->Messages) {
      ++f.messages;
      f.bytes += m.Raw.size();
      withSnippet += !m.Snippet.empty();
    }
    validity = r->UIDValidity;
    last = r->LastUID;
    if (r->Done) break;
  }
  f.fetchSeconds = Since(fetchStart);
  if (auto st = (*s)->Logout(ctx); !st) Die(st.error().Text());
  f.totalSeconds = Since(start);
  // Guards the comparison: a fetch that gave no snippets at all would not have measured the
  // parsing.
  if (withSnippet == 0 && f.messages > 0) Die("no message produced a snippet");
  return f;
}

// Takes a copy because it sorts. All figures come from the one round with the median fetch time;
// for an even count that is the upper middle, index 2 of 4.
void Print(const char* name, std::vector<Figures> rounds) {
  std::sort(rounds.begin(), rounds.end(),
            [](const Figures& a, const Figures& b) { return a.fetchSeconds < b.fetchSeconds; });
  const Figures& m = rounds[rounds.size() / 2];
  std::printf("%-34s %6zu msgs %7.1f MB  fetch %6.2f s (%7.0f msg/s, %6.1f MB/s)  total %6.2f s\n",
              name, m.messages, static_cast<double>(m.bytes) / 1e6, m.fetchSeconds,
              static_cast<double>(m.messages) / m.fetchSeconds,
              static_cast<double>(m.bytes) / 1e6 / m.fetchSeconds, m.totalSeconds);
}

}  // namespace

int main(int argc, char** argv) {
  // At least one round, also when the argument is not a number, so Print has an element to index.
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::string host = Env("IMAP_HOST");
  if (host.empty()) Die("IMAP_HOST not set: run bench/imap/run");
  // Trust the test server's throwaway CA (OpenSSL reads this before the first handshake).
  setenv("SSL_CERT_FILE", Env("IMAP_CA").c_str(), 1);
  int port = std::atoi(Env("IMAPS_PORT").c_str());
  std::string user = Env("IMAP_BENCH_USER", "bench");
  std::string password = Env("IMAP_BENCH_PASSWORD", "benchpass");
  std::string mailbox = Env("IMAP_BENCH_MAILBOX", "INBOX");

  bool floor_only = Env("IMAP_BENCH_FLOOR_ONLY") == "1";
  std::vector<Figures> floor, fetch;
  // The two measurements alternate, so slow changes in machine load fall on both.
  for (int i = 0; i < rounds; ++i) {
    floor.push_back(RawFloor(host, port, user, password, mailbox));
    if (!floor_only) fetch.push_back(ArchivingFetch(host, port, user, password, mailbox));
  }
  std::printf("median of %d rounds, TLS to %s:%d, mailbox %s\n", rounds, host.c_str(), port,
              mailbox.c_str());
  Print("raw floor (UID FETCH 1:*, dropped)", floor);
  // `fetch` is empty in floor-only mode, and Print must not be given an empty list.
  if (!floor_only) Print("FetchSince, batches of 200", fetch);
  return 0;
}
