// The batch download: the page's choice of folders and files of the current folder is turned into a
// list of file keys, and each file is saved below the target folder the user picked, with the folders
// below the current folder recreated. Copies come from the cache; a file the cache lacks is fetched into
// it first (sharing a fetch the prefetch task has under way).
//
// Batches run one after the other: a request while one runs is queued behind it. downloading and
// tempPause stay 1 from the first request until the last queued batch has ended; each batch shows its
// own progress and summary in #downnum.
//
// Saved files never leave the target folder: the path is checked by name, component by component, then
// the target is opened once per batch and every folder below it is reached from that descriptor without
// following a link (once per folder and batch, before the original is fetched); the copy is written under
// a temporary name in the folder so opened and renamed within it when complete. Two different files of
// one batch that would land on one path are both kept ("name (2).ext", ...).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "client/app/app_state.h"
#include "client/cloud/cloud_records.h"
#include "client/engine/engine.h"
#include "client/tasks/task_group.h"
#include "client/cache/transfer.h"
#include "tool/files.h"
#include "tool/json.h"
#include "tool/mutex.h"
#include "tool/status.h"

namespace client {

// The page's choice: folder keys (positions in dirList) and file keys (positions in the full list), each
// a decimal number written as a JSON text.
struct SelFile {
  std::vector<std::string> Dir{};   // "dir"
  std::vector<std::string> File{};  // "file"

  static const tool::JsonFieldList<SelFile>& JsonFields();
};

// One queued batch: the keys to save in order, the target folder, and the folder on screen when it
// was asked for (folders below it are recreated below the target).
struct Batch {
  std::vector<std::int64_t> keys;
  std::string target;
  std::string base_path;
};

// The batches waiting and whether a task runs them; it sets the download flags. Thread-safe.
class BatchQueue {
 public:
  explicit BatchQueue(DownloadFlags& flags) : flags_(flags) {}

  // Queues `batch` and sets downloading and tempPause to 1; true when no task runs the queue yet (the
  // caller then starts one).
  bool Push(Batch batch) EXCLUDES(mu_);
  // The next batch, or false when none waits: then the queue has no task any more, and downloading
  // and tempPause are 0 (set under the queue's lock, so that a Push racing with the end is not lost).
  bool Pop(Batch& batch) EXCLUDES(mu_);
  // Forgets the waiting batches and ends as Pop does when none waits (the client is closing).
  void Abandon() EXCLUDES(mu_);
  // The user's cancel: the waiting batches are dropped and the running one stops at once: every wait
  // of its current file (a retry's, a Retry-After's, for room, for a fetch) ends, and no further file
  // starts. The next batch queued runs as usual.
  void Cancel() EXCLUDES(mu_);
  bool CancelRequested() EXCLUDES(mu_);
  // Requested by Cancel for the batch that Pop handed out last.
  std::stop_token CancelToken() EXCLUDES(mu_);
  // The folder the batch that ran last saved into: its target as the batch used it, cleaned
  // ("/a/new/../b" is "/a/b", whether or not "new" exists); "" before the first batch and after a
  // target that is not an absolute path.
  std::string LastTarget() EXCLUDES(mu_);
  void SetLastTarget(const std::string& target) EXCLUDES(mu_);

 private:
  DownloadFlags& flags_;
  tool::Mutex mu_;
  std::deque<Batch> waiting_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  bool cancel_ GUARDED_BY(mu_) = false;
  std::stop_source cancelling_ GUARDED_BY(mu_);  // of the batch Pop handed out last
  std::string last_target_ GUARDED_BY(mu_);
};

// The target folder from the page's text: decoded as a URL query component (%XX a byte, + a space; a
// malformed escape gives ""), then without a leading "file://".
std::string DecodeTarget(std::string_view text);

// The download list of a choice, against the folder on screen (`folder`, its sub-folders `dirList`):
// the files below each chosen folder (in full-list order), then the chosen files; the files of the
// folder and below when the choice names nothing. Keys that are not numbers or not positions (in
// dirList, in the full list) are skipped and logged.
std::vector<std::int64_t> DownloadList(const BrowseState& browse, const SelFile& choice, const std::string& folder,
                                       const std::vector<std::string>& dirList);

// The folder of `path` relative to `base`: `path` without `base` at its front when base is not empty
// and path begins with it; else the whole path.
std::string RelativeFolder(const std::string& path, const std::string& base);

// The saved name: FileName, or "<UploadId>_<FileName>" when the list mixes uploads, under the rule of
// tool::ValidName (a NUL or a byte that is not UTF-8 becomes U+FFFD): the name that is written, compared
// for collisions and logged.
std::string SavedName(const FileData& file, bool with_upload_id);

// "<stem> (n)<ext>": the n-th name for `name` within one folder ("x.jpg" -> "x (2).jpg"; ".profile"
// and "README" take the number at their end).
std::string NumberedName(const std::string& name, int n);

// The saved file: target / relative folder / name, when it lies inside the target folder by whole
// components; an error when the folder or name would lead out (a ".." segment split at "/" or "\", an
// absolute folder, a name holding "/" or being empty, "." or ".."), or when the target is not absolute.
tool::Result<std::string> SavedPathInside(const std::string& target, const std::string& relative,
                                          const std::string& name);

// The target folder of a batch, made when missing and opened as it is named (the user chose it, links
// and all). Everything the batch writes is reached from this descriptor.
tool::Result<tool::Fd> OpenSaveTarget(const std::string& target);

// Opens the folder `dir` (a path inside `target`, whose open folder is `target_fd`), making the missing
// folders on the way, walking from the target by descriptor without following any symbolic link (a link
// below the target is refused, wherever it leads). Error when `dir` lies outside the target by name or
// the walk meets a link or cannot make a folder.
tool::Result<tool::Fd> OpenSaveFolder(int target_fd, const std::string& target, const std::string& dir);

// OpenSaveTarget and OpenSaveFolder in one, for a folder made once.
tool::Status MakeSaveFolder(const std::string& target, const std::string& dir);

// Removes from the open folder `folder` (at `folder_path`) the hidden copies (tool::ReplaceWithCopy's,
// marked as this program's) that a client which no longer runs left behind, killed while it copied;
// each removal is logged. Copies of running processes and every other entry stay, a user's file named
// like a copy included.
void RemoveCopiesOfEndedClients(int folder, const std::string& folder_path);

// What a batch download reaches: the page, the folder view it saves from (through `fetch`), the cache
// it copies from and fetches into under the login, the queue, and the owner of its task.
struct BatchDownload {
  Engine& win;
  CacheFetch fetch;
  BatchQueue& queue;
  TaskGroup& tasks;
};

// Script function fileDownload: reads the target and the choice, builds the download list on the
// window's thread and queues the batch. Main thread; returns at once.
void fileDownload(const BatchDownload& download, const std::string& target, const std::string& choice);

// Script function cancelDownload: see BatchQueue::Cancel. Main thread; returns at once.
void CancelDownload(BatchQueue& queue);

// The batch task: runs queued batches until none waits. Background task only.
void RunBatches(const BatchDownload& download, std::stop_token stop);

}  // namespace client
