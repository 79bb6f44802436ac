// A request body handed from the thread that receives it (the window's or the
// development server's main loop, which must never block) to the handler's thread, with
// bounded memory: the receiver stops reading while the pipe is full and is told through
// `on_room` when the handler has drained it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "desktop/internal/cloudapi/client.h"

namespace vellumark::cloudapi {

class BodyPipe final : public Reader {
 public:
  // `on_room` runs on the reading thread whenever the pipe drops to half its capacity
  // after a Push left it full; it must only schedule the receiver to go on.
  BodyPipe(size_t capacity, std::function<void()> on_room)
      : capacity_(capacity), on_room_(std::move(on_room)) {}

  // --- Receiving side (never blocks) ---
  // Appends a piece. Returns whether the pipe is still below capacity: when it is not,
  // the receiver should stop until `on_room` runs. After Abandon, pieces are dropped.
  bool Push(base::ByteView piece);
  // The body ended completely.
  void Close();
  // The body cannot be completed (connection lost, read error).
  void Fail(std::string why);
  // True once the handler stopped reading: the rest of the body may be discarded.
  bool Abandoned() const;

  // --- Handler side ---
  // Blocks until bytes arrive, the body ends (0) or fails (an error).
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // The handler will read no more.
  void Abandon();

 private:
  const size_t capacity_;
  std::function<void()> on_room_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Bytes> pieces_;
  size_t front_at_ = 0;  // bytes of pieces_.front() already read
  size_t buffered_ = 0;
  bool full_ = false;  // the receiver was told to stop
  bool closed_ = false;
  bool abandoned_ = false;
  std::optional<std::string> failed_;
};

}  // namespace vellumark::cloudapi
