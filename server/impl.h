// The server's state and handlers, shared by the files that implement them. Internal.
//
// Threads: the GLib loop thread owns libsoup, the event streams, the sockets and the
// connection table; handlers of ordinary requests run on the worker pool and hand their
// replies back to the loop with `OnLoop`.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <libsoup/soup.h>
#include <sodium.h>

#include "base/json.h"
#include "proto/api.h"
#include "server/address.h"
#include "server/commit_group.h"
#include "server/http.h"
#include "server/pool.h"
#include "server/ratelimit.h"
#include "server/server.h"
#include "server/store.h"

namespace vellumark::server {

// Bytes of the connection's output its peer has acknowledged, and bytes received from
// it; -1 when unknown.
int64_t BytesAcked(int fd);
int64_t BytesReceived(int fd);

// An event stream or device-link socket being watched: whose session opened it, and how
// far its reader is behind.
struct Watch {
  GSocket* sock = nullptr;  // referenced
  std::string archive;
  base::Bytes token_hash;
  uint64_t opened = 0;  // order of opening, for ending the oldest first
  int64_t sent = 0;
  int64_t acked_base = 0;
};

struct Server::Impl {
  Options opts;
  std::unique_ptr<Store> store;
  // Uploads commit through it, so that concurrent ones share a transaction.
  std::unique_ptr<CommitGroup> commits;
  base::Bytes secret;  // 32 bytes, kept by the store
  unsigned char sign_pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sign_sk[crypto_sign_SECRETKEYBYTES];
  // Kept by the store, so that they hold across the processes sharing it.
  std::unique_ptr<Limiter> limiter;         // per user name and source address
  std::unique_ptr<Limiter> name_limiter;    // per user name over all sources
  std::unique_ptr<Limiter> source_limiter;  // per source address over the routes without a session
  // Per user name and source address: a token gone while that source failed to log in
  // as that name lately.
  std::unique_ptr<Limiter> failed_limiter;
  // Per user name and source address, failed logins only: twice the burst, then one a
  // quarter of an hour, so that one address guessing slowly gets few tries a day.
  std::unique_ptr<Limiter> failures_limiter;
  std::unique_ptr<Pool> pool;

  std::thread loop_thread;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  SoupServer* soup = nullptr;
  std::string host;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  bool stopped = false;

  // Loop thread only.
  std::map<std::string, std::set<SoupServerMessage*>> subscribers;
  std::map<std::string, std::set<SoupWebsocketConnection*>> sockets;
  std::map<SoupServerMessage*, Watch> stream_watch;
  std::map<SoupWebsocketConnection*, Watch> socket_watch;
  int64_t cut_slow_readers = 0;
  uint64_t watches_opened = 0;
  // Device-link messages each archive's sockets on this process may still send (bytes).
  struct Bucket {
    double tokens = 0;
    int64_t at_ms = 0;
  };
  std::map<std::string, Bucket> link_budget;
  // Every client connection seen (each socket referenced), with its requests in progress;
  // upgraded ones belong to their WebSocket.
  struct Conn {
    int busy = 0;
    bool upgraded = false;
    bool reading = false;           // inside a request's headers or body
    bool headers_done = false;      // the headers of the request being read have arrived
    int64_t last_ms = 0;            // last progress of the client (monotonic)
    int64_t started_ms = 0;         // when the server began to wait for the request
    int64_t received_at_start = 0;  // bytes received from the client by then
    int64_t first_byte_ms = 0;      // when its first byte was seen arriving, else 0
    int64_t upload_started_ms = 0;  // start of an upload being received, else 0
    int64_t refused_ms = 0;         // when a request's body was refused, else 0
    bool proxy = false;             // from a trusted proxy: not capped per source
    std::string source;             // SourceKey of the peer
  };
  std::map<GSocket*, Conn> conns;
  std::map<std::string, int> per_source;  // open connections per source key
  int64_t refused_connections = 0;
  int64_t evicted_connections = 0;
  int64_t last_sweep_ms = 0;
  // A large request body was freed since the last sweep: give the memory back.
  std::atomic<bool> trim_memory{false};
  AddressList proxies;

  // Bytes of uploads in progress per archive, counted against its quota.
  std::mutex reserved_mu;
  std::map<std::string, int64_t> reserved;

  explicit Impl(Options o) : opts(std::move(o)) {}

  int64_t NowMs() const {
    if (opts.NowMs) return opts.NowMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  int64_t Now() const { return NowMs() / 1000; }

  // Runs `fn` on the loop thread.
  void OnLoop(std::function<void()> fn, int priority = G_PRIORITY_DEFAULT);

  // Authentication and accounts (auth.cpp)
  base::Result<std::string> Authenticate(const std::string& token);
  static std::string BearerToken(SoupServerMessage* msg);
  // 0 or the wait in milliseconds before `kind` may be asked again for `username` from
  // `source`, or before `source` may ask anything without a session.
  int64_t Limited(std::string_view kind, std::string_view username, std::string_view source);
  int64_t SourceLimited(std::string_view source);
  Response RateLimited(int64_t wait_ms);
  proto::EntitlementEnvelope Entitlement(const std::string& archive_id);
  base::Status CheckCredentials(const std::string& salt, const proto::KDFParams& kdf,
                                const std::string& auth_secret, base::Bytes* secret_out);
  static base::Status CheckWrap(const proto::WrappedADK& w);
  Response Salt(const Request& req);
  Response Register(const Request& req);
  Response Login(const Request& req);
  Response Recover(const Request& req);
  Response Reset(const Request& req);
  Response Logout(const Request& req);

  // Wraps, usage, entitlement and icons (archive.cpp)
  Response GetWraps(const std::string& archive);
  Response PutWrap(const std::string& archive, const Request& req);
  Response Usage(const std::string& archive);
  Response Entitlement(const std::string& archive, const Request&);
  Response Favicon(const Request& req);
  // Every icon of the favicon folder in one reply, so that a client looks domains up
  // itself and never names one to the server.
  Response FaviconSet();

  // Devices and the password change with a session (devices.cpp)
  // Removes a device: revoked, its wrap deleted, its sessions ended. A session cannot
  // remove the device it is bound to.
  Response RemoveDevice(const std::string& archive, const std::string& device_id,
                        const Request& req);
  Response ChangeCredentials(const std::string& archive, const Request& req);
  // Whether `device_id` was removed from the archive.
  base::Result<bool> DeviceRevoked(const std::string& archive, std::string_view device_id);
  // A session that puts the wrap of device `tag` ("device:<id>": registration, a join)
  // is that device's, unless it is bound already. 403 "device_revoked" when the id was
  // removed.
  std::optional<Response> BindWrapDevice(const std::string& archive, const std::string& token,
                                         const std::string& tag);
  // 403 "device_revoked" when a record of `records` carries a removed device's id.
  std::optional<Response> RefuseRevokedSigners(const std::string& archive,
                                               const std::vector<base::Json>& records);

  // The change log (log.cpp)
  // Validates one envelope's texts and returns it with exactly the envelope keys.
  static std::optional<Response> CheckRecord(size_t i, const base::Json& rec, base::Json* out);
  Response AppendLog(const std::string& archive, const Request& req);
  Response PullLog(const std::string& archive, const Request& req);

  // Objects, files and the snapshot (blobs.cpp)
  Response Blob(const std::string& archive, BlobKind kind, const std::string& id,
                const Request& req);
  base::Result<int64_t> FinishUpload(const Request& req, bool sync);
  // Many small objects in one request, made durable together (proto::BatchUploadResponse).
  Response CommitBatch(const std::string& archive, const Request& req);
  // Objects or files deleted in one request (proto::DeleteRequest).
  Response DeleteMany(const std::string& archive, const Request& req);
  Response CommitUpload(const std::string& archive, BlobKind kind, const std::string& id,
                        const Request& req);
  Response PutSnapshot(const std::string& archive, const Request& req);
  static base::Result<proto::SnapshotRequest> CheckSnapshotMeta(const std::string& header);
  Response GetSnapshot(const std::string& archive);

  // Routing: worker side and loop side (routing.cpp)
  Response Route(const Request& req);
  // Routes that need no session.
  static bool IsOpenRoute(std::string_view path);
  static bool IsUploadRoute(std::string_view method, std::string_view path);
  static void SetResponse(SoupServerMessage* msg, const Response& r);
  // Immediate error reply on the loop thread.
  static void Refuse(SoupServerMessage* msg, const Response& r);
  // The same from the early handler, for a request whose body is not wanted.
  void RefuseBody(SoupServerMessage* msg, const Response& r);
  void Handle(SoupServerMessage* msg, const char* path, GHashTable* query);
  void Early(SoupServerMessage* msg, const char* path);

  // Event stream (events.cpp)
  Response EventsAuth(const Request& req);
  void Subscribe(SoupServerMessage* msg, const std::string& archive, const base::Bytes& token_hash);
  static void SendChunk(SoupServerMessage* msg, const std::string& text);
  void Publish(const std::string& archive, const proto::EventEnvelope& ev);
  void KeepAlive();
  // Notes `bytes` more queued for the watched side; false (and the side is cut off) when
  // its reader is more than MaxQueuedBytes behind.
  bool Queue(Watch& w, int64_t bytes);
  // Ends the streams and sockets whose session has ended.
  void RecheckSessions();
  // Ends at once the streams and sockets of the session `token_hash` (any archive when
  // `archive` is empty), or of every session of `archive` when `token_hash` is empty, or
  // of every session that has ended when both are; with `announce`, on the other
  // processes sharing the store too. Any thread.
  void EndSessions(const std::string& archive, const base::Bytes& token_hash, bool announce);
  // Loop thread: ends one stream or socket.
  void EndStream(SoupServerMessage* msg, Watch& w);
  void EndSocket(SoupWebsocketConnection* conn, Watch& w, const char* reason);

  // Device-link relay (devicelink.cpp)
  void AuthorizeSocket(SoupServerMessage* msg);
  void AcceptSocket(SoupServerMessage* msg, SoupWebsocketConnection* conn);
  // Whether a device-link message of `bytes` may go on: within the allowance of its
  // socket and of its archive (each message costs one of the first, its size of the
  // second). Loop thread.
  bool LinkAllowed(const std::string& archive, Bucket* socket_messages, size_t bytes);
  int64_t dropped_link_messages = 0;
  // Sends a text message to the archive's sockets on this process other than `from`.
  void RelayLocal(const std::string& archive, SoupWebsocketConnection* from, GBytes* message);

  // A notice from another process sharing the store: an append's event or a
  // device-link message (devicelink.cpp). Loop thread.
  void Deliver(const Notice& n);

  // Client connections (connections.cpp)
  Conn* ConnOf(SoupServerMessage* msg);
  void Track(SoupServerMessage* msg, int delta);
  void SweepConnections();
  // Closes the connection of `source` idle the longest; false when none is idle.
  bool CloseOldestIdle(const std::string& source);
  // Closes a connection (if still open) and drops its entry.
  void Forget(GSocket* sock);
  // Forgets the connections of `source` its client has closed between requests.
  void PruneSource(const std::string& source);
  // At the cap of all connections: closes one connection of the address holding the most
  // when it holds more than `source` would; false when none is closed.
  bool EvictForNewcomer(const std::string& source);
  // The client's address of a request (see ClientAddress).
  std::string ClientOf(SoupServerMessage* msg) const;

  // Start and stop (server.cpp)
  base::Status LoadSecret();
  // The listening socket, handlers and timers, and their end (setup.cpp)
  base::Status Listen();
  void Setup();
  void Shutdown();
};

}  // namespace vellumark::server
