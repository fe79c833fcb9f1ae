#include "client/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "tool/files.h"
#include "tool/log.h"
#include "tool/path.h"

namespace client {

namespace {

constexpr std::string_view kFileScheme = "file://";

// Reads the whole open file `fd` into `bytes`; false on a read error.
bool ReadAll(int fd, std::string& bytes) {
  struct stat info {};
  if (fstat(fd, &info) == 0 && info.st_size > 0) bytes.reserve(size_t(info.st_size));
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.append(buffer, size_t(got));
  }
}

}  // namespace

std::string LocalPathOfUrl(const std::string& url, const std::string& root) {
  std::string path = url.size() >= kFileScheme.size() ? url.substr(kFileScheme.size()) : std::string();
  if (!path.empty() && path.front() == '/') return path;
  return tool::JoinPath({root, path});
}

void ServeLocalFile(Request& request, const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    request.Fail(404);
    tool::Log("open local file fail:", path);
    return;
  }
  std::string bytes;
  bool read_ok = ReadAll(fd, bytes);
  close(fd);
  if (!read_ok) {
    tool::Log("load local file fail:", path);
    request.Fail(500);
    return;
  }
  request.Succeed(200, std::move(bytes));
}

bool customOnLoadData(App& app, std::shared_ptr<Request> request) {
  const std::string& url = request->Url();
  bool take_over = url.size() >= kFileScheme.size() && url.starts_with(kFileScheme) &&
                   request->RequestType() == Request::Type::kGet &&
                   request->RequestedDataType() == Request::DataType::kImage;
  if (!take_over) return false;
  bool started = app.tasks.Start("serve " + url, [request](std::stop_token) {
    ServeLocalFile(*request, LocalPathOfUrl(request->Url(), tool::GetRootPath()));
  });
  // Shutting down: nobody will look at the answer, but the request must not stay open.
  if (!started) request->Fail(500);
  return true;
}

}  // namespace client
