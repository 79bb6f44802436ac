// /messageBody figures: for each message size, the median and 99th percentile of
//   raw   downloading the sealed object and opening it (what any read must do), and
//   route the whole /messageBody request through the local API: download, open, MIME
//         parse, reply encoding,
// against the project's archive server in this process on a loopback port. The
// messages are shaped like real mail: a text and an HTML alternative, an inline image
// referenced by cid:, and base64 attachments making up the rest of the size.
//
//   read_bench [--runs=N]   (default: 60 runs for 20 KB, 30 for 1 MB, 12 for 25 MB)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/json.h"
#include "base/uuid.h"
#include "crypto/crypto.h"
#include "desktop/internal/clientapi/service.h"
#include "desktop/internal/keychain/keychain.h"
#include "desktop/internal/sync/engine.h"
#include "server/server.h"

using namespace vellumark;
using Clock = std::chrono::steady_clock;

namespace {

// Times two ways of reading a stored message and prints the median and 99th percentile of each.
// For every size in the table, main builds one message, stores it through the sync engine and
// uploads a second copy sealed under a separate key. Each run then downloads and opens the copy,
// and after that asks the service for the original, so both are measured under like conditions.
// Setup steps go through Must, which ends the program at the first failure.
const base::Context kCtx = base::Context::Background();

// Moves the value out of the result, so callers hold the object itself; a failure prints the
// step's name with the error and exits with 1.
template <typename T>
T Must(base::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().Text().c_str());
    std::exit(1);
  }
  return std::move(*r);
}
void Must(base::Status s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().Text().c_str());
    std::exit(1);
  }
}

// MIME limits encoded lines to 76 characters. 3,000 bytes give 4,000 characters in 53 lines, 4,106
// bytes with the line ends; the final line end lets a boundary follow directly.
std::string Base64Lines(size_t bytes) {
  std::string b64 = base::Base64Encode(base::RandomBytes(bytes));
  std::string out;
  for (size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\r\n";
  return out;
}

// A message of about `size` bytes.
std::string MakeMessage(size_t size) {
  std::string text, html = "<html><body>";
  // The text part's length ends the loop, so the HTML part gets the same number of paragraphs and
  // its own length follows from that.
  for (int i = 0; text.size() < 4000; ++i) {
    text += "Paragraph " + std::to_string(i) + " of the quarterly figures, as discussed.\r\n";
    html += "<p>Paragraph " + std::to_string(i) + " of the <b>quarterly</b> figures.</p>\r\n";
  }
  // The cid: here must equal the Content-ID of the image part below, or the reference would have
  // no target.
  html += "<img src=\"cid:logo@example.com\"></body></html>\r\n";
  std::string m =
      "From: Ana Pop <ana@example.com>\r\nTo: b@example.com\r\nSubject: Quarterly figures\r\n"
      "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <q@example.com>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"mixed\"\r\n\r\n"
      "--mixed\r\nContent-Type: multipart/related; boundary=\"rel\"\r\n\r\n"
      "--rel\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
      "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
      text + "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html +
      "--alt--\r\n--rel\r\nContent-Type: image/png\r\nContent-ID: <logo@example.com>\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      Base64Lines(3000) + "--rel--\r\n";
  // The 200 bytes set aside roughly cover the part headers, and the test keeps the unsigned
  // subtraction below from wrapping. A size smaller than the fixed parts gets no attachment.
  for (int n = 1; m.size() + 200 < size; ++n) {
    // Base64 turns 3 bytes into 4, so three quarters of the remaining room is filled. Parts are
    // capped at 8 MiB before encoding, so the 25 MB message gets two full ones and a smaller
    // third. With one byte left this is 0, which is why at least one byte is encoded.
    size_t left = (size - m.size() - 200) * 3 / 4;
    size_t part = std::min<size_t>(left, 8 << 20);
    m += "--mixed\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; "
         "filename=\"part-" +
         std::to_string(n) + ".pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         Base64Lines(std::max<size_t>(part, 1));
  }
  return m + "--mixed--\r\n";
}

struct Figures {
  double median, p99;
};
Figures Summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  // Picks the nearest actual sample, without interpolation. For 60 runs the 99th percentile is
  // index 58, the second slowest; for 30 or 12 runs it is the slowest. The list must not be empty,
  // which holds because a run count of 0 or less falls back to the table.
  auto at = [&](double q) {
    size_t i = static_cast<size_t>(q * static_cast<double>(ms.size() - 1) + 0.5);
    return ms[std::min(i, ms.size() - 1)];
  };
  return {at(0.5), at(0.99)};
}

double Since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  int runs_override = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--runs=", 0) == 0) {
      runs_override = std::stoi(a.substr(7));
    } else {
      std::fprintf(stderr, "usage: read_bench [--runs=N]\n");
      return 2;
    }
  }
  auto dir = std::filesystem::temp_directory_path() / ("vl-read-bench-" + base::NewUUID());
  std::filesystem::create_directories(dir);
  server::Options o;
  o.Listen = "127.0.0.1:0";
  o.DataDir = (dir / "server").string();
  o.LogRequests = false;
  o.QuotaBytes = 0;
  auto srv = Must(server::Server::Start(o), "start server");
  auto client = Must(cloudapi::Client::New(srv->BaseURL()), "client");
  auto db = Must(statedb::DB::Open((dir / "state.db").string()), "open state");
  keychain::MemStore ks;
  // The config receives plain pointers, so client, database and keychain stay owned here and must
  // outlive the service.
  clientapi::ServiceConfig cfg;
  cfg.Client = client.get();
  cfg.DB = db.get();
  cfg.Keychain = &ks;
  cfg.ServerURL = srv->BaseURL();
  auto svc = clientapi::Service::New(cfg);
  auto handler = svc->Handler();
  auto post = [&](const std::string& path, const base::Json& body) {
    clientapi::Request r;
    r.method = "POST";
    r.path = path;
    r.body = body.dump();
    return handler(r);
  };
  auto onboarded = post("/onboard", {{"Email", "bench@example.org"}, {"Password", "bench pw"}});
  if (onboarded.status != 200) {
    std::fprintf(stderr, "onboard: %s\n", onboarded.body.c_str());
    return 1;
  }
  auto engine = svc->engine();
  // The raw figures open a copy of each message sealed under a key of the benchmark's
  // own (the session's key stays inside the service): the same download and the same
  // decryption work as a read.
  auto cipher = Must(crypto::ObjectCipher::New(base::RandomBytes(32)), "cipher");

  std::printf("read_bench: archive server on loopback (%s); times in milliseconds\n",
              srv->BaseURL().c_str());
  std::printf("%-8s %6s %14s %14s %14s %14s %10s\n", "message", "runs", "raw median", "raw p99",
              "route median", "route p99", "reply KB");
  struct Size {
    const char* label;
    size_t bytes;
    int runs;
  } sizes[] = {{"20 KB", 20 << 10, 60}, {"1 MB", 1 << 20, 30}, {"25 MB", 25 << 20, 12}};
  for (const Size& s : sizes) {
    int runs = runs_override > 0 ? runs_override : s.runs;
    std::string raw = MakeMessage(s.bytes);
    std::string id = base::NewUUID();
    base::Json payload = {{"msg_uuid", id},
                          {"account_uuid", "acc"},
                          {"folder_uuid", "INBOX"},
                          {"subject", "Quarterly figures"},
                          {"sender", "ana@example.com"},
                          {"size_ciphertext", raw.size()}};
    // Push sends the message and its record, and the pull then applies the record to the local
    // state. Both finish before any timing starts.
    Must(engine->PushMessage(kCtx, {id, base::ToBytes(raw), base::ToBytes(payload.dump())}),
         "push");
    Must(engine->PullAndApply(kCtx), "pull");
    std::string copy = base::NewUUID();
    Must(client->UploadObject(kCtx, copy,
                              Must(cipher.Seal("msg", copy, base::AsBytes(raw)), "seal")),
         "upload copy");

    std::vector<double> raw_ms, route_ms;
    size_t reply_bytes = 0;
    for (int i = 0; i < runs; ++i) {
      // The output buffer is made inside the timed part and starts empty in each run, so its
      // growth during the download is counted, as it belongs to the work of a read.
      auto t = Clock::now();
      cloudapi::BufferWriter out;
      Must(client->GetObject(kCtx, copy, out), "download");
      Must(cipher.Open("msg", copy, out.data), "open");
      raw_ms.push_back(Since(t));

      t = Clock::now();
      auto reply = post("/messageBody", {{"Uuid", id}});
      route_ms.push_back(Since(t));
      // Checked after the clock has stopped; one failed reply ends the benchmark, so the figures
      // never include errors.
      if (reply.status != 200) {
        std::fprintf(stderr, "/messageBody: %d %s\n", reply.status,
                     reply.body.substr(0, 200).c_str());
        return 1;
      }
      reply_bytes = reply.body.size();
    }
    Figures r = Summarise(raw_ms), q = Summarise(route_ms);
    std::printf("%-8s %6d %14.2f %14.2f %14.2f %14.2f %10zu\n", s.label, runs, r.median, r.p99,
                q.median, q.p99, reply_bytes / 1024);
  }
  // The service is shut down and released before the server stops, and the directory is deleted
  // last, once neither uses its files.
  svc->Shutdown();
  svc.reset();
  handler = nullptr;
  srv->Stop();
  std::filesystem::remove_all(dir);
  return 0;
}
