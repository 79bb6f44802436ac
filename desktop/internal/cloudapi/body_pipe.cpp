/*
 * Queues body pieces under mu_: Push appends and wakes a blocked Read, and Read copies bytes out
 * and calls on_room_ once enough has drained. full_ is set at capacity and cleared at half, so
 * on_room_ runs once per stop rather than on every Read, and outside the lock, so it may call the
 * pipe again.
 */
#include "desktop/internal/cloudapi/body_pipe.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace vellumark::cloudapi {

bool BodyPipe::Push(base::ByteView piece) {
  std::lock_guard lock(mu_);
  if (abandoned_ || closed_ || failed_) return true;
  if (!piece.empty()) {
    pieces_.emplace_back(piece.begin(), piece.end());
    buffered_ += piece.size();
    cv_.notify_all();
  }
  // The piece that crosses the limit is kept: with capacity 100 and 90 buffered, 20 more make 120
  // and the answer is false.
  if (buffered_ >= capacity_) full_ = true;
  return !full_;
}

void BodyPipe::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void BodyPipe::Fail(std::string why) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  failed_ = std::move(why);
  cv_.notify_all();
}

bool BodyPipe::Abandoned() const {
  std::lock_guard lock(mu_);
  return abandoned_;
}

base::Result<size_t> BodyPipe::Read(std::span<uint8_t> buf) {
  bool wake = false;
  size_t n = 0;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !pieces_.empty() || closed_ || failed_; });
    // Queued pieces are handed out first; the end or the error shows only once they are gone.
    if (pieces_.empty()) {
      if (failed_) return base::Fail(base::Errorf("request body: %s", *failed_));
      return size_t{0};
    }
    while (n < buf.size() && !pieces_.empty()) {
      base::Bytes& front = pieces_.front();
      size_t take = std::min(buf.size() - n, front.size() - front_at_);
      std::memcpy(buf.data() + n, front.data() + front_at_, take);
      n += take;
      front_at_ += take;
      if (front_at_ == front.size()) {
        pieces_.pop_front();
        front_at_ = 0;
      }
    }
    buffered_ -= n;
    if (full_ && buffered_ <= capacity_ / 2) {
      full_ = false;
      wake = true;
    }
  }
  if (wake && on_room_) on_room_();
  return n;
}

void BodyPipe::Abandon() {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    pieces_.clear();
    buffered_ = 0;
    front_at_ = 0;
    // A stopped receiver must be woken here, since no later Read will drain the pipe.
    wake = full_;
    full_ = false;
  }
  if (wake && on_room_) on_room_();
}

}  // namespace vellumark::cloudapi
