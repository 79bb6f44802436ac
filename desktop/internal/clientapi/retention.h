// The local API's names for the retention sweep of package `retention`.
#pragma once

#include "desktop/internal/retention/retention.h"

namespace vellumark::clientapi {

using retention::BinForRule;
using retention::RetentionWriter;
using retention::SweepResult;
using retention::SweepRetention;

}  // namespace vellumark::clientapi
