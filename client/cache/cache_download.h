// A file of the list into the cache: its cached copy when the cache holds it whole, else fetched once
// (a second caller waits for the fetch under way) and then put under its cached name.
#pragma once

#include <stop_token>
#include <string>

#include "client/cache/cache_folder.h"
#include "client/cache/disk_room.h"
#include "client/cache/file_cache.h"
#include "client/cloud/cloud_records.h"
#include "tool/status.h"

namespace client {

// The full path of `file`'s cached copy, fetched first (as "<name>.t", renamed when complete; see
// FetchOriginal) when the cache does not hold it. A failed fetch is logged ("文件下载失败：" and the
// error) and leaves nothing under the final name. A record whose FileId is not a positive number fails
// with a log line; one whose FileId other records of the full list share is cached as
// "<FileId>-<digest of its folder, name, size and upload>.tmp", so each keeps its own bytes. Blocks
// on the network; background tasks only. `promised`: room the caller has promised for the fetch (see
// FetchOriginal).
tool::Result<std::string> downloadOneFileToTemp(const CacheFetch& fetch, const FileData& file,
                                                std::stop_token stop = {}, DiskRoom::Promise* promised = nullptr);

// downloadOneFileToTemp for a file whose cached name `name` is known already (CachedNameOf).
tool::Result<std::string> FetchToCache(const CacheFetch& fetch, const FileData& file, const CachedName& name,
                                       std::stop_token stop, DiskRoom::Promise* promised);

}  // namespace client
