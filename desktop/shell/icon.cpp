/*
 * Serves the embedded icon in two forms: as a themed icon for GTK windows, and as raw pixel
 * buffers in chosen sizes. Both go through Resource(), which registers the embedded files once,
 * before their first use.
 */
#include "desktop/shell/icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include "base/format.h"

extern "C" GResource* vl_shell_icon_get_resource(void);
extern "C" void vl_shell_icon_register_resource(void);

namespace vellumark::shell {
namespace {

constexpr const char* kResourceRoot = "/net/vellumark/desktop/icons";
constexpr const char* kIconResource = "/net/vellumark/desktop/icons/vellumark.png";

GResource* Resource() {
  // Registering makes the files visible to GTK's icon theme, too.
  static GResource* resource = [] {
    vl_shell_icon_register_resource();
    return vl_shell_icon_get_resource();
  }();
  return resource;
}

}  // namespace

std::string_view IconPNG() {
  // The static reference is never released, so the returned view stays valid for the life of the
  // process. A failed lookup gives an empty view.
  static GBytes* bytes =
      g_resource_lookup_data(Resource(), kIconResource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return {};
  gsize size = 0;
  const void* data = g_bytes_get_data(bytes, &size);
  return {static_cast<const char*>(data), size};
}

void InstallIcon() {
  // Registers the files first, since the theme path below points into them. The theme finds an
  // image by its file name without the extension, so kIconName has to match vellumark.png.
  Resource();
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return;
  gtk_icon_theme_add_resource_path(gtk_icon_theme_get_for_display(display), kResourceRoot);
  gtk_window_set_default_icon_name(kIconName);
}

base::Result<std::vector<Pixmap>> IconPixmaps(std::span<const int> sizes) {
  std::string_view png = IconPNG();
  // The stream borrows the bytes instead of copying them, which is fine as they outlive it.
  GInputStream* in = g_memory_input_stream_new_from_data(png.data(), png.size(), nullptr);
  GError* error = nullptr;
  GdkPixbuf* full = gdk_pixbuf_new_from_stream(in, nullptr, &error);
  g_object_unref(in);
  if (full == nullptr) {
    base::Error err = base::Errorf("shell: decode icon: %s", error->message);
    g_error_free(error);
    return base::Fail(err);
  }
  std::vector<Pixmap> out;
  for (int size : sizes) {
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_HYPER);
    // The loop below reads four bytes a pixel, so an image without alpha gets an opaque channel.
    // The extra reference in the other case lets one unref of scaled serve both.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(scaled)
                          ? g_object_ref(scaled)
                          : gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);
    g_object_unref(scaled);
    Pixmap p;
    p.width = gdk_pixbuf_get_width(rgba);
    p.height = gdk_pixbuf_get_height(rgba);
    int stride = gdk_pixbuf_get_rowstride(rgba);
    const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
    p.argb.reserve(static_cast<size_t>(p.width) * p.height * 4);
    for (int y = 0; y < p.height; ++y) {
      // Rows may be padded, so each starts at a multiple of the stride, not of width * 4.
      const guint8* row = pixels + static_cast<ptrdiff_t>(y) * stride;
      for (int x = 0; x < p.width; ++x) {
        const guint8* px = row + x * 4;  // R, G, B, A
        // Alpha moves to the front: 10, 20, 30, 255 becomes 255, 10, 20, 30.
        p.argb.insert(p.argb.end(), {px[3], px[0], px[1], px[2]});
      }
    }
    g_object_unref(rgba);
    out.push_back(std::move(p));
  }
  g_object_unref(full);
  return out;
}

}  // namespace vellumark::shell
