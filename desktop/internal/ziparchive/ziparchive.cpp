// ZIP container (APPNOTE 6.3): local header, Deflate data, and at the end the central
// directory, with the ZIP64 end records when counts or offsets pass the classic limits.
#include "desktop/internal/ziparchive/ziparchive.h"

#include <ctime>
#include <limits>
#include <tuple>
#include <utility>

#include <zlib.h>

#include "base/format.h"

namespace vellumark::ziparchive {
namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kLocator64Sig = 0x07064b50;
constexpr uint16_t kFlagUTF8 = 0x0800;
constexpr uint16_t kDeflate = 8;
constexpr uint16_t kVersion = 20;    // 2.0: Deflate
constexpr uint16_t kVersion64 = 45;  // 4.5: ZIP64
constexpr uint32_t kMax32 = 0xffffffff;
constexpr uint16_t kMax16 = 0xffff;

void put16(base::Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(base::Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v));
  put16(b, static_cast<uint16_t>(v >> 16));
}
void put64(base::Bytes& b, uint64_t v) {
  put32(b, static_cast<uint32_t>(v));
  put32(b, static_cast<uint32_t>(v >> 32));
}
void putText(base::Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

// MS-DOS time and date in local time; 1980-01-01 for anything earlier.
std::pair<uint16_t, uint16_t> dosTime(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr || tm.tm_year < 80) return {0, (1 << 5) | 1};
  auto time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  auto date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return {time, date};
}

base::Result<base::Bytes> deflateRaw(base::ByteView data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return base::Fail(base::Error::New("zip: deflate init failed"));
  }
  base::Bytes out(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Fail(base::Errorf("zip: deflate failed (%d)", rc));
  out.resize(n);
  return out;
}

}  // namespace

base::Status ZipWriter::write(base::ByteView b) {
  VL_TRY(sink_(b));
  written_ += b.size();
  return base::Ok();
}

base::Status ZipWriter::Add(std::string_view name, base::ByteView data, int64_t mtime) {
  if (finished_) return base::Fail(base::Error::New("zip: archive already finished"));
  if (name.size() > kMax16) return base::Fail(base::Error::New("zip: entry name too long"));
  // One entry's sizes stay within 32 bits: an entry is held in memory whole.
  if (data.size() >= kMax32 || data.size() > std::numeric_limits<uInt>::max() / 2) {
    return base::Fail(base::Errorf("zip: entry %s too large", name));
  }
  entry e;
  e.name = std::string(name);
  e.size = data.size();
  e.crc = static_cast<uint32_t>(crc32(0L, data.data(), static_cast<uInt>(data.size())));
  base::Bytes packed = VL_TRY(deflateRaw(data));
  e.compressed = packed.size();
  e.offset = written_;
  std::tie(e.time, e.date) = dosTime(mtime);

  base::Bytes h;
  put32(h, kLocalSig);
  put16(h, kVersion);
  put16(h, kFlagUTF8);
  put16(h, kDeflate);
  put16(h, e.time);
  put16(h, e.date);
  put32(h, e.crc);
  put32(h, static_cast<uint32_t>(e.compressed));
  put32(h, static_cast<uint32_t>(e.size));
  put16(h, static_cast<uint16_t>(name.size()));
  put16(h, 0);
  putText(h, name);
  VL_TRY(write(h));
  VL_TRY(write(packed));
  entries_.push_back(std::move(e));
  return base::Ok();
}

base::Status ZipWriter::Finish() {
  if (finished_) return base::Fail(base::Error::New("zip: archive already finished"));
  finished_ = true;
  const uint64_t cd_start = written_;
  base::Bytes cd;
  for (const entry& e : entries_) {
    bool far = e.offset >= kMax32;
    put32(cd, kCentralSig);
    put16(cd, static_cast<uint16_t>((3 << 8) | (far ? kVersion64 : kVersion)));  // made on Unix
    put16(cd, far ? kVersion64 : kVersion);
    put16(cd, kFlagUTF8);
    put16(cd, kDeflate);
    put16(cd, e.time);
    put16(cd, e.date);
    put32(cd, e.crc);
    put32(cd, static_cast<uint32_t>(e.compressed));
    put32(cd, static_cast<uint32_t>(e.size));
    put16(cd, static_cast<uint16_t>(e.name.size()));
    put16(cd, far ? 12 : 0);    // extra field
    put16(cd, 0);               // comment
    put16(cd, 0);               // disk
    put16(cd, 0);               // internal attributes
    put32(cd, 0100600u << 16);  // external attributes: a regular file, 0600
    put32(cd, far ? kMax32 : static_cast<uint32_t>(e.offset));
    putText(cd, e.name);
    if (far) {
      put16(cd, 0x0001);  // ZIP64 extended information: the offset only
      put16(cd, 8);
      put64(cd, e.offset);
    }
    if (cd.size() >= (1u << 20)) {
      VL_TRY(write(cd));
      cd.clear();
    }
  }
  VL_TRY(write(cd));
  cd.clear();
  const uint64_t cd_size = written_ - cd_start;
  const uint64_t count = entries_.size();
  bool zip64 = count >= kMax16 || cd_start >= kMax32 || cd_size >= kMax32;
  base::Bytes end;
  if (zip64) {
    const uint64_t end64_at = written_;
    put32(end, kEnd64Sig);
    put64(end, 44);  // size of the rest of this record
    put16(end, (3 << 8) | kVersion64);
    put16(end, kVersion64);
    put32(end, 0);
    put32(end, 0);
    put64(end, count);
    put64(end, count);
    put64(end, cd_size);
    put64(end, cd_start);
    put32(end, kLocator64Sig);
    put32(end, 0);
    put64(end, end64_at);
    put32(end, 1);
  }
  put32(end, kEndSig);
  put16(end, 0);
  put16(end, 0);
  put16(end, count >= kMax16 ? kMax16 : static_cast<uint16_t>(count));
  put16(end, count >= kMax16 ? kMax16 : static_cast<uint16_t>(count));
  put32(end, cd_size >= kMax32 ? kMax32 : static_cast<uint32_t>(cd_size));
  put32(end, cd_start >= kMax32 ? kMax32 : static_cast<uint32_t>(cd_start));
  put16(end, 0);
  VL_TRY(write(end));
  entries_.clear();
  return base::Ok();
}

}  // namespace vellumark::ziparchive
