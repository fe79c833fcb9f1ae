// The batch task: each batch's files fetched ahead into the cache and copied below the target, in order,
// with its progress and summary on the page.
#include "client/batch/batch_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/batch/batch_fetches.h"
#include "client/batch/photo_date.h"
#include "client/batch/save_folder.h"
#include "client/batch/save_rules.h"
#include "client/batch/save_target.h"
#include "client/browse/browse_lookups.h"
#include "client/browse/service_text.h"
#include "client/cache/cache_download.h"
#include "client/cache/fetch_original.h"
#include "client/tasks/task_group.h"
#include "tool/files.h"
#include "tool/log.h"
#include "tool/mutex.h"
#include "tool/path.h"
#include "tool/utf8.h"

namespace client {

namespace {

constexpr const char* kBorder = "1px solid #ccc;";

// The folder of a cleaned absolute path ("/" for "/x").
std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// At most this many folders of a batch stay open at once; more are opened again when needed.
constexpr size_t kOpenFolders = 64;

// What one batch keeps while it runs.
struct BatchRun {
  const Batch& batch;
  bool with_upload_id = false;
  // The target folder, opened once for the batch; every folder below it is opened from here.
  tool::Fd target{};
  tool::Status target_status{};
  // Folders of this batch opened already (by their path below the target), each checked once.
  std::map<std::string, tool::Fd> folders{};
  // Saved paths of this batch and the key saved there.
  std::map<std::string, std::int64_t> used{};
  // Folders already rid of the copies of ended clients.
  std::set<std::string> tidied{};
  int saved = 0;
  int failed = 0;
  // The batch's fetches into the cache, running ahead of the copies.
  BatchFetches* fetches{nullptr};
};

// The open folder `dir` (a cleaned path inside the target) of the batch, made when missing; -1 with
// the failure logged.
int OpenFolder(BatchRun& run, const std::string& dir, std::string& why) {
  const std::string base = tool::CleanPath(run.batch.target);
  const std::string below = dir == base ? "." : dir.substr(base == "/" ? 1 : base.size() + 1);
  auto open = run.folders.find(below);
  if (open == run.folders.end()) {
    tool::Result<tool::Fd> made = run.target.valid()
                                      ? OpenSaveFolder(run.target.get(), run.batch.target, dir)
                                      : tool::Result<tool::Fd>{tool::Fd(), run.target_status};
    if (!made.ok()) {
      tool::Log("创建目录出错：", made.status.text());
      why = "无法创建文件夹：" + made.status.text();
      return -1;
    }
    if (run.folders.size() >= kOpenFolders) run.folders.clear();
    open = run.folders.emplace(below, std::move(made.value)).first;
  }
  if (run.tidied.insert(below).second) RemoveCopiesOfEndedClients(open->second.get(), dir);
  return open->second.get();
}

// The copy of `source` dated as the picture was taken: set on the copy's descriptor before its rename.
tool::CopyOptions PhotoDated(const std::string& source) {
  tool::CopyOptions options;
  options.before_rename = [&source](int copy) { (void)KeepPhotoDate(source, copy); };
  return options;
}

// Saves file `key` (at `position` in the batch); true when it was saved, else `why` says why (as the
// log does) and `cause` what its fetch ran into (kNone when the fetch was not what failed).
bool SaveOne(const CacheFetch& fetch, BatchRun& run, size_t position, std::int64_t key, std::stop_token stop,
             std::string& why, tool::NetFailure& cause) {
  cause = tool::NetFailure::kNone;
  // However the file ends, the room promised for its copy is given back.
  struct CopyEnds {
    BatchFetches* fetches;
    size_t position;
    ~CopyEnds() {
      if (fetches != nullptr) fetches->Copied(position);
    }
  } copy_ends{run.fetches, position};
  std::optional<FileData> found = FileRecord(fetch.browse, key);
  if (!found) {
    tool::Log("下载文件序号不在文件列表中：", std::to_string(key));
    why = "不在文件列表中";
    return false;
  }
  const FileData& file = *found;
  const std::string relative = tool::ValidName(RelativeFolder(file.Path, run.batch.base_path));
  const std::string name = SavedName(file, run.with_upload_id);
  tool::Result<std::string> path = SavedPathInside(run.batch.target, relative, name);
  if (!path.ok()) {
    tool::Log("拒绝保存到目标目录之外：", tool::ValidName(file.Path + file.FileName) + " (" + path.status.text() + ")");
    why = "会保存到所选文件夹之外，已拒绝（" + path.status.text() + "）";
    return false;
  }
  // The folder is checked and opened before the original is fetched; the copy is made in the folder
  // so opened, whatever its name leads to by then.
  const std::string folder = ParentOf(path.value);
  const int folder_fd = OpenFolder(run, folder, why);
  if (folder_fd < 0) return false;
  // Another file of this batch saved under the same name keeps it; this one takes the next free number.
  std::string dest = path.value;
  std::string dest_name = name;
  for (int n = 2;; ++n) {
    auto [slot, inserted] = run.used.emplace(dest, key);
    if (inserted || slot->second == key) break;
    dest_name = NumberedName(name, n);
    dest = tool::JoinPath({folder, dest_name});
  }
  if (dest != path.value) tool::Log("同名文件已在本次下载中保存，改存为：", dest);

  std::string cached = fetch.cache.CachedCopyOf(key);
  if (!cached.empty()) {
    if (run.fetches != nullptr) {
      // The batch's fetches promise the copy its room, in the batch's order.
      tool::Result<std::string> taken = run.fetches->Take(file, stop);
      if (!taken.ok()) {
        tool::Log("从临时目录移动失败；", taken.status.text());
        why = "保存失败：" + taken.status.text();
        return false;
      }
      cached = std::move(taken.value);
    }
    if (tool::Status copied = tool::ReplaceWithCopy(cached, folder_fd, folder, dest_name, PhotoDated(cached));
        !copied.ok()) {
      tool::Log("从临时目录移动失败；", copied.text());
      why = "保存失败：" + copied.text();
      return false;
    }
    return true;
  }
  tool::Result<std::string> fetched =
      run.fetches != nullptr ? run.fetches->Take(file, stop) : downloadOneFileToTemp(fetch, file, stop);
  if (!fetched.ok()) {
    tool::Log("下载到临时目录失败；", fetched.status.text());
    why = "下载失败：" + fetched.status.text();
    cause = fetched.status.net_failure();
    return false;
  }
  if (tool::Status copied =
          tool::ReplaceWithCopy(fetched.value, folder_fd, folder, dest_name, PhotoDated(fetched.value));
      !copied.ok()) {
    tool::Log("下载文件，从临时目录移动失败；", copied.text());
    why = "保存失败：" + copied.text();
    return false;
  }
  return true;
}

using ProgressClock = std::chrono::steady_clock;

// How often the bytes of the files in flight reach the strip while they arrive.
constexpr auto kInFlightPeriod = std::chrono::milliseconds(250);

// The batch's progress beside the count in #downnum, for the page to show: the attribute
// "data-progress" of #down-info holds it as JSON (state "running", "done", "cancelled" or "refused";
// files k of n, saved, failed; the current file's name; bytes done of total; bytes a second over the
// last few seconds and the seconds left at that speed, -1 while unknown; the target folder; a
// refusal's message). The reasons of failed files go into #down-failures as text, one a line.
// The bytes done are those of the files ended and those the fetches under way of the batch's other
// files hold so far (FetchProgress), sampled every kInFlightPeriod by a thread of its own, so that the
// bytes, the speed and the time left move while a large file arrives. Thread-safe.
class BatchProgress {
 public:
  BatchProgress(Engine& win, const Batch& batch, std::uint64_t total_bytes, const FetchProgress& in_flight)
      : win_(win),
        target_(batch.target),
        files_(batch.keys.size()),
        total_(total_bytes),
        in_flight_(in_flight),
        pending_(batch.keys.begin(), batch.keys.end()) {
    samples_.push_back({ProgressClock::now(), 0});
  }
  ~BatchProgress() { StopSampling(); }

  // Starts the samples of the bytes in flight; they end with End.
  void StartSampling() {
    sampler_ = std::jthread([this](std::stop_token stop) {
      while (PauseTask(std::chrono::duration_cast<std::chrono::milliseconds>(kInFlightPeriod), stop)) Look();
    });
  }

  void Starting(size_t k, const std::string& name) EXCLUDES(mu_) {
    tool::MutexLock lock(&mu_);
    k_ = k;
    current_ = name;
    Show("running");
  }
  // File `key` ended (saved or failed): its `bytes` count as done, in flight no more.
  void Finished(std::int64_t key, std::uint64_t bytes) EXCLUDES(mu_) {
    tool::MutexLock lock(&mu_);
    pending_.erase(key);
    flying_.erase(key);
    done_ += bytes;
    AddSample();
  }
  // File `key`, ended with `bytes` counted, is tried again: its bytes count as they arrive.
  void Again(std::int64_t key, std::uint64_t bytes) EXCLUDES(mu_) {
    tool::MutexLock lock(&mu_);
    pending_.insert(key);
    done_ -= std::min(done_, bytes);
  }
  void Failed(const std::string& name, const std::string& why) EXCLUDES(mu_) {
    tool::MutexLock lock(&mu_);
    if (failures_.size() < 64 * 1024) failures_ += name + "：" + why + "\n";
  }
  void End(const char* state, int saved, int failed, const std::string& message = "") EXCLUDES(mu_) {
    StopSampling();
    tool::MutexLock lock(&mu_);
    current_.clear();
    saved_ = saved;
    failed_ = failed;
    message_ = message;
    flying_.clear();
    win_.SetContent(ElementRef::ById("down-failures"), HtmlEscape(failures_));
    Show(state);
  }
  void Counts(int saved, int failed) EXCLUDES(mu_) {
    tool::MutexLock lock(&mu_);
    saved_ = saved;
    failed_ = failed;
  }

 private:
  struct Sample {
    ProgressClock::time_point when;
    std::uint64_t done;
  };

  void StopSampling() {
    if (!sampler_.joinable()) return;
    sampler_.request_stop();
    sampler_.join();
  }

  // The bytes of the batch's files in flight, pushed to the page when they moved.
  void Look() EXCLUDES(mu_) {
    const std::vector<std::pair<std::int64_t, std::int64_t>> flights = in_flight_.InFlight();
    tool::MutexLock lock(&mu_);
    bool moved = false;
    for (const auto& [key, have] : flights) {
      if (!pending_.contains(key) || have < 0) continue;
      std::uint64_t& bytes = flying_[key];
      moved |= bytes != static_cast<std::uint64_t>(have);
      bytes = static_cast<std::uint64_t>(have);
    }
    // A fetch that ended keeps its last count until its file ends here.
    if (!moved) return;
    AddSample();
    Show("running");
  }

  // The bytes done as the page sees them: never more than the total.
  std::uint64_t Done() const REQUIRES(mu_) {
    std::uint64_t done = done_;
    for (const auto& [key, bytes] : flying_) done += bytes;
    return total_ > 0 ? std::min(done, total_) : done;
  }

  void AddSample() REQUIRES(mu_) {
    const ProgressClock::time_point now = ProgressClock::now();
    samples_.push_back({now, Done()});
    while (samples_.size() > 2 && now - samples_.front().when > std::chrono::seconds(8)) samples_.pop_front();
  }

  void Show(const char* state) REQUIRES(mu_) {
    double speed = -1;
    double left = -1;
    const std::uint64_t done = Done();
    const Sample& first = samples_.front();
    const Sample& last = samples_.back();
    const double seconds = std::chrono::duration<double>(last.when - first.when).count();
    if (seconds >= 0.5 && last.done > first.done) {
      speed = static_cast<double>(last.done - first.done) / seconds;
      left = total_ > done ? static_cast<double>(total_ - done) / speed : 0;
    }
    const nlohmann::json progress = {
        {"state", state},    {"k", k_},          {"n", files_},       {"saved", saved_},
        {"failed", failed_}, {"file", current_}, {"done", done},      {"total", total_},
        {"speed", speed},    {"left", left},     {"folder", target_}, {"message", message_},
    };
    win_.SetAttribute(ElementRef::ById("down-info"), "data-progress",
                      progress.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  Engine& win_;
  const std::string target_;
  const size_t files_;
  const std::uint64_t total_;
  const FetchProgress& in_flight_;
  tool::Mutex mu_;
  std::set<std::int64_t> pending_ GUARDED_BY(mu_);                // keys of the batch not ended yet
  std::map<std::int64_t, std::uint64_t> flying_ GUARDED_BY(mu_);  // of those, bytes fetched so far
  std::uint64_t done_ GUARDED_BY(mu_) = 0;
  size_t k_ GUARDED_BY(mu_) = 0;
  int saved_ GUARDED_BY(mu_) = 0;
  int failed_ GUARDED_BY(mu_) = 0;
  std::string current_ GUARDED_BY(mu_);
  std::string message_ GUARDED_BY(mu_);
  std::string failures_ GUARDED_BY(mu_);
  std::deque<Sample> samples_ GUARDED_BY(mu_);
  std::jthread sampler_;  // last: it stops first
};

void RunBatch(const BatchDownload& download, const Batch& batch, std::stop_token stop) {
  Engine& win = download.win;
  const ElementRef downnum = ElementRef::ById("downnum");
  win.SetStyle(downnum, "display", "block");
  download.queue.SetLastTarget(batch.target);
  BatchRun run{batch};
  run.with_upload_id = download.fetch.browse.mutilUploadId.load();
  if (batch.target.empty() || batch.target.front() != '/') {
    tool::Log("文件保存目录不是绝对路径，不保存：", batch.target);
  } else {
    tool::Result<tool::Fd> target = OpenSaveTarget(batch.target);
    run.target = std::move(target.value);
    run.target_status = target.status;
  }
  std::uint64_t total_bytes = 0;
  std::uint64_t smallest = 0;
  for (const std::int64_t key : batch.keys) {
    if (std::optional<FileData> file = FileRecord(download.fetch.browse, key); file && file->Size > 0) {
      total_bytes += static_cast<std::uint64_t>(file->Size);
      const auto size = static_cast<std::uint64_t>(file->Size);
      smallest = smallest == 0 ? size : std::min(smallest, size);
    }
  }
  BatchProgress progress(win, batch, total_bytes, download.fetch.cache.progress);
  // A folder the batch cannot write into, or whose disk has no room for even its smallest file, fails
  // every file: say so before anything starts. With room for some of the files, the batch saves those
  // that fit and fails the others.
  std::string problem = SaveFolderProblem(batch.target, total_bytes);
  if (!problem.empty() && smallest < total_bytes) {
    if (std::string for_one = SaveFolderProblem(batch.target, smallest); for_one.empty()) {
      tool::Log("下载开始，但磁盘空间可能不足以保存全部文件：", problem);
      problem.clear();
    } else {
      problem = std::move(for_one);
    }
  }
  if (!problem.empty()) {
    tool::Log("下载没有开始：", problem);
    progress.End("refused", 0, 0, problem);
    win.SetContent(downnum, HtmlEscape("无法开始下载：" + problem));
    return;
  }
  const size_t total = batch.keys.size();
  // The user's cancel ends the batch's waits at once, as the window's closing does.
  std::stop_source ending;
  std::stop_callback on_close(stop, [&ending] { ending.request_stop(); });
  std::stop_callback on_cancel(download.queue.CancelToken(), [&ending] { ending.request_stop(); });
  BatchFetches fetches(download.fetch, batch.keys, batch.target, ending.get_token());
  run.fetches = &fetches;
  progress.StartSampling();
  // Files that failed, tried once more at the end of the batch before the summary.
  struct FailedFile {
    size_t k;
    std::int64_t key;
    std::string name;
    std::string why;
    std::uint64_t bytes;
    tool::NetFailure cause;
  };
  std::vector<FailedFile> failed_files;
  size_t k = 0;
  bool cancelled = false;
  for (; k < total && !stop.stop_requested(); ++k) {
    if (download.queue.CancelRequested()) {
      cancelled = true;
      break;
    }
    const std::int64_t key = batch.keys[k];
    std::optional<FileData> file = FileRecord(download.fetch.browse, key);
    if (file) tool::Log("开始下载文件：", tool::ValidName(file->Path + file->FileName));
    const std::string name = file ? file->FileName : std::to_string(key);
    progress.Starting(k + 1, name);
    win.SetContent(downnum, "正在下载：" + std::to_string(k + 1) + "/" + std::to_string(total));
    std::string why;
    tool::NetFailure cause = tool::NetFailure::kNone;
    if (SaveOne(download.fetch, run, k, key, ending.get_token(), why, cause)) {
      ++run.saved;
    } else if (download.queue.CancelRequested()) {
      cancelled = true;  // cut short by the cancel: not saved, and no failure of its own
      break;
    } else {
      ++run.failed;
      failed_files.push_back({k, key, file ? tool::ValidName(file->Path + file->FileName) : name, why,
                              file && file->Size > 0 ? static_cast<std::uint64_t>(file->Size) : 0, cause});
    }
    progress.Counts(run.saved, run.failed);
    progress.Finished(key, file && file->Size > 0 ? static_cast<std::uint64_t>(file->Size) : 0);
  }
  // Each file whose fetch failed for a cause that passes (the connection, the name service, a proxy, a
  // certificate: not an error answer of the service, nor a file that is not what it should be) once
  // more, fetched on its own now that the batch's other transfers are done.
  run.fetches = nullptr;
  for (size_t f = 0; f < failed_files.size(); ++f) {
    FailedFile& failed = failed_files[f];
    const bool passing =
        failed.cause != tool::NetFailure::kNone && failed.cause != tool::NetFailure::kServiceError;
    if (passing && !cancelled && !stop.stop_requested() && !download.queue.CancelRequested()) {
      tool::Log("再次下载失败的文件：", failed.name);
      progress.Again(failed.key, failed.bytes);
      progress.Starting(failed.k + 1, failed.name);
      std::string why;
      const bool saved =
          SaveOne(download.fetch, run, failed.k, failed.key, ending.get_token(), why, failed.cause);
      progress.Finished(failed.key, failed.bytes);
      if (saved) {
        --run.failed;
        ++run.saved;
        progress.Counts(run.saved, run.failed);
        continue;
      }
      if (download.queue.CancelRequested()) {
        cancelled = true;  // the first failure's reason stays
      } else {
        failed.why = why;
      }
    }
    progress.Failed(failed.name, failed.why);
  }
  std::string summary;
  if (cancelled) {
    tool::Log("下载已取消：", std::to_string(run.saved) + " saved, " + std::to_string(total - k) + " not saved");
    summary = "下载已取消，下载成功：" + std::to_string(run.saved) + "个文件;";
    if (run.failed > 0) summary += "失败：" + std::to_string(run.failed) + "个；详情查下日志;";
    summary += "未下载：" + std::to_string(total - k) + "个";
  } else {
    summary = "全部下载完成，下载成功：" + std::to_string(run.saved) + "个文件;";
    if (run.failed > 0) summary += "失败：" + std::to_string(run.failed) + "个；详情查下日志";
  }
  progress.End(cancelled ? "cancelled" : "done", run.saved, run.failed);
  win.SetContent(downnum, summary);
  // The batch ends (getDownStatus turns 0) only once the page shows its summary: a page that sees the
  // batch ended reads the summary, never the last progress line. A closed window has no page to wait for.
  (void)win.Flush();
}

}  // namespace

// The batch --------------------------------------------------------------------------------------------

void fileDownload(const BatchDownload& download, const std::string& target, const std::string& choice) {
  download.win.SetAttribute(ElementRef::ById("download"), "border", kBorder);
  SelFile selection;
  if (tool::Status decoded = tool::DecodeJson(choice, selection); !decoded.ok()) {
    tool::Log("下载请求参数错误：", decoded.text());
  }
  Batch batch;
  batch.target = ExpandHome(DecodeTarget(target));
  ShownFolder shown = CurrentFolder(download.fetch.browse);
  batch.base_path = shown.path;
  batch.keys = DownloadList(download.fetch.browse, selection, shown.path, shown.dirList);
  tool::Log("文件保存目录：", batch.target);
  if (download.queue.Push(std::move(batch))) {
    if (!download.tasks.Start("fileDownload", [download](std::stop_token stop) { RunBatches(download, stop); })) {
      download.queue.Abandon();  // closing: nothing runs any more
    }
  }
}

void CancelDownload(BatchQueue& queue) {
  tool::Log("下载取消：", "the user cancelled the batch download");
  queue.Cancel();
}

void RunBatches(const BatchDownload& download, std::stop_token stop) {
  Batch batch;
  while (download.queue.Pop(batch)) {
    if (stop.stop_requested()) {
      download.queue.Abandon();
      break;
    }
    RunBatch(download, batch, stop);
  }
  download.win.SetAttribute(ElementRef::ById("download"), "border", kBorder);
}

}  // namespace client
