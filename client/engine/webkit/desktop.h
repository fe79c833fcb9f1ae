// What the window reads of the desktop it opens on: its dark preference (GTK_THEME, the settings portal,
// the interface settings), the work area of its monitor for the first window's size and place, and the
// window's icon from the icon theme. Main thread (GTK and GIO calls).
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <string>

#include "client/engine/webkit/window_options.h"

namespace client::webkit {

// A GError's message; "unknown error" without one.
std::string GErrorText(const GError* error);

enum class ColourScheme { kNoPreference, kDark, kLight };

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kPortalSettings = "org.freedesktop.portal.Settings";
inline constexpr const char* kAppearance = "org.freedesktop.appearance";

// GTK_THEME names the theme GTK uses, with its variant ("Adwaita:dark"); GTK then reads no other.
ColourScheme SchemeOfThemeVariable();
// A value of the settings portal's "color-scheme": 1 prefers dark, 2 light, 0 neither.
ColourScheme SchemeOfPortalValue(GVariant* value);
// The desktop's choice through the XDG settings portal, when one runs (it is not started for this).
ColourScheme SchemeOfPortal(GDBusConnection* bus);
// The desktop's choice in its interface settings (GSettings "color-scheme"), when it has the key.
ColourScheme SchemeOfInterfaceSettings(GSettings* settings);
// The desktop's interface settings, when their schema is installed with the colour-scheme key; null
// otherwise. The caller owns the reference.
GSettings* InterfaceSettings();
// The session bus when one runs; never one started for this. The caller owns the reference.
GDBusConnection* RunningSessionBus();

// The first window's place, size and least size.
struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};
// The size asked for, made no larger than the work area of the monitor the window opens on (the primary
// one), and placed at its corner; logged when it had to shrink. Any scale (GDK_SCALE=2 doubles both).
WindowGeometry FitWorkArea(const WindowOptions& options);

// The window's icon from the icon theme when it has `name`, else from the picture `file`.
void SetWindowIcon(GtkWindow* window, const std::string& name, const std::string& file);

}  // namespace client::webkit
