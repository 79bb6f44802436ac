// The sheet's two faces, compiled into the program, behind a font map of their own
// that sees no other font of the system.
#pragma once

#include <mutex>

#include "base/error.h"

typedef struct _PangoFontMap PangoFontMap;

namespace vellumark::recoverypdf {

// Family name under which both faces are found (regular and bold weight).
inline constexpr const char* kFamily = "DejaVu Sans Condensed";

// The process's one font map of the embedded faces, made on first use. Pango's font
// maps are not safe for concurrent use: hold `fontLock()` while using it or anything
// made from it.
base::Result<PangoFontMap*> fontMap();
std::mutex& fontLock();

}  // namespace vellumark::recoverypdf
