#include "client/engine/webkit/desktop.h"

#include <algorithm>
#include <string_view>

#include "tool/log.h"

namespace client::webkit {

std::string GErrorText(const GError* error) {
  return error != nullptr ? error->message : "unknown error";
}

// The desktop's dark preference -------------------------------------------------------------------

// GTK_THEME names the theme GTK uses, with its variant ("Adwaita:dark"); GTK then reads no other.
ColourScheme SchemeOfThemeVariable() {
  const char* theme = g_getenv("GTK_THEME");
  if (theme == nullptr || *theme == '\0') return ColourScheme::kNoPreference;
  const std::string_view name = theme;
  return name.ends_with(":dark") || name.ends_with("-dark") ? ColourScheme::kDark : ColourScheme::kLight;
}

// A value of the settings portal's "color-scheme": 1 prefers dark, 2 light, 0 neither (older portals
// wrap it in one more variant).
ColourScheme SchemeOfPortalValue(GVariant* value) {
  GVariant* v = g_variant_ref(value);
  while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  ColourScheme scheme = ColourScheme::kNoPreference;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
    const guint32 n = g_variant_get_uint32(v);
    scheme = n == 1 ? ColourScheme::kDark : n == 2 ? ColourScheme::kLight : ColourScheme::kNoPreference;
  }
  g_variant_unref(v);
  return scheme;
}


// The desktop's choice through the XDG settings portal, when one runs (it is not started for this).
ColourScheme SchemeOfPortal(GDBusConnection* bus) {
  if (bus == nullptr) return ColourScheme::kNoPreference;
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, kPortalSettings, "Read",
                                  g_variant_new("(ss)", kAppearance, "color-scheme"), G_VARIANT_TYPE("(v)"),
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);  // no portal, or one without the setting: the other sources decide
    return ColourScheme::kNoPreference;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const ColourScheme scheme = SchemeOfPortalValue(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return scheme;
}

// The desktop's choice in its interface settings (GSettings "color-scheme"), when it has the key.
ColourScheme SchemeOfInterfaceSettings(GSettings* settings) {
  if (settings == nullptr) return ColourScheme::kNoPreference;
  gchar* value = g_settings_get_string(settings, "color-scheme");
  const std::string_view name = value != nullptr ? value : "";
  const ColourScheme scheme = name == "prefer-dark"    ? ColourScheme::kDark
                              : name == "prefer-light" ? ColourScheme::kLight
                                                       : ColourScheme::kNoPreference;
  g_free(value);
  return scheme;
}

// The desktop's interface settings, when their schema is installed with the colour-scheme key.
GSettings* InterfaceSettings() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (schema == nullptr) return nullptr;
  GSettings* settings = g_settings_schema_has_key(schema, "color-scheme")
                            ? g_settings_new_full(schema, nullptr, nullptr)
                            : nullptr;
  g_settings_schema_unref(schema);
  return settings;
}

// The session bus when one runs; never one started for this (GLib would launch one otherwise).
GDBusConnection* RunningSessionBus() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  const bool there =
      (address != nullptr && *address != '\0') ||
      (runtime != nullptr && g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS));
  if (!there) return nullptr;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    tool::Log("the desktop's dark preference is read without the session bus: ", GErrorText(error));
    g_clear_error(&error);
  }
  return bus;
}

// The first window's place and size ------------------------------------------------------------------

// The size asked for, made no larger than the work area of the monitor the window opens on (the primary
// one), and placed at its corner. GDK gives the work area in the same logical pixels as the sizes, so
// this holds at any scale (GDK_SCALE=2 doubles both).
WindowGeometry FitWorkArea(const WindowOptions& options) {
  WindowGeometry fit{0, 0, options.width, options.height, options.min_width, options.min_height};
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return fit;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor_at_point(display, 0, 0);
  if (monitor == nullptr) return fit;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return fit;
  fit.x = area.x;
  fit.y = area.y;
  fit.width = std::min(fit.width, area.width);
  fit.height = std::min(fit.height, area.height);
  fit.min_width = std::min(fit.min_width, fit.width);
  fit.min_height = std::min(fit.min_height, fit.height);
  if (fit.width < options.width || fit.height < options.height) {
    tool::Log("the window is made " + std::to_string(fit.width) + "x" + std::to_string(fit.height) +
              " to fit the work area of " + std::to_string(area.width) + "x" + std::to_string(area.height) +
              " (scale " + std::to_string(gdk_monitor_get_scale_factor(monitor)) + ")");
  }
  return fit;
}

// The window's icon from the icon theme when it has `name`, else from the picture `file`.
void SetWindowIcon(GtkWindow* window, const std::string& name, const std::string& file) {
  if (!name.empty() && gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), name.c_str())) {
    gtk_window_set_icon_name(window, name.c_str());
    return;
  }
  if (file.empty()) return;
  GError* error = nullptr;
  if (!gtk_window_set_icon_from_file(window, file.c_str(), &error)) {
    tool::Log("the window's icon could not be read: ", GErrorText(error));
    g_clear_error(&error);
  }
}

}  // namespace client::webkit
