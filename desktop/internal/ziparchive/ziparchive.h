// A streaming ZIP writer: entries are compressed with Deflate one at a time and written
// straight to a sink, so only the entry being added is held in memory. Archives that
// pass 65,535 entries or 4 GiB get the ZIP64 records readers expect.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace vellumark::ziparchive {

class ZipWriter {
 public:
  // Receives the archive's bytes in order.
  using Sink = std::function<base::Status(base::ByteView)>;

  explicit ZipWriter(Sink sink) : sink_(std::move(sink)) {}

  // Adds one file entry (name in UTF-8) compressed with Deflate; `mtime` is Unix
  // seconds. After a failure the archive is unusable.
  base::Status Add(std::string_view name, base::ByteView data, int64_t mtime);
  // Writes the central directory. Nothing may be added afterwards.
  base::Status Finish();

 private:
  struct entry {
    std::string name;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
    uint16_t time = 0, date = 0;
  };
  base::Status write(base::ByteView b);

  Sink sink_;
  uint64_t written_ = 0;
  std::vector<entry> entries_;
  bool finished_ = false;
};

}  // namespace vellumark::ziparchive
