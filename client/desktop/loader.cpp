// The page's local requests: "file://" images served from the program's and the cache folder.
#include "client/desktop/loader.h"

#include <string_view>
#include <utility>

#include "client/cache/cache_folder.h"
#include "tool/files.h"
#include "tool/log.h"
#include "tool/path.h"

namespace client {

namespace {

constexpr std::string_view kFileScheme = "file://";

}  // namespace

LocalScope DefaultLocalScope() {
  return {tool::GetRootPath(), CacheRootDir()};
}

std::string LocalPathOfUrl(const std::string& url, const std::string& root) {
  // A URL shorter than the 7-byte prefix gives an empty path, since substr would throw on a start
  // past the end. The prefix itself is not compared here, only cut off.
  std::string path = url.size() >= kFileScheme.size() ? url.substr(kFileScheme.size()) : std::string();
  if (!path.empty() && path.front() == '/') return tool::CleanPath(path);
  return tool::JoinPath({root, path});
}

std::string LocalFileInScope(const std::string& url, const LocalScope& scope) {
  if (scope.program_dir.empty()) return {};
  std::string path = LocalPathOfUrl(url, scope.program_dir);
  if (path.empty() || path.front() != '/') return {};
  // An empty root matches nothing, so an unknown cache folder leaves just the program's folder in
  // scope.
  auto inside = [&path](const std::string& root) { return !root.empty() && tool::IsInside(root, path); };
  return inside(scope.program_dir) || inside(scope.cache_dir) ? path : std::string();
}

tool::ServedFile OpenLocalFile(const std::string& url, const LocalScope& scope) {
  // Without a program folder a relative URL has no root to be joined to, so the path stays empty.
  const std::string path = scope.program_dir.empty() ? std::string() : LocalPathOfUrl(url, scope.program_dir);
  return tool::OpenServedFile({scope.program_dir, scope.cache_dir}, path, url, kMaxLocalFileBytes);
}

void ServeLocalFile(Request& request, tool::ServedFile file) {
  if (file.status != 200) {
    request.Fail(file.status);
    return;
  }
  std::string bytes;
  // The size found at opening is just a reservation; the read below is bounded by
  // kMaxLocalFileBytes instead.
  bytes.reserve(static_cast<size_t>(file.size));
  if (!tool::ReadRest(file.fd.get(), static_cast<size_t>(kMaxLocalFileBytes), bytes)) {
    tool::Log("load local file fail:", file.path);
    request.Fail(500);
    return;
  }
  request.Succeed(200, std::move(bytes));
}

std::unique_ptr<Request> customOnLoadData(const LocalScope& scope, TaskQueue& reads, TaskGroup& tasks,
                                          std::unique_ptr<Request> request, PageImages* images) {
  const std::string& url = request->Url();
  bool take_over = url.size() >= kFileScheme.size() && url.starts_with(kFileScheme) &&
                   request->RequestType() == Request::Type::kGet &&
                   request->RequestedDataType() == Request::DataType::kImage;
  if (!take_over) return request;
  // Shared ownership lets the task's lambda hold the request by copy and keep it alive until it is
  // answered.
  std::shared_ptr<Request> owned = std::move(request);
  if (PageImages::Takes(owned->Url())) {
    if (images != nullptr) {
      images->Serve(std::move(owned), reads, tasks);
    } else {
      tool::Log("no picture from the network for the page: ", owned->Url());
      owned->Fail(404);
    }
    return nullptr;
  }
  // Shutting down: the task does not start and drops its handle, which answers 500.
  (void)reads.Run(tasks, [owned, scope](std::stop_token) {
    // `scope` is captured by value: the task may run after this function has returned and the
    // caller's object is gone.
    ServeLocalFile(*owned, OpenLocalFile(owned->Url(), scope));
  });
  return nullptr;
}

}  // namespace client
