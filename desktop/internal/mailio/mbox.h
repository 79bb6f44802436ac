// Mail in mbox files, read and written as a stream: one message in memory at a time,
// whatever the size of the file.
//
// Reading takes every common dialect: messages separated by "From " lines (a separator
// counts at the start of the file or after an empty line), body lines quoted with ">"
// in front of "From " (one ">" taken off, as mboxrd and mboxo writers add one), and the
// Content-Length dialects, whose bodies are taken by their length when the length
// lands on the next separator (otherwise the separators decide). LF and CRLF line ends
// are kept as written; a last message without a final line end is read as it is.
//
// Each message carries the byte offsets of its "From " line and of the next one, so a
// reader can be opened again at a message's end and go on from there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/userfiles.h"

namespace vellumark::mailio {

enum class Variant {
  Auto,     // separators and ">From " quoting; Content-Length when it fits (see Next)
  Mboxo,    // ">From " lines lose their ">"; ">>From " stays as it is
  Mboxrd,   // any ">...>From " line loses one ">"
  Mboxcl,   // Content-Length bodies, quoted as in mboxo
  Mboxcl2,  // Content-Length bodies, nothing quoted
};

// The largest message read into memory; a larger one is passed over (its size and
// offsets reported, no bytes).
inline constexpr size_t kMaxMessageBytes = size_t{128} << 20;

struct MboxMessage {
  base::Bytes Raw;                  // the message, unquoted, without its "From " line
  std::string Envelope;             // the "From " line after "From ", without its line end
  int64_t Offset = 0;               // where its "From " line starts in the file
  int64_t End = 0;                  // where the next message starts (or the file's size)
  int64_t Size = 0;                 // bytes of the message (Raw's size unless TooLarge)
  bool TooLarge = false;            // larger than the reader's limit; Raw is empty
  std::vector<std::string> Labels;  // X-Gmail-Labels, in order
};

class MboxReader {
 public:
  // Opens `path` at byte `from`, which is 0 or the End of a message read before.
  // Fails when the file cannot be read or does not begin with a "From " line there.
  static base::Result<std::unique_ptr<MboxReader>> Open(const std::string& path,
                                                        Variant variant = Variant::Auto,
                                                        int64_t from = 0,
                                                        size_t max_message = kMaxMessageBytes);
  ~MboxReader();
  MboxReader(const MboxReader&) = delete;
  MboxReader& operator=(const MboxReader&) = delete;

  // The next message, or nullopt at the end of the file.
  base::Result<std::optional<MboxMessage>> Next();
  int64_t FileSize() const { return size_; }
  // Where the next message starts.
  int64_t Position() const { return pending_offset_; }

 private:
  MboxReader(int fd, Variant variant, size_t max_message, int64_t size);
  // Reads one line with its line end into `*line` (at most `cap` bytes kept; `*length`
  // holds its whole length). False at the end of the file.
  base::Result<bool> readLine(std::string* line, int64_t* length, size_t cap);
  base::Status seekTo(int64_t offset);
  // Loads the next chunk when the buffer is used up; false at the end of the file.
  base::Result<bool> fill();
  // Tries the Content-Length body of `length` bytes after the header; true when it
  // ends at a separator or at the end of the file (the reader then stands there).
  base::Result<bool> takeCounted(int64_t length, std::string* body);

  int fd_;
  Variant variant_;
  size_t max_;
  int64_t size_;
  std::string buf_;
  size_t buf_pos_ = 0;
  int64_t buf_offset_ = 0;  // file offset of buf_[0]
  bool has_pending_ = false;
  std::string pending_;  // the separator line of the next message
  int64_t pending_offset_ = 0;
};

// The labels of an X-Gmail-Labels value (unfolded): comma-separated, a label in double
// quotes may hold commas, white space around each trimmed, empty ones left out.
std::vector<std::string> ParseGmailLabels(std::string_view value);

// Writes messages to a new mbox file in the mboxrd dialect. The file is created with
// permission 0600 and never replaces an existing one; until Close succeeds, dropping
// the writer removes it, so a failed export leaves nothing half-written.
class MboxWriter {
 public:
  static base::Result<std::unique_ptr<MboxWriter>> Create(const std::string& path);
  // Over a file just created for the user (base::CreateUnique).
  explicit MboxWriter(base::OutFile file) : file_(std::move(file)) {}
  MboxWriter(const MboxWriter&) = delete;
  MboxWriter& operator=(const MboxWriter&) = delete;
  // `envelope` is what follows "From " on the separator line ("MAILER-DAEMON" and a
  // date when empty). A message that does not end with a line end gets one; a message
  // that does is read back byte for byte by MboxReader.
  base::Status Add(base::ByteView raw, std::string_view envelope = {});
  // Flushes and closes; the file is complete only when this succeeds.
  base::Status Close();
  const std::string& path() const { return file_.path(); }

 private:
  base::Status flush();
  base::OutFile file_;
  bool closed_ = false;
  std::string out_;
};

// The envelope of a separator line for a message written at Unix time `t`.
std::string EnvelopeFor(std::string_view sender, int64_t t);

}  // namespace vellumark::mailio
