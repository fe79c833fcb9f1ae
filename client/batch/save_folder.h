// What the batch download checks about the folder the user picked before it saves anything, and the
// home-folder shorthand a user may type for it.
#pragma once

#include <cstdint>
#include <string>

namespace client {

// `path` with a leading "~" (alone or followed by "/") replaced by the user's home folder (tool::HomeDir:
// $HOME when absolute); any other path unchanged, a "~" too when there is no home folder.
std::string ExpandHome(const std::string& path);

// Why files cannot be saved below `target`, in plain words naming the folder; "" when they can: the
// target (or, when it does not exist yet, the nearest folder above it that does) is a folder this
// process may write into, and its file system has at least `bytes_needed` bytes free for this user.
std::string SaveFolderProblem(const std::string& target, std::uint64_t bytes_needed);

// The user's pictures folder: XDG_PICTURES_DIR of the desktop's user-dirs.dirs ($XDG_CONFIG_HOME, else
// ~/.config), else ~/Pictures; "" when that is not an existing folder (or is the home folder itself,
// which the desktop uses for "none").
std::string PicturesFolder();

// The folder the folder chooser opens in. `last` is the save folder the user used or typed last ("~"
// expanded): that folder when it exists, else its parent when that exists (the batch makes the last
// part itself); else the user's pictures folder; else the home folder; "" when there is none of them.
std::string ChooserStartFolder(const std::string& last);

// A byte count for people: "512 B", "1.5 KB", "12.3 MB", "1.02 GB".
std::string ByteText(std::uint64_t bytes);

}  // namespace client
