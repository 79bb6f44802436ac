// A small DNS responder for tests: UDP on 127.0.0.1, answering MX questions from a
// table, so discovery can be tested without the network.
//
// A domain in the table is answered with its mail exchangers (none: an answer without
// records), or, by its mode, not at all or with a broken reply; any other domain is
// answered "no such domain".
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace vellumark::oauth::testing {

class DNSResponder {
 public:
  enum class Mode {
    kAnswer,     // the MX records of the zone
    kSilent,     // the question is read and never answered
    kTruncated,  // an answer record that claims more data than the reply holds
    kBadName,    // an MX record whose exchange name points outside the reply
  };
  struct Zone {
    std::vector<std::string> mx;
    Mode mode = Mode::kAnswer;
  };

  static base::Result<std::unique_ptr<DNSResponder>> Start();
  ~DNSResponder();
  DNSResponder(const DNSResponder&) = delete;
  DNSResponder& operator=(const DNSResponder&) = delete;

  std::string Address() const;  // "127.0.0.1:<port>"
  void Set(const std::string& domain, Zone zone);
  // MX questions received for `domain`.
  int Questions(const std::string& domain) const;

 private:
  DNSResponder() = default;
  void Serve();
  std::string Reply(const std::string& query);  // "" when nothing is to be sent

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Zone> zones_;     // guarded by mu_
  std::map<std::string, int> questions_;  // guarded by mu_
};

}  // namespace vellumark::oauth::testing
