// The fetch of a file into the cache, once per cached name.
#include "client/cache/cache_download.h"

#include "client/cache/fetch_original.h"
#include "tool/log.h"

namespace client {

tool::Result<std::string> FetchToCache(const CacheFetch& fetch, const FileData& file, const CachedName& name,
                                       std::stop_token stop, DiskRoom::Promise* promised) {
  if (file.FileId <= 0) tool::Log("文件下载失败：", name.status.text());
  if (!name.status.ok()) return {std::string(), name.status};
  const std::string full = name.Path();
  bool exists = false;
  if (name.Holds(file, exists)) return {full, {}};
  if (exists) {
    tool::Log("the cached copy " + full + " does not have the file's " + std::to_string(file.Size) +
              " bytes; fetching it again");
  }

  tool::Status status = fetch.cache.FetchOnce(
      full,
      [&]() -> tool::Status {
        // A fetch that waited for another may find the file in place by now.
        if (name.Holds(file)) return {};
        return FetchOriginal({fetch.cache.room, fetch.cache.links, fetch.list, &fetch.cache.progress}, file,
                             name.dir, name.name, stop, promised);
      },
      stop);
  return {full, status};
}

tool::Result<std::string> downloadOneFileToTemp(const CacheFetch& fetch, const FileData& file,
                                                std::stop_token stop, DiskRoom::Promise* promised) {
  return FetchToCache(fetch, file, CachedNameOf(fetch, file), stop, promised);
}

}  // namespace client
