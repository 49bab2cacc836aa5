/*
 * Looks up the icon for a size in a cache, or decodes it with GdkPixbuf from the custom bytes if
 * there are any and from the built-in bytes otherwise. The cache, the custom bytes and their flag
 * share one mutex, which load_app_icon holds while it calls the helpers. app_icon_file gets its
 * icon the same way and saves it as PNG.
 */
#include "desktop/app_icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <map>
#include <mutex>
#include <optional>

#include "config/app_paths.hpp"
#include "config/service_log.hpp"
#include "shell/app_icon_select.hpp"

namespace tolvane {
namespace {

std::mutex icon_cache_mutex;
// State below is protected by icon_cache_mutex.
std::map<int, GdkPixbuf*> icon_cache;
bool custom_icon_read = false;
std::optional<std::string> custom_icon_bytes;

const std::optional<std::string>& load_custom_icon_bytes() {
  if (!custom_icon_read) {
    // Set before the read, so a missing or unreadable file is tried once and not again for each
    // new size.
    custom_icon_read = true;
    if (const auto& path = app_paths().icon_path) {
      custom_icon_bytes = read_custom_icon_bytes(path->string());
      if (custom_icon_bytes) append_gui_log_line("[Icon] 使用自定义图标: " + path->string());
    }
  }
  return custom_icon_bytes;
}

GdkPixbuf* decode_icon(std::string_view ico, int size) {
  const auto entry = select_ico_entry(ico, size);
  if (!entry) return nullptr;
  // The image alone, as a one-image ICO file, so the loader reads PNG and bitmap images alike.
  const std::string single = single_image_ico(ico, *entry);
  if (single.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("ico", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(single.data()),
                              single.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf and is released below; this extra reference keeps the pixbuf
    // alive for the cache.
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

GdkPixbuf* load_app_icon(int size) {
  std::lock_guard lock(icon_cache_mutex);
  if (auto found = icon_cache.find(size); found != icon_cache.end()) return found->second;
  const auto& custom = load_custom_icon_bytes();
  GdkPixbuf* icon = decode_icon(custom ? std::string_view(*custom) : builtin_icon_bytes(), size);
  // A failed decode is not cached, so the next call for that size tries again.
  if (icon != nullptr) icon_cache.emplace(size, icon);
  return icon;
}

void destroy_cached_icons() {
  std::lock_guard lock(icon_cache_mutex);
  // Drops the cache's own references; a pointer handed out earlier is valid after this only if its
  // holder took a reference.
  for (auto& [size, icon] : icon_cache) g_object_unref(icon);
  icon_cache.clear();
}

std::string app_icon_file(int size) {
  GdkPixbuf* icon = load_app_icon(size);
  if (icon == nullptr) return {};
  const std::filesystem::path folder = app_paths().data_dir / "icons";
  if (create_private_folders(folder)) return {};
  const std::filesystem::path file = folder / ("tolvane-" + std::to_string(size) + ".png");
  if (!gdk_pixbuf_save(icon, file.c_str(), "png", nullptr, nullptr)) return {};
  return file.string();
}

}  // namespace tolvane
