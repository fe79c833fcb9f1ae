// Fetching a customer's original into the cache over a network that drops, stalls, throttles and lets
// signed links expire: the partial file is kept and continued, transient failures are tried again
// after a growing wait, and an expired link is replaced by a fresh one from the file list.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/cache/disk_room.h"
#include "client/cache/fetch_progress.h"
#include "client/cache/link_refresher.h"
#include "client/cloud/cloud_records.h"
#include "tool/mutex.h"
#include "tool/status.h"

namespace client {

// What a fetch of an original reaches: the room promised on the disks, the fresh links, the fetch of
// the file list that a refresh of an expired link makes, and where its bytes in flight are counted
// (none when null).
struct OriginalFetch {
  DiskRoom& room;
  LinkRefresher& links;
  LinkRefresher::ListFetch list;
  FetchProgress* progress = nullptr;
};

// Fetches `file`'s original into "<dir>/<partial_name>" and renames it to "<dir>/<final_name>" once
// whole. A partial file that an earlier fetch (of this run, or of an ended process) left is continued
// when it is this user's and its bytes came with a strong validator (tool::FetchInto); one that
// another running client writes is left to it, and this fetch writes a private one. With `file.Size`
// above 0, nothing of another length is ever put under the final name. Retries transient failures
// (a body empty, cut short or of another length among them) after the growing wait or the wait a
// Retry-After asks (up to 5 minutes), and refreshes an expired link (403, 410). Only retries that bring
// no new byte count: a retry whose file got further than any try before it starts the count (and the
// wait) anew, so a file on a link that keeps breaking goes on as long as it advances, and fails after
// 4 retries in a row that did not (5 requests in all for a file that never advances). `stop` ends every wait
// at once. Logs each retry and each failure ("文件下载失败：" and the reason). Blocks; background tasks only.
// The fetch first has the file's room promised (fetch.room): by `promised` (its need 0 being this
// fetch's, on the cache's disk) when the caller claimed it already, else by a claim of its own. A fetch
// that finds no room, or runs out of it while writing, keeps no partial file: room is what the other
// files need, and the bytes are fetched again by a run that has room. A file of unknown size
// (`file.Size` 0) has the length its answer announces promised before the first byte is written; an
// answer announcing more than the disk holds is refused at once ("download refused: ...").
tool::Status FetchOriginal(const OriginalFetch& fetch, const FileData& file, const std::string& dir,
                           const std::string& final_name, std::stop_token stop,
                           DiskRoom::Promise* promised = nullptr);

}  // namespace client
