// Figures of the state database at archive scale:
//   - applying 100,000 msg_added records in pages of 4,096 to a fresh database;
//   - ListMessages (200 rows) and SearchMessages (two words, 100 rows) on a database of
//     1,000,000 messages: median and 99th percentile;
//   - the file size per million messages.
//
// With "text [count]" (default 1,000,000): search as typed (words, prefixes, phrases,
// operators, pages) on messages with about 4 KB of body text each indexed on the
// device, the database size against the indexed text, and folder pages at any offset.
//
// With "reindex [count]" (default 100,000): an archive of `count` messages without text
// is indexed in the background, 32 messages a transaction as the device's pass does
// (without fetching them), while archiving applies new mail and the interface lists
// and searches: the pass's throughput, the apply rate against an idle database and
// the interface's latency meanwhile.
//
// With "text-merged": the same after the full-text tables were merged into one segment
// each, as the background pass does when nothing is left to index (the merge is timed).
//
// Usage: statedb_bench [work folder [apply [count] | search | search-shuffled | text [count] |
//                       text-merged [count] | reindex [count]]]
// (default: $TMPDIR or /tmp, sub-folder "vellumark-statedb-bench"). The million-message database is
// built once by applying records and kept there for later runs; delete the folder to rebuild it.
// With "apply" only the first figure is measured (of `count` records, default 100,000); with
// "search" only the search figures; "search-shuffled" gives them on a second million
// messages whose dates are in no relation to the order they were applied in.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include "base/context.h"
#include "base/format.h"
#include "desktop/internal/changelog/payloads.h"
#include "desktop/internal/statedb/db.h"
#include "desktop/internal/statedb/search.h"

namespace vellumark::statedb {
namespace {

using base::sqlite::Conn;
using base::sqlite::Row;
using base::sqlite::Text;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds of this (single-threaded) process, user and system, from getrusage: on
// a machine shared with other work the wall-clock figures include time spent waiting
// for a core.
struct CPUTime {
  double user = 0, sys = 0;
};
CPUTime CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return {ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6,
          ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6};
}

struct ApplyTime {
  double wall = 0, cpu = 0, sys = 0;
};

// A deterministic generator of plausible mail metadata: words drawn from a Zipf-like
// vocabulary, a few thousand senders, folders of uneven size.
class Corpus {
 public:
  // With `shuffle_dates`, dates follow no order of application: the worst case for
  // the search's date walk, whose windows of rowids then span the whole index.
  explicit Corpus(uint64_t seed, bool shuffle_dates = false)
      : rng_(seed), shuffle_dates_(shuffle_dates) {
    static const char* kSyl[] = {"ka", "lo", "mi", "ne", "ru", "sa", "te", "vi", "do", "pa",
                                 "ri", "co", "mu", "ze", "ba", "fi", "go", "ha", "ju", "xe"};
    for (int i = 0; i < kWords; ++i) {
      std::string w;
      int n = i;
      do {
        w += kSyl[n % 20];
        n /= 20;
      } while (n > 0);
      if (i % 7 == 0) w += "ș";  // some diacritics, folded by the tokenizer
      words_.push_back(w);
    }
    double total = 0;
    for (int i = 0; i < kWords; ++i) {
      total += 1.0 / std::pow(i + 1, 1.0);
      cumulative_.push_back(total);
    }
    for (double& c : cumulative_) c /= total;
  }

  const std::string& Word() {
    double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    size_t i = std::lower_bound(cumulative_.begin(), cumulative_.end(), u) - cumulative_.begin();
    return words_[std::min(i, words_.size() - 1)];
  }

  std::string Words(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += ' ';
      out += Word();
    }
    return out;
  }

  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  static std::string UUID(uint64_t n) {
    char uuid[64];
    std::snprintf(uuid, sizeof uuid, "%08llx-0000-4000-8000-%012llx",
                  static_cast<unsigned long long>(n >> 20), static_cast<unsigned long long>(n));
    return uuid;
  }

  changelog::MsgAddedPayload Message(uint64_t n) {
    changelog::MsgAddedPayload p;
    p.MsgUUID = UUID(n);
    p.AccountUUID = n % 5 == 0 ? "acct-2" : "acct-1";
    // Folder sizes: INBOX about 40 %, Archive 20 %, 30 small folders the rest.
    int f = Uniform(0, 99);
    p.FolderUUID = f < 40 ? "INBOX" : f < 60 ? "Archive" : "Folder " + std::to_string(f % 30);
    p.RFC822MessageID = "<" + std::to_string(n) + "@mail.example>";
    p.Subject = Words(Uniform(3, 9));
    int s = Uniform(0, 2999);
    p.Sender = "Sender " + words_[s % kWords] + " <user" + std::to_string(s) + "@domain" +
               std::to_string(s % 400) + ".example>";
    p.Snippet = Words(Uniform(15, 30));
    // 999,983 is prime: n -> n * 7919 mod 999,983 scatters consecutive messages.
    uint64_t slot = shuffle_dates_ ? n * 7919 % 999'983 : n;
    p.SentAt = 1'300'000'000 + static_cast<int64_t>(slot) * 300 + Uniform(0, 299);
    p.SizeCiphertext = Uniform(2'000, 200'000);
    p.HasAttachment = Uniform(0, 9) == 0;
    return p;
  }

  std::vector<changelog::Decoded> Page(uint64_t first_seq, uint64_t first_msg, size_t count) {
    std::vector<changelog::Decoded> page;
    page.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      std::string payload = changelog::Encode(Message(first_msg + i));
      page.push_back(changelog::Decoded{first_seq + i, "rec", std::string(changelog::op::kMsgAdded),
                                        base::ToBytes(payload)});
    }
    return page;
  }

  const std::string& WordAt(int rank) const { return words_[rank]; }

 private:
  static constexpr int kWords = 30'000;
  std::mt19937_64 rng_;
  bool shuffle_dates_ = false;
  std::vector<std::string> words_;
  std::vector<double> cumulative_;
};

constexpr size_t kPage = 4096;

void Die(const base::Error& e) {
  std::fprintf(stderr, "statedb_bench: %s\n", e.Text().c_str());
  std::exit(1);
}

template <typename R>
auto Must(R r) {
  if (!r.has_value()) Die(r.error());
  if constexpr (!std::is_void_v<typename R::value_type>) return std::move(*r);
}

// Applies `total` msg_added records from message number `first_msg` in pages of 4,096;
// returns the seconds spent inside Apply.
ApplyTime ApplyMessages(DB& db, Corpus& corpus, uint64_t first_seq, uint64_t total, bool progress) {
  base::Context ctx = base::Context::Background();
  ApplyTime in_apply;
  for (uint64_t done = 0; done < total;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kPage, total - done));
    auto page = corpus.Page(first_seq + done, first_seq + done, n);
    changelog::Cursor cur{first_seq + done + n - 1, base::Bytes(32, 1)};
    auto start = Clock::now();
    CPUTime cpu = CPUSeconds();
    Must(db.Apply(ctx, page, cur));
    CPUTime after = CPUSeconds();
    in_apply.cpu += (after.user - cpu.user) + (after.sys - cpu.sys);
    in_apply.sys += after.sys - cpu.sys;
    in_apply.wall += Seconds(Clock::now() - start);
    done += n;
    if (progress && (done / kPage) % 25 == 0) {
      std::fprintf(stderr, "  %llu / %llu messages\n", static_cast<unsigned long long>(done),
                   static_cast<unsigned long long>(total));
    }
  }
  return in_apply;
}

struct Stats {
  double median_ms, p99_ms, min_ms;
};

template <typename F>
Stats Measure(int runs, F&& f) {
  std::vector<double> ms;
  f();  // warm the cache
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    ms.push_back(Seconds(Clock::now() - start) * 1000);
  }
  std::sort(ms.begin(), ms.end());
  size_t p99 = std::min(ms.size() - 1, static_cast<size_t>(std::ceil(ms.size() * 0.99)) - 1);
  return {ms[ms.size() / 2], ms[p99], ms.front()};
}

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

int TextMain(const std::string& dir, uint64_t count, bool merged);
int ReindexMain(const std::string& dir, uint64_t count);

int Main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* tmp = std::getenv("TMPDIR");
  std::string dir =
      argc > 1 ? argv[1] : std::string(tmp && *tmp ? tmp : "/tmp") + "/vellumark-statedb-bench";
  std::filesystem::create_directories(dir);
  base::Context ctx = base::Context::Background();

  const std::string mode = argc > 2 ? argv[2] : "";
  if (mode == "text" || mode == "text-merged") {
    return TextMain(dir, argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1'000'000,
                    mode == "text-merged");
  }
  if (mode == "reindex")
    return ReindexMain(dir, argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100'000);

  // 1. Apply throughput on a fresh database.
  if (mode != "search" && mode != "search-shuffled") {
    std::string path = dir + "/apply.db";
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    auto db = Must(DB::Open(path));
    Corpus corpus(1);
    const uint64_t kTotal = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100'000;
    ApplyTime t = ApplyMessages(*db, corpus, 1, kTotal, false);
    std::printf(
        "apply: %llu msg_added records in pages of %zu: %.2f s wall in Apply = %.0f "
        "records/s; %.2f CPU s (%.2f of them in the kernel) = %.0f records per CPU second\n",
        static_cast<unsigned long long>(kTotal), kPage, t.wall, kTotal / t.wall, t.cpu, t.sys,
        kTotal / t.cpu);
    Must(db->Close());
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  }

  if (mode == "apply") return 0;

  // 2. The million-message database, built once.
  const bool shuffled = mode == "search-shuffled";
  std::string big = dir + (shuffled ? "/million-shuffled.db" : "/million.db");
  constexpr uint64_t kMillion = 1'000'000;
  {
    auto db = Must(DB::Open(big));
    int64_t have = Must(db->MessageCountForAccount(ctx, "acct-1")) +
                   Must(db->MessageCountForAccount(ctx, "acct-2"));
    if (have != static_cast<int64_t>(kMillion)) {
      Must(db->Close());
      db.reset();
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(big + suffix);
      db = Must(DB::Open(big));
      std::fprintf(stderr, "building %s (1,000,000 messages)...\n", big.c_str());
      Corpus corpus(2, shuffled);
      ApplyTime t = ApplyMessages(*db, corpus, 1, kMillion, true);
      std::printf(
          "build: 1,000,000 msg_added records applied in %.1f s wall (%.0f records/s), "
          "%.1f CPU s (%.0f records per CPU second)\n",
          t.wall, kMillion / t.wall, t.cpu, kMillion / t.cpu);
    }
    // Fold the write-ahead log into the file so that its size is the database's.
    Conn c = db->Acquire();
    Must(c.Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  uint64_t bytes = FileSize(big) + FileSize(big + "-wal");
  std::printf("size: %.1f MiB for 1,000,000 messages (%.0f bytes per message)\n", bytes / 1048576.0,
              bytes / 1e6);

  auto db = Must(DB::Open(big));
  int64_t inbox = Must(db->MessageCountsByFolder(ctx)).Total["INBOX"];
  auto list = [&](const char* label, const std::string& folder, int64_t offset, int runs) {
    Stats s = Measure(runs, [&] {
      auto rows = Must(db->ListMessages(ctx, folder, 200, offset));
      if (rows.size() != 200) Die(base::Error::New("short page"));
    });
    std::printf(
        "ListMessages %-30s 200 rows: median %7.2f ms  p99 %7.2f ms  min %7.2f ms  (%d "
        "runs)\n",
        label, s.median_ms, s.p99_ms, s.min_ms, runs);
  };
  if (mode != "search" && mode != "search-shuffled") {
    std::printf("folders: INBOX holds %lld live messages\n", static_cast<long long>(inbox));
    list("(INBOX, first page)", "INBOX", 0, 300);
    list("(INBOX, offset 10,000)", "INBOX", 10'000, 100);
    list("(small folder, first page)", "Folder 7", 0, 300);
    list("(all folders, first page)", "", 0, 15);
  }

  // Search: the date walk (SearchMessages) against sorting every match (the plan it
  // replaced), on the same queries; both must return the same rows.
  Corpus words(2);
  auto search = [&](const std::string& query, int runs) {
    int64_t matches = 0;
    std::vector<MessageView> sorted;
    {
      Conn c = db->Acquire();
      Must(c.QueryRow("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH ?", {Text(query)},
                      [&](const Row& r) -> base::Status {
                        matches = r.Int(0);
                        return base::Ok();
                      }));
      sorted = Must(SearchBySorting(c, query, 100));
    }
    std::vector<MessageView> walked;
    {
      Conn c = db->Acquire();
      walked = Must(SearchNewestFirst(ctx, c, query, 100));
    }
    if (walked != sorted) Die(base::Errorf("search %q: the two plans disagree", query));
    Stats s = Measure(runs, [&] {
      Conn c = db->Acquire();
      Must(SearchNewestFirst(ctx, c, query, 100));
    });
    int old_runs = matches > 50'000 ? 3 : matches > 5'000 ? 10 : runs;
    Stats old = Measure(old_runs, [&] {
      Conn c = db->Acquire();
      Must(SearchBySorting(c, query, 100));
    });
    std::printf(
        "SearchNewestFirst %-22s %7lld matches, %3zu rows: median %7.2f ms  p99 %7.2f ms  "
        "(%d runs); sorting all matches: median %8.2f ms (%d runs)\n",
        ("\"" + query + "\"").c_str(), static_cast<long long>(matches), walked.size(), s.median_ms,
        s.p99_ms, runs, old.median_ms, old_runs);
  };
  // Word pairs from rare to very frequent (ranks in the vocabulary's frequency order).
  for (auto [a, b] : {std::pair{9000, 12000},
                      {900, 1500},
                      {150, 400},
                      {40, 90},
                      {10, 25},
                      {3, 1200},
                      {2, 5},
                      {0, 1}}) {
    search(words.WordAt(a) + " " + words.WordAt(b), 100);
  }
  search("sender:user42", 100);
  return 0;
}

// Search as the user types it on an archive whose message text is indexed on the
// device: about 4 KB of body text per message (words of the same vocabulary), built
// once per count and kept.
int TextMain(const std::string& dir, uint64_t count, bool merged) {
  base::Context ctx = base::Context::Background();
  std::string path = dir + "/text-" + std::to_string(count) + ".db";
  {
    auto db = Must(DB::Open(path));
    int64_t have = Must(db->MessageCountForAccount(ctx, "acct-1")) +
                   Must(db->MessageCountForAccount(ctx, "acct-2"));
    if (have != static_cast<int64_t>(count)) {
      Must(db->Close());
      db.reset();
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
      db = Must(DB::Open(path));
      std::fprintf(stderr, "building %s...\n", path.c_str());
      Corpus corpus(3);
      ApplyTime t = ApplyMessages(*db, corpus, 1, count, true);
      std::printf("build: %llu msg_added records applied in %.1f s wall (%.0f records/s)\n",
                  static_cast<unsigned long long>(count), t.wall, count / t.wall);
      Corpus bodies(4);
      double index_s = 0;
      uint64_t text_bytes = 0;
      constexpr uint64_t kBatch = 256;
      for (uint64_t done = 0; done < count; done += kBatch) {
        std::vector<std::pair<std::string, MessageText>> texts;
        for (uint64_t i = done; i < std::min(count, done + kBatch); ++i) {
          MessageText t;
          t.To = "Recipient " + bodies.Word() + " <r" + std::to_string(i % 997) + "@example.org>";
          if (i % 3 == 0) t.Cc = "cc" + std::to_string(i % 101) + "@example.net";
          if (i % 10 == 0) t.Filenames = bodies.Word() + "-report.pdf";
          // About 4 KB: ~600 words of 6-7 bytes.
          t.Body = bodies.Words(bodies.Uniform(450, 750));
          text_bytes += t.To.size() + t.Cc.size() + t.Filenames.size() + t.Body.size();
          texts.emplace_back(Corpus::UUID(i + 1), std::move(t));
        }
        auto start = Clock::now();
        Must(db->IndexMessageTexts(ctx, texts));
        index_s += Seconds(Clock::now() - start);
        if ((done / kBatch) % 400 == 0) {
          std::fprintf(stderr, "  text of %llu / %llu messages\n",
                       static_cast<unsigned long long>(done),
                       static_cast<unsigned long long>(count));
        }
      }
      std::printf(
          "text index: %llu messages, %.1f MiB of text indexed in %.1f s (%.0f messages/s, "
          "%.1f MiB/s)\n",
          static_cast<unsigned long long>(count), text_bytes / 1048576.0, index_s, count / index_s,
          text_bytes / 1048576.0 / index_s);
    }
    Conn c = db->Acquire();
    Must(c.Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  auto db = Must(DB::Open(path));
  if (merged) {
    // As the background pass leaves it once nothing is left to index.
    auto start = Clock::now();
    bool done = Must(db->MergeTextIndex(ctx, start + std::chrono::hours(1)));
    std::printf("merge of the full-text segments: %.1f s%s\n", Seconds(Clock::now() - start),
                done ? "" : " (not finished)");
    Conn c = db->Acquire();
    Must(c.Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  int64_t text_bytes = Must(db->TextIndexProgress(ctx)).TextBytes;
  uint64_t bytes = FileSize(path) + FileSize(path + "-wal");
  std::printf(
      "size: %.1f MiB for %llu messages with %.1f MiB of indexed (folded) text: %.2f x the "
      "text, %.0f bytes per message\n",
      bytes / 1048576.0, static_cast<unsigned long long>(count), text_bytes / 1048576.0,
      static_cast<double>(bytes) / static_cast<double>(text_bytes), bytes / double(count));
  {
    Conn c = db->Acquire();
    for (const char* t : {"messages", "messages_fts", "messages_text"}) {
      int64_t n = 0;
      // The message rows with their indexes; each full-text table with its shadow tables.
      std::string where = std::string(t) == "messages"
                              ? "name = 'messages' OR name LIKE 'idx_messages%' OR name = "
                                "'sqlite_autoindex_messages_1'"
                              : std::string("name LIKE '") + t + "%'";
      auto r = c.QueryRow("SELECT sum(pgsize) FROM dbstat WHERE " + where, {},
                          [&](const Row& row) -> base::Status {
                            n = row.Int(0);
                            return base::Ok();
                          });
      if (r) std::printf("  %-14s and its indexes/shadow tables: %.1f MiB\n", t, n / 1048576.0);
    }
  }

  Corpus words(3);
  auto search = [&](const char* label, const std::string& query, int runs, int64_t offset = 0) {
    SearchResult first = Must(db->Search(ctx, query, 100, offset));
    Stats s = Measure(runs, [&] { Must(db->Search(ctx, query, 100, offset)); });
    std::printf(
        "Search %-12s %-34s %8lld%s matches, %3zu rows: median %7.2f ms  p99 %7.2f ms  (%d runs)\n",
        label, ("\"" + query + "\"").c_str(), static_cast<long long>(first.Total),
        first.TotalCapped ? "+" : " ", first.Messages.size(), s.median_ms, s.p99_ms, runs);
  };
  for (int rank : {20000, 3000, 300, 40, 5, 0}) search("word", words.WordAt(rank), 50);
  for (auto [a, b] : {std::pair{3000, 9000}, {300, 1200}, {10, 25}, {0, 1}}) {
    search("two words", words.WordAt(a) + " " + words.WordAt(b), 30);
  }
  for (int rank : {3000, 300, 40}) {
    search("prefix", words.WordAt(rank).substr(0, 4), 30);
    search("prefix", words.WordAt(rank).substr(0, 3), 30);
  }
  search("phrase", "\"" + words.WordAt(3) + " " + words.WordAt(5) + "\"", 30);
  search("phrase", "\"" + words.WordAt(300) + " " + words.WordAt(400) + "\"", 30);
  search("operator", "from:user42", 50);
  search("operator", "to:r42", 50);
  search("operator", "filename:report " + words.WordAt(30), 30);
  search("operator", "has:attachment larger:100k", 20);
  search("operator", "folder:inbox after:2005-01-01 " + words.WordAt(300), 30);
  search("operator", words.WordAt(40) + " -" + words.WordAt(1), 30);
  search("page", words.WordAt(5), 20, 10'000);
  // Typing a word one letter at a time: the first results for each prefix.
  std::string w = words.WordAt(1500);
  for (size_t n = 2; n <= w.size(); ++n) search("typing", w.substr(0, n), 20);

  int64_t inbox = Must(db->MessageCountsByFolder(ctx)).Total["INBOX"];
  for (int64_t offset : {int64_t{0}, inbox / 2, inbox - 200}) {
    Stats s = Measure(50, [&] {
      auto rows = Must(db->ListMessages(ctx, "INBOX", 200, offset));
      if (rows.size() != 200) Die(base::Error::New("short page"));
    });
    std::printf("ListMessages INBOX (%lld) offset %-8lld 200 rows: median %7.2f ms  p99 %7.2f ms\n",
                static_cast<long long>(inbox), static_cast<long long>(offset), s.median_ms,
                s.p99_ms);
  }
  // The same folder one row per conversation (the corpus links nothing, and its
  // subjects rarely repeat: about one conversation per message).
  int64_t convs = Must(db->ListConversations(ctx, "INBOX", 1, 0)).Total;
  for (int64_t offset : {int64_t{0}, convs / 2, convs - 200}) {
    Stats s = Measure(50, [&] {
      auto page = Must(db->ListConversations(ctx, "INBOX", 200, offset));
      if (page.Rows.size() != 200) Die(base::Error::New("short page"));
    });
    std::printf(
        "ListConversations INBOX (%lld) offset %-8lld 200 rows: median %7.2f ms  p99 %7.2f ms\n",
        static_cast<long long>(convs), static_cast<long long>(offset), s.median_ms, s.p99_ms);
  }
  return 0;
}

// Re-indexing under load (see the header).
int ReindexMain(const std::string& dir, uint64_t count) {
  base::Context ctx = base::Context::Background();
  std::filesystem::create_directories(dir);
  std::string path = dir + "/reindex-" + std::to_string(count) + ".db";
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  auto db = Must(DB::Open(path));
  Corpus corpus(5);
  ApplyMessages(*db, corpus, 1, count, false);
  std::printf("archive: %llu messages without text\n", static_cast<unsigned long long>(count));
  Corpus bodies(6);
  std::mutex bodies_mu;
  auto text_of = [&](uint64_t i) {
    std::lock_guard lock(bodies_mu);
    MessageText t;
    t.To = "Recipient " + bodies.Word() + " <r" + std::to_string(i % 997) + "@example.org>";
    t.Body = bodies.Words(bodies.Uniform(450, 750));
    return t;
  };
  Corpus words(5);
  const std::string frequent = words.WordAt(3), rare = words.WordAt(3000);
  // The interface's requests, each timed.
  struct Op {
    const char* name;
    std::function<void()> run;
    std::vector<double> ms;
  };
  std::vector<Op> ops = {
      {"ListMessages INBOX first page", [&] { Must(db->ListMessages(ctx, "INBOX", 200, 0)); }, {}},
      {"ListMessages INBOX middle page",
       [&] { Must(db->ListMessages(ctx, "INBOX", 200, static_cast<int64_t>(count / 5))); },
       {}},
      {"Search frequent word", [&] { Must(db->Search(ctx, frequent, 100, 0)); }, {}},
      {"Search rare word", [&] { Must(db->Search(ctx, rare, 100, 0)); }, {}},
      {"Search prefix", [&] { Must(db->Search(ctx, frequent.substr(0, 3), 100, 0)); }, {}},
  };
  auto report = [&](const char* when) {
    for (Op& op : ops) {
      std::sort(op.ms.begin(), op.ms.end());
      if (op.ms.empty()) continue;
      size_t p99 =
          std::min(op.ms.size() - 1, static_cast<size_t>(std::ceil(op.ms.size() * 0.99)) - 1);
      std::printf("  %-32s %s: median %7.2f ms  p99 %7.2f ms  max %7.2f ms  (%zu runs)\n", op.name,
                  when, op.ms[op.ms.size() / 2], op.ms[p99], op.ms.back(), op.ms.size());
      op.ms.clear();
    }
  };
  auto sample = [&] {
    for (Op& op : ops) {
      auto start = Clock::now();
      op.run();
      op.ms.push_back(Seconds(Clock::now() - start) * 1000);
    }
  };
  // Archiving: pages of 256 new messages, their text noted first (as archiving indexes
  // right after the upload) and moved into the index when the records apply.
  uint64_t next_msg = count + 1, next_seq = count + 1;
  auto archive_page = [&] {
    constexpr size_t kArchivePage = 256;
    std::vector<std::pair<std::string, MessageText>> texts;
    for (size_t i = 0; i < kArchivePage; ++i) {
      texts.emplace_back(Corpus::UUID(next_msg + i), text_of(next_msg + i));
    }
    Must(db->IndexMessageTexts(ctx, texts));
    auto page = corpus.Page(next_seq, next_msg, kArchivePage);
    Must(db->Apply(ctx, page, changelog::Cursor{next_seq + kArchivePage - 1, base::Bytes(32, 1)}));
    next_msg += kArchivePage;
    next_seq += kArchivePage;
    return kArchivePage;
  };

  // Idle: the interface alone, then archiving alone.
  for (int i = 0; i < 40; ++i) sample();
  report("idle      ");
  auto idle_start = Clock::now();
  uint64_t idle_archived = 0;
  for (int i = 0; i < 8; ++i) idle_archived += archive_page();
  const double idle_rate = static_cast<double>(idle_archived) / Seconds(Clock::now() - idle_start);
  std::printf("  archiving (text and records) on an idle database: %.0f messages/s\n", idle_rate);

  // The background pass, as the device runs it, with archiving and the interface beside it.
  std::atomic<bool> done{false};
  std::atomic<uint64_t> indexed{0};
  double pass_s = 0;
  std::thread pass([&] {
    auto start = Clock::now();
    int64_t below = INT64_MAX;
    for (;;) {
      auto todo = Must(db->MessagesWithoutText(ctx, below, 32));
      if (todo.empty()) break;
      std::vector<std::pair<std::string, MessageText>> texts;
      for (const UnindexedMessage& m : todo) texts.emplace_back(m.UUID, text_of(m.Rowid));
      indexed += static_cast<uint64_t>(Must(db->IndexMessageTexts(ctx, texts)));
      below = todo.back().Rowid;
    }
    pass_s = Seconds(Clock::now() - start);
    done = true;
  });
  uint64_t busy_archived = 0;
  double busy_archive_s = 0;
  std::thread archiver([&] {
    while (!done) {
      auto start = Clock::now();
      busy_archived += archive_page();
      busy_archive_s += Seconds(Clock::now() - start);
      // New mail arrives at a fraction of the idle rate: a page a second.
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  // A user browsing and searching: one request every 100 ms, in turn.
  for (size_t i = 0; !done; ++i) {
    Op& op = ops[i % ops.size()];
    auto start = Clock::now();
    op.run();
    op.ms.push_back(Seconds(Clock::now() - start) * 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  pass.join();
  archiver.join();
  std::printf("  background pass: %llu messages in %.1f s (%.0f messages/s)\n",
              static_cast<unsigned long long>(indexed.load()), pass_s,
              static_cast<double>(indexed.load()) / pass_s);
  std::printf(
      "  archiving meanwhile: %llu messages at %.0f messages/s while busy (%.0f %% of idle)\n",
      static_cast<unsigned long long>(busy_archived),
      static_cast<double>(busy_archived) / busy_archive_s,
      100.0 * static_cast<double>(busy_archived) / busy_archive_s / idle_rate);
  report("re-index  ");
  return 0;
}

}  // namespace vellumark::statedb

int main(int argc, char** argv) { return vellumark::statedb::Main(argc, argv); }
