// Figures of decoding a hostile-sized log page reply (a JSON array just under the reply
// limit, of real-sized records and of empty elements): peak resident memory and time of
// the record-by-record decoder, and of the decoding of the whole parsed document for
// comparison. Each runs in a child process
// of its own so that the peaks do not mix.
//
// Usage: pull_decode_bench [--mib=N] (the reply's size, default 120)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/json.h"
#include "proto/api.h"

using namespace vellumark;

namespace {

std::string Reply(size_t mib) {
  // Records as a server stores them: a 1 KiB payload each, other fields typical.
  std::string payload(1368, 'A');
  std::string rec_head = R"({"seq":)";
  std::string rec_tail =
      R"(,"record_uuid":"0b9a3c5e-8f1d-4b7a-9c2e-3d4f5a6b7c8d","op":"msg_added",)"
      R"("prev_hash":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
      R"("payload_hash":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
      R"("created_device_id":"AAAAAAAAAAAAAAAA","payload_ciphertext":")" +
      payload +
      R"(","device_signature":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="})";
  std::string out = R"({"records":[)";
  uint64_t seq = 1;
  while (out.size() < mib << 20) {
    if (seq > 1) out += ',';
    out += rec_head + std::to_string(seq++) + rec_tail;
  }
  out += R"(],"high_water":)" + std::to_string(seq - 1) + "}";
  return out;
}

long PeakKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void Run(const char* name, const std::string& text, bool whole) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    long before = PeakKiB();
    auto start = std::chrono::steady_clock::now();
    size_t n = 0;
    if (whole) {
      auto j = base::ParseJSON(text);
      proto::LogPullResponse v;
      if (j && proto::FromJSON(*j, &v)) n = v.Records.size();
    } else {
      auto v = proto::Decode<proto::LogPullResponse>(text);
      if (v) n = v->Records.size();
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-28s %8zu records  peak RSS %7.1f MiB (text and generator %6.1f MiB)  %.2f s\n",
                name, n, PeakKiB() / 1024.0, before / 1024.0, secs);
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 120;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--mib=", 6) == 0) mib = std::strtoul(argv[i] + 6, nullptr, 10);
  }
  {
    std::string text = Reply(mib);
    std::printf("log page reply of records: %.1f MiB of JSON\n", text.size() / 1048576.0);
    Run("record by record", text, false);
    Run("whole document", text, true);
  }
  // A hostile reply: millions of empty elements, the parsed form's worst case.
  std::string tiny = R"({"records":[{})";
  while (tiny.size() < mib << 20) tiny += ",{}";
  tiny += R"(],"high_water":1})";
  std::printf("log page reply of empty elements: %.1f MiB of JSON\n", tiny.size() / 1048576.0);
  Run("record by record", tiny, false);
  // The whole document of this is some 100 times its text: compared on 8 MiB only.
  std::string small = R"({"records":[{})";
  while (small.size() < (size_t{8} << 20)) small += ",{}";
  small += R"(],"high_water":1})";
  std::printf("the same, 8 MiB of it:\n");
  Run("whole document", small, true);
  return 0;
}
