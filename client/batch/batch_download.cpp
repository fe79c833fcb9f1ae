// The batch task: each batch's files fetched ahead into the cache and copied below the target, in order,
// with its progress and summary on the page.
#include "client/batch/batch_download.h"

#include <fcntl.h>
#include <sys/stat.h>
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
#include "client/batch/batch_progress.h"
#include "client/batch/fail_reasons.h"
#include "client/batch/photo_date.h"
#include "client/batch/save_folder.h"
#include "client/batch/save_rules.h"
#include "client/batch/save_target.h"
#include "client/batch/saved_records.h"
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

// At most this many folders of a batch stay open at once; more are opened again when needed.
constexpr size_t kOpenFolders = 64;
// A file kept beside a user's own takes the first free name among "x (2).jpg" .. "x (1000).jpg".
constexpr int kBesideNames = 1000;
// The records of saved files are written at least this often while a batch runs, so that a killed
// client loses little of them (what is lost is compared by content next time).
constexpr std::chrono::seconds kStoreRecordsEvery{2};

// What a batch does with one of its files, decided before any is saved.
enum class Step {
  kFail,     // not saved: `why` says why
  kCurrent,  // the saved copy is current: skipped
  kWrite,    // saved under `name` (written again when the cloud changed it)
  kCompare,  // files the client has no record of are at the names `compare`: each is compared with
             // the cached copy; when none holds its bytes, the file is saved under `name`
};

struct Plan {
  std::int64_t key = 0;
  std::optional<FileData> file;
  Step step = Step::kFail;
  std::string why;                     // kFail
  FailReason reason = FailReason::kOther;  // kFail
  std::string folder;                  // the save folder, a cleaned path inside the target
  std::string name;                    // the name written in it ("" for kCompare when no name is free)
  std::vector<std::string> compare{};  // kCompare
  bool kept = false;  // written under a name beside a file the client did not save as it is now
  size_t fetch = 0;   // its position among the batch's fetches (kWrite, kCompare)
};

// Why a file was not saved: the words of the list of failed files (as the log says them), what its
// fetch ran into (kNone when the fetch was not what failed) and the reason it counts under.
struct Failure {
  std::string why;
  tool::NetFailure cause = tool::NetFailure::kNone;
  FailReason reason = FailReason::kOther;
};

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
  // What the client saved into each save folder of the batch (by the folder's path).
  std::string records_dir = SavedRecordsDir();
  std::map<std::string, SavedFolder> records{};
  std::chrono::steady_clock::time_point stored = std::chrono::steady_clock::now();
  int saved = 0;  // saved or found current
  int failed = 0;
  int current = 0;  // of the saved, found current and skipped
  int kept = 0;     // of the saved, saved beside a file the client did not save as it is now
  // The batch's fetches into the cache, running ahead of the copies.
  BatchFetches* fetches{nullptr};
};

// The folder `dir` (a cleaned path inside the target) relative to the target ("." for the target).
std::string BelowTarget(const BatchRun& run, const std::string& dir) {
  const std::string base = tool::CleanPath(run.batch.target);
  return dir == base ? "." : dir.substr(base == "/" ? 1 : base.size() + 1);
}

int Opened(BatchRun& run, const std::string& below, const std::string& dir, tool::Fd folder) {
  if (run.folders.size() >= kOpenFolders) run.folders.clear();
  auto open = run.folders.insert_or_assign(below, std::move(folder)).first;
  if (run.tidied.insert(below).second) RemoveCopiesOfEndedClients(open->second.get(), dir);
  return open->second.get();
}

// The open folder `dir` (a cleaned path inside the target) of the batch, made when missing; -1 with
// the failure logged.
int OpenFolder(BatchRun& run, const std::string& dir, Failure& failure) {
  const std::string below = BelowTarget(run, dir);
  if (auto open = run.folders.find(below); open != run.folders.end()) return open->second.get();
  tool::Result<tool::Fd> made = run.target.valid()
                                    ? OpenSaveFolder(run.target.get(), run.batch.target, dir)
                                    : tool::Result<tool::Fd>{tool::Fd(), run.target_status};
  if (!made.ok()) {
    tool::Log("创建目录出错：", made.status.text());
    failure.why = "无法创建文件夹：" + made.status.text();
    failure.reason = ReasonOfWrite(made.status);
    return -1;
  }
  return Opened(run, below, dir, std::move(made.value));
}

// The open folder `dir` when it exists already (reached as OpenFolder reaches it, making nothing);
// -1 when it does not, or cannot be opened (OpenFolder then says why).
int ExistingFolder(BatchRun& run, const std::string& dir) {
  if (!run.target.valid()) return -1;
  const std::string below = BelowTarget(run, dir);
  if (auto open = run.folders.find(below); open != run.folders.end()) return open->second.get();
  tool::Result<tool::Fd> opened = tool::OpenBeneath(run.target.get(), below, O_RDONLY | O_DIRECTORY);
  return opened.ok() ? Opened(run, below, dir, std::move(opened.value)) : -1;
}

// The records of the save folder `dir`, open as `folder`, loaded once per batch.
SavedFolder& RecordsOf(BatchRun& run, const std::string& dir, int folder) {
  auto found = run.records.find(dir);
  if (found == run.records.end()) {
    struct stat info {};
    (void)::fstat(folder, &info);
    found = run.records.emplace(dir, SavedFolder::Load(run.records_dir, dir, info)).first;
  }
  return found->second;
}

// Writes the records that changed; a failure is logged (the next batch then compares by content).
void StoreRecords(BatchRun& run) {
  for (auto& [dir, records] : run.records) {
    if (tool::Status stored = records.Store(); !stored.ok()) {
      tool::Log("保存记录写入失败，下次按内容比较：", dir + " (" + stored.text() + ")");
    }
  }
  run.stored = std::chrono::steady_clock::now();
}

// Where file `key` goes when the file at `name` in `folder` (open as `folder_fd`) is not the client's
// current copy of it and must be kept: the numbered names after it are looked at in turn, up to the
// first free one (`plan.name`, "" when none is): one holding this file's current copy makes the plan
// kCurrent; ones holding files the client has no record of are compared with the cached copy first
// (`plan.compare`, after `name` itself when `unrecorded`).
void PlanBeside(BatchRun& run, SavedFolder& records, int folder_fd, const std::string& name, bool unrecorded,
                const FileData& file, Plan& plan) {
  if (unrecorded) plan.compare.push_back(name);
  plan.name.clear();
  for (int n = 2; n <= kBesideNames; ++n) {
    const std::string candidate = NumberedName(name, n);
    const std::string path = tool::JoinPath({plan.folder, candidate});
    if (auto used = run.used.find(path); used != run.used.end() && used->second != plan.key) continue;
    std::optional<SavedCopy> refreshed;
    const SavedVerdict verdict =
        JudgeSaved(folder_fd, plan.folder, candidate, records.Find(candidate), file, refreshed);
    if (verdict == SavedVerdict::kCurrent) {
      if (refreshed) records.Put(candidate, std::move(*refreshed));
      run.used.emplace(path, plan.key);
      plan.step = Step::kCurrent;
      plan.compare.clear();
      return;
    }
    if (verdict == SavedVerdict::kUnrecorded) {
      run.used.emplace(path, plan.key);
      plan.compare.push_back(candidate);
    } else if (verdict == SavedVerdict::kAbsent) {
      run.used.emplace(path, plan.key);
      plan.name = candidate;
      break;
    }
  }
  plan.step = plan.compare.empty() ? Step::kWrite : Step::kCompare;
  plan.kept = true;
}

// What the batch does with file `key`: where it goes, and whether the copy there is current, decided
// from the folder as it is and the client's records of it (nothing is written yet). Refusals are
// logged.
Plan PlanOne(const CacheFetch& fetch, BatchRun& run, std::int64_t key) {
  Plan plan;
  plan.key = key;
  plan.file = FileRecord(fetch.browse, key);
  if (!plan.file) {
    tool::Log("下载文件序号不在文件列表中：", std::to_string(key));
    plan.why = "不在文件列表中";
    plan.reason = FailReason::kNotListed;
    return plan;
  }
  const FileData& file = *plan.file;
  const std::string relative = tool::ValidName(RelativeFolder(std::string(file.Path()), run.batch.base_path));
  const std::string name = SavedName(file, run.with_upload_id);
  tool::Result<std::string> path = SavedPathInside(run.batch.target, relative, name);
  if (!path.ok()) {
    tool::Log("拒绝保存到目标目录之外：", tool::ValidName(std::string(file.Path()) + std::string(file.FileName())) + " (" + path.status.text() + ")");
    plan.why = "会保存到所选文件夹之外，已拒绝（" + path.status.text() + "）";
    plan.reason = FailReason::kName;
    return plan;
  }
  plan.folder = tool::ParentFolder(path.value);
  // Another file of this batch saved under the same name keeps it; this one takes the next free number.
  std::string dest = path.value;
  plan.name = name;
  for (int n = 2;; ++n) {
    auto [slot, inserted] = run.used.emplace(dest, key);
    if (inserted || slot->second == key) break;
    plan.name = NumberedName(name, n);
    dest = tool::JoinPath({plan.folder, plan.name});
  }
  if (dest != path.value) tool::Log("同名文件已在本次下载中保存，改存为：", dest);
  plan.step = Step::kWrite;
  const int folder_fd = ExistingFolder(run, plan.folder);
  if (folder_fd < 0) return plan;  // nothing saved there yet
  SavedFolder& records = RecordsOf(run, plan.folder, folder_fd);
  std::optional<SavedCopy> refreshed;
  const SavedVerdict verdict =
      JudgeSaved(folder_fd, plan.folder, plan.name, records.Find(plan.name), file, refreshed);
  if (verdict == SavedVerdict::kCurrent) {
    if (refreshed) records.Put(plan.name, std::move(*refreshed));
    plan.step = Step::kCurrent;
  } else if (verdict == SavedVerdict::kKept || verdict == SavedVerdict::kUnrecorded) {
    const std::string kept = plan.name;
    PlanBeside(run, records, folder_fd, kept, verdict == SavedVerdict::kUnrecorded, file, plan);
    if (plan.step == Step::kWrite && plan.name.empty()) {
      tool::Log("保留已修改的文件，但旁边已没有可用的文件名：", dest);
      plan.step = Step::kFail;
      plan.why = "同名文件已被修改，且没有可用的新文件名";
      plan.reason = FailReason::kName;
    }
  }
  return plan;
}

// The copy of `source` dated as the picture was taken (set on the copy's descriptor before its
// rename), and its record taken then: its size and time as they are once dated, and the digest of its
// bytes. Both the date and the digest come from one read of the bytes just copied, through the
// descriptor the copy read them from. `copy` stays empty when they cannot be read.
tool::CopyOptions Recorded(const std::string& source, std::optional<SavedCopy>& copy) {
  tool::CopyOptions options;
  options.before_rename_with_source = [&source, &copy](int fd, int in) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return;
    PhotoDateReader date;
    tool::Result<std::string> digest =
        DigestOfOpenFile(in, "the copy of " + source, std::uint64_t(std::max<off_t>(info.st_size, 0)),
                         [&date](const char* data, size_t size) { return date.Feed(data, size); });
    // The date changes the copy's time: its record is read after it.
    if (const std::optional<std::time_t> taken = date.Taken()) {
      if (SetPhotoDate(*taken, source, fd) && ::fstat(fd, &info) != 0) return;
    }
    if (!digest.ok()) return;
    copy = CopyOfStat(info);
    copy->digest = std::move(digest.value);
  };
  return options;
}

enum class Outcome { kSaved, kCurrent, kFailed };

// Whether the file at `name` in `folder_fd` holds the bytes of `source`: then its record, else nothing.
std::optional<SavedCopy> SameAsSource(const std::string& source, int folder_fd, const std::string& folder,
                                      const std::string& name) {
  tool::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  tool::Result<tool::Fd> saved = tool::OpenBeneath(folder_fd, name, O_RDONLY | O_NONBLOCK);
  struct stat info {};
  if (!in.valid() || !saved.ok() || ::fstat(saved.value.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  std::string digest;
  tool::Result<bool> same = SameBytes(in.get(), saved.value.get(), tool::JoinPath({folder, name}), digest);
  if (!same.ok() || !same.value) return std::nullopt;
  SavedCopy copy = CopyOfStat(info);
  copy.digest = std::move(digest);
  return copy;
}

// Saves the file of `plan`; kFailed with `failure` saying why.
Outcome SaveOne(const CacheFetch& fetch, BatchRun& run, const Plan& plan, std::stop_token stop, Failure& failure) {
  failure = Failure{};
  if (plan.step == Step::kFail) {
    failure.why = plan.why;
    failure.reason = plan.reason;
    return Outcome::kFailed;
  }
  // However the file ends, the room promised for its copy is given back.
  struct CopyEnds {
    BatchFetches* fetches;
    size_t position;
    ~CopyEnds() {
      if (fetches != nullptr) fetches->Copied(position);
    }
  } copy_ends{run.fetches, plan.fetch};
  const FileData& file = *plan.file;
  // The folder is checked and opened before the original is fetched; the copy is made in the folder
  // so opened, whatever its name leads to by then.
  const int folder_fd = OpenFolder(run, plan.folder, failure);
  if (folder_fd < 0) return Outcome::kFailed;

  std::string source = fetch.cache.CachedCopyOf(plan.key);
  const bool known = !source.empty();
  if (run.fetches != nullptr || !known) {
    // The batch's fetches promise the copy its room, in the batch's order.
    tool::Result<std::string> taken =
        run.fetches != nullptr ? run.fetches->Take(file, stop) : downloadOneFileToTemp(fetch, file, stop);
    if (!taken.ok()) {
      tool::Log(known ? "从临时目录移动失败；" : "下载到临时目录失败；", taken.status.text());
      failure.why = (known ? "保存失败：" : "下载失败：") + taken.status.text();
      failure.cause = taken.status.net_failure();
      failure.reason = ReasonOfFetch(taken.status);
      return Outcome::kFailed;
    }
    source = std::move(taken.value);
  }
  const std::string identity = SavedIdentity(file);
  if (plan.step == Step::kCompare) {
    for (const std::string& compared : plan.compare) {
      if (std::optional<SavedCopy> same = SameAsSource(source, folder_fd, plan.folder, compared)) {
        same->identity = identity;
        RecordsOf(run, plan.folder, folder_fd).Put(compared, std::move(*same));
        return Outcome::kCurrent;
      }
    }
    if (plan.name.empty()) {
      tool::Log("保留同名文件，但旁边已没有可用的文件名：", tool::JoinPath({plan.folder, plan.compare.front()}));
      failure.why = "同名文件与云端不同，且没有可用的新文件名";
      failure.reason = FailReason::kName;
      return Outcome::kFailed;
    }
  }
  const std::string& name = plan.name;
  std::optional<SavedCopy> copy;
  if (tool::Status copied = tool::ReplaceWithCopy(source, folder_fd, plan.folder, name, Recorded(source, copy));
      !copied.ok()) {
    tool::Log(known ? "从临时目录移动失败；" : "下载文件，从临时目录移动失败；", copied.text());
    failure.why = "保存失败：" + copied.text();
    failure.reason = ReasonOfWrite(copied);
    return Outcome::kFailed;
  }
  if (copy) {
    copy->identity = identity;
    RecordsOf(run, plan.folder, folder_fd).Put(name, std::move(*copy));
  }
  if (plan.kept) {
    tool::Log("已保存的同名文件不是本程序保存时的样子，保留它，新版本另存为：", tool::JoinPath({plan.folder, name}));
    ++run.kept;
  }
  return Outcome::kSaved;
}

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
  // Every file's place and whether its saved copy is current, before anything is written: current
  // files count as saved at once, and only the others are fetched, given room and copied.
  std::vector<Plan> plans;
  plans.reserve(batch.keys.size());
  std::vector<std::int64_t> to_fetch;
  std::uint64_t total_bytes = 0;
  std::uint64_t smallest = 0;
  for (const std::int64_t key : batch.keys) {
    Plan plan = PlanOne(download.fetch, run, key);
    if (plan.step == Step::kCurrent) {
      ++run.current;
    } else if (plan.step != Step::kFail) {
      plan.fetch = to_fetch.size();
      to_fetch.push_back(key);
      if (plan.file->Size > 0) {
        const auto size = static_cast<std::uint64_t>(plan.file->Size);
        total_bytes += size;
        smallest = smallest == 0 ? size : std::min(smallest, size);
      }
    }
    plans.push_back(std::move(plan));
  }
  BatchProgress progress(win, batch, total_bytes, download.fetch.cache.progress, to_fetch);
  // A folder the batch cannot write into, or whose disk has no room for even its smallest file, fails
  // every file: say so before anything starts. With room for some of the files, the batch saves those
  // that fit and fails the others.
  std::string problem = to_fetch.empty() ? std::string() : SaveFolderProblem(batch.target, total_bytes);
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
    progress.End("refused", problem);
    win.SetContent(downnum, HtmlEscape("无法开始下载：" + problem));
    StoreRecords(run);
    return;
  }
  const size_t total = batch.keys.size();
  if (run.current > 0) {
    tool::Log("已是最新，不再保存：", std::to_string(run.current) + " of " + std::to_string(total) + " files");
  }
  run.saved = run.current;
  progress.Counts(run.saved, run.failed, run.current, run.kept);
  // The user's cancel ends the batch's waits at once, as the window's closing does.
  std::stop_source ending;
  std::stop_callback on_close(stop, [&ending] { ending.request_stop(); });
  std::stop_callback on_cancel(download.queue.CancelToken(), [&ending] { ending.request_stop(); });
  BatchFetches fetches(download.fetch, std::move(to_fetch), batch.target, ending.get_token());
  run.fetches = &fetches;
  progress.StartSampling();
  // Files that needed writing and failed, tried once more at the end of the batch before the summary.
  struct FailedFile {
    size_t k;  // the batch's plan
    std::string name;
    std::uint64_t bytes;
    Failure failure;
  };
  std::vector<FailedFile> failed_files;
  bool cancelled = false;
  for (size_t k = 0; k < total && !stop.stop_requested(); ++k) {
    const Plan& plan = plans[k];
    if (plan.step == Step::kCurrent) continue;
    if (download.queue.CancelRequested()) {
      cancelled = true;
      break;
    }
    const std::optional<FileData>& file = plan.file;
    // A line per file, written with the next ones (any wait of the batch writes them first).
    if (file) tool::LogSoon("开始下载文件：", tool::ValidName(std::string(file->Path()) + std::string(file->FileName())));
    const std::string name = file ? std::string(file->FileName()) : std::to_string(plan.key);
    const size_t shown = size_t(run.saved + run.failed) + 1;
    progress.Starting(shown, name);
    win.SetContent(downnum, "正在下载：" + std::to_string(shown) + "/" + std::to_string(total));
    Failure failure;
    const Outcome outcome = SaveOne(download.fetch, run, plan, ending.get_token(), failure);
    const std::uint64_t bytes = file && file->Size > 0 ? static_cast<std::uint64_t>(file->Size) : 0;
    if (outcome != Outcome::kFailed) {
      ++run.saved;
      if (outcome == Outcome::kCurrent) ++run.current;
    } else if (download.queue.CancelRequested()) {
      cancelled = true;  // cut short by the cancel: not saved, and no failure of its own
      break;
    } else {
      ++run.failed;
      const std::string shown_name =
          file ? tool::ValidName(std::string(file->Path()) + std::string(file->FileName())) : name;
      failed_files.push_back({k, shown_name, bytes, failure});
    }
    progress.Counts(run.saved, run.failed, run.current, run.kept);
    progress.Finished(plan.key, bytes);
    if (std::chrono::steady_clock::now() - run.stored >= kStoreRecordsEvery) StoreRecords(run);
  }
  // Each file whose fetch failed for a cause that passes (the connection, the name service, a proxy, a
  // certificate: not an error answer of the service, nor a file that is not what it should be) once
  // more, fetched on its own now that the batch's other transfers are done. A file saved now counts as
  // saved, its record stored with the others'.
  run.fetches = nullptr;
  for (FailedFile& failed : failed_files) {
    const bool passing = failed.failure.cause != tool::NetFailure::kNone &&
                         failed.failure.cause != tool::NetFailure::kServiceError;
    if (passing && !cancelled && !stop.stop_requested() && !download.queue.CancelRequested()) {
      const Plan& plan = plans[failed.k];
      tool::Log("再次下载失败的文件：", failed.name);
      progress.Again(plan.key, failed.bytes);
      progress.Starting(size_t(run.saved + run.failed), failed.name);
      Failure again;
      const Outcome outcome = SaveOne(download.fetch, run, plan, ending.get_token(), again);
      progress.Finished(plan.key, failed.bytes);
      if (outcome != Outcome::kFailed) {
        --run.failed;
        ++run.saved;
        if (outcome == Outcome::kCurrent) ++run.current;
        progress.Counts(run.saved, run.failed, run.current, run.kept);
        continue;
      }
      if (download.queue.CancelRequested()) {
        cancelled = true;  // the first failure's reason stays
      } else {
        failed.failure = again;
      }
    }
    progress.Failed(failed.name, failed.failure.why, failed.failure.reason, failed.failure.cause);
  }
  tool::FlushLog();
  StoreRecords(run);
  const size_t not_saved = total - size_t(run.saved + run.failed);
  if (run.kept > 0) {
    tool::Log("保留了本机改过的同名文件，新版本另存在旁边：", std::to_string(run.kept) + " files");
  }
  std::string summary;
  if (cancelled) {
    tool::Log("下载已取消：", std::to_string(run.saved) + " saved, " + std::to_string(not_saved) + " not saved");
    summary = "下载已取消，下载成功：" + std::to_string(run.saved) + "个文件;";
    if (run.failed > 0) summary += "失败：" + std::to_string(run.failed) + "个；详情查下日志;";
    summary += "未下载：" + std::to_string(not_saved) + "个";
  } else {
    summary = "全部下载完成，下载成功：" + std::to_string(run.saved) + "个文件;";
    if (run.failed > 0) summary += "失败：" + std::to_string(run.failed) + "个；详情查下日志";
  }
  progress.Counts(run.saved, run.failed, run.current, run.kept);
  progress.End(cancelled ? "cancelled" : "done");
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
