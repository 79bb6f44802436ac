// The apply position, under the name the sync engine's users know.
#pragma once

#include "desktop/internal/changelog/cursor.h"

namespace vellumark::sync {

using changelog::Cursor;

}  // namespace vellumark::sync
