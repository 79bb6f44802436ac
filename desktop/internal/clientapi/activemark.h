// The long-work flag of /status (archiving, erasing), raised for as long as a mark lives.
#pragma once

#include "desktop/internal/clientapi/core.h"

namespace vellumark::clientapi {

class ActiveMark {
 public:
  explicit ActiveMark(ServiceCore* s) : s_(s) { s_->SetSyncActive(true); }
  ~ActiveMark() { s_->SetSyncActive(false); }
  ActiveMark(const ActiveMark&) = delete;
  ActiveMark& operator=(const ActiveMark&) = delete;

 private:
  ServiceCore* s_;
};

}  // namespace vellumark::clientapi
