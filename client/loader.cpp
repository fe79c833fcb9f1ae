#include "client/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "client/app.h"
#include "tool/files.h"
#include "tool/log.h"
#include "tool/path.h"

namespace client {

namespace {

constexpr std::string_view kFileScheme = "file://";

// Reads the whole open file `fd` of `size` bytes into `bytes`; false on a read error.
bool ReadAll(int fd, off_t size, std::string& bytes) {
  bytes.reserve(size_t(size));
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (bytes.size() + size_t(got) > size_t(kMaxLocalFileBytes)) return false;  // grew while read
    bytes.append(buffer, size_t(got));
  }
}

}  // namespace

std::string CacheRootDir() {
  std::string cache = tool::UserCacheDir();
  return cache.empty() ? std::string() : tool::JoinPath({cache, "pelicora", "files"});
}

LocalScope DefaultLocalScope() {
  return {tool::GetRootPath(), CacheRootDir()};
}

std::string LocalPathOfUrl(const std::string& url, const std::string& root) {
  std::string path = url.size() >= kFileScheme.size() ? url.substr(kFileScheme.size()) : std::string();
  if (!path.empty() && path.front() == '/') return tool::CleanPath(path);
  return tool::JoinPath({root, path});
}

namespace {

// `path` with every symbolic link resolved; empty when it does not exist.
std::string RealPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  std::string result = resolved != nullptr ? resolved : "";
  free(resolved);
  return result;
}

// Whether `path` lies inside `root`, by name and, when it exists, also where its links lead.
bool InsideRoot(const std::string& root, const std::string& path) {
  if (root.empty() || !tool::IsInside(root, path)) return false;
  std::string real = RealPath(path);
  if (real.empty()) return true;  // nothing there: opening it finds nothing
  std::string real_root = RealPath(root);
  return !real_root.empty() && tool::IsInside(real_root, real);
}

}  // namespace

std::string LocalFileInScope(const std::string& url, const LocalScope& scope) {
  if (scope.program_dir.empty()) return {};
  std::string path = LocalPathOfUrl(url, scope.program_dir);
  if (path.empty() || path.front() != '/') return {};
  bool inside = InsideRoot(scope.program_dir, path) || InsideRoot(scope.cache_dir, path);
  return inside ? path : std::string();
}

void ServeLocalFile(Request& request, const std::string& path) {
  if (path.empty()) {
    tool::Log("local file outside the program and cache folders refused: ", request.Url());
    request.Fail(404);
    return;
  }
  // O_NONBLOCK: a named pipe planted under the name must not hold the task.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    request.Fail(404);
    tool::Log("open local file fail:", path);
    return;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    tool::Log("load local file fail:", path);
    request.Fail(500);
    return;
  }
  if (info.st_size > kMaxLocalFileBytes) {
    close(fd);
    tool::Log("local file too large to show: " + path + " (" + std::to_string(info.st_size) + " bytes)");
    request.Fail(413);
    return;
  }
  std::string bytes;
  bool read_ok = ReadAll(fd, info.st_size, bytes);
  close(fd);
  if (!read_ok) {
    tool::Log("load local file fail:", path);
    request.Fail(500);
    return;
  }
  request.Succeed(200, std::move(bytes));
}

std::unique_ptr<Request> customOnLoadData(App& app, std::unique_ptr<Request> request) {
  const std::string& url = request->Url();
  bool take_over = url.size() >= kFileScheme.size() && url.starts_with(kFileScheme) &&
                   request->RequestType() == Request::Type::kGet &&
                   request->RequestedDataType() == Request::DataType::kImage;
  if (!take_over) return request;
  std::string path = LocalFileInScope(url, app.local_scope);
  std::shared_ptr<Request> owned = std::move(request);
  // Shutting down: the task does not start and drops its handle, which answers 500.
  (void)app.local_reads.Run(app.tasks, [owned, path](std::stop_token) { ServeLocalFile(*owned, path); });
  return nullptr;
}

}  // namespace client
