// The long-work flag of /status (archiving, erasing), raised for as long as a mark lives.
#pragma once

#include "desktop/internal/clientapi/service.h"

namespace vellumark::clientapi {

class ActiveMark {
 public:
  explicit ActiveMark(Service* s) : s_(s) { s_->setSyncActive(true); }
  ~ActiveMark() { s_->setSyncActive(false); }
  ActiveMark(const ActiveMark&) = delete;
  ActiveMark& operator=(const ActiveMark&) = delete;

 private:
  Service* s_;
};

}  // namespace vellumark::clientapi
