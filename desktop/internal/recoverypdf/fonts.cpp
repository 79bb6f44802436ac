#include "desktop/internal/recoverypdf/fonts.h"

#include <string_view>

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/format.h"

namespace vellumark::recoverypdf {

extern const std::string_view kFontRegular;
extern const std::string_view kFontBold;

namespace {

// Font files are read by name (fontconfig to list them, FreeType and HarfBuzz to use
// them), so each embedded face becomes an anonymous in-memory file that stays open for
// the life of the process and is named through /proc/self/fd. Nothing touches the disk.
base::Result<std::string> memoryFile(const char* name, std::string_view bytes) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return base::Fail(base::Errorf("recoverypdf: font %s: memfd_create failed", name));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      close(fd);
      return base::Fail(base::Errorf("recoverypdf: font %s: write failed", name));
    }
    done += static_cast<size_t>(n);
  }
  return base::Sprintf("/proc/self/fd/%d", fd);
}

base::Result<PangoFontMap*> makeFontMap() {
  FcConfig* config = FcConfigCreate();
  if (config == nullptr) return base::Fail(base::Error::New("recoverypdf: fontconfig failed"));
  for (auto [name, bytes] : {std::pair{"DejaVuSansCondensed", kFontRegular},
                             std::pair{"DejaVuSansCondensed-Bold", kFontBold}}) {
    std::string path = VL_TRY(memoryFile(name, bytes));
    if (!FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(path.c_str()))) {
      FcConfigDestroy(config);
      return base::Fail(base::Errorf("recoverypdf: font %s cannot be loaded", name));
    }
  }
  PangoFontMap* map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
  if (map == nullptr) {
    FcConfigDestroy(config);
    return base::Fail(base::Error::New("recoverypdf: no FreeType font map"));
  }
  pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), config);
  FcConfigDestroy(config);  // the map keeps its own reference
  return map;
}

}  // namespace

std::mutex& fontLock() {
  static std::mutex mu;
  return mu;
}

base::Result<PangoFontMap*> fontMap() {
  static const base::Result<PangoFontMap*> map = makeFontMap();
  return map;
}

}  // namespace vellumark::recoverypdf
