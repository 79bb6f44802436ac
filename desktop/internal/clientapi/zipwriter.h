// The local API's name for the ZIP writer of package `ziparchive`.
#pragma once

#include "desktop/internal/ziparchive/ziparchive.h"

namespace vellumark::clientapi {

using ziparchive::ZipWriter;

}  // namespace vellumark::clientapi
