// The application icon, compiled into the program.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vellumark::shell {

// The name under which the icon is known to GTK once installed.
inline constexpr const char* kIconName = "vellumark";

// The embedded 512 × 512 RGBA PNG.
std::string_view IconPNG();

// Makes the icon available to GTK's icon theme under kIconName and sets it as the
// default window icon. Call on the UI thread after GTK is initialised.
void InstallIcon();

// One image of an icon in the tray protocol's form: ARGB32 pixels in network byte
// order, row by row, not premultiplied.
struct Pixmap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> argb;
};

// The icon scaled to each of `sizes` (square). "shell: decode icon: ..." when the PNG
// cannot be read.
base::Result<std::vector<Pixmap>> IconPixmaps(std::span<const int> sizes);

}  // namespace vellumark::shell
