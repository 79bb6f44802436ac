// Stores and reads back files through the local API against the archive server binary on
// loopback. For each size: the streamed upload (/uploadFileStream, the body read from a
// generator as it is sealed and sent), the Base64 upload (/uploadFile, up to the size
// given by --base64-max; its JSON body is capped at 256 MiB) and the read back
// (/saveFile into a Downloads folder, checked against the source's SHA-256). Figures:
// wall time, MB/s (10^6 bytes of plaintext per second), and this process's peak
// resident memory during the phase (the kernel's high-water mark, reset before each
// phase). The archive server runs as a process of its own, so its memory is not counted.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/bytes.h"
#include "base/json.h"
#include "base/process_testing.h"
#include "crypto/stream.h"
#include "desktop/internal/clientapi/service.h"
#include "desktop/internal/keychain/keychain.h"

namespace {

using namespace vellumark;
using Clock = std::chrono::steady_clock;

// Suffixes are decimal, matching the MB/s figures: "200M" is 200,000,000 bytes, not 200 MiB. A
// plain number is bytes, and text without a number makes std::stoll throw.
int64_t ParseSize(std::string_view s) {
  int64_t mult = 1;
  if (!s.empty() && (s.back() == 'K' || s.back() == 'M' || s.back() == 'G')) {
    mult = s.back() == 'K' ? 1000 : s.back() == 'M' ? 1000 * 1000 : 1000 * 1000 * 1000;
    s.remove_suffix(1);
  }
  return std::stoll(std::string(s)) * mult;
}

// Rounds to whole units, for display only: 1,400,000 prints as "1 MB", while 999,999 prints as
// "999999 B".
std::string Human(int64_t n) {
  char buf[32];
  if (n >= 1000 * 1000 * 1000) {
    std::snprintf(buf, sizeof buf, "%.0f GB", n / 1e9);
  } else if (n >= 1000 * 1000) {
    std::snprintf(buf, sizeof buf, "%.0f MB", n / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  }
  return buf;
}

// Peak resident memory since the last reset, in MiB.
double PeakRSSMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // The kernel gives this figure in kB, and std::stod skips the leading blanks and stops at the
    // unit: 204800 kB becomes 200 MiB. The function returns -1 if the line is absent.
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}
// Writing 5 sets the high-water mark back to the current resident size, not to zero, so memory
// still held counts in the next phase too. The temporary stream flushes and closes at the end of
// the statement.
void ResetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Pseudo-random content: a 1 MiB block whose first 16 bytes carry the block's index and
// a per-file tag, so every MiB and every file differs.
class Content {
 public:
  // The tag seeds the generator, so a given tag gives the same block each time.
  Content(int64_t size, uint64_t tag) : size_(size), tag_(tag), block_(1 << 20) {
    std::mt19937_64 rng(tag);
    for (auto& b : block_) b = static_cast<uint8_t>(rng());
  }
  // Fills `out` with the bytes at `offset`.
  void At(int64_t offset, std::span<uint8_t> out) {
    // Works block by block, stamping the index and tag into the one shared block before copying
    // from it. For 20 bytes at offset 1,048,570 it copies 6 bytes from the end of block 0, then 14
    // from the start of block 1. The result depends only on offset and tag, but block_ is
    // rewritten on the way, so one Content must not serve two threads at once. Offsets are not
    // checked against size_.
    size_t done = 0;
    while (done < out.size()) {
      int64_t pos = offset + static_cast<int64_t>(done);
      uint64_t index = static_cast<uint64_t>(pos) >> 20;
      size_t in_block = static_cast<size_t>(pos & ((1 << 20) - 1));
      std::memcpy(block_.data(), &index, 8);
      std::memcpy(block_.data() + 8, &tag_, 8);
      size_t n = std::min(out.size() - done, block_.size() - in_block);
      std::memcpy(out.data() + done, block_.data() + in_block, n);
      done += n;
    }
  }
  // Hashes the content in 1 MiB pieces, the last one shorter, so even a 1 GB source is not held in
  // memory whole.
  std::array<uint8_t, 32> Hash() {
    crypto::Sha256Stream h;
    std::vector<uint8_t> buf(1 << 20);
    for (int64_t at = 0; at < size_; at += static_cast<int64_t>(buf.size())) {
      size_t n = static_cast<size_t>(std::min<int64_t>(size_ - at, buf.size()));
      At(at, std::span(buf).first(n));
      h.Update(base::ByteView(buf.data(), n));
    }
    return h.Final();
  }
  int64_t size() const { return size_; }

 private:
  int64_t size_;
  uint64_t tag_;
  std::vector<uint8_t> block_;
};

class ContentReader final : public cloudapi::Reader {
 public:
  explicit ContentReader(Content& c) : c_(c) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // At the end this is 0, and the zero-length read tells the caller that the body is over. The
    // position does not rewind, so each upload needs a new reader.
    size_t n = static_cast<size_t>(std::min<int64_t>(c_.size() - at_, buf.size()));
    c_.At(at_, buf.first(n));
    at_ += static_cast<int64_t>(n);
    return n;
  }

 private:
  // Borrowed: the Content must outlive the reader.
  Content& c_;
  int64_t at_ = 0;
};

// The server binary of this build on loopback, on an unlimited quota.
struct ServerProcess {
  base::testing::ChildServer child;
  std::string url;

  bool Start(const std::string& data) {
    // The server picks its own port, and Start hands back the resulting URL; an empty one means it
    // did not start.
    url = child.Start(
        {VL_SERVER_BIN, "--listen", "127.0.0.1:0", "--data", data, "--quota-bytes", "0"});
    return !url.empty();
  }
  ~ServerProcess() { child.Stop(SIGTERM); }
};

// Calls the handler as a plain function, so no HTTP connection lies between the benchmark and the
// local API.
clientapi::Response Post(const clientapi::Handler& h, const std::string& path,
                         const std::string& body) {
  clientapi::Request r;
  r.method = "POST";
  r.path = path;
  r.body = body;
  return h(r);
}

// The rate uses plaintext bytes: 100,000,000 bytes in 0.5 s is 200 MB/s. The flush shows each row
// at once even when output goes to a pipe.
void Row(const char* phase, int64_t size, double secs, double rss, const char* note = "") {
  std::printf("  %-22s %8s  %8.2f s  %9.1f MB/s  peak RSS %8.1f MiB %s\n", phase,
              Human(size).c_str(), secs, size / 1e6 / secs, rss, note);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes = {1000 * 1000, 100 * 1000 * 1000, 1000 * 1000 * 1000};
  // Base64 turns 3 bytes into 4, so 200,000,000 bytes become 266,666,668 characters, just under
  // the 268,435,456 of the 256 MiB cap.
  int64_t base64_max = 200 * 1000 * 1000;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.rfind("--sizes=", 0) == 0) {
      sizes.clear();
      std::string list(a.substr(8));
      size_t at = 0;
      while (at <= list.size()) {
        size_t comma = list.find(',', at);
        // On the last item `comma` is npos and substr stops at the end of the text. "1M,100M"
        // yields "1M", then "100M" from position 3.
        sizes.push_back(ParseSize(list.substr(at, comma - at)));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
    } else if (a.rfind("--base64-max=", 0) == 0) {
      base64_max = ParseSize(a.substr(13));
    } else {
      std::fprintf(stderr, "usage: filespace_bench [--sizes=1M,100M,1G] [--base64-max=200M]\n");
      return 2;
    }
  }

  std::string tmpl = (std::filesystem::temp_directory_path() / "vl-fsbench-XXXXXX").string();
  // mkdtemp writes the final name over the X's in place, so it needs the string's own buffer.
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  std::filesystem::path dir = tmpl;
  std::filesystem::create_directories(dir / "home" / "Downloads");
  std::filesystem::create_directories(dir / "run");
  // A runtime directory must be accessible to its owner only, so the default permissions are
  // replaced.
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  // Both variables are set before the service exists, so it works in the temporary folder and not
  // in the user's own.
  setenv("HOME", (dir / "home").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  int status = 0;
  {
    // Declared first in this block and so destroyed last, after the service, database and client
    // that depend on it. The block ends before the folder is removed.
    ServerProcess server;
    if (!server.Start((dir / "server").string())) {
      std::fprintf(stderr, "filespace_bench: server did not start\n");
      return 1;
    }
    auto client = cloudapi::Client::New(server.url);
    auto db = statedb::DB::Open((dir / "state.db").string());
    if (!client || !db) return 1;
    keychain::MemStore ks;
    clientapi::ServiceConfig cfg;
    cfg.Client = client->get();
    cfg.DB = db->get();
    cfg.Keychain = &ks;
    cfg.ServerURL = server.url;
    auto svc = clientapi::Service::New(cfg);
    clientapi::Handler h = svc->Handler();
    auto onboard = Post(h, "/onboard", R"({"Email":"bench@example.org","Password":"bench pw 1"})");
    if (onboard.status != 200) {
      std::fprintf(stderr, "filespace_bench: onboard: %s\n", onboard.body.c_str());
      return 1;
    }
    std::printf("filespace_bench: server %s, %u processors, load %s\n", server.url.c_str(),
                std::thread::hardware_concurrency(),
                [] {
                  std::ifstream f("/proc/loadavg");
                  std::string l;
                  std::getline(f, l);
                  return l;
                }()
                    .c_str());
    uint64_t tag = 0;
    for (int64_t size : sizes) {
      // A new tag per entry keeps files distinct even when a size is listed twice.
      Content content(size, ++tag);
      // Hashed before the peak is reset and the clock starts, so it costs the upload figures
      // nothing.
      auto want = content.Hash();
      std::printf("%s\n", Human(size).c_str());

      // Streamed upload.
      ResetPeakRSS();
      clientapi::Request req;
      req.method = "POST";
      req.path = "/uploadFileStream";
      // Size must equal what the reader delivers; both come from `size`.
      req.query = "Name=bench.bin&Mime=application%2Foctet-stream&Size=" + std::to_string(size);
      req.bodyStream = std::make_shared<ContentReader>(content);
      auto t0 = Clock::now();
      auto up = h(req);
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      if (up.status != 200) {
        std::printf("  streamed upload failed: %d %s", up.status, up.body.c_str());
        // The remaining phases for this size are skipped, since the read back needs the stored
        // file's id. Later sizes still run, and the exit status stays 1.
        status = 1;
        continue;
      }
      Row("streamed upload", size, secs, PeakRSSMiB());
      auto reply = base::ParseJSON(up.body);
      std::string id = (*reply)["file"]["uuid"].get<std::string>();

      // Read back into Downloads.
      ResetPeakRSS();
      t0 = Clock::now();
      auto saved =
          Post(h, "/saveFile", base::EncodeJSON(base::Json{{"Uuid", id}, {"Name", "bench.bin"}}));
      secs = std::chrono::duration<double>(Clock::now() - t0).count();
      if (saved.status != 200) {
        std::printf("  read back failed: %d %s", saved.status, saved.body.c_str());
        status = 1;
        continue;
      }
      std::string path = (*base::ParseJSON(saved.body))["path"].get<std::string>();
      // Taken before the check below, whose buffer and hashing belong to neither the peak nor the
      // time.
      double rss = PeakRSSMiB();
      {
        crypto::Sha256Stream hs;
        std::ifstream f(path, std::ios::binary);
        std::vector<char> buf(1 << 20);
        // The last read comes up short and ends the loop, so gcount, not the buffer size, says how
        // much to hash. It can be 0 when the length is a multiple of 1 MiB.
        while (f) {
          f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
          hs.Update(base::ByteView(reinterpret_cast<uint8_t*>(buf.data()),
                                   static_cast<size_t>(f.gcount())));
        }
        bool same = hs.Final() == want;
        Row("read back (/saveFile)", size, secs, rss, same ? "bytes match" : "BYTES DIFFER");
        if (!same) status = 1;
      }
      std::filesystem::remove(path);

      // Base64 upload of the same content (a forced duplicate), within the JSON body cap.
      if (size > base64_max) {
        std::printf("  %-22s %8s  skipped: its JSON body would pass the 256 MiB request limit\n",
                    "Base64 upload", Human(size).c_str());
        continue;
      }
      // Reset before the body is built, so the peak covers the plaintext, its Base64 text and the
      // JSON; the clock starts only once they are ready.
      ResetPeakRSS();
      std::string body;
      {
        std::vector<uint8_t> plain(static_cast<size_t>(size));
        content.At(0, plain);
        body = base::EncodeJSON(base::Json{
            {"Name", "bench-b64.bin"}, {"DataB64", base::Base64Encode(plain)}, {"Force", true}});
      }
      t0 = Clock::now();
      auto b64 = Post(h, "/uploadFile", body);
      secs = std::chrono::duration<double>(Clock::now() - t0).count();
      // Swapping with an empty string gives the memory back, which clear() need not do.
      std::string().swap(body);
      if (b64.status != 200) {
        std::printf("  Base64 upload failed: %d %s", b64.status, b64.body.substr(0, 300).c_str());
        status = 1;
        continue;
      }
      Row("Base64 upload", size, secs, PeakRSSMiB(), "(peak includes the request text)");
    }
    // Shut down while the database, client and server it uses are still alive.
    svc->Shutdown();
  }
  std::filesystem::remove_all(dir);
  return status;
}
