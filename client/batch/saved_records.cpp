// The records of saved files: one small JSON file per save folder below the client's cache, written
// atomically; the digests of saved files; the verdict on what a batch finds at a saved name.
#include "client/batch/saved_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/cache/cache_folder.h"
#include "client/cache/link_refresher.h"
#include "tool/digest.h"
#include "tool/files.h"
#include "tool/log.h"
#include "tool/path.h"

namespace client {
namespace {

// The largest buffer a read uses, so hashing takes the same memory for a file of any length;
// SameBytes holds two of them.
constexpr size_t kReadPiece = 256 * 1024;
// A record file larger than this is not read (a folder's records stay far below it).
constexpr size_t kMaxRecordBytes = 256u * 1024 * 1024;
// Load takes a file with another number here for a damaged one, so changing it drops the records
// stored so far.
constexpr int kFormat = 1;

struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestFree>;

// Null means that the context or its SHA-256 set-up failed, and callers test for it before they
// read anything.
Digest NewDigest() {
  Digest digest(EVP_MD_CTX_new());
  if (digest && EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) digest.reset();
  return digest;
}

// Writes each byte as its high and then its low four bits: 0xAF becomes "af", and the 32 bytes of
// a SHA-256 become 64 characters. The context is finished here and takes no more data.
std::string FinishDigest(EVP_MD_CTX* digest) {
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest, bytes, &length) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
  return text;
}

// Reads up to `size` bytes of `fd` at `offset`, going on after an interruption; -1 with errno on failure.
ssize_t ReadAt(int fd, char* buffer, size_t size, off_t offset) {
  // Goes on after short reads, so a count below `size` means the file ended there; SameBytes
  // relies on this. pread leaves the descriptor's own position alone.
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, buffer + got, size - got, offset + off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += size_t(n);
  }
  return ssize_t(got);
}

// Seconds and nanoseconds go into one integer, so times compare with full precision: 5 s and 7 ns
// give 5000000007.
std::int64_t MtimeNs(const struct stat& info) {
  return std::int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

// Removes the least recently written record files of `dir` beyond `keep`, never `spared`.
void TrimRecordFiles(const std::string& dir, size_t keep, const std::string& spared) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) return;
  std::vector<std::pair<std::int64_t, std::string>> records;
  while (const dirent* item = ::readdir(listing.get())) {
    const std::string name = item->d_name;
    if (!name.ends_with(".json")) continue;
    struct stat info {};
    if (::fstatat(::dirfd(listing.get()), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    records.emplace_back(MtimeNs(info), name);
  }
  if (records.size() <= keep) return;
  // Pairs sort by time first and by name on equal times, so the oldest come first. With 4098 files
  // and a `keep` of 4096, indexes 0 and 1 are candidates.
  std::sort(records.begin(), records.end());
  for (size_t i = 0; i < records.size() - keep; ++i) {
    // The spared file is skipped without taking another in its place, so one file more than `keep`
    // can remain.
    if (records[i].second == spared) continue;
    (void)::unlinkat(::dirfd(listing.get()), records[i].second.c_str(), 0);
  }
}

// Numbers the temporary files of this process; together with the process id it keeps two stores
// from writing to the same one.
std::atomic<unsigned> store_counter{0};

}  // namespace

std::string SavedIdentity(const FileData& file) {
  // The newline ends the id, so id 1 with traits "23" and id 12 with traits "3" are digested from
  // different texts.
  return tool::Sha1Hex(std::to_string(file.FileId) + "\n" + RecordTraits(file));
}

tool::Result<std::string> DigestOfOpenFile(int fd, const std::string& what) {
  Digest digest = NewDigest();
  if (!digest) return {std::string(), tool::Status::Error("no SHA-256 digest for " + what)};
  std::vector<char> buffer(kReadPiece);
  // Reads until a read returns nothing, so the length need not be known and bytes added while
  // reading are included.
  for (off_t at = 0;;) {
    const ssize_t n = ReadAt(fd, buffer.data(), buffer.size(), at);
    if (n < 0) return {std::string(), tool::Status::FromErrno("read " + what, errno)};
    if (n == 0) break;
    EVP_DigestUpdate(digest.get(), buffer.data(), size_t(n));
    at += n;
  }
  return {FinishDigest(digest.get()), {}};
}

tool::Result<std::string> DigestOfOpenFile(int fd, const std::string& what, std::uint64_t size,
                                           const std::function<bool(const char*, size_t)>& seen) {
  Digest digest = NewDigest();
  if (!digest) return {std::string(), tool::Status::Error("no SHA-256 digest for " + what)};
  // The buffer fits small files and stays at least one byte long: size 0 gives 1 byte, 1000 gives
  // 1000, and 1 MiB gives 256 KiB.
  std::vector<char> buffer(size_t(std::min<std::uint64_t>(std::max<std::uint64_t>(size, 1), kReadPiece)));
  bool seeing = bool(seen);
  for (std::uint64_t at = 0; at < size;) {
    const size_t piece = size_t(std::min<std::uint64_t>(buffer.size(), size - at));
    const ssize_t n = ReadAt(fd, buffer.data(), piece, off_t(at));
    if (n < 0) return {std::string(), tool::Status::FromErrno("read " + what, errno)};
    // A file cut short since its stat is an error, as a digest of fewer bytes would not belong to
    // the size the caller holds. Bytes beyond `size` are not read.
    if (n == 0) return {std::string(), tool::Status::Error("read " + what + ": it ended before its size")};
    EVP_DigestUpdate(digest.get(), buffer.data(), size_t(n));
    // A false from `seen` ends only the calls to it; the digest still covers the whole length.
    if (seeing) seeing = seen(buffer.data(), size_t(n));
    at += std::uint64_t(n);
  }
  return {FinishDigest(digest.get()), {}};
}

tool::Result<bool> SameBytes(int a, int b, const std::string& what, std::string& digest_text) {
  Digest digest = NewDigest();
  if (!digest) return {false, tool::Status::Error("no SHA-256 digest for " + what)};
  std::vector<char> first(kReadPiece), second(kReadPiece);
  for (off_t at = 0;;) {
    const ssize_t n = ReadAt(a, first.data(), first.size(), at);
    // The second read is skipped when the first failed, so errno still tells of that failure.
    const ssize_t m = n < 0 ? 0 : ReadAt(b, second.data(), second.size(), at);
    if (n < 0 || m < 0) return {false, tool::Status::FromErrno("read " + what, errno)};
    // ReadAt fills its buffer unless the file ends, so different counts mean different lengths.
    // The result is then a plain false with no error, and `digest_text` keeps what it held.
    if (n != m || !std::equal(first.begin(), first.begin() + n, second.begin())) return {false, {}};
    if (n == 0) break;
    EVP_DigestUpdate(digest.get(), first.data(), size_t(n));
    at += n;
  }
  digest_text = FinishDigest(digest.get());
  return {true, {}};
}

SavedCopy CopyOfStat(const struct stat& info) {
  SavedCopy copy;
  copy.size = info.st_size;
  copy.mtime_ns = MtimeNs(info);
  copy.inode = info.st_ino;
  return copy;
}

std::string SavedRecordsDir() {
  const std::string root = CacheRootDir();  // "<user cache>/pelicora/files"
  if (root.empty()) return "";
  // Swaps the last part of the path: a root ending in "/files" gives the sibling ending in
  // "/saved".
  return tool::JoinPath({root.substr(0, root.rfind('/')), "saved"});
}

std::string SavedFolder::FileFor(const std::string& records_dir, const std::string& folder) {
  // The digest turns a path of any length, slashes included, into one short file name. Another
  // spelling of the same folder gives another name, which is why the path must come in cleaned.
  return tool::JoinPath({records_dir, tool::Sha1Hex(folder) + ".json"});
}

SavedFolder SavedFolder::Load(const std::string& records_dir, const std::string& folder,
                              const struct stat& folder_info) {
  SavedFolder saved;
  saved.records_dir_ = records_dir;
  saved.folder_ = folder;
  saved.device_ = folder_info.st_dev;
  saved.inode_ = folder_info.st_ino;
  // Path, device and inode are set before this and the later early returns, so a result without
  // records can still take Put and be stored for the right folder.
  if (records_dir.empty()) return saved;
  const std::string path = FileFor(records_dir, folder);
  tool::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.valid()) return saved;  // none yet
  std::string text;
  if (!tool::ReadRest(file.get(), kMaxRecordBytes, text)) {
    tool::Log("保存记录无法读取，按内容比较：", tool::Status::FromErrno("read " + path, errno).text());
    return saved;
  }
  // With exceptions off, text that is not JSON gives a discarded value, which fails the is_object
  // test below.
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  // Drops entries already taken from the file, so a damaged one never yields half its records.
  // dirty_ stays false, so the file on disk is left until a Put makes Store replace it.
  const auto damaged = [&](const char* why) {
    tool::Log("保存记录已损坏，按内容比较：", path + " (" + why + ")");
    saved.entries_.clear();
    return std::move(saved);
  };
  // Read without exceptions: a value of another type is damage like any other.
  const auto number = [&json](const char* key) {
    auto found = json.find(key);
    // A missing key or a value of another type reads as 0, which can't pass for the format number
    // 1.
    return found != json.end() && found->is_number_unsigned() ? found->get<std::uint64_t>() : 0;
  };
  // The order matters: indexing a const object with a key it lacks is undefined, so `contains` is
  // asked before `json["files"]`.
  if (!json.is_object() || number("format") != kFormat || !json.contains("files") ||
      !json["files"].is_object()) {
    return damaged("not a record file");
  }
  for (const auto& [name, entry] : json["files"].items()) {
    // The length is checked before any index is used. Size and time may be signed, as a time
    // before 1970 is negative; the inode must be unsigned.
    if (!entry.is_array() || entry.size() != 5 || !entry[0].is_string() || !entry[1].is_number_integer() ||
        !entry[2].is_number_integer() || !entry[3].is_number_unsigned() || !entry[4].is_string()) {
      return damaged("a bad entry");
    }
    SavedCopy copy;
    copy.identity = entry[0].get<std::string>();
    copy.size = entry[1].get<std::int64_t>();
    copy.mtime_ns = entry[2].get<std::int64_t>();
    copy.inode = entry[3].get<std::uint64_t>();
    copy.digest = entry[4].get<std::string>();
    saved.entries_.emplace(name, std::move(copy));
  }
  // A folder removed and made again under the same path holds none of the files recorded.
  if (number("device") != saved.device_ || number("inode") != saved.inode_) {
    saved.entries_.clear();
    saved.dirty_ = true;
  }
  return saved;
}

const SavedCopy* SavedFolder::Find(const std::string& name) const {
  auto found = entries_.find(name);
  return found == entries_.end() ? nullptr : &found->second;
}

void SavedFolder::Put(const std::string& name, SavedCopy copy) {
  // Shields this name from the first round of trimming in Store.
  touched_.insert(name);
  entries_.insert_or_assign(name, std::move(copy));
  dirty_ = true;
}

tool::Status SavedFolder::Store() {
  if (!dirty_) return {};
  if (records_dir_.empty()) return tool::Status::Error("the user's cache folder is unknown");
  // Over the cap, names this batch did not save go first.
  for (auto entry = entries_.begin(); entries_.size() > kMaxEntries && entry != entries_.end();) {
    entry = touched_.contains(entry->first) ? std::next(entry) : entries_.erase(entry);
  }
  while (entries_.size() > kMaxEntries) entries_.erase(std::prev(entries_.end()));
  if (tool::Status made = MakePrivateDirs(tool::UserCacheDir(), records_dir_); !made.ok()) return made;
  nlohmann::json files = nlohmann::json::object();
  for (const auto& [name, copy] : entries_) {
    // Load reads these five values by position, so a change of order or number here needs the same
    // change there and a new kFormat.
    files[name] = nlohmann::json::array({copy.identity, copy.size, copy.mtime_ns, copy.inode, copy.digest});
  }
  const nlohmann::json json = {{"format", kFormat},
                               {"folder", folder_},
                               {"device", device_},
                               {"inode", inode_},
                               {"files", std::move(files)}};
  // File names need not be valid UTF-8, and the default handler would throw on one that isn't;
  // this one writes a replacement character.
  const std::string text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string path = FileFor(records_dir_, folder_);
  // Asked before the rename, after which the file exists in either case.
  const bool existed = ::access(path.c_str(), F_OK) == 0;
  const std::string temp =
      path + "." + std::to_string(::getpid()) + "-" + std::to_string(store_counter.fetch_add(1)) + ".t";
  // Written beside its final place, so that the rename stays within one file system and readers
  // see either the old file or the complete new one.
  tool::Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.valid()) return tool::Status::FromErrno("open " + temp, errno);
  if (!tool::WriteFully(out.get(), text.data(), text.size()) || out.Close() != 0) {
    // The error is taken before unlink, which may set errno itself.
    const tool::Status failed = tool::Status::FromErrno("write " + temp, errno);
    ::unlink(temp.c_str());
    return failed;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const tool::Status failed = tool::Status::FromErrno("rename " + path, errno);
    ::unlink(temp.c_str());
    return failed;
  }
  // Cleared only once the rename is done, so after a failure the next Store tries again.
  dirty_ = false;
  // Replacing a file does not raise their number, so trimming is needed only after a new one. The
  // file just written is spared even if its time ties with others.
  if (!existed) TrimRecordFiles(records_dir_, kMaxFolders, path.substr(path.rfind('/') + 1));
  return {};
}

SavedVerdict JudgeSaved(int folder, const std::string& folder_path, const std::string& name,
                        const SavedCopy* recorded, const FileData& file,
                        std::optional<SavedCopy>& refreshed) {
  // Cleared first, so a value left from an earlier name can't be taken for this one's.
  refreshed.reset();
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only a missing name counts as free; any other failure, such as a denied search, must not
    // lead to a write there.
    return errno == ENOENT ? SavedVerdict::kAbsent : SavedVerdict::kNotAFile;
  }
  if (!S_ISREG(info.st_mode)) return SavedVerdict::kNotAFile;
  // A listed size of 0 or less counts as unknown and rules nothing out.
  const bool size_as_listed = file.Size <= 0 || info.st_size == file.Size;
  if (recorded == nullptr) return size_as_listed ? SavedVerdict::kUnrecorded : SavedVerdict::kKept;
  // Another size already proves other bytes, so nothing needs to be digested.
  if (info.st_size != recorded->size) return SavedVerdict::kKept;
  const SavedCopy now = CopyOfStat(info);
  // Equal size, time and inode are taken as untouched without reading the file, which keeps a
  // repeated batch cheap.
  if (now.mtime_ns != recorded->mtime_ns || now.inode != recorded->inode) {
    // Touched, or copied back: what counts is whether its bytes are still the ones saved.
    tool::Result<tool::Fd> opened = tool::OpenBeneath(folder, name, O_RDONLY | O_NONBLOCK);
    if (!opened.ok()) return SavedVerdict::kKept;
    const std::string what = tool::JoinPath({folder_path, name});
    tool::Result<std::string> digest = DigestOfOpenFile(opened.value.get(), what);
    if (!digest.ok() || digest.value != recorded->digest) return SavedVerdict::kKept;
    // Identity, size and digest stay as recorded; only time and inode move on, so the next batch
    // need not digest the file again.
    SavedCopy again = *recorded;
    again.mtime_ns = now.mtime_ns;
    again.inode = now.inode;
    refreshed = std::move(again);
  }
  // By here the bytes are the client's own. If 100 bytes were saved and the list now says 120, the
  // size differs and the verdict is kCloudChanged, even with an equal identity.
  const bool same_record = recorded->identity == SavedIdentity(file) && size_as_listed;
  return same_record ? SavedVerdict::kCurrent : SavedVerdict::kCloudChanged;
}

}  // namespace client
