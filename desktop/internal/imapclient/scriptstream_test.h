// A scripted IMAP server for the tests of this package.
#pragma once

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "desktop/internal/imapclient/conn.h"

namespace vellumark::imapclient::testing {

// A scripted server: each chunk of `replies` is released once the client has written
// `waitFor` (a substring of all it wrote so far), so literals and continuations can be
// tested without timing.
class ScriptStream : public Stream {
 public:
  struct Step {
    std::string waitFor;
    std::string reply;
  };
  explicit ScriptStream(std::vector<Step> steps, bool secure = true)
      : steps_(steps.begin(), steps.end()), secure_(secure) {}

  base::Result<size_t> Read(const base::Context&, char* buf, size_t n) override {
    while (pending_.empty()) {
      if (steps_.empty() || written_.find(steps_.front().waitFor) == std::string::npos) {
        return base::Fail(base::Error::New("read: connection closed by the server"));
      }
      pending_ = steps_.front().reply;
      steps_.pop_front();
    }
    size_t k = std::min(n, pending_.size());
    pending_.copy(buf, k);
    pending_.erase(0, k);
    return k;
  }
  base::Status Write(const base::Context&, std::string_view data) override {
    written_ += data;
    return base::Ok();
  }
  base::Status StartTLS(const base::Context&, const std::string&) override {
    secure_ = true;
    return base::Ok();
  }
  bool Secure() const override { return secure_; }
  void Close() override {}

  const std::string& written() const { return written_; }

 private:
  std::deque<Step> steps_;
  std::string pending_;
  std::string written_;
  bool secure_;
};

}  // namespace vellumark::imapclient::testing
