// What the batch download checks about the folder the user picked before it saves anything, and the
// home-folder shorthand a user may type for it.
#pragma once

#include <cstdint>
#include <string>

namespace client {

// `path` with a leading "~" (alone or followed by "/") replaced by the user's home folder ($HOME, else
// the password database's); any other path unchanged.
std::string ExpandHome(const std::string& path);

// Why files cannot be saved below `target`, in plain words naming the folder; "" when they can: the
// target (or, when it does not exist yet, the nearest folder above it that does) is a folder this
// process may write into, and its file system has at least `bytes_needed` bytes free for this user.
std::string SaveFolderProblem(const std::string& target, std::uint64_t bytes_needed);

// A byte count for people: "512 B", "1.5 KB", "12.3 MB", "1.02 GB".
std::string ByteText(std::uint64_t bytes);

}  // namespace client
