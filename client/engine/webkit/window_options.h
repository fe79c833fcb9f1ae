// What the window is made with: its title, icon, data folders, sizes, colours and the hooks it calls.
#pragma once

#include <functional>
#include <string>

#include "tool/files.h"

namespace client::webkit {

struct WindowOptions {
  std::string title;
  // The window's icon, by its name in the icon theme (the desktop file's id), and a picture file used
  // when the theme has no such icon (a copy that is not installed). Either may be empty.
  std::string icon_name;
  std::string icon_file;
  // Where the web engine keeps its own data (page storage) and caches; empty: the engine's defaults.
  std::string data_dir;
  std::string cache_dir;
  // The first window's size, and the smallest size the user may make it (0: no limit); each made
  // smaller where the monitor's work area is smaller (at any scale: all in the desktop's logical pixels).
  int width = 800;
  int height = 500;
  int min_width = 0;
  int min_height = 0;
  // The colour the window shows until the page has painted (a CSS colour, "#f4f6fa"), and the one it
  // shows while the desktop prefers a dark style; empty: the engine's white (the light one for dark).
  std::string background;
  std::string background_dark;
  // Accept WebDriver sessions from WebKitWebDriver (the window's web view is handed to the session).
  bool automation = false;
  // The folder the folder chooser opens in, given the one the page suggests (the last save folder); none
  // or "": the chooser's own choice. Main thread.
  std::function<std::string(const std::string& suggested)> chooser_start;
  // Folder holding the web process extension.
  std::string extension_dir;
  // Opens the file a local request that the load-data handler leaves to the engine is served from
  // (refused with the status it answers). Called on a worker thread; none refuses every such request.
  std::function<tool::ServedFile(const std::string& url)> local_file;
};

}  // namespace client::webkit
