// The window's fixed facts: its title, sizes, background and icon, and where its page lies.
#pragma once

namespace client {

// The window's title.
inline constexpr const char* kWindowTitle = "pelicora下载工具";
// The window's size.
inline constexpr int kWindowWidth = 800;
inline constexpr int kWindowHeight = 500;
// The smallest window the page's controls fit whole (the download bar's button among them).
inline constexpr int kWindowMinWidth = 600;
inline constexpr int kWindowMinHeight = 400;
// The page's background colour (--bg in source/css/main.css), shown from the window's first frame.
inline constexpr const char* kWindowBackground = "#f4f6fa";
// The same in the page's dark style, while the desktop prefers one.
inline constexpr const char* kWindowBackgroundDark = "#1c2028";
// The window's icon beside the programs, for a copy whose icon is not in the icon theme.
inline constexpr const char* kWindowIconFile = "vostrel.png";
// The page, relative to the program's folder.
inline constexpr const char* kPagePath = "source/main.html";

}  // namespace client
