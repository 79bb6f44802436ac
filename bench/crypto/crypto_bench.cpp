// Throughput of sealing, opening and record verification next to the raw primitives on
// the same inputs, and the master-key derivation next to the argon2 command-line tool.
// Prints one table; asserts nothing.
//
//   crypto_bench [--quick|--kdf]   --quick: shorter runs, no Argon2id rows;
//                                  --kdf: only the Argon2id rows
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <sodium.h>

#include "base/bytes.h"
#include "crypto/crypto.h"
#include "crypto/internal.h"
#include "crypto/record.h"
#include "desktop/internal/changelog/changelog.h"

using namespace vellumark;
using Clock = std::chrono::steady_clock;

namespace {

// Shortest timed run of one operation and number of rounds per comparison. With both sides
// measured, a comparison takes at least 2 x 5 x 0.4 = 4 seconds; --quick lowers that to 0.4.
double g_min_seconds = 0.4;
int g_rounds = 5;

// Runs `op` repeatedly for at least g_min_seconds and returns operations per second.
double Rate(const std::function<void()>& op) {
  op();  // warm up
  size_t n = 0;
  auto start = Clock::now();
  double elapsed = 0;
  do {
    // The clock is read once per eight calls, so that its cost hardly weighs on short operations.
    // A slow operation still runs eight times, even if the first call already exceeds the minimum.
    for (int i = 0; i < 8; ++i) op();
    n += 8;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < g_min_seconds);
  // Divides by the time really spent and not by the minimum, so overshooting the target does not
  // distort the rate.
  return n / elapsed;
}

// Best rate of each of two operations over several alternating rounds, so that load from
// other processes on the machine affects both alike.
std::pair<double, double> Compare(const std::function<void()>& ours,
                                  const std::function<void()>& raw) {
  // The maximum is kept because outside load can only slow a run down, which makes the fastest
  // round the closest to the true cost.
  double best_ours = 0, best_raw = 0;
  for (int r = 0; r < g_rounds; ++r) {
    best_raw = std::max(best_raw, Rate(raw));
    best_ours = std::max(best_ours, Rate(ours));
  }
  return {best_ours, best_raw};
}

// The last column is our rate as a share of the raw one, so 100% means no overhead. Flushing makes
// each row appear as soon as it is measured, even through a pipe.
void Row(const char* what, const char* unit, double ours, double raw) {
  std::printf("%-44s %12.1f %12.1f %-14s %7.1f%%\n", what, ours, raw, unit, 100.0 * ours / raw);
  std::fflush(stdout);
}

void SealOpenRows() {
  const base::Bytes adk = *crypto::NewADK();
  const std::string id = "5e0c7a2b-9d41-4f3e-8b6a-1c2d3e4f5a6b";
  // The raw calls authenticate this header as associated data, so they do that work too and not
  // just the encryption of the body.
  const base::Bytes header = *crypto::internal::EncodeHeader(1, crypto::kKindMsg, id);
  // The fixed key and nonce serve only the raw calls, which thereby skip any key setup or random
  // draw per object.
  const base::Bytes key(32, 0x5a), nonce(24, 0x11);
  for (size_t size : {size_t{4} << 10, size_t{64} << 10, size_t{1} << 20}) {
    base::Bytes plain(size);
    randombytes_buf(plain.data(), plain.size());
    // Encryption appends the tag to the ciphertext, so the output buffer is larger than the input
    // by kTagSize.
    base::Bytes raw_out(size + crypto::kTagSize), raw_plain(size);
    base::Bytes blob = *crypto::Seal(crypto::kKindMsg, id, plain, adk);
    // Gives the raw decryption below something valid to open. The raw side of the seal comparison
    // rewrites this buffer with the same key, nonce and input, and so with the same bytes. The
    // comparison with random nonces must stay after the open one, because it leaves a ciphertext
    // here that the fixed nonce cannot open.
    crypto_aead_xchacha20poly1305_ietf_encrypt(raw_out.data(), nullptr, plain.data(), size,
                                               header.data(), header.size(), nullptr, nonce.data(),
                                               key.data());
    auto seal = Compare(
        [&] {
          auto r = crypto::Seal(crypto::kKindMsg, id, plain, adk);
          // A failing call may return early and would show up as a high rate, so the run ends
          // instead.
          if (!r) std::abort();
        },
        [&] {
          crypto_aead_xchacha20poly1305_ietf_encrypt(raw_out.data(), nullptr, plain.data(), size,
                                                     header.data(), header.size(), nullptr,
                                                     nonce.data(), key.data());
        });
    auto open = Compare(
        [&] {
          auto r = crypto::Open(crypto::kKindMsg, id, blob, adk);
          if (!r) std::abort();
        },
        [&] {
          if (crypto_aead_xchacha20poly1305_ietf_decrypt(
                  raw_plain.data(), nullptr, nullptr, raw_out.data(), raw_out.size(), header.data(),
                  header.size(), nonce.data(), key.data()) != 0) {
            std::abort();
          }
        });
    // The floor for a sealed object of this format: the AEAD with a nonce drawn from the
    // kernel, as every seal must.
    auto nonce_floor = Compare(
        [&] {
          uint8_t n[crypto::kNonceSize];
          if (!crypto::RandomFill(n)) std::abort();
          crypto_aead_xchacha20poly1305_ietf_encrypt(raw_out.data(), nullptr, plain.data(), size,
                                                     header.data(), header.size(), nullptr, n,
                                                     key.data());
        },
        [&] {
          crypto_aead_xchacha20poly1305_ietf_encrypt(raw_out.data(), nullptr, plain.data(), size,
                                                     header.data(), header.size(), nullptr,
                                                     nonce.data(), key.data());
        });
    // Sealing many objects under one ADK through ObjectCipher (key extraction done once).
    const crypto::ObjectCipher cipher = *crypto::ObjectCipher::New(adk);
    auto cipher_seal = Compare(
        [&] {
          auto r = cipher.Seal(crypto::kKindMsg, id, plain);
          if (!r) std::abort();
        },
        [&] {
          crypto_aead_xchacha20poly1305_ietf_encrypt(raw_out.data(), nullptr, plain.data(), size,
                                                     header.data(), header.size(), nullptr,
                                                     nonce.data(), key.data());
        });
    // Rates use megabytes of 1,000,000 bytes although the labels are binary: a 4 KiB object is
    // 0.004096 MB, so 500,000 operations per second print as 2048 MB/s.
    double mb = size / 1e6;
    std::string label = size >= (1 << 20) ? std::to_string(size >> 20) + " MiB"
                                          : std::to_string(size >> 10) + " KiB";
    Row(("Seal " + label).c_str(), "MB/s", seal.first * mb, seal.second * mb);
    Row(("Open " + label).c_str(), "MB/s", open.first * mb, open.second * mb);
    Row(("  ObjectCipher::Seal " + label).c_str(), "MB/s", cipher_seal.first * mb,
        cipher_seal.second * mb);
    // Here the first column is the raw AEAD with a fresh nonce and the second the same call with a
    // fixed one, so the percentage shows what the random draw alone costs. The Seal rows can be
    // judged against it.
    Row(("  raw AEAD + kernel nonce " + label).c_str(), "MB/s", nonce_floor.first * mb,
        nonce_floor.second * mb);
  }
}

// Builds one valid chain of 256 signed records up front, then times checking the whole batch
// against checking the bare signatures.
void VerifyRows() {
  const base::Bytes adk = *crypto::NewADK();
  base::Bytes pub(32), priv(64);
  crypto_sign_keypair(pub.data(), priv.data());
  const std::vector<crypto::DeviceKey> trusted = {{"bench-device-01", pub}};
  const size_t kRecords = 256;
  // A typical msg_added payload: a few hundred bytes of JSON.
  const std::string payload =
      R"({"msg_uuid":"5e0c7a2b-9d41-4f3e-8b6a-1c2d3e4f5a6b","account_uuid":"8f14e45f-ceea-4e7a-)"
      R"(9d2b-1c3d5e7f9a0b","folder":"INBOX","rfc822_message_id":"<CAF=abc@mail.example>",)"
      R"("subject":"Raport lunar","sender":"Ana Pop <ana@exemplu.ro>","snippet":"Bună ziua, )"
      R"(vă trimit raportul pe luna trecută ...","sent_at":1760000000,"size_ciphertext":48211,)"
      R"("has_attachment":true})";
  std::vector<proto::RecordEnvelope> envs;
  base::Bytes prev = crypto::GenesisHash();
  for (size_t i = 0; i < kRecords; ++i) {
    // Each record is made with the hash of the one before it, starting from the genesis hash, so
    // the records have to be built in order.
    auto env =
        changelog::Make(priv, "bench-device-01", "msg_added", {adk, prev, base::AsBytes(payload)});
    // Numbers run from 1 to 256. The verification below is given 1 and the genesis hash as its
    // starting point, which must fit the first record.
    env->Seq = i + 1;
    prev = *changelog::ChainHash(*env);
    envs.push_back(std::move(*env));
  }
  std::vector<base::Bytes> signed_bytes;
  for (const auto& e : envs) {
    // The signed bytes are assembled outside the timed part. The raw side therefore measures
    // Ed25519 alone, and everything else VerifyAndDecrypt does lowers its percentage.
    signed_bytes.push_back(crypto::SignedBytes({e.Seq,
                                                e.RecordUUID,
                                                e.Op,
                                                e.PrevHash,
                                                e.PayloadHash,
                                                e.CreatedDeviceID,
                                                e.PayloadCiphertext,
                                                {}}));
  }
  const base::Bytes genesis = crypto::GenesisHash();
  auto r = Compare(
      [&] {
        auto v = changelog::VerifyAndDecrypt(envs, 1, genesis, trusted, adk);
        // The size check makes sure that the whole batch was processed, since a shorter result
        // would look faster than it is.
        if (!v || v->Records.size() != kRecords) std::abort();
      },
      [&] {
        for (size_t i = 0; i < kRecords; ++i) {
          if (crypto_sign_verify_detached(envs[i].DeviceSignature.data(), signed_bytes[i].data(),
                                          signed_bytes[i].size(), pub.data()) != 0) {
            std::abort();
          }
        }
      });
  // One operation covers a full batch, so rates are multiplied by 256: 10 batches per second print
  // as 2560 records.
  Row("VerifyAndDecrypt vs Ed25519 verify (256/batch)", "records/s", r.first * kRecords,
      r.second * kRecords);
}

// Counts the CPU time of all threads in this process, so a derivation spread over several threads
// shows its full cost here while its wall time is shorter.
double CPUSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The negative defaults mean "not measured"; KDFRows tests for them before using a result.
struct KDFTiming {
  double wall = -1;  // seconds of wall-clock time for one derivation
  double cpu = -1;   // seconds of CPU time (all threads) for one derivation
};

// One derivation by the argon2 tool. The tool hashes, then verifies (a second full
// derivation), and prints the CPU time of the first; its wall time is halved.
KDFTiming Argon2Tool(const crypto::KDFParams& p) {
  // printf %s sends the password without a newline, which would otherwise be hashed with it.
  // Password and salt must stay identical to those in KDFRows, or the two sides derive different
  // keys. Both output streams are merged so that one loop can read them.
  std::string cmd =
      "printf %s 'correct horse battery staple' | argon2 "
      "vellumark-bench-salt-0123456789a -id -t " +
      std::to_string(p.TimeCost) + " -k " + std::to_string(p.MemoryKiB) + " -p " +
      std::to_string(p.Parallelism) + " -l 32 2>&1";
  KDFTiming t;
  auto start = Clock::now();
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return t;
  char line[256];
  bool verified = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    double s;
    // Accepts a line only if it mentions seconds and starts with a number, as in "0.812 seconds",
    // which skips the tool's other output.
    if (std::strstr(line, " seconds") != nullptr && std::sscanf(line, "%lf", &s) == 1) t.cpu = s;
    if (std::strstr(line, "Verification ok") != nullptr) verified = true;
  }
  // A missing tool makes the shell return a non-zero status, and the empty braces then yield -1
  // for both times.
  if (pclose(f) != 0 || !verified) return {};
  // The clock is read after pclose, so the total spans both derivations and the process startup:
  // 3.0 s in total counts as 1.5 s.
  t.wall = std::chrono::duration<double>(Clock::now() - start).count() / 2;
  return t;
}

void KDFRows() {
  const crypto::KDFParams p = crypto::kDefaultKDFParams;
  const base::Bytes salt = base::ToBytes("vellumark-bench-salt-0123456789a");
  // Starts at a huge value so that the first measurement always replaces it. Wall and CPU minima
  // are kept separately and may come from different rounds.
  KDFTiming ours{1e9, 1e9}, tool{1e9, 1e9};
  for (int r = 0; r < 3; ++r) {
    KDFTiming t = Argon2Tool(p);
    // Without the tool there is nothing to compare with, so neither row is printed and our own
    // derivation is not run.
    if (t.wall < 0 || t.cpu < 0) {
      std::printf("argon2 tool not available\n");
      return;
    }
    tool.wall = std::min(tool.wall, t.wall);
    tool.cpu = std::min(tool.cpu, t.cpu);
    double cpu0 = CPUSeconds();
    auto start = Clock::now();
    // Uses the same password, salt and parameters as the tool's run just before. Alternating the
    // two in each round exposes both to similar load.
    auto mk = crypto::DeriveMasterKey(base::AsBytes("correct horse battery staple"), salt, p);
    if (!mk) {
      std::printf("DeriveMasterKey: %s\n", mk.error().Text().c_str());
      std::abort();
    }
    ours.wall = std::min(ours.wall, std::chrono::duration<double>(Clock::now() - start).count());
    ours.cpu = std::min(ours.cpu, CPUSeconds() - cpu0);
  }
  // Lower is better in these two rows, so the last column is raw / ours.
  std::printf("%-44s %12.3f %12.3f %-14s %7.1f%%\n", "DeriveMasterKey 256 MiB t=3 p=4, wall",
              ours.wall, tool.wall, "s", 100.0 * tool.wall / ours.wall);
  // Times are divided the other way round here: 0.9 s for the tool against 0.6 s for ours prints
  // as 150%. The label is fixed text, so it has to be edited whenever the default parameters
  // change.
  std::printf("%-44s %12.3f %12.3f %-14s %7.1f%%\n", "DeriveMasterKey 256 MiB t=3 p=4, CPU",
              ours.cpu, tool.cpu, "s", 100.0 * tool.cpu / ours.cpu);
}

}  // namespace

int main(int argc, char** argv) {
  // Only the first argument is looked at, so the two options cannot be combined, and anything else
  // runs the full benchmark.
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  bool kdf_only = argc > 1 && std::strcmp(argv[1], "--kdf") == 0;
  if (quick) {
    // Must happen before the first row, because Rate and Compare read these values each time they
    // run.
    g_min_seconds = 0.1;
    g_rounds = 2;
  }
  // libsodium has to be initialised before the first key, random or AEAD call below.
  if (sodium_init() < 0) return 1;
  std::printf("%-44s %12s %12s %-14s %8s\n", "operation", "vellumark", "raw", "unit", "vs raw");
  if (!kdf_only) {
    SealOpenRows();
    VerifyRows();
  }
  if (!quick) KDFRows();
  return 0;
}
