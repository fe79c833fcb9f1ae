// Lexical path handling for outside input. Never use std::filesystem::path::operator/ on outside
// input: an absolute right-hand side would replace the whole path.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tool {

// Cleans a path lexically: repeated "/" collapse, "." elements drop, ".." removes the element before
// it (at the root it is dropped; in a relative path with nothing before it, it stays). An empty
// result of a relative path is ".". A trailing "/" is removed (except for "/").
std::string CleanPath(std::string_view path);

// Joins the parts with one "/" between them, skipping empty parts, then cleans the result.
// Empty when every part is empty.
std::string JoinPath(std::initializer_list<std::string_view> parts);

// True when `path` is `base` or lies below it, comparing whole components of the cleaned forms
// ("/a/pkg" does not contain "/a/pkg-evil/x").
bool IsInside(std::string_view base, std::string_view path);

// The user's cache folder: $XDG_CACHE_HOME when set and absolute, else $HOME/.cache. Empty when
// neither is known.
std::string UserCacheDir();

// The user's data folder: $XDG_DATA_HOME when set and absolute, else $HOME/.local/share. Empty when
// neither is known.
std::string UserDataDir();

}  // namespace tool
