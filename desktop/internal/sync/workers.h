// Threads kept for an engine's lifetime to seal and upload a batch's objects. They
// outlive one batch because the HTTP client keeps a connection per thread: new threads
// for every batch would open new connections to the server every time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vellumark::sync {

class Workers {
 public:
  Workers() = default;
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs `work` on `n` threads, the calling one included, and returns when every one
  // has returned. Threads are started on first need; when none can be started the
  // calling thread does all the work. One Run at a time.
  void Run(int n, const std::function<void()>& work);

 private:
  void Loop();

  std::mutex run_mu_;  // one Run at a time
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  const std::function<void()>* job_ = nullptr;
  uint64_t generation_ = 0;
  int open_slots_ = 0;  // threads of this generation still to start the job
  int running_ = 0;     // threads running the job
  bool stop_ = false;
};

}  // namespace vellumark::sync
