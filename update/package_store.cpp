#include "update/package_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tool/digest.h"
#include "tool/download.h"
#include "tool/env_number.h"
#include "tool/files.h"
#include "tool/log.h"
#include "tool/net_failure.h"
#include "tool/path.h"
#include "tool/private_dir.h"
#include "tool/process.h"
#include "tool/settings.h"
#include "tool/signature.h"

namespace update {
namespace {

bool SameHex(std::string_view named, std::string_view computed) {
  return !named.empty() && std::ranges::equal(named, computed, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

// Deletes the file at `path`. A missing file is no trouble; any other failure is logged, since the
// caller goes on regardless. Returns whether the file was deleted.
bool RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (const tool::Status failed = tool::Status::FromErrno("cannot delete " + path, errno);
      !failed.IsNotFound()) {
    tool::Log(failed.text());
  }
  return false;
}

constexpr char kPartialMark[] = ".download-";
// Largest package a download may bring: real ones are some tens of MB.
constexpr uint64_t kDefaultMaxPackageBytes = 512u * 1024 * 1024;

// The cap on a package download; VOSTREL_PACKAGE_MAX_BYTES (a positive number of bytes) lowers it for
// tests.
uint64_t MaxPackageBytes() {
  return tool::NumberFromEnv("VOSTREL_PACKAGE_MAX_BYTES", 1).value_or(kDefaultMaxPackageBytes);
}

// The process id in a partial download's name "<name>.download-<pid>"; 0 when the name is not one.
int PartialOwner(std::string_view name) {
  const size_t mark = name.rfind(kPartialMark);
  if (mark == std::string_view::npos) return 0;
  const char* begin = name.data() + mark + std::strlen(kPartialMark);
  const char* end = name.data() + name.size();
  int pid = 0;
  const auto [stop, error] = std::from_chars(begin, end, pid);
  return (error == std::errc() && stop == end && begin != end && pid > 0) ? pid : 0;
}

}  // namespace

tool::Status CheckPackageFolder(const std::string& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return tool::Status::FromErrno("lstat " + folder, errno);
  return tool::MakePrivateDir(folder, "package folder");  // there: judged, never made
}

tool::Status PreparePackageFolder(const std::string& folder) {
  const size_t slash = folder.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (tool::Status made = tool::CheckDir(folder.substr(0, slash)); !made.ok()) return made;
  }
  // For this user alone; an existing entry is judged, never adopted blindly.
  return tool::MakePrivateDir(folder, "package folder");
}

tool::Status CheckPackageFile(const std::string& path) {
  // O_NOFOLLOW: a link fails to open rather than lead elsewhere; O_NONBLOCK: a planted pipe cannot hold
  // the run.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return tool::Status::Error("package " + path + " refused: it is a symbolic link");
    return tool::Status::FromErrno("open " + path, errno);
  }
  struct stat info {};
  const bool read = ::fstat(fd, &info) == 0;
  const int error = errno;
  ::close(fd);
  if (!read) return tool::Status::FromErrno("stat " + path, error);
  const std::string lead = "package " + path + " refused: ";
  if (!S_ISREG(info.st_mode)) return tool::Status::Error(lead + "it is not a regular file");
  if (info.st_uid != ::geteuid()) {
    return tool::Status::Error(lead + "it belongs to another user (uid " + std::to_string(info.st_uid) + ")");
  }
  return {};
}

void RemoveStalePartials(const std::string& folder) {
  // This run has made no partial yet: one under its own id is a killed run's whose id came round again.
  for (const std::string& path : tool::RemoveFilesOfEndedProcesses(folder, PartialOwner, true)) {
    tool::Log("removed the partial download of an ended run: ", path);
  }
}

tool::Result<std::string> PackageFolder() {
  tool::Result<std::string> result;
  const std::string cache = tool::UserCacheDir();
  if (cache.empty()) {
    result.status = tool::Status::Error("no cache folder: neither XDG_CACHE_HOME nor HOME is set");
  } else {
    result.value = tool::JoinPath({cache, "pelicoraupdatetmp"});
  }
  return result;
}

std::string PackageName() {
  return tool::Md5Hex(tool::WorkingFolder());
}

namespace {

// Compares a package's digests with those the update server named.
tool::Status CompareDigests(const tool::FileDigests& digests, const FileHash& hash) {
  std::string mismatch;
  if (!SameHex(hash.Md5, digests.md5)) {
    mismatch += "md5 is " + digests.md5 + ", expected \"" + hash.Md5 + "\"";
  }
  if (!SameHex(hash.Sha1, digests.sha1)) {
    if (!mismatch.empty()) mismatch += "; ";
    mismatch += "sha1 is " + digests.sha1 + ", expected \"" + hash.Sha1 + "\"";
  }
  if (mismatch.empty()) return {};
  return tool::Status::Error("package check failed: " + mismatch);
}

}  // namespace

tool::Status VerifyPackage(const std::string& path, const FileHash& hash) {
  const tool::Result<tool::FileDigests> digests = tool::DigestFile(path);
  if (!digests.ok()) return tool::Status::Error("package check failed: " + digests.status.text());
  return CompareDigests(digests.value, hash);
}

std::string SignaturePath(const std::string& package) {
  return package + ".sig";
}

tool::Status VerifySignature(const std::string& path, const std::string& signature) {
  const std::string key = tool::settings::UpdatePublicKey();
  if (key.empty()) return {};
  const std::string lead = "package signature check failed: ";
  if (signature.empty()) return tool::Status::Error(lead + "the update server named no ed25519 signature");
  if (tool::Status verified = tool::VerifyFileSignature(path, key, signature, MaxPackageBytes());
      !verified.ok()) {
    return tool::Status::Error(verified.code(), lead + verified.text());
  }
  return {};
}

namespace {

// The longest signature file read: the base64 of 64 bytes is 88 characters.
constexpr size_t kMaxSignatureFileBytes = 1024;

// Writes `signature` as the signature file of `folder`/`name`: under a temporary name of this run first
// (made anew, private), renamed over the old one once complete.
tool::Status KeepSignature(const std::string& folder, const std::string& name, const std::string& signature) {
  const std::string path = SignaturePath(tool::JoinPath({folder, name}));
  const std::string partial = path + kPartialMark + std::to_string(::getpid());
  tool::Fd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return tool::Status::FromErrno("open " + partial, errno);
  if (!tool::WriteFully(fd.get(), signature.data(), signature.size()) || ::fsync(fd.get()) != 0) {
    const tool::Status failed = tool::Status::FromErrno("write " + partial, errno);
    RemoveFile(partial);
    return failed;
  }
  if (fd.Close() != 0 || ::rename(partial.c_str(), path.c_str()) != 0) {
    const tool::Status failed = tool::Status::FromErrno("rename " + partial + " " + path, errno);
    RemoveFile(partial);
    return failed;
  }
  return {};
}

// With a publisher's key set, checks the file at `path` against `signature` and keeps that as the
// signature of the package `folder`/`name`; without one, succeeds.
tool::Status SignedAndKept(const std::string& path, const std::string& folder, const std::string& name,
                           const std::string& signature) {
  if (tool::settings::UpdatePublicKey().empty()) return {};
  if (tool::Status verified = VerifySignature(path, signature); !verified.ok()) return verified;
  return KeepSignature(folder, name, signature);
}

// Reads the signature file of `package`, refusing one that is not a regular file of this user's.
tool::Result<std::string> ReadSignature(const std::string& package) {
  tool::Result<std::string> result;
  const std::string path = SignaturePath(package);
  if (result.status = CheckPackageFile(path); !result.ok()) return result;
  tool::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid() || !tool::ReadRest(fd.get(), kMaxSignatureFileBytes, result.value)) {
    result.status = tool::Status::FromErrno("read " + path, errno);
  }
  return result;
}

}  // namespace

tool::Status CheckPackageSignature(const std::string& package) {
  const std::string key = tool::settings::UpdatePublicKey();
  if (key.empty()) return {};
  const std::string lead = "package " + package + " refused: ";
  const tool::Result<std::string> signature = ReadSignature(package);
  if (!signature.ok()) {
    return tool::Status::Error(signature.status.code(),
                               lead + "no signature kept beside it (" + signature.status.text() + ")");
  }
  if (tool::Status verified = tool::VerifyFileSignature(package, key, signature.value, MaxPackageBytes());
      !verified.ok()) {
    return tool::Status::Error(verified.code(), lead + verified.text());
  }
  return {};
}

tool::Status DownloadFailure(const tool::Status& fetched) {
  const std::string_view reason = tool::NetFailureReason(fetched.net_failure());
  if (reason.empty()) return fetched;  // the file's side failed: its own text says what
  return tool::Status::NetError(fetched.net_failure(),
                                "package download failed, " + std::string(reason) + ": " + fetched.text());
}

tool::Status ObtainPackage(const std::string& folder, const std::string& name, const std::string& url,
                           const FileHash& hash) {
  const std::string package = tool::JoinPath({folder, name});
  // Whatever is under that name, a link or a planted file included, is either kept or deleted.
  if (tool::Status kept = CheckPackageFile(package); !kept.IsNotFound()) {
    if (kept.ok()) kept = VerifyPackage(package, hash);
    if (kept.ok()) kept = SignedAndKept(package, folder, name, hash.Ed25519);
    if (kept.ok()) return {};
    tool::Log("replacing the package " + package + ": ", kept.text());
    RemoveFile(package);  // a link goes, not what it points to
  }
  RemoveFile(SignaturePath(package));  // a signature without its package, or of the one just deleted
  RemoveStalePartials(folder);
  // A name of this run's own, so that two runs in the same folder never write into one file; made anew
  // (never through a link or into a file planted under that name) and capped in size.
  const std::string partial = name + kPartialMark + std::to_string(::getpid());
  const std::string partial_path = tool::JoinPath({folder, partial});
  // Both digests are computed from the bytes as they are written, so the check costs nothing more
  // once the last byte is in.
  tool::DigestStream arriving;
  const tool::DownOptions options{
      .exclusive = true, .max_bytes = MaxPackageBytes(), .on_bytes = [&arriving](std::string_view bytes) {
        arriving.Update(bytes);
      }};
  if (tool::Status fetched = tool::DownFile(url, folder, partial, options); !fetched.ok()) {
    RemoveFile(partial_path);
    return DownloadFailure(fetched);
  }
  tool::Status checked = CompareDigests(arriving.Finish(), hash);
  if (checked.ok()) checked = SignedAndKept(partial_path, folder, name, hash.Ed25519);
  if (!checked.ok()) {
    RemoveFile(partial_path);
    return checked;
  }
  if (::rename(partial_path.c_str(), package.c_str()) != 0) {
    const tool::Status failed = tool::Status::FromErrno("rename " + partial_path + " " + package, errno);
    RemoveFile(partial_path);
    return failed;
  }
  return {};
}

}  // namespace update
