// A server executable as a child process of a test: started with its arguments, waited
// for until its log names the address it listens on, its output drained (and kept) so it
// never blocks on a full pipe, and stopped with a signal. Shared by the tests that run
// the archive server binary of the build.
#pragma once

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vellumark::base::testing {

class ChildServer {
 public:
  // The log line that names the address: "<marker><url>" followed by a space or newline.
  explicit ChildServer(std::string marker = "listening on ") : marker_(std::move(marker)) {}
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;
  ~ChildServer() { Stop(SIGKILL); }

  // Runs `args` (args[0] is the executable) with stdout and stderr on one pipe and waits
  // up to `limit` for the address line. Returns the address, empty on failure (the child
  // is then stopped). A server that was running is killed first.
  std::string Start(std::vector<std::string> args,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    Stop(SIGKILL);
    url_.clear();
    int fds[2];
    if (args.empty() || pipe(fds) != 0) return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = -1;
      return "";
    }
    std::string seen;
    auto end = std::chrono::steady_clock::now() + limit;
    while (url_.empty() && std::chrono::steady_clock::now() < end) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
      auto at = seen.find(marker_);
      if (at == std::string::npos) continue;
      auto start = at + marker_.size();
      auto stop = seen.find_first_of(" \n", start);
      if (stop != std::string::npos) url_ = seen.substr(start, stop - start);
    }
    {
      std::lock_guard lock(log_->mu);
      log_->text += seen;
    }
    drain_ = std::thread([fd = fds[0], log = log_] {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(log->mu);
        if (log->text.size() < kLogLimit) log->text.append(buf, static_cast<size_t>(n));
      }
      close(fd);
    });
    if (url_.empty()) Stop(SIGKILL);
    return url_;
  }

  // Sends `sig` and waits for the child to end; a no-op when none runs.
  void Stop(int sig) {
    if (pid_ > 0) {
      kill(pid_, sig);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (drain_.joinable()) drain_.join();
  }

  bool Running() const { return pid_ > 0; }
  // The address of the last successful start (e.g. "http://127.0.0.1:40123").
  const std::string& URL() const { return url_; }
  // Everything the child has written so far, over all its starts (the first 8 MiB).
  std::string Log() const {
    std::lock_guard lock(log_->mu);
    return log_->text;
  }

 private:
  static constexpr size_t kLogLimit = size_t{8} << 20;
  struct Logged {
    std::mutex mu;
    std::string text;
  };
  std::string marker_;
  std::shared_ptr<Logged> log_ = std::make_shared<Logged>();
  std::string url_;
  pid_t pid_ = -1;
  std::thread drain_;
};

}  // namespace vellumark::base::testing
