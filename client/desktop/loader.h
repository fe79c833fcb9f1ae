// The local resource loader: image requests of the page for "file://" URLs are answered from the disk
// by a background task each; every other request is left to the engine. Both read only inside one
// scope: the program's folder and the client's cache folder.
#pragma once

#include <memory>
#include <string>

#include "client/cache/thumbnails.h"
#include "client/engine/engine.h"
#include "client/tasks/task_group.h"
#include "tool/files.h"

namespace client {

// Where the page's local requests may read: the program's folder (the page, its styles, scripts and
// pictures) and the cache folder (cached copies of the customer's files, shown in the preview).
struct LocalScope {
  std::string program_dir;
  std::string cache_dir;
};

// The scope of this run: the program's folder and CacheRootDir().
LocalScope DefaultLocalScope();

// The load-data handler start-up installs. Takes the request over when its URL is at least 7 bytes and
// begins with "file://", it is a GET and it asks for image data: a picture from the network by its
// local URL (PageImages::Takes) is answered by `images` (404 without them), any other by a serving task
// of `reads` (on `tasks`) from inside `scope`; the function then returns null. Otherwise gives the
// request back and the engine loads the resource its own way. Main thread; never touches the disk.
std::unique_ptr<Request> customOnLoadData(const LocalScope& scope, TaskQueue& reads, TaskGroup& tasks,
                                          std::unique_ptr<Request> request, PageImages* images = nullptr);

// The file a "file://" URL names: the URL without its first 7 bytes; a relative path is joined to
// `root` (the program's folder) and cleaned.
std::string LocalPathOfUrl(const std::string& url, const std::string& root);

// The file a "file://" URL names when it lies inside the program's folder or the cache folder by name
// (LocalPathOfUrl against the program's folder, cleaned); empty when it lies anywhere else (a host of
// "..", an absolute path elsewhere). Never touches the disk: links are refused where the file is opened.
std::string LocalFileInScope(const std::string& url, const LocalScope& scope);

// Opens the file a "file://" URL names for serving, under the rules of tool::OpenServedFile: below the
// program's or the cache folder, walked from that folder without following a link, a regular file of at
// most kMaxLocalFileBytes; refusals logged with their status. Any thread; blocks on the disk.
tool::ServedFile OpenLocalFile(const std::string& url, const LocalScope& scope);

// Answers `request` from `file`: its status when it was refused; else 200 with the whole file read from
// the open descriptor, or 500 when it cannot be read (logged "load local file fail:" + path). Any
// thread; blocks on the disk.
void ServeLocalFile(Request& request, tool::ServedFile file);

}  // namespace client
