#include "desktop/internal/mailio/mbox.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"

namespace vellumark::mailio {

namespace {

constexpr size_t kReadChunk = size_t{1} << 16;

base::Error SysError(std::string_view what) {
  return base::Errorf("mailio: %s: %s", what, std::strerror(errno));
}

// The line without its line end.
std::string_view Content(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool EmptyLine(std::string_view line) { return !line.empty() && Content(line).empty(); }

bool Separator(std::string_view line) { return line.starts_with("From "); }

// How many '>' a quoted "From " line has in front (0 when it is not one).
size_t QuoteDepth(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == '>') ++n;
  if (n == 0 || !line.substr(n).starts_with("From ")) return 0;
  return n;
}

// Whether one '>' comes off this line in the dialect.
bool Unquote(Variant v, std::string_view line) {
  size_t depth = QuoteDepth(line);
  switch (v) {
    case Variant::Auto:
    case Variant::Mboxrd:
      return depth >= 1;
    case Variant::Mboxo:
    case Variant::Mboxcl:
      return depth == 1;
    case Variant::Mboxcl2:
      return false;
  }
  return false;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The unfolded value of the first header field `name` in `header`; nullopt when absent.
std::optional<std::string> HeaderValue(std::string_view header, std::string_view name) {
  size_t pos = 0;
  std::optional<std::string> found;
  while (pos < header.size()) {
    size_t lf = header.find('\n', pos);
    size_t end = lf == std::string_view::npos ? header.size() : lf + 1;
    std::string_view line = header.substr(pos, end - pos);
    pos = end;
    std::string_view c = Content(line);
    if (c.empty()) break;
    if (c.front() == ' ' || c.front() == '\t') {
      if (found) {
        found->push_back(' ');
        found->append(Trim(c));
      }
      continue;
    }
    if (found) return found;
    size_t colon = c.find(':');
    if (colon == std::string_view::npos) continue;
    if (EqualFold(Trim(c.substr(0, colon)), name)) found = std::string(Trim(c.substr(colon + 1)));
  }
  return found;
}

// Applies the dialect's unquoting to each line of `body`.
void UnquoteLines(Variant v, std::string_view body, std::string* out) {
  size_t pos = 0;
  while (pos < body.size()) {
    size_t lf = body.find('\n', pos);
    size_t end = lf == std::string_view::npos ? body.size() : lf + 1;
    std::string_view line = body.substr(pos, end - pos);
    if (Unquote(v, line)) line.remove_prefix(1);
    out->append(line);
    pos = end;
  }
}

bool HasBareSeparatorLine(std::string_view body) {
  size_t pos = 0;
  while (pos < body.size()) {
    if (Separator(body.substr(pos))) return true;
    size_t lf = body.find('\n', pos);
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return false;
}

}  // namespace

MboxReader::MboxReader(int fd, Variant variant, size_t max_message, int64_t size)
    : fd_(fd), variant_(variant), max_(max_message), size_(size) {}

MboxReader::~MboxReader() { ::close(fd_); }

base::Result<std::unique_ptr<MboxReader>> MboxReader::Open(const std::string& path, Variant variant,
                                                           int64_t from, size_t max_message) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(SysError("open " + path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto err = SysError("stat " + path);
    ::close(fd);
    return base::Fail(std::move(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(base::Errorf("mailio: %q is not a regular file", path));
  }
  std::unique_ptr<MboxReader> r(new MboxReader(fd, variant, max_message, st.st_size));
  if (from < 0 || from > r->size_) {
    return base::Fail(base::Errorf("mailio: position %d is outside %q", from, path));
  }
  VL_TRY(r->seekTo(from));
  r->pending_offset_ = from;
  if (from == r->size_) return r;
  // Empty lines before the first message are passed over.
  for (;;) {
    int64_t at = r->buf_offset_ + static_cast<int64_t>(r->buf_pos_);
    std::string line;
    int64_t len = 0;
    bool more = VL_TRY(r->readLine(&line, &len, 4096));
    if (!more) {
      r->pending_offset_ = r->size_;
      return r;
    }
    if (EmptyLine(line)) continue;
    if (!Separator(line)) {
      return base::Fail(base::Errorf("mailio: %q has no message starting at byte %d", path, at));
    }
    r->has_pending_ = true;
    r->pending_ = std::move(line);
    r->pending_offset_ = at;
    return r;
  }
}

base::Status MboxReader::seekTo(int64_t offset) {
  if (::lseek(fd_, offset, SEEK_SET) < 0) return base::Fail(SysError("seek"));
  buf_.clear();
  buf_pos_ = 0;
  buf_offset_ = offset;
  return base::Ok();
}

base::Result<bool> MboxReader::fill() {
  if (buf_pos_ < buf_.size()) return true;
  buf_offset_ += static_cast<int64_t>(buf_.size());
  buf_.resize(kReadChunk);
  ssize_t n;
  do {
    n = ::read(fd_, buf_.data(), buf_.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    buf_.clear();
    buf_pos_ = 0;
    return base::Fail(SysError("read"));
  }
  buf_.resize(static_cast<size_t>(n));
  buf_pos_ = 0;
  return n > 0;
}

base::Result<bool> MboxReader::readLine(std::string* line, int64_t* length, size_t cap) {
  line->clear();
  *length = 0;
  for (;;) {
    bool more = VL_TRY(fill());
    if (!more) return *length > 0;
    size_t lf = buf_.find('\n', buf_pos_);
    size_t end = lf == std::string::npos ? buf_.size() : lf + 1;
    size_t take = end - buf_pos_;
    if (line->size() < cap) line->append(buf_, buf_pos_, std::min(take, cap - line->size()));
    *length += static_cast<int64_t>(take);
    buf_pos_ = end;
    if (lf != std::string::npos) return true;
  }
}

base::Result<bool> MboxReader::takeCounted(int64_t length, std::string* body) {
  int64_t start = buf_offset_ + static_cast<int64_t>(buf_pos_);
  if (length < 0 || start + length > size_) return false;
  bool keep = static_cast<size_t>(length) <= max_;
  body->clear();
  int64_t left = length;
  while (left > 0) {
    bool more = VL_TRY(fill());
    if (!more) return false;
    size_t take = std::min(static_cast<size_t>(left), buf_.size() - buf_pos_);
    if (keep) body->append(buf_, buf_pos_, take);
    buf_pos_ += take;
    left -= static_cast<int64_t>(take);
  }
  // What follows must be the end, a separator, or an empty line and then one of those.
  int64_t after = buf_offset_ + static_cast<int64_t>(buf_pos_);
  std::string line;
  int64_t len = 0;
  bool more = VL_TRY(readLine(&line, &len, 4096));
  if (!more) {
    has_pending_ = false;
    pending_offset_ = size_;
    return true;
  }
  if (Separator(line)) {
    has_pending_ = true;
    pending_ = std::move(line);
    pending_offset_ = after;
    return true;
  }
  if (!EmptyLine(line)) return false;
  int64_t next = after + len;
  more = VL_TRY(readLine(&line, &len, 4096));
  if (!more) {
    has_pending_ = false;
    pending_offset_ = size_;
    return true;
  }
  if (!Separator(line)) return false;
  has_pending_ = true;
  pending_ = std::move(line);
  pending_offset_ = next;
  return true;
}

base::Result<std::optional<MboxMessage>> MboxReader::Next() {
  if (!has_pending_) return std::optional<MboxMessage>();
  MboxMessage m;
  m.Offset = pending_offset_;
  m.Envelope = std::string(Content(std::string_view(pending_).substr(5)));
  has_pending_ = false;

  std::string raw;
  int64_t size = 0;
  auto add = [&](std::string_view line, int64_t whole) {
    size += whole;
    if (m.TooLarge) return;
    if (raw.size() + line.size() > max_ || whole != static_cast<int64_t>(line.size())) {
      m.TooLarge = true;
      std::string().swap(raw);
      return;
    }
    raw.append(line);
  };

  // The header, up to and with its empty line.
  std::string line;
  int64_t len = 0;
  bool at_end = false;
  bool header_done = false;
  size_t last_empty = 0;  // line-end bytes of the last line when it was empty
  while (!header_done) {
    bool more = VL_TRY(readLine(&line, &len, max_ + 1));
    if (!more) {
      at_end = true;
      break;
    }
    std::string_view l = line;
    if (Unquote(variant_, l)) {
      l.remove_prefix(1);
      --len;
    }
    add(l, len);
    last_empty = EmptyLine(l) ? l.size() : 0;
    header_done = last_empty > 0;
  }
  std::string header = m.TooLarge ? std::string() : raw;
  if (auto labels = HeaderValue(header, "X-Gmail-Labels")) m.Labels = ParseGmailLabels(*labels);

  bool counted = false;
  if (header_done && variant_ != Variant::Mboxo && variant_ != Variant::Mboxrd) {
    if (auto cl = HeaderValue(header, "Content-Length")) {
      char* endp = nullptr;
      long long n = std::strtoll(cl->c_str(), &endp, 10);
      if (endp != cl->c_str() && *endp == '\0' && n >= 0) {
        int64_t body_at = buf_offset_ + static_cast<int64_t>(buf_pos_);
        std::string body;
        counted = VL_TRY(takeCounted(n, &body));
        if (counted) {
          Variant v = variant_;
          if (v == Variant::Auto)
            v = HasBareSeparatorLine(body) ? Variant::Mboxcl2 : Variant::Mboxrd;
          if (static_cast<size_t>(n) > max_ || m.TooLarge || raw.size() + body.size() > max_) {
            if (!m.TooLarge) std::string().swap(raw);
            m.TooLarge = true;
            size += n;
          } else {
            std::string unquoted;
            UnquoteLines(v, body, &unquoted);
            size += static_cast<int64_t>(unquoted.size());
            raw += unquoted;
          }
          last_empty = 0;
        } else {
          VL_TRY(seekTo(body_at));
        }
      }
    }
  }
  if (!counted && !at_end) {
    bool prev_empty = last_empty > 0;
    for (;;) {
      int64_t at = buf_offset_ + static_cast<int64_t>(buf_pos_);
      bool more = VL_TRY(readLine(&line, &len, max_ + 1));
      if (!more) break;
      if (prev_empty && Separator(line)) {
        has_pending_ = true;
        pending_ = line;
        pending_offset_ = at;
        break;
      }
      std::string_view l = line;
      if (Unquote(variant_, l)) {
        l.remove_prefix(1);
        --len;
      }
      add(l, len);
      prev_empty = EmptyLine(l);
      last_empty = prev_empty ? l.size() : 0;
    }
  }
  if (!counted) {
    if (!has_pending_) pending_offset_ = size_;
    // The empty line before the next separator (or at the end) belongs to the file.
    if (last_empty > 0) {
      size -= static_cast<int64_t>(last_empty);
      if (!m.TooLarge) raw.resize(raw.size() - last_empty);
    }
  }
  m.End = pending_offset_;
  m.Size = size;
  if (!m.TooLarge) m.Raw.assign(raw.begin(), raw.end());
  return std::optional<MboxMessage>(std::move(m));
}

std::vector<std::string> ParseGmailLabels(std::string_view value) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  auto flush = [&] {
    std::string_view t = Trim(cur);
    if (!t.empty()) out.emplace_back(t);
    cur.clear();
  };
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '\\' && quoted && i + 1 < value.size()) {
      cur.push_back(value[++i]);
    } else if (c == ',' && !quoted) {
      flush();
    } else {
      cur.push_back(c);
    }
  }
  flush();
  return out;
}

// --- Writing ---------------------------------------------------------------------------

std::string EnvelopeFor(std::string_view sender, int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", &tm);
  std::string s(sender.empty() ? "MAILER-DAEMON" : sender);
  s.push_back(' ');
  s.append(date);
  return s;
}

base::Result<std::unique_ptr<MboxWriter>> MboxWriter::Create(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(SysError("create " + path));
  return std::make_unique<MboxWriter>(base::OutFile(fd, path));
}

base::Status MboxWriter::flush() {
  auto st = file_.Write(out_);
  out_.clear();
  if (!st) return base::Fail(base::Errorf("mailio: write: %w", st.error()));
  return base::Ok();
}

base::Status MboxWriter::Add(base::ByteView raw, std::string_view envelope) {
  if (closed_) return base::Fail(base::Error::New("mailio: write to a closed mbox"));
  out_ += "From ";
  if (envelope.empty()) {
    out_ += EnvelopeFor("", 0);
  } else {
    // A line break would end the separator early.
    for (char c : envelope) out_.push_back(c == '\r' || c == '\n' ? ' ' : c);
  }
  out_.push_back('\n');
  std::string_view text = base::AsText(raw);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    std::string_view line = text.substr(pos, end - pos);
    if (QuoteDepth(line) > 0 || Separator(line)) out_.push_back('>');
    out_.append(line);
    pos = end;
    if (out_.size() >= kReadChunk) VL_TRY(flush());
  }
  if (!text.empty() && text.back() != '\n') out_.push_back('\n');
  out_.push_back('\n');
  return flush();
}

base::Status MboxWriter::Close() {
  if (closed_) return base::Ok();
  VL_TRY(flush());
  closed_ = true;
  auto st = file_.Commit();
  if (!st) return base::Fail(base::Errorf("mailio: close: %w", st.error()));
  return base::Ok();
}

}  // namespace vellumark::mailio
