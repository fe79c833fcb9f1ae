/*
 * Saves the files chosen on the page into a folder on disk, one batch at a time on a background
 * task. fileDownload turns the request into a Batch of keys and queues it; the Push that finds no
 * worker running has the task started, and that task pops batches until the queue is empty. For
 * each key a path inside the target is worked out, its folder is made and checked, and the bytes
 * come from the cache or a fetch. They are copied to a temporary file beside the destination and
 * renamed into place. The queue's lock covers the waiting batches, the running mark and the state
 * flags changed with them.
 */
#include "client/batch_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "client/app.h"
#include "client/browse.h"
#include "client/cache.h"
#include "tool/files.h"
#include "tool/log.h"
#include "tool/path.h"
#include "tool/process.h"

namespace client {

using tool::JsonField;

const tool::JsonFieldList<SelFile>& SelFile::JsonFields() {
  static const tool::JsonFieldList<SelFile> kFields{
      JsonField<&SelFile::Dir>("dir"),
      JsonField<&SelFile::File>("file"),
  };
  return kFields;
}

namespace {

constexpr const char* kBorder = "1px solid #ccc;";

// A decimal integer key from the page's text; nothing when it is not one.
std::optional<std::int64_t> ParseKey(std::string_view text) {
  std::int64_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end != last || first == last) return std::nullopt;
  return value;
}

// Returns -1 for a character that is no hexadecimal digit, which DecodeTarget takes as a broken
// escape.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Owns one descriptor and closes it on every way out of a function. `release` hands it over, for a
// caller that needs the result of close itself.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// `path` with every link resolved; "" when it does not exist.
std::string RealPath(const std::string& path) {
  // With a null buffer realpath allocates the result, which must be freed here; freeing null after
  // a failure does nothing.
  char* resolved = ::realpath(path.c_str(), nullptr);
  std::string result = resolved != nullptr ? resolved : "";
  std::free(resolved);
  return result;
}

// The folder of a cleaned absolute path ("/" for "/x").
std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// Copies the rest of `in` into `out` in user space, through a buffer each thread keeps.
bool CopyByReadWrite(int in, int out, int& error) {
  thread_local std::vector<char> buffer(1 << 20);
  while (true) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = errno;
      return false;
    }
    if (got == 0) return true;
    // write may take fewer bytes than offered, so the rest is offered again until the piece is
    // out.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buffer.data() + done, size_t(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        // A write that returns 0 sets no errno, so a full disk is reported in its place rather
        // than a stale error.
        error = put < 0 ? errno : ENOSPC;
        return false;
      }
      done += put;
    }
  }
}

// Copies all of `in` into `out`: by copy_file_range while the kernel offers it, else by read/write.
bool CopyAll(int in, int out, int& error) {
  bool kernel = true;
  while (kernel) {
    // Null offsets make the kernel advance both descriptors' own positions. If it refuses after 1
    // GiB was moved, the read/write loop therefore goes on at 1 GiB instead of starting again.
    const ssize_t moved = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
    if (moved > 0) continue;
    if (moved == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) {
      kernel = false;  // offsets stay where the kernel left them; the loop goes on from there
      break;
    }
    error = errno;
    return false;
  }
  return CopyByReadWrite(in, out, error);
}

// Shared by all copies in the process, so each attempt in SaveCopy gets a name of its own.
std::atomic<unsigned> temp_counter{0};

// What one batch keeps while it runs.
struct BatchRun {
  // Only a reference: the batch must outlive the run.
  const Batch& batch;
  bool with_upload_id = false;
  // Saved paths of this batch and the key saved there.
  std::map<std::string, std::int64_t> used;
  // Folders already rid of the copies of ended clients.
  std::set<std::string> tidied;
  int saved = 0;
  int failed = 0;
  // The batch's fetches into the cache, running ahead of the copies.
  BatchFetches* fetches = nullptr;
};

// Saves file `key` of the batch; true when it was saved.
bool SaveOne(App& app, BatchRun& run, std::int64_t key, std::stop_token stop) {
  // Everything that can be refused without the bytes comes first: the key, the path and the
  // folder. A file that can't be saved is thus never fetched. Each failure is logged here, and the
  // caller only counts it.
  std::optional<FileData> found = FileByKey(app, key);
  if (!found) {
    tool::Log("下载文件序号不在文件列表中：", std::to_string(key));
    return false;
  }
  const FileData& file = *found;
  const std::string relative = RelativeFolder(file.Path, run.batch.base_path);
  const std::string name = SavedName(file, run.with_upload_id);
  tool::Result<std::string> path = SavedPathInside(run.batch.target, relative, name);
  if (!path.ok()) {
    tool::Log("拒绝保存到目标目录之外：", file.Path + file.FileName + " (" + path.status.text() + ")");
    return false;
  }
  const std::string folder = ParentOf(path.value);
  if (tool::Status made = MakeSaveFolder(run.batch.target, folder); !made.ok()) {
    tool::Log("创建目录出错：", made.text());
    return false;
  }
  // insert reports true only the first time, so each folder is tidied once per batch.
  if (run.tidied.insert(folder).second) RemoveCopiesOfEndedClients(folder);
  // Another file of this batch saved under the same path keeps it; this one takes the next free number.
  std::string dest = path.value;
  for (int n = 2;; ++n) {
    // If key 5 holds "a.jpg", key 9 moves on to "a (2).jpg". A key listed twice finds its own
    // entry and writes to the same path again. The entry stays even if the save then fails. Only
    // names of this batch are compared, not files already on disk.
    auto [slot, inserted] = run.used.emplace(dest, key);
    if (inserted || slot->second == key) break;
    dest = tool::JoinPath({folder, NumberedName(name, n)});
  }
  if (dest != path.value) tool::Log("同名文件已在本次下载中保存，改存为：", dest);

  // A file already in the cache is copied without asking for a fetch.
  const std::string cached = app.cache.TempFileOf(key);
  if (!cached.empty()) {
    if (tool::Status copied = SaveCopy(cached, dest); !copied.ok()) {
      tool::Log("从临时目录移动失败；", copied.text());
      return false;
    }
    return true;
  }
  tool::Result<std::string> fetched =
      run.fetches != nullptr ? run.fetches->Take(file, stop) : downloadOneFileToTemp(app, file, stop);
  if (!fetched.ok()) {
    tool::Log("下载到临时目录失败；", fetched.status.text());
    return false;
  }
  if (tool::Status copied = SaveCopy(fetched.value, dest); !copied.ok()) {
    tool::Log("下载文件，从临时目录移动失败；", copied.text());
    return false;
  }
  return true;
}

// Runs the keys in order on the task's thread and shows the progress and the final counts on the
// page. One failed file does not end the batch.
void RunBatch(App& app, const Batch& batch, std::stop_token stop) {
  Engine& win = *app.win;
  const ElementRef downnum = ElementRef::ById("downnum");
  win.SetStyle(downnum, "display", "block");
  BatchRun run{batch, false, {}, {}, 0, 0, nullptr};
  // Read once, so a switch changed while the batch runs can't give half of its files names of the
  // other form.
  run.with_upload_id = app.state.mutilUploadId.load();
  // The loop still runs: SavedPathInside refuses each file for such a target, so they show up as
  // failures in the summary.
  if (batch.target.empty() || batch.target.front() != '/') {
    tool::Log("文件保存目录不是绝对路径，不保存：", batch.target);
  }
  const size_t total = batch.keys.size();
  BatchFetches fetches(app, batch.keys, stop);
  run.fetches = &fetches;
  // A stop is seen between files; the keys not reached count neither as saved nor as failed.
  for (size_t k = 0; k < total && !stop.stop_requested(); ++k) {
    const std::int64_t key = batch.keys[k];
    if (std::optional<FileData> file = FileByKey(app, key)) {
      tool::Log("开始下载文件：", file->Path + file->FileName);
    }
    win.SetContent(downnum, "正在下载：" + std::to_string(k + 1) + "/" + std::to_string(total));
    if (SaveOne(app, run, key, stop)) {
      ++run.saved;
    } else {
      ++run.failed;
    }
  }
  std::string summary = "全部下载完成，下载成功：" + std::to_string(run.saved) + "个文件;";
  if (run.failed > 0) summary += "失败：" + std::to_string(run.failed) + "个；详情查下日志";
  win.SetContent(downnum, summary);
  // The batch ends (getDownStatus turns 0) only once the page shows its summary: a page that sees the
  // batch ended reads the summary, never the last progress line. A closed window has no page to wait for.
  (void)win.Flush();
}

}  // namespace

// Queue --------------------------------------------------------------------------------------------------

bool BatchQueue::Push(App& app, Batch batch) {
  // True tells the caller to start a worker; false means that one is running and will reach this
  // batch. The flags are set under the same lock, so a worker that is just ending can't clear them
  // afterwards.
  std::lock_guard lock(mu_);
  waiting_.push_back(std::move(batch));
  app.state.downloading = 1;
  app.state.tempPause = 1;
  if (running_) return false;
  running_ = true;
  return true;
}

bool BatchQueue::Pop(App& app, Batch& batch) {
  // Finding the queue empty and clearing running_ happen under one lock. Otherwise a batch pushed
  // between the two would see a running worker and wait for one that has ended.
  std::lock_guard lock(mu_);
  if (!waiting_.empty()) {
    batch = std::move(waiting_.front());
    waiting_.pop_front();
    return true;
  }
  running_ = false;
  app.state.downloading = 0;
  app.state.tempPause = 0;
  return false;
}

// Drops what waits and clears running_, so that a later Push asks for a worker again instead of
// counting on one that never started or has stopped.
void BatchQueue::Abandon(App& app) {
  std::lock_guard lock(mu_);
  waiting_.clear();
  running_ = false;
  app.state.downloading = 0;
  app.state.tempPause = 0;
}

// Pure rules ---------------------------------------------------------------------------------------------

std::string DecodeTarget(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie within the text. A broken escape empties the whole result, which
      // SavedPathInside later refuses as not absolute, rather than saving to a half-decoded path.
      if (i + 2 >= text.size()) return {};
      const int high = HexDigit(text[i + 1]);
      const int low = HexDigit(text[i + 2]);
      if (high < 0 || low < 0) return {};
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  constexpr std::string_view kScheme = "file://";
  if (std::string_view(out).starts_with(kScheme)) out.erase(0, kScheme.size());
  return out;
}

std::vector<std::int64_t> DownloadList(App& app, const SelFile& choice, const std::string& folder,
                                       const std::vector<std::string>& dirList) {
  std::vector<std::int64_t> keys;
  for (const std::string& text : choice.Dir) {
    std::optional<std::int64_t> key = ParseKey(text);
    // The sign is tested before the cast to unsigned, so the index below is within dirList.
    if (!key || *key < 0 || static_cast<std::uint64_t>(*key) >= dirList.size()) {
      tool::Log("下载的文件夹序号不在当前目录中，跳过：", text);
      continue;
    }
    // Files below a chosen folder are added without looking for duplicates; a file also chosen by
    // itself appears twice, and SaveOne gives both the same path.
    std::vector<std::int64_t> below = getDirFiles(app, folder + dirList[static_cast<size_t>(*key)] + "/");
    keys.insert(keys.end(), below.begin(), below.end());
  }
  // Holding the shared pointer keeps this list alive while the keys are checked against its size.
  std::shared_ptr<const std::vector<FileData>> all = FullFileList(app);
  const size_t files = all ? all->size() : 0;
  for (const std::string& text : choice.File) {
    std::optional<std::int64_t> key = ParseKey(text);
    if (!key || *key < 0 || static_cast<std::uint64_t>(*key) >= files) {
      tool::Log("下载的文件序号不在文件列表中，跳过：", text);
      continue;
    }
    keys.push_back(*key);
  }
  // Nothing chosen means the whole shown folder. A choice whose keys were all skipped is not
  // empty, so it yields no files instead of all of them.
  if (choice.Dir.empty() && choice.File.empty()) keys = getDirFiles(app, folder);
  return keys;
}

std::string RelativeFolder(const std::string& path, const std::string& base) {
  // With base "a/", the path "a/b/" gives "b/". A path that does not start with the base stays
  // whole.
  if (!base.empty() && path.starts_with(base)) return path.substr(base.size());
  return path;
}

std::string SavedName(const FileData& file, bool with_upload_id) {
  return with_upload_id ? std::to_string(file.UploadId) + "_" + file.FileName : file.FileName;
}

std::string NumberedName(const std::string& name, int n) {
  // The number goes before the last dot: "a.tar.gz" with 2 gives "a.tar (2).gz". A name whose only
  // dot comes first, like ".profile", gets it at the end.
  const size_t dot = name.rfind('.');
  const std::string number = " (" + std::to_string(n) + ")";
  if (dot == std::string::npos || dot == 0) return name + number;
  return name.substr(0, dot) + number + name.substr(dot);
}

// Judges the text alone and touches no disk; links are left to MakeSaveFolder. Folder and file
// names come from the file list, so each is checked before it is joined to the target.
tool::Result<std::string> SavedPathInside(const std::string& target, const std::string& relative,
                                          const std::string& name) {
  auto refuse = [](std::string why) { return tool::Result<std::string>{{}, tool::Status::Error(why)}; };
  if (target.empty() || target.front() != '/') return refuse("the target folder is not an absolute path");
  if (!relative.empty() && (relative.front() == '/' || relative.front() == '\\')) {
    return refuse("absolute folder " + relative);
  }
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return refuse("bad file name " + name);
  }
  // Splits at both kinds of slash and refuses a part that is exactly "..", so "a/../b" fails even
  // though it would stay inside, while "a..b" passes. Doing this before the join keeps path
  // cleaning from hiding such a part.
  for (const std::string& text : {relative, name}) {
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find_first_of("/\\", start);
      if (end == std::string::npos) end = text.size();
      if (std::string_view(text).substr(start, end - start) == "..") return refuse("\"..\" in " + text);
      start = end + 1;
    }
  }
  const std::string base = tool::CleanPath(target);
  std::string joined = tool::JoinPath({base, relative, name});
  // Checks the joined result once more; the target itself is refused too, as a file needs a name
  // below it.
  if (joined == base || !tool::IsInside(base, joined)) return refuse(joined + " is outside " + base);
  return {std::move(joined), {}};
}

// Compares resolved paths, since a link inside the target can lead elsewhere although the text of
// the path looks right. It checks once before making folders and once after.
tool::Status MakeSaveFolder(const std::string& target, const std::string& dir) {
  const std::string base = tool::CleanPath(target);
  auto inside = [](const std::string& root, const std::string& path) {
    return !root.empty() && !path.empty() && tool::IsInside(root, path);
  };
  // Empty when the target does not exist yet; then no link below it can lead out, and only the
  // later check applies.
  std::string real_target = RealPath(base);
  if (!real_target.empty()) {
    // The deepest part that exists already must lead (through any links) into the target, before
    // anything is made below it.
    std::string existing = tool::CleanPath(dir);
    struct stat info {};
    // lstat finds a link even when what it points to is gone. The walk stops there, RealPath gives
    // "", and the folder is refused instead of being made through the link.
    while (existing != base && tool::IsInside(base, existing) && ::lstat(existing.c_str(), &info) != 0) {
      existing = ParentOf(existing);
    }
    const std::string real = RealPath(existing);
    if (!inside(real_target, real)) {
      return tool::Status::Error(dir + " leads outside the target folder (to " + real + ")");
    }
  }
  if (tool::Status made = tool::CheckDir(dir); !made.ok()) return made;
  // Resolved again, because the target may only now exist and the folders below it may have
  // changed since the first check.
  real_target = RealPath(base);
  const std::string real_dir = RealPath(dir);
  if (!inside(real_target, real_dir)) {
    return tool::Status::Error(dir + " leads outside the target folder (to " + real_dir + ")");
  }
  return {};
}

void RemoveCopiesOfEndedClients(const std::string& folder) {
  // ".vostrel-<pid>-<n>.part", both numbers decimal: the client that made it.
  auto owner = [](std::string_view name) {
    constexpr std::string_view kPrefix = ".vostrel-", kSuffix = ".part";
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return 0;
    const std::string_view middle =
        name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    // For ".vostrel-123-4.part" the middle is "123-4": the pid reads as 123 and "-4" is left. That
    // rest must be a dash and at least one digit; a name of another form gives 0, so no process is
    // named as its owner.
    int pid = 0;
    const auto [end, error] = std::from_chars(middle.data(), middle.data() + middle.size(), pid);
    const std::string_view count = middle.substr(static_cast<size_t>(end - middle.data()));
    const bool numbered = count.size() >= 2 && count.front() == '-' &&
                          count.find_first_not_of("0123456789", 1) == std::string_view::npos;
    return error == std::errc() && numbered ? pid : 0;
  };
  for (const std::string& path : tool::RemoveFilesOfEndedProcesses(folder, owner, false)) {
    tool::Log("removed the copy a closed client left unfinished: ", path);
  }
}

// The destination changes only by the final rename, so a failed or interrupted copy leaves a file
// already there as it was. An existing file of that name is replaced.
tool::Status SaveCopy(const std::string& source, const std::string& dest) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return tool::Status::FromErrno("Couldn't open source file: open " + source, errno);
  const std::string folder = ParentOf(tool::CleanPath(dest));
  std::string temp;
  int out_fd = -1;
  // The temporary file lies in the destination's folder, as rename can't cross file systems. Only
  // a name already taken is tried again, with the next number; any other error ends the loop at
  // once.
  for (int attempt = 0; attempt < 100 && out_fd < 0; ++attempt) {
    temp = tool::JoinPath({folder, ".vostrel-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(temp_counter.fetch_add(1)) + ".part"});
    // O_EXCL makes sure the file is new, so nothing existing is overwritten. The mode 0666 is
    // narrowed by the user's umask, as for an ordinary new file.
    out_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (out_fd < 0 && errno != EEXIST) break;
  }
  if (out_fd < 0) return tool::Status::FromErrno("Couldn't open dest file: open " + temp, errno);
  Fd out(out_fd);
  int error = 0;
  bool ok = CopyAll(in.get(), out.get(), error);
  // Some file systems report a failed write only at close, so its result counts before the rename.
  // `release` keeps the destructor from closing the same number again.
  if (ok && ::close(out.release()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return tool::Status::FromErrno("Writing to output file failed: write " + temp, error);
  }
  if (::rename(temp.c_str(), dest.c_str()) != 0) {
    // Kept before unlink can change errno.
    error = errno;
    ::unlink(temp.c_str());
    return tool::Status::FromErrno("Writing to output file failed: rename " + dest, error);
  }
  return {};
}

// The batch --------------------------------------------------------------------------------------------

void fileDownload(App& app, const std::string& target, const std::string& choice) {
  app.win->SetAttribute(ElementRef::ById("download"), "border", kBorder);
  SelFile selection;
  if (tool::Status decoded = tool::DecodeJson(choice, selection); !decoded.ok()) {
    tool::Log("下载请求参数错误：", decoded.text());
  }
  // Raised before the keys are listed, so a page that asks meanwhile already sees a download under
  // way.
  app.state.downloading = 1;
  Batch batch;
  batch.target = DecodeTarget(target);
  // Path and folder list come from one call, so the folder numbers of the choice are looked up in
  // the list that belongs to that path.
  ShownFolder shown = CurrentFolder(app);
  batch.base_path = shown.path;
  batch.keys = DownloadList(app, selection, shown.path, shown.dirList);
  tool::Log("文件保存目录：", batch.target);
  // The batch is queued before the task starts, so the new worker finds it at its first Pop.
  if (app.downloads.Push(app, std::move(batch))) {
    if (!app.tasks.Start("fileDownload", [&app](std::stop_token stop) { RunBatches(app, stop); })) {
      app.downloads.Abandon(app);  // closing: nothing runs any more
    }
  }
}

void RunBatches(App& app, std::stop_token stop) {
  Batch batch;
  while (app.downloads.Pop(app, batch)) {
    // A stop that comes between batches also drops the batch just popped. Abandon must clear the
    // flags here, as the Pop that finds the queue empty is not reached.
    if (stop.stop_requested()) {
      app.downloads.Abandon(app);
      break;
    }
    RunBatch(app, batch, stop);
  }
  app.win->SetAttribute(ElementRef::ById("download"), "border", kBorder);
}

}  // namespace client
