// The byte stream under the IMAP client: TCP with TLS (OpenSSL) from the first byte or
// after STARTTLS.
//
// TLS sets the server name (SNI) to the host, verifies the certificate against the
// platform's default roots (OpenSSL's default paths, so SSL_CERT_FILE / SSL_CERT_DIR
// apply) and the host name, and offers the ALPN protocol "imap".
//
// Every blocking call takes a context: cancelling it interrupts a blocked connect, read
// or write at once (the call fails with the context's error and the stream is closed,
// because the protocol state is then unknown). A read that sees no byte for the idle
// limit fails as well, so a peer that stops answering cannot hold a caller forever.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vellumark::imapclient {

// A bidirectional byte stream. Used by one thread at a time.
class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte into buf (up to n). End of stream is an error.
  virtual base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) = 0;
  // Writes all of data.
  virtual base::Status Write(const base::Context& ctx, std::string_view data) = 0;
  // Upgrades a plain stream to TLS for `host` (nothing may be buffered unread).
  virtual base::Status StartTLS(const base::Context& ctx, const std::string& host) = 0;
  // True once the stream is encrypted and the peer verified.
  virtual bool Secure() const = 0;
  // Closes the stream; later calls fail. Idempotent.
  virtual void Close() = 0;
};

// How long a read may wait for the next byte before the stream is declared dead: in line
// with the archive server's reply time-out, so that a server gone silent mid-FETCH ends
// the attempt (which is then retried on a new connection) instead of holding the run.
inline constexpr std::chrono::seconds kDefaultIdleLimit{45};

struct DialOptions {
  // Upper bound of the TCP connect (the context bounds it too); zero means none.
  std::chrono::milliseconds connectTimeout{0};
  std::chrono::milliseconds idleLimit = kDefaultIdleLimit;
};

// Connects over TCP (trying each address of the host in turn) and, when `tls` is true,
// completes a verified TLS handshake. Errors name the failing step ("connect to ...",
// "TLS handshake: ...") without a package prefix; callers add their context.
base::Result<std::unique_ptr<Stream>> Dial(const base::Context& ctx, const std::string& host,
                                           int port, bool tls, const DialOptions& opts = {});

// "host:port", with the host in square brackets when it contains a colon.
std::string JoinHostPort(std::string_view host, int port);

}  // namespace vellumark::imapclient
