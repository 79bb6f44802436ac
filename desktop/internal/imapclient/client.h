// The IMAP protocol client: frames and parses server responses, encodes and sends
// tagged commands (with synchronising or LITERAL+ literals), tracks capabilities and
// turns tagged NO/BAD answers into errors that carry a ServerError.
//
// A Client is used by one thread at a time; commands run strictly one after another.
// After a transport or framing error the stream is closed and every later command fails.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/internal/imapclient/conn.h"
#include "desktop/internal/imapclient/wire.h"

namespace vellumark::imapclient {

// Detail of an error made from a tagged NO or BAD (or a BYE greeting), found with
// base::As<ServerError>(err).
struct ServerError {
  std::string command;  // the command's name, e.g. "LOGIN" (never its arguments)
  std::string status;   // "NO", "BAD" or "BYE"
  std::string code;     // response code name, upper case; empty when none
  std::string text;
};

// One command: its name (the words that open it, also used in error texts) followed by
// arguments. Argument texts never appear in error texts.
class Command {
 public:
  explicit Command(std::string name);

  // Raw protocol text (atoms, sequence sets, parenthesised item lists).
  Command& Raw(std::string_view text);
  // A string: quoted when it can be, otherwise a literal.
  Command& Str(std::string_view text);
  // A mailbox name given in UTF-8, sent in modified UTF-7.
  Command& Mailbox(std::string_view utf8);
  // Always a literal (message bytes for APPEND).
  Command& Literal(std::string_view bytes);

  const std::string& name() const { return name_; }

 private:
  friend class Client;
  struct Piece {
    std::string text;
    bool literal = false;
  };
  std::string name_;
  std::vector<Piece> pieces_;
};

// The largest message the program archives. Every bound of a session follows from it: a
// larger message is passed over (FetchSince says which), and a server that announces a
// larger literal is refused before anything of it is read.
inline constexpr size_t kMaxMessageBytes = size_t{128} << 20;

// Caps on what a server may send; a server that exceeds them gets an error and the
// connection is closed. Until the login succeeds, kPreLoginLimits apply as well, so a
// hostile server gets nowhere near these before the user's password has been accepted.
struct Limits {
  size_t maxLine = size_t{16} << 20;  // one line of a response, literals aside
  // One response, its literals included: one message and the items around it.
  size_t maxResponse = kMaxMessageBytes + (size_t{1} << 20);
  size_t maxLiteral = kMaxMessageBytes;  // one literal
  // Everything the server sends in answer to one command. The largest legitimate answer
  // is a batch of messages (FetchSince keeps it under its byte limit plus one message),
  // or the envelopes of one UID window.
  size_t maxCommand = 2 * kMaxMessageBytes + (size_t{16} << 20);
};

// Greeting, STARTTLS, LOGIN and the CAPABILITY after it: none needs more than a few
// kilobytes.
inline constexpr Limits kPreLoginLimits{size_t{64} << 10, size_t{64} << 10, size_t{16} << 10,
                                        size_t{256} << 10};

class Client {
 public:
  using DataHandler = std::function<base::Status(Response&)>;

  explicit Client(std::unique_ptr<Stream> stream, Limits limits = {});

  // Reads the server greeting. OK or PREAUTH succeed (PREAUTH is remembered); BYE or
  // anything else fails.
  base::Status ReadGreeting(const base::Context& ctx);

  // Sends one command and reads responses until its tagged completion. Untagged data
  // and status responses go to `onData` (when set) in arrival order; its first error is
  // returned after the command completes. A tagged NO or BAD fails with a ServerError.
  base::Result<Response> Execute(const base::Context& ctx, const Command& cmd,
                                 const DataHandler& onData = {});

  // STARTTLS and the TLS upgrade. Fails when the server sent anything after its answer
  // before the handshake (an injection attempt). Capabilities are forgotten.
  base::Status StartTLS(const base::Context& ctx, const std::string& host);

  // LOGIN with the user and password. Refuses (without sending anything) unless the
  // stream is encrypted. Capabilities are refreshed afterwards.
  base::Status Login(const base::Context& ctx, std::string_view user, std::string_view password);

  // AUTHENTICATE with one client message (`initial`, raw bytes; sent with SASL-IR when
  // the server offers it, else after the first continuation). A further challenge is
  // the server's error report: it is kept (ErrorChallenge) and answered with
  // `errorReply`, after which the server completes the command with NO. Refuses
  // (without sending anything) unless the stream is encrypted. Capabilities are
  // refreshed afterwards.
  base::Status Authenticate(const base::Context& ctx, std::string_view mechanism,
                            std::string_view initial, std::string_view errorReply);
  // The decoded error challenge of the last AUTHENTICATE ("" when there was none).
  const std::string& ErrorChallenge() const { return challenge_; }

  // CAPABILITY, replacing what is known.
  base::Status RefreshCapabilities(const base::Context& ctx);
  bool HasCapability(std::string_view cap) const;
  bool Preauthenticated() const { return preauth_; }
  bool Secure() const { return stream_->Secure(); }

  // Reads one response frame (see ParseResponse for its form).
  base::Result<std::string> ReadFrame(const base::Context& ctx);

  void Close();

 private:
  base::Result<std::string> ReadLine(const base::Context& ctx);
  base::Status Fill(const base::Context& ctx);
  base::Status ReadExact(const base::Context& ctx, std::string& out, size_t n);
  base::Result<Response> ReadResponse(const base::Context& ctx);
  void NoteCapabilities(const Response& r);
  // The limits in force: kPreLoginLimits until the login (or a PREAUTH greeting).
  Limits limits() const;
  // Closes the stream and returns err; TransportError also adds the "imap: " prefix and
  // the text of a BYE received before the stream ended.
  base::Error Broken(base::Error err);
  base::Error TransportError(base::Error err);

  std::unique_ptr<Stream> stream_;
  Limits limits_;
  std::string buf_;  // received, not yet consumed: buf_[pos_, end)
  size_t pos_ = 0;
  uint64_t nextTag_ = 1;
  std::set<std::string> caps_;
  bool preauth_ = false;
  bool loggedIn_ = false;    // the stricter pre-login limits no longer apply
  size_t commandBytes_ = 0;  // received in answer to the command being executed
  bool broken_ = false;
  std::string bye_;  // text of a BYE seen, for the error when the stream then ends
  std::string challenge_;
};

// The text of a ServerError-carrying error for a failed command.
base::Error MakeServerError(const std::string& command, const Response& r);

}  // namespace vellumark::imapclient
