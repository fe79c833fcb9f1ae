/*
 * Turns errno values into Status failures: the code comes from a fixed table, the text from the
 * system's wording.
 */
#include "tool/status.h"

#include <cerrno>
#include <cstring>

namespace tool {
namespace {

Status::Code CodeOfErrno(int error) {
  switch (error) {
    case ENOENT:
      return Status::Code::kNotFound;
    case EEXIST:
      return Status::Code::kExists;
    case EACCES:
    case EPERM:
    case EROFS:
      return Status::Code::kPermission;
    case ENOSPC:
    case EDQUOT:
      return Status::Code::kNoSpace;
    case EINVAL:
    case ENOTDIR:
    case EISDIR:
    case ELOOP:
    case ENAMETOOLONG:
      return Status::Code::kInvalid;
    // An errno without a case above still becomes a failure, never kOk.
    default:
      return Status::Code::kIo;
  }
}

}  // namespace

std::string ErrnoText(int error) {
  return std::strerror(error);  // thread-safe in glibc
}

Status Status::FromErrno(std::string_view what, int error) {
  // With "open /a/b" and ENOENT this gives "open /a/b: No such file or directory" and kNotFound.
  std::string text(what);
  text += ": ";
  text += ErrnoText(error);
  return Status(CodeOfErrno(error), std::move(text));
}

}  // namespace tool
