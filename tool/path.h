// Paths of both programs: lexical handling of outside input (clean, join, containment, parent), and the
// one lookup of the user's home and XDG folders. Never use std::filesystem::path::operator/ on outside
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

// The folder of `path`, which is cleaned and absolute: everything before its last "/", and "/" for "/x"
// or a path without "/".
std::string ParentFolder(std::string_view path);

// The user's folders. One rule for all of them: $HOME counts only when it is set and absolute (a relative
// one would name another folder from every working folder), and an XDG variable only when it is set and
// absolute, else its folder below the home folder. Empty when neither is known. Thread-safe as long as
// nobody changes the environment meanwhile.

// The user's home folder: $HOME, cleaned.
std::string HomeDir();

// The user's cache folder: $XDG_CACHE_HOME, else $HOME/.cache.
std::string UserCacheDir();

// The user's data folder: $XDG_DATA_HOME, else $HOME/.local/share.
std::string UserDataDir();

// The user's state folder (logs of installed programs): $XDG_STATE_HOME, else $HOME/.local/state.
std::string UserStateDir();

// The user's configuration folder: $XDG_CONFIG_HOME, else $HOME/.config.
std::string UserConfigDir();

}  // namespace tool
