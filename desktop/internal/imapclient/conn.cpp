/*
 * Opens nonblocking TCP connections and carries bytes over them, in the clear or through OpenSSL.
 * Dial tries the resolved addresses in turn, gives each socket and an eventfd to a SocketStream,
 * and returns the first stream that connects, after a TLS handshake if asked. Read, Write and
 * StartTLS share one pattern: try the operation and, when it would block, sleep in Wait and try
 * again. Wait polls the socket together with the eventfd, which a cancelled context writes to. A
 * failed wait or transfer closes the stream, so a half-finished exchange cannot be resumed.
 */
#include "desktop/internal/imapclient/conn.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/format.h"

namespace vellumark::imapclient {
namespace {

using Clock = std::chrono::steady_clock;

std::string Errno(int err) { return std::strerror(err); }

// The OpenSSL error queue as text (emptied), or `fallback` when it is empty.
std::string SSLErrors(std::string_view fallback) {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    // ERR_reason_error_string gives null for a code without a registered reason; the formatted
    // text in buf then takes its place, so no queue entry is lost.
    const char* reason = ERR_reason_error_string(e);
    out += reason != nullptr ? reason : buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

// A socket BIO that sends with MSG_NOSIGNAL, so a peer that went away gives an error
// instead of SIGPIPE.
int BioWrite(BIO* b, const char* data, size_t len, size_t* written) {
  // The descriptor travels as an integer inside the BIO's data pointer, set by StartTLS, so the
  // BIO has nothing of its own to free.
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
  if (n < 0) {
    // The retry flag makes SSL_get_error answer WANT_WRITE instead of a fatal error, which sends
    // the caller to Wait and then round again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
    return 0;
  }
  *written = static_cast<size_t>(n);
  return 1;
}

int BioRead(BIO* b, char* data, size_t len, size_t* readbytes) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t n = recv(fd, data, len, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
    return 0;
  }
  if (n == 0) return 0;  // end of stream
  *readbytes = static_cast<size_t>(n);
  return 1;
}

// OpenSSL flushes the BIO during the handshake and takes a result of zero as a failure, so flush
// must report success although nothing is buffered here.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// A method with its own create callback must mark the BIO initialised; OpenSSL refuses to read or
// write through it otherwise.
int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* SocketMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "imap-socket");
    BIO_meth_set_write_ex(meth, BioWrite);
    BIO_meth_set_read_ex(meth, BioRead);
    BIO_meth_set_ctrl(meth, BioCtrl);
    BIO_meth_set_create(meth, BioCreate);
    return meth;
  }();
  return m;
}

// The process's one client TLS context: default roots, peer verification.
base::Result<SSL_CTX*> ClientContext() {
  static std::once_flag once;
  static SSL_CTX* ctx = nullptr;
  static std::string err;
  // A failed setup is remembered as well: the block does not run again, so later calls return the
  // same error text. ctx is assigned last, so a half-configured context is not handed out.
  std::call_once(once, [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c == nullptr) {
      err = SSLErrors("SSL_CTX_new failed");
      return;
    }
    if (SSL_CTX_set_default_verify_paths(c) != 1) {
      err = SSLErrors("no default certificate roots");
      SSL_CTX_free(c);
      return;
    }
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    // Partial writes let SSL_write_ex report progress before all data is sent, which Write's loop
    // relies on. The second mode allows a repeated write to pass the same bytes at another
    // address.
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    ctx = c;
  });
  if (ctx == nullptr) return base::Fail(base::Errorf("TLS setup: %s", err));
  return ctx;
}

bool IsIPLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Owns both descriptors. ssl_ is set when the handshake starts and selects the TLS branch in Read
// and Write, while secure_ turns true only once the handshake has succeeded.
class SocketStream final : public Stream {
 public:
  SocketStream(int fd, int wake, std::chrono::milliseconds idle)
      : fd_(fd), wake_(wake), idle_(idle) {}
  ~SocketStream() override {
    Close();
    // Closed here and not in Close, because Wait calls Close while its callback, which writes to
    // this descriptor, is still registered.
    if (wake_ >= 0) close(wake_);
  }

  // Tries to read before waiting, because OpenSSL may already hold decrypted bytes that polling
  // the socket would not reveal. The idle limit starts afresh with each Wait, so it bounds silence
  // and not the length of a transfer.
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override {
    if (fd_ < 0) return base::Fail(base::Error::New("read: connection closed"));
    for (;;) {
      short want = POLLIN;
      if (ssl_ != nullptr) {
        size_t got = 0;
        // SSL_get_error also looks at this thread's error queue, so a leftover entry would make a
        // plain would-block look fatal.
        ERR_clear_error();
        if (SSL_read_ex(ssl_, buf, n, &got) == 1) return got;
        int e = SSL_get_error(ssl_, 0);
        if (e == SSL_ERROR_ZERO_RETURN) return Broken("read: connection closed by the server");
        // TLS may have to send protocol data before it can read on, so OpenSSL and not the method
        // decides which direction to wait for.
        if (e == SSL_ERROR_WANT_WRITE) {
          want = POLLOUT;
        } else if (e != SSL_ERROR_WANT_READ) {
          if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
            return Broken("read: connection closed by the server");
          }
          return Broken("read: " + SSLErrors("TLS error"));
        }
      } else {
        ssize_t got = recv(fd_, buf, n, 0);
        if (got > 0) return static_cast<size_t>(got);
        if (got == 0) return Broken("read: connection closed by the server");
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return Broken("read: " + Errno(errno));
        }
      }
      VL_TRY(Wait(ctx, want, idle_, "read"));
    }
  }

  // The local view shrinks by what was accepted: if 4 of 10 bytes went out, the next turn offers
  // the last 6. After a would-block the same bytes are offered again, as OpenSSL requires. On an
  // error, part of the data may already have been sent.
  base::Status Write(const base::Context& ctx, std::string_view data) override {
    if (fd_ < 0) return base::Fail(base::Error::New("write: connection closed"));
    while (!data.empty()) {
      short want = POLLOUT;
      size_t done = 0;
      if (ssl_ != nullptr) {
        ERR_clear_error();
        if (SSL_write_ex(ssl_, data.data(), data.size(), &done) == 1) {
          data.remove_prefix(done);
          continue;
        }
        int e = SSL_get_error(ssl_, 0);
        if (e == SSL_ERROR_WANT_READ) {
          want = POLLIN;
        } else if (e != SSL_ERROR_WANT_WRITE) {
          return BrokenStatus("write: " + SSLErrors("connection lost"));
        }
      } else {
        ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
          data.remove_prefix(static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return BrokenStatus("write: " + Errno(errno));
        }
      }
      VL_TRY(Wait(ctx, want, idle_, "write"));
    }
    return base::Ok();
  }

  base::Status StartTLS(const base::Context& ctx, const std::string& host) override {
    if (fd_ < 0) return base::Fail(base::Error::New("TLS handshake: connection closed"));
    if (ssl_ != nullptr) return base::Fail(base::Error::New("TLS handshake: already secure"));
    SSL_CTX* tctx = VL_TRY(ClientContext());
    ssl_ = SSL_new(tctx);
    if (ssl_ == nullptr) return BrokenStatus("TLS handshake: " + SSLErrors("SSL_new failed"));
    BIO* bio = BIO_new(SocketMethod());
    if (bio == nullptr) return BrokenStatus("TLS handshake: " + SSLErrors("BIO_new failed"));
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
    // Hands the BIO over to ssl_, one reference serving both directions, so SSL_free in Close
    // releases it.
    SSL_set_bio(ssl_, bio, bio);
    bool ok = true;
    // SNI carries host names only, and an address has to match an IP entry of the certificate, so
    // addresses skip the server name and set a different check.
    if (IsIPLiteral(host)) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) == 1;
    } else {
      ok = SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1 &&
           SSL_set1_host(ssl_, host.c_str()) == 1;
    }
    static constexpr unsigned char kALPN[] = {4, 'i', 'm', 'a', 'p'};
    // Returns 0 on success, the reverse of the calls above.
    ok = ok && SSL_set_alpn_protos(ssl_, kALPN, sizeof kALPN) == 0;
    if (!ok) return BrokenStatus("TLS handshake: " + SSLErrors("bad server name"));
    for (;;) {
      ERR_clear_error();
      int r = SSL_connect(ssl_);
      if (r == 1) break;
      int e = SSL_get_error(ssl_, r);
      short want;
      if (e == SSL_ERROR_WANT_READ) {
        want = POLLIN;
      } else if (e == SSL_ERROR_WANT_WRITE) {
        want = POLLOUT;
      } else {
        // A rejected certificate shows up in SSL_connect as a general TLS error, so the verify
        // result is asked first for the precise reason.
        long vr = SSL_get_verify_result(ssl_);
        std::string why = vr != X509_V_OK ? std::string("certificate verify failed: ") +
                                                X509_verify_cert_error_string(vr)
                                          : SSLErrors("connection closed during handshake");
        return BrokenStatus("TLS handshake: " + why);
      }
      VL_TRY(Wait(ctx, want, idle_, "TLS handshake"));
    }
    secure_ = true;
    return base::Ok();
  }

  bool Secure() const override { return secure_; }

  // SSL_free releases the BIO but leaves the descriptor open, hence the separate close. Resetting
  // ssl_ and fd_ makes a second call do nothing and later operations fail at their first test.
  void Close() override {
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
    secure_ = false;
  }

  // Waits until the socket is ready for `events`, the context is done or `limit` passes
  // (zero: no limit).
  base::Status Wait(const base::Context& ctx, short events, std::chrono::milliseconds limit,
                    std::string_view what) {
    // Empties wake-ups left by an earlier context. This must come before the callback is
    // registered, or a cancellation arriving in between would be drained and lost.
    uint64_t drain;
    while (read(wake_, &drain, sizeof drain) > 0) {
    }
    int wake = wake_;
    base::ScopedOnDone onDone(ctx, [wake] {
      uint64_t one = 1;
      ssize_t ignored = write(wake, &one, sizeof one);
      (void)ignored;
    });
    auto deadline = Clock::now() + limit;
    for (;;) {
      if (ctx.Done()) {
        Close();
        return ctx.Err();
      }
      int timeout = -1;
      if (limit.count() > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Checked before each poll, so wake-ups and EINTR cannot extend the limit. The message
        // uses whole seconds from 1000 ms up: 300000 gives "300 s", 250 gives "250 ms".
        if (left.count() <= 0) {
          Close();
          auto ms = static_cast<int64_t>(limit.count());
          return base::Fail(ms >= 1000 ? base::Errorf("%s: no answer for %d s", what, ms / 1000)
                                       : base::Errorf("%s: no answer for %d ms", what, ms));
        }
        // The cast above drops fractions, so one is added to keep poll from waking just short of
        // the deadline: 1.7 ms left counts as 1 and polls for 2.
        timeout = static_cast<int>(std::min<int64_t>(left.count() + 1, INT32_MAX));
      }
      pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
      int r = poll(fds, 2, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        Close();
        return base::Fail(base::Errorf("%s: poll: %s", what, Errno(e)));
      }
      if (r == 0) continue;
      if (fds[1].revents != 0) continue;  // checked through ctx.Done() above
      // Error and hang-up events count as ready too; the caller's next socket call then reports
      // the actual failure.
      if (fds[0].revents != 0) return base::Ok();
    }
  }

  int fd() const { return fd_; }

 private:
  base::Result<size_t> Broken(const std::string& what) {
    Close();
    return base::Fail(base::Error::New(what));
  }
  base::Status BrokenStatus(const std::string& what) {
    Close();
    return base::Fail(base::Error::New(what));
  }

  int fd_;
  int wake_;
  std::chrono::milliseconds idle_;
  SSL* ssl_ = nullptr;
  bool secure_ = false;
};

}  // namespace

std::string JoinHostPort(std::string_view host, int port) {
  // A colon means an IPv6 address, where the port would be ambiguous without brackets: "::1" and
  // 143 become "[::1]:143".
  if (host.find(':') != std::string_view::npos) {
    return base::Sprintf("[%s]:%d", host, port);
  }
  return base::Sprintf("%s:%d", host, port);
}

base::Result<std::unique_ptr<Stream>> Dial(const base::Context& ctx, const std::string& host,
                                           int port, bool tls, const DialOptions& opts) {
  VL_TRY(ctx.Err());
  std::string addr = JoinHostPort(host, port);
  if (port <= 0 || port > 65535) return base::Fail(base::Errorf("connect to %s: bad port", addr));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int gai = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (gai != 0) {
    return base::Fail(base::Errorf("connect to %s: resolve: %s", addr, gai_strerror(gai)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(res, freeaddrinfo);

  std::string lastErr = "no address";
  auto start = Clock::now();
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = Errno(errno);
      continue;
    }
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
      int e = errno;
      close(fd);
      return base::Fail(base::Errorf("connect to %s: eventfd: %s", addr, Errno(e)));
    }
    // From here the stream owns both descriptors, so each continue or return below closes them.
    auto s = std::make_unique<SocketStream>(fd, wake, opts.idleLimit);
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        lastErr = Errno(errno);
        continue;
      }
      std::chrono::milliseconds limit{0};
      if (opts.connectTimeout.count() > 0) {
        // One timeout covers the whole list: with 10 s allowed and 4 s used on the first address,
        // the second gets 6 s. A spent budget must stop here, since Wait takes zero as no limit.
        limit = opts.connectTimeout -
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (limit.count() <= 0) {
          lastErr = "timed out";
          break;
        }
      }
      auto st = s->Wait(ctx, POLLOUT, limit, "connect");
      if (!st) {
        // Cancellation ends the whole dial, while a timeout or poll failure only ends this
        // address.
        if (ctx.Done()) return base::Fail(base::Errorf("connect to %s: %w", addr, st.error()));
        lastErr = st.error().Text();
        continue;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      // The socket also becomes writable when the connect failed, so the outcome has to be fetched
      // from SO_ERROR.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        lastErr = Errno(soerr);
        continue;
      }
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A handshake failure is returned at once; the remaining addresses are not tried.
    if (tls) VL_TRY(s->StartTLS(ctx, host));
    return std::unique_ptr<Stream>(std::move(s));
  }
  return base::Fail(base::Errorf("connect to %s: %s", addr, lastErr));
}

}  // namespace vellumark::imapclient
