/*
 * Turns a byte stream into IMAP responses and commands into bytes. Received data passes from the
 * stream through a buffer into lines, then into frames that join lines with their literals, and
 * then to the parser, which is also where capabilities and a BYE are noted. Execute and
 * Authenticate each send a tagged command and read responses until the completion with the same
 * tag. The byte count of the current command and the login state decide how much a server may
 * send. Once the connection is marked broken, nothing here reopens it.
 */
#include "desktop/internal/imapclient/client.h"

#include <algorithm>
#include <cctype>

#include "base/bytes.h"
#include "base/format.h"

namespace vellumark::imapclient {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The size of a literal announced at the end of `line` ("... {123}" or "{123+}").
std::optional<uint64_t> LiteralAtEnd(std::string_view line) {
  // For "{123+}" the digits are cut out between the braces as "123+", and then the plus sign is
  // dropped.
  if (line.empty() || line.back() != '}') return std::nullopt;
  size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  // Nineteen digits are at most 9999999999999999999, which still fits in 64 bits, so the sum below
  // cannot overflow.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// " (message UID n)" or " (message n)" for a FETCH response whose start is `text`, so a
// refusal says which message it was; empty for any other response.
std::string WhichMessage(std::string_view text) {
  // "* 12 FETCH (UID 345 BODY[] {9}" gives " (message UID 345)". Without a UID item the sequence
  // number is used: " (message 12)".
  if (text.substr(0, 2) != "* ") return "";
  size_t sp = text.find(' ', 2);
  if (sp == std::string_view::npos || text.substr(sp, 7) != " FETCH ") return "";
  std::string_view seq = text.substr(2, sp - 2);
  for (size_t at = text.find("UID "); at != std::string_view::npos;
       at = text.find("UID ", at + 1)) {
    // Only a whole item name counts, so the tail of a longer word such as "XUID " is passed over.
    if (at > 0 && text[at - 1] != '(' && text[at - 1] != ' ') continue;
    size_t end = at + 4;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end > at + 4) return base::Sprintf(" (message UID %s)", text.substr(at + 4, end - at - 4));
  }
  return base::Sprintf(" (message %s)", seq);
}

}  // namespace

// The last piece is plain text after the constructor and after every argument method. Raw relies
// on this when it appends to the back.
Command::Command(std::string name) : name_(std::move(name)) { pieces_.push_back({name_, false}); }

Command& Command::Raw(std::string_view text) {
  pieces_.back().text += ' ';
  pieces_.back().text += text;
  return *this;
}

// Text that QuoteArg cannot quote becomes a literal piece. The empty piece after it gives later
// arguments a plain text piece to extend.
Command& Command::Str(std::string_view text) {
  if (auto q = QuoteArg(text)) return Raw(*q);
  pieces_.back().text += ' ';
  pieces_.push_back({std::string(text), true});
  pieces_.push_back({"", false});
  return *this;
}

Command& Command::Mailbox(std::string_view utf8) { return Str(EncodeMailboxName(utf8)); }

Command& Command::Literal(std::string_view bytes) {
  pieces_.back().text += ' ';
  pieces_.push_back({std::string(bytes), true});
  pieces_.push_back({"", false});
  return *this;
}

// Reads like "imap: LOGIN: NO [SOMECODE] some text", with the bracketed code and the text left out
// when empty. The same parts travel as a ServerError detail, so callers can test them without
// parsing the message.
base::Error MakeServerError(const std::string& command, const Response& r) {
  std::string text = base::Sprintf("imap: %s: %s", command, r.status);
  if (!r.code.empty()) text += " [" + r.code + "]";
  if (!r.text.empty()) text += " " + r.text;
  return base::Error::WithDetail(ServerError{command, r.status, r.code, r.text}, std::move(text));
}

Client::Client(std::unique_ptr<Stream> stream, Limits limits)
    : stream_(std::move(stream)), limits_(limits) {}

// broken_ is set before the stream closes and stays set, so later calls fail at their first check.
void Client::Close() {
  broken_ = true;
  stream_->Close();
}

base::Error Client::Broken(base::Error err) {
  Close();
  return err;
}

// A BYE seen earlier usually explains why the stream ended, so its text goes into the error.
base::Error Client::TransportError(base::Error err) {
  if (!bye_.empty()) {
    return Broken(base::Errorf("imap: server closed the connection (BYE %s): %w", bye_, err));
  }
  return Broken(base::Errorf("imap: %w", err));
}

base::Status Client::Fill(const base::Context& ctx) {
  // Consumed bytes are dropped only when nothing unread is left or more than 64 KiB of them have
  // piled up. Erasing on each read would keep moving the unread rest.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ > kReadChunk)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  auto n = stream_->Read(ctx, buf_.data() + old, kReadChunk);
  // Shrinks the buffer to what really arrived, or to its old size on failure, so filler bytes are
  // never taken for server data.
  buf_.resize(old + (n ? *n : 0));
  if (!n) return base::Fail(n.error());
  return base::Ok();
}

// Returns one line without its LF or CRLF. The search resumes where the last one stopped, so a
// long line arriving in many reads is not scanned again from its start.
base::Result<std::string> Client::ReadLine(const base::Context& ctx) {
  size_t scanned = pos_;
  for (;;) {
    size_t nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      size_t end = nl;
      // The check against pos_ keeps an empty line from looking at a byte that was already
      // consumed.
      if (end > pos_ && buf_[end - 1] == '\r') --end;
      std::string line = buf_.substr(pos_, end - pos_);
      pos_ = nl + 1;
      return line;
    }
    if (buf_.size() - pos_ > limits().maxLine) {
      return base::Fail(base::Errorf("response line longer than %d bytes", limits().maxLine));
    }
    scanned = buf_.size();
    size_t before = pos_;
    VL_TRY(Fill(ctx));
    // With pos_ 70000 and 70050 bytes buffered, Fill moves the unread 50 to the front, and scanned
    // goes from 70050 to 50.
    scanned -= before - pos_;  // Fill may have moved the unread bytes to the front
  }
}

// Appends exactly n bytes to `out`, first from the buffer and then from the stream. Reading the
// stream directly keeps the order right because the buffer is used up whenever bytes are still
// wanted.
base::Status Client::ReadExact(const base::Context& ctx, std::string& out, size_t n) {
  size_t have = std::min(n, buf_.size() - pos_);
  out.append(buf_, pos_, have);
  pos_ += have;
  n -= have;
  while (n > 0) {
    // Large literals are read straight into the frame; growth follows what arrives.
    size_t old = out.size();
    // Never asks for more than the literal still lacks, so the bytes after it stay in the stream
    // for ReadLine.
    size_t chunk = std::min<size_t>(n, size_t{1} << 20);
    out.resize(old + chunk);
    auto got = stream_->Read(ctx, out.data() + old, chunk);
    out.resize(old + (got ? *got : 0));
    if (!got) return base::Fail(got.error());
    n -= *got;
  }
  return base::Ok();
}

// A line ending in a literal's size continues after that literal, so "* 1 FETCH (BODY[] {5}", five
// bytes and ")" come back as one frame. The line break before the literal is put back, and the one
// ending the frame is not included.
base::Result<std::string> Client::ReadFrame(const base::Context& ctx) {
  if (broken_) return base::Fail(base::Error::New("imap: connection is closed"));
  std::string frame;
  for (;;) {
    auto line = ReadLine(ctx);
    if (!line) return base::Fail(TransportError(line.error()));
    auto lit = LiteralAtEnd(*line);
    if (!lit) {
      if (frame.empty()) return std::move(*line);
      frame += *line;
      return frame;
    }
    const Limits lim = limits();
    // Checked before the sums below, which therefore add a bounded number and cannot wrap around.
    if (*lit > lim.maxLiteral) {
      return base::Fail(Broken(base::Errorf(
          "imap: server announced a literal of %d bytes%s, more than the %d bytes accepted", *lit,
          WhichMessage(frame.empty() ? std::string_view(*line) : std::string_view(frame)),
          lim.maxLiteral)));
    }
    if (frame.size() + line->size() + *lit > lim.maxResponse) {
      return base::Fail(
          Broken(base::Errorf("imap: response larger than %d bytes", lim.maxResponse)));
    }
    // commandBytes_ grows only when a frame is complete, so the unfinished frame is added here by
    // hand.
    if (commandBytes_ + frame.size() + line->size() + *lit > lim.maxCommand) {
      return base::Fail(Broken(base::Errorf(
          "imap: the server sent more than the %d bytes accepted in answer to one command",
          lim.maxCommand)));
    }
    frame += *line;
    frame += "\r\n";
    if (auto st = ReadExact(ctx, frame, *lit); !st) return base::Fail(TransportError(st.error()));
  }
}

// Takes the smaller value field by field, so a caller's limit that is already below the pre-login
// one stays in force.
Limits Client::limits() const {
  if (loggedIn_) return limits_;
  Limits l = limits_;
  l.maxLine = std::min(l.maxLine, kPreLoginLimits.maxLine);
  l.maxResponse = std::min(l.maxResponse, kPreLoginLimits.maxResponse);
  l.maxLiteral = std::min(l.maxLiteral, kPreLoginLimits.maxLiteral);
  l.maxCommand = std::min(l.maxCommand, kPreLoginLimits.maxCommand);
  return l;
}

base::Result<Response> Client::ReadResponse(const base::Context& ctx) {
  std::string frame = VL_TRY(ReadFrame(ctx));
  // The 2 stands for the line break that ReadLine removed from the end of the frame.
  commandBytes_ += frame.size() + 2;
  if (commandBytes_ > limits().maxCommand) {
    return base::Fail(Broken(base::Errorf(
        "imap: the server sent more than the %d bytes accepted in answer to one command",
        limits().maxCommand)));
  }
  auto r = ParseResponse(frame);
  if (!r) return base::Fail(Broken(r.error()));
  // A BYE is not an error yet: it is kept for TransportError, and the response is passed on like
  // any other.
  if (r->kind == ResponseKind::Untagged && r->status == "BYE") bye_ = r->text;
  NoteCapabilities(*r);
  return r;
}

// A list may arrive as a response of its own or as a code inside a status line. Either one
// replaces the whole set, and names are stored in upper case to match HasCapability.
void Client::NoteCapabilities(const Response& r) {
  const std::vector<Value>* list = nullptr;
  if (r.name == "CAPABILITY") {
    list = &r.fields;
  } else if (r.code == "CAPABILITY") {
    list = &r.codeArgs;
  }
  if (list == nullptr) return;
  caps_.clear();
  for (const Value& v : *list) caps_.insert(Upper(v.Str()));
}

bool Client::HasCapability(std::string_view cap) const { return caps_.count(Upper(cap)) > 0; }

base::Status Client::ReadGreeting(const base::Context& ctx) {
  Response r = VL_TRY(ReadResponse(ctx));
  if (r.kind == ResponseKind::Untagged && r.status == "OK") return base::Ok();
  if (r.kind == ResponseKind::Untagged && r.status == "PREAUTH") {
    // Kept apart from loggedIn_ because StartTLS must refuse a session that was already
    // authenticated in the greeting.
    preauth_ = true;
    loggedIn_ = true;
    return base::Ok();
  }
  Close();
  if (r.kind == ResponseKind::Untagged && r.status == "BYE") {
    return base::Fail(MakeServerError("greeting", r));
  }
  return base::Fail(base::Error::New("imap: unexpected greeting"));
}

base::Result<Response> Client::Execute(const base::Context& ctx, const Command& cmd,
                                       const DataHandler& onData) {
  if (broken_) return base::Fail(base::Errorf("imap: %s: connection is closed", cmd.name()));
  std::string tag = "A" + std::to_string(nextTag_++);
  commandBytes_ = 0;
  std::optional<base::Error> handlerErr;
  // After the handler's first error it is not called again, but reading goes on to the tagged
  // completion. Stopping early would leave the rest of this answer to be read by the next command.
  auto dispatch = [&](Response& r) {
    if (onData && !handlerErr) {
      if (auto st = onData(r); !st) handlerErr = st.error();
    }
  };
  // Writes the pieces; a synchronising literal waits for the server's go-ahead.
  bool literalPlus = HasCapability("LITERAL+");
  // Text collects here until a write is needed. With LITERAL+ the whole command goes out at once;
  // otherwise each literal's size is sent first and its bytes wait for a continuation.
  std::string out = tag + " ";
  for (size_t i = 0; i < cmd.pieces_.size(); ++i) {
    const auto& p = cmd.pieces_[i];
    if (!p.literal) {
      out += p.text;
      continue;
    }
    out += base::Sprintf("{%d%s}\r\n", p.text.size(), literalPlus ? "+" : "");
    if (!literalPlus) {
      if (auto st = stream_->Write(ctx, out); !st) return base::Fail(TransportError(st.error()));
      out.clear();
      for (;;) {
        Response r = VL_TRY(ReadResponse(ctx));
        if (r.kind == ResponseKind::Continuation) break;
        if (r.kind == ResponseKind::Tagged && r.tag == tag) {
          if (r.status == "OK") {
            Close();
            return base::Fail(base::Errorf("imap: %s: completed before its literal", cmd.name()));
          }
          // The server refused before the literal was sent, so the command is over and the
          // connection stays usable.
          return base::Fail(MakeServerError(cmd.name(), r));
        }
        if (r.kind == ResponseKind::Untagged) dispatch(r);
      }
    }
    out += p.text;
  }
  out += "\r\n";
  if (auto st = stream_->Write(ctx, out); !st) return base::Fail(TransportError(st.error()));
  for (;;) {
    Response r = VL_TRY(ReadResponse(ctx));
    if (r.kind == ResponseKind::Continuation) {
      Close();
      return base::Fail(base::Errorf("imap: %s: unexpected continuation request", cmd.name()));
    }
    if (r.kind == ResponseKind::Untagged) {
      dispatch(r);
      continue;
    }
    if (r.tag != tag) continue;  // a stale completion; not ours
    // A NO or BAD takes precedence over an error from the handler.
    if (r.status != "OK") return base::Fail(MakeServerError(cmd.name(), r));
    if (handlerErr) return base::Fail(*handlerErr);
    return r;
  }
}

base::Status Client::StartTLS(const base::Context& ctx, const std::string& host) {
  if (preauth_) {
    Close();
    return base::Fail(base::Error::New("imap: server skipped authentication before STARTTLS"));
  }
  VL_TRY(Execute(ctx, Command("STARTTLS")));
  // Bytes already buffered came in plain text. Left there, they would later be read as if they had
  // arrived through TLS.
  if (pos_ != buf_.size()) {
    Close();
    return base::Fail(base::Error::New("imap: data received before the TLS handshake"));
  }
  buf_.clear();
  pos_ = 0;
  // These were announced without encryption. HasCapability answers false until a new list arrives,
  // for example through RefreshCapabilities.
  caps_.clear();
  if (auto st = stream_->StartTLS(ctx, host); !st) {
    Close();
    return base::Fail(st.error());
  }
  return base::Ok();
}

base::Status Client::RefreshCapabilities(const base::Context& ctx) {
  caps_.clear();
  // The result is not needed, because reading the response has already filled caps_ through
  // NoteCapabilities.
  VL_TRY(Execute(ctx, Command("CAPABILITY")));
  return base::Ok();
}

base::Status Client::Login(const base::Context& ctx, std::string_view user,
                           std::string_view password) {
  if (!stream_->Secure()) {
    return base::Fail(base::Error::New(
        "imap: LOGIN: refusing to send a password over an unencrypted connection"));
  }
  Command cmd("LOGIN");
  cmd.Str(user).Str(password);
  Response r = VL_TRY(Execute(ctx, cmd));
  loggedIn_ = true;
  // An OK that carries a CAPABILITY code has already updated caps_, which saves a round trip.
  if (r.code != "CAPABILITY") VL_TRY(RefreshCapabilities(ctx));
  return base::Ok();
}

// Runs its own loop because Execute treats a continuation after the command as an error, while
// here it is the server's turn in the exchange.
base::Status Client::Authenticate(const base::Context& ctx, std::string_view mechanism,
                                  std::string_view initial, std::string_view errorReply) {
  const std::string name = "AUTHENTICATE";
  if (!stream_->Secure()) {
    return base::Fail(base::Error::New(
        "imap: AUTHENTICATE: refusing to send a token over an unencrypted connection"));
  }
  if (broken_) return base::Fail(base::Error::New("imap: AUTHENTICATE: connection is closed"));
  challenge_.clear();
  std::string tag = "A" + std::to_string(nextTag_++);
  commandBytes_ = 0;
  // RFC 4959: an empty initial response is sent as "=".
  std::string first = initial.empty() ? "=" : base::Base64Encode(base::AsBytes(initial));
  bool sent = HasCapability("SASL-IR");
  std::string out = tag + " AUTHENTICATE " + std::string(mechanism);
  if (sent) out += " " + first;
  out += "\r\n";
  if (auto st = stream_->Write(ctx, out); !st) return base::Fail(TransportError(st.error()));
  bool answered = false;
  for (;;) {
    Response r = VL_TRY(ReadResponse(ctx));
    if (r.kind == ResponseKind::Continuation) {
      std::string line;
      // Without SASL-IR the first continuation fetches the initial response and the second is the
      // error challenge; with SASL-IR the first is already the challenge.
      if (!sent) {
        line = first;
        sent = true;
      } else if (!answered) {
        auto decoded = base::Base64Decode(r.text);
        // A challenge that is not valid Base64 is kept as received, so the server's report is not
        // lost.
        challenge_ = decoded ? base::ToText(*decoded) : r.text;
        line = base::Base64Encode(base::AsBytes(errorReply));
        answered = true;
      } else {
        line = "*";  // a third round is not part of these mechanisms: cancel
      }
      if (auto st = stream_->Write(ctx, line + "\r\n"); !st) {
        return base::Fail(TransportError(st.error()));
      }
      continue;
    }
    if (r.kind == ResponseKind::Untagged || r.tag != tag) continue;
    if (r.status != "OK") return base::Fail(MakeServerError(name, r));
    loggedIn_ = true;
    if (r.code != "CAPABILITY") VL_TRY(RefreshCapabilities(ctx));
    return base::Ok();
  }
}

}  // namespace vellumark::imapclient
