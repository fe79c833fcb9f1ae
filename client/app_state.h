// The client's application state: what the main thread and the background tasks share for the whole
// run. Texts and lists are guarded by `mu`; integer flags are atomics that one task sets and another
// polls. Tasks take copies under the lock and never hold it across a network call or an engine call.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "client/cloud/cloud_records.h"

namespace client {

struct AppState {
  // Guards every member below that is not atomic.
  std::mutex mu;

  // Login data (QR-code login): the key of the code on show, and the customer's id and token once a
  // login is confirmed. Guarded by mu.
  std::string loginKey;
  int64_t customerId = 0;
  std::string token;

  // Folder view. Guarded by mu.
  // Every stored file of the customer, in the service's order; a file's key is its position. Filled
  // once and never reordered; the prefetch task sets the TempFile of its records.
  std::vector<FileData> allFileList;
  // Copies of the records directly in the current folder, each with K set, as last rendered.
  std::vector<FileData> fileList;
  // Names of the current folder's sub-folders as last rendered; a folder key is a position here.
  std::vector<std::string> dirList;
  // The current folder: "" for the root, else folder names each followed by "/".
  std::string listPath;

  // 1 while a login poll runs.
  std::atomic<int> resloading{0};
  // Set once the full file list holds neighbours from different uploads; never cleared.
  std::atomic<bool> mutilUploadId{false};
  // 1 once a rendering of the folder view has ended; the prefetch task waits for it.
  std::atomic<int> readyToDown{0};
  // 1 while a batch download runs; the prefetch task pauses between files meanwhile.
  std::atomic<int> tempPause{0};
  // 1 while a batch download runs; the page reads it through getDownStatus.
  std::atomic<int> downloading{0};
  // Zoom factor of the preview, reset by initView.
  std::atomic<float> zoomview{1.0f};

  // Not here: the window is App::win; the busy indicator's state (loadingShow) lives in BusyIndicator,
  // which counts shows and hides instead of handing values through a queue; the login poll's timer
  // (ticker) belongs to the poll that owns it.
};

}  // namespace client
