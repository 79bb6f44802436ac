// The archive server: the HTTP API under "/v1", its event stream and the device-link
// WebSocket, over the durable `Store`.
//
//   auto opts = VL_TRY(server::ParseArgs(argc, argv));
//   auto srv = VL_TRY(server::Server::Start(opts));
//   ... srv->BaseURL() ...   // "http://127.0.0.1:<port>"
//   srv->Stop();             // also done by the destructor
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace vellumark::server {

struct Options {
  // "host:port" ("[v6]:port" for IPv6); port 0 picks a free one.
  std::string Listen = "127.0.0.1:8080";
  // Folder of the database, the stored bodies and the server secret (SQLite store).
  std::string DataDir;
  // Where accounts, logs and the index of bodies live: empty or "sqlite" for the SQLite
  // database in DataDir (one process), or a PostgreSQL connection URI
  // ("postgres://..." or "postgresql://...") that several processes may share.
  std::string Store;
  // With a PostgreSQL store: the folder of stored bodies, the same for every process
  // (a shared mount).
  std::string BlobsDir;
  // Records per pull page, 1 to 4,096.
  int PageSize = 1000;
  // Largest plaintext file of the entitlement (0: no limit); file uploads may exceed
  // it by the sealing overhead.
  int64_t MaxFileBytes = int64_t{1} << 30;
  // Largest sealed message object.
  int64_t MaxObjectBytes = int64_t{256} << 20;
  // Bytes an archive may store (log, objects, files, snapshot); 0: no limit.
  int64_t QuotaBytes = int64_t{10} << 30;
  // Folder of icons named "<domain>.<ext>"; empty: every favicon request is 404.
  std::string FaviconDir;
  // Login, salt and recovery requests per user name from one source address: a burst,
  // then so many a minute. The same name from all sources together gets ten times that.
  int RateBurst = 10;
  double RatePerMinute = 10;
  // Requests of the routes that need no session (salt, register, login, recovery, reset)
  // from one source address, whatever the names.
  int SourceRateBurst = 100;
  double SourceRatePerMinute = 100;
  // Open client connections in all, and from one source address (IPv6 addresses
  // grouped by their /64 network); more are closed at once, unless the address has an
  // idle connection, which is closed instead. When all places are taken, a
  // new connection from an address holding fewer than the busiest one takes a place of
  // the busiest, so that one address cannot keep everyone else out.
  int MaxConnections = 768;
  int MaxConnectionsPerSource = 64;
  // Event streams, and device-link sockets, open for one archive; a new one past it
  // ends the archive's oldest.
  int MaxStreamsPerArchive = 32;
  // Peers (addresses or networks as "ADDR" or "ADDR/BITS") whose X-Forwarded-For header
  // names the client: the last address in it that is not itself such a peer. Their
  // connections are not capped per source. Empty: the header is ignored.
  std::vector<std::string> TrustedProxies;
  // A connection that sends no request for this long, or stalls this long inside the
  // body of a request, is closed; so is one whose request headers take longer than
  // HeaderTimeoutSeconds from their first byte, or whose request (other than an upload)
  // has not fully arrived MaxRequestSeconds after it began.
  int IdleTimeoutSeconds = 60;
  int RequestTimeoutSeconds = 30;
  int HeaderTimeoutSeconds = 10;
  int MaxRequestSeconds = 120;
  // Device-link messages: the largest accepted (a larger one closes its socket); how
  // many one socket may send (a burst, then so many a second); and how many bytes all
  // sockets of one archive on this process may send (a burst, then so many a second).
  // Messages past a rate are dropped.
  int64_t MaxLinkMessageBytes = 65536;
  int LinkBurst = 20;
  double LinkPerSecond = 5;
  int64_t ArchiveLinkBurstBytes = 256 << 10;
  int64_t ArchiveLinkBytesPerSecond = 32 << 10;
  // Bytes queued for one event stream or device-link socket whose reader has stopped
  // reading; past it that side is closed.
  int64_t MaxQueuedBytes = int64_t{1} << 20;
  // Seconds between re-checks of the sessions behind open event streams and sockets.
  int SessionCheckSeconds = 60;
  // An upload whose body has not arrived within this many seconds is dropped.
  int UploadTimeoutSeconds = 3600;
  // Seconds between keep-alive comments on event streams.
  int KeepAliveSeconds = 15;
  int64_t SessionTTLSeconds = 30 * 86400;
  int64_t RecoveryTTLSeconds = 15 * 60;
  // Threads that run request handlers. Uploads that finish together share one durable
  // commit (CommitGroup), so more of them make a device's batch of uploads faster.
  int Workers = 16;
  // One log line per request.
  bool LogRequests = true;
  // Unix time in milliseconds; tests replace it.
  std::function<int64_t()> NowMs;
};

// Parses the command line. `*help` is set (and defaults returned) for --help.
base::Result<Options> ParseArgs(const std::vector<std::string>& args, bool* help);
// The --help text.
std::string Usage();

class Server {
 public:
  // Opens the store, listens and serves on a thread of its own.
  static base::Result<std::unique_ptr<Server>> Start(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const;
  // "http://<listen host>:<port>"
  std::string BaseURL() const;
  // Stops listening, ends event streams and sockets, waits for handlers. Idempotent.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellumark::server
