// The state the client's tasks share for the whole run, one struct per owner: the login session
// (login.h), the folder view (browse.h) and the download flags (batch_download.h). Each feature takes
// only the structs it reads or writes. Texts and lists are GUARDED_BY their struct's mutex; integer
// flags are atomics that one task sets and another polls.
//
// Locks: a task takes copies under a mutex and never holds one across a network call. It may hold one
// across an engine call, so that its page writes cannot interleave with those of a newer request: the
// login holds LoginSession::mu while it shows a poll's outcome or a new code, a rendering holds
// BrowseState::render_show while it writes the folder view. The engine never calls back into these
// locks, so its own come after them. BrowseState::render_show is taken before BrowseState::mu, never
// while it is held; no task holds the mutexes of two structs at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/cloud/cloud_records.h"
#include "tool/mutex.h"

namespace client {

// The QR-code login: written by the login's tasks; the file-list call and the cache read the
// customer's id and token (CurrentCredentials).
struct LoginSession {
  mutable tool::Mutex mu;

  // The key of the code on show, and the customer's id and token once a login is confirmed.
  std::string loginKey GUARDED_BY(mu);
  int64_t customerId GUARDED_BY(mu) = 0;
  std::string token GUARDED_BY(mu);
  // The number of the login code asked for last: each request of a code (at start, on a reload) takes
  // the next one, and a code request or poll of an older number has been replaced. login_changed is
  // told whenever it changes, so that a replaced poll wakes and ends.
  uint64_t login_code GUARDED_BY(mu) = 0;
  tool::CondVar login_changed;
  // Time between two login-result queries of a poll; tests shorten it before any task starts.
  std::chrono::nanoseconds login_poll_period = std::chrono::seconds(3);
  // 1 while a login poll runs.
  std::atomic<int> resloading{0};
  // Not here: the login poll's timer (ticker) belongs to the poll that owns it, and a poll runs while
  // its code is login_code.
};

// The customer's id and token as held now (0 and "" before a login).
struct Credentials {
  int64_t customerId = 0;
  std::string token;
};
inline Credentials CurrentCredentials(const LoginSession& session) EXCLUDES(session.mu) {
  tool::MutexLock lock(&session.mu);
  return {session.customerId, session.token};
}

// The folder view: written by the renderings (browse.h); the preview, the cache and the batch download
// read the full list and the folder on screen.
struct BrowseState {
  mutable tool::Mutex mu;
  // Taken by rendering tasks only (never by the window's thread), around showing a rendering: the check
  // that it is still wanted, the switch of fileList and dirList, and the page writes, so that renderings
  // reach the page one at a time and in order.
  tool::Mutex render_show ACQUIRED_BEFORE(mu);

  // Every stored file of the customer, in the service's order; a file's key is its position. Null
  // until a fetch has yielded files; then set once and never changed, so a reader takes the pointer
  // under mu and reads the records without it. (The records' TempFile stays empty here: the cache keeps
  // its copies' paths by key.)
  std::shared_ptr<const std::vector<FileData>> allFileList GUARDED_BY(mu);
  // True while a rendering fetches the full list; file_list_fetched is told when it ends, and
  // file_list_fetches counts the fetches ended.
  bool file_list_fetching GUARDED_BY(mu) = false;
  uint64_t file_list_fetches GUARDED_BY(mu) = 0;
  tool::CondVar file_list_fetched;
  // Why the last fetch of the full list brought no files, in plain words for the user; "" when it
  // brought files or the service answered with an empty list.
  std::string file_list_failure GUARDED_BY(mu);
  // Keys of the files directly in the current folder, in full-list order, as last rendered.
  std::vector<int64_t> fileList GUARDED_BY(mu);
  // Names of the current folder's sub-folders as last rendered, in ascending byte order; a folder key
  // is a position here, and names the tile on screen until the next rendering is shown.
  std::vector<std::string> dirList GUARDED_BY(mu);
  // The current folder: "" for the root, else folder names each followed by "/".
  std::string listPath GUARDED_BY(mu);
  // The folder whose sub-folders dirList holds: listPath of the rendering on screen.
  std::string dir_list_path GUARDED_BY(mu);
  // The number of the rendering asked for last; a rendering of an older number is not shown.
  uint64_t render_wanted GUARDED_BY(mu) = 0;

  // Set once the full file list holds neighbours from different uploads; never cleared.
  std::atomic<bool> mutilUploadId{false};
  // 1 once a rendering of the folder view has ended; the prefetch task waits for it.
  std::atomic<int> readyToDown{0};
};

// The download flags: set by the batch queue (BatchQueue); the prefetch reads tempPause, the page reads
// downloading through getDownStatus.
struct DownloadFlags {
  // 1 while a batch download runs; the prefetch task pauses between files meanwhile.
  std::atomic<int> tempPause{0};
  // 1 while a batch download runs.
  std::atomic<int> downloading{0};
};

// The full list as held now: null until a fetch has yielded files; never changes afterwards. Any thread.
inline std::shared_ptr<const std::vector<FileData>> FullFileList(const BrowseState& state) EXCLUDES(state.mu) {
  tool::MutexLock lock(&state.mu);
  return state.allFileList;
}

}  // namespace client
