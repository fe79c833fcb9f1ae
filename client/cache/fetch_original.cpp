// The fetch of one original: its room, its partial file, its retries and its link refreshes.
#include "client/cache/fetch_original.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <utility>

#include "client/cache/partial_file.h"
#include "client/cache/transfer_settings.h"
#include "client/cache/web_page_sniff.h"
#include "client/tasks/task_group.h"
#include "tool/download.h"
#include "tool/log.h"
#include "tool/path.h"
#include "tool/transfer_rules.h"

namespace client {

namespace {

constexpr int kMostRetries = 4;
constexpr int kMostRefreshes = 2;

std::string Seconds(std::chrono::milliseconds wait) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", double(wait.count()) / 1000.0);
  return text;
}

double Jitter() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

}  // namespace

tool::Status FetchOriginal(const OriginalFetch& fetch, const FileData& file, const std::string& dir,
                           const std::string& final_name, std::stop_token stop, DiskRoom::Promise* promised) {
  const std::string final_path = tool::JoinPath({dir, final_name});
  const std::string what = "file " + std::to_string(file.FileId) + " (" + std::string(file.Path()) + std::string(file.FileName()) + ")";
  auto failed = [&](const tool::Status& status) {
    tool::Log("文件下载失败：", status.text());
    return status;
  };
  Partial partial(tool::JoinPath({dir, final_name + ".t"}));
  if (tool::Status opened = partial.Open(); !opened.ok()) return failed(opened);
  // The room the file still needs is promised before any byte is written; the promise follows the
  // partial file as it grows and is given back before the file is closed.
  DiskRoom::Promise own;
  DiskRoom::Promise* room = promised;
  if (room == nullptr) {
    DiskRoom::Granted granted =
        fetch.room.Claim({{dir, file.Size > 0 ? std::uint64_t(file.Size) : 0, partial.fd()}});
    if (!granted.status.ok()) {
      partial.Remove();
      return failed(tool::Status::Error(granted.status.code(), what + ": " + granted.status.text()));
    }
    own = std::move(granted.promise);
    room = &own;
  } else {
    room->Track(0, partial.fd());
  }
  struct GiveBack {
    DiskRoom::Promise* promise;
    ~GiveBack() { promise->Release(0); }
  } give_back{room};
  // The file list's size is what the body must come to; a file it gives no size gets the room its
  // answer announces promised before any byte is written (given back before the partial is closed).
  DiskRoom::Promise announced;
  if (file.Size > 0) {
    partial.state().expected = file.Size;
  } else {
    partial.state().admit = [&](std::int64_t total) -> tool::Status {
      announced = {};
      if (total <= 0) return {};
      DiskRoom::Granted granted = fetch.room.Claim({{dir, std::uint64_t(total), partial.fd()}});
      if (!granted.status.ok()) {
        return tool::Status::Error("download refused: the answer announces " + std::to_string(total) +
                                   " bytes: " + granted.status.text());
      }
      announced = std::move(granted.promise);
      return {};
    };
  }
  if (partial.state().have > 0) {
    tool::Log("continuing the partial file of " + what + " from byte " +
              std::to_string(partial.state().have));
  }

  const std::chrono::milliseconds base = RetryBase();
  std::string url(file.OriUrl());
  int seen = 0;
  if (std::optional<LinkRefresher::Fresh> known = fetch.links.Known(file)) {
    url = known->url;
    seen = known->generation;
  }
  // The bytes in flight are counted while the fetch runs and forgotten when it ends.
  struct Counted {
    FetchProgress* progress;
    std::int64_t key;
    ~Counted() {
      if (progress != nullptr) progress->Ended(key);
    }
  } counted{fetch.progress, file.K};
  if (fetch.progress != nullptr) {
    fetch.progress->Set(file.K, partial.state().have);
    partial.state().on_progress = [&fetch, &file](std::int64_t have) { fetch.progress->Set(file.K, have); };
  }
  // retries: in a row, since the file last got further than ever before (furthest bytes).
  int retries = 0, refreshes = 0;
  std::int64_t furthest = partial.state().have;
  bool restarted = false;
  while (true) {
    tool::FetchAttempt attempt = tool::FetchInto(url, partial.state(), stop);
    if (attempt.status.ok()) break;  // whole: its head is of no more use
    if (attempt.have > furthest) {
      if (retries > 0) {
        tool::Log("下载重试：", what + " got to byte " + std::to_string(attempt.have) + " (from " +
                                    std::to_string(furthest) + "); the retries count anew");
      }
      furthest = attempt.have;
      retries = 0;
    }
    partial.Note(attempt);
    if (stop.stop_requested())
      return failed(tool::Status::Error("download stopped: " + attempt.status.text()));
    // Bytes of another length than the file's are of no use to continue.
    if (attempt.wrong_length) partial.Empty();
    const bool picture_or_video = file.FileType == 1 || file.FileType == 2;
    if (attempt.wrong_length && picture_or_video && IsWebPageType(attempt.content_type)) {
      // The error page of a proxy, a portal or the service, answered with success: no retry mends it.
      partial.Remove();
      return failed(
          tool::Status::Error("download failed: an HTML page came instead of the picture or video"));
    }
    if (attempt.restart && !restarted) {
      tool::Log("the answer does not continue the partial file of " + what + "; fetching it whole");
      partial.Empty();
      restarted = true;
      continue;
    }
    if ((attempt.http_status == 403 || attempt.http_status == 410) && refreshes < kMostRefreshes) {
      ++refreshes;
      tool::Log("the link of " + what + " answered HTTP status " + std::to_string(attempt.http_status) +
                "; asking the file list for a fresh one");
      LinkRefresher::Fresh fresh = fetch.links.FreshUrl(
          file, seen, fetch.list, stop);
      if (!fresh.status.ok()) return failed(tool::Status::Error(what + ": " + fresh.status.text()));
      url = fresh.url;
      seen = fresh.generation;
      continue;
    }
    if (attempt.transient && retries < kMostRetries) {
      ++retries;
      const std::chrono::milliseconds wait =
          tool::RetryWait(retries, attempt.retry_after, std::chrono::system_clock::now(), Jitter(), base);
      tool::Log("下载重试：", what + ": retry " + std::to_string(retries) + " of " +
                                  std::to_string(kMostRetries) + " in " + Seconds(wait) +
                                  " s after: " + attempt.status.text());
      if (!PauseTask(wait, stop))
        return failed(tool::Status::Error("download stopped: " + attempt.status.text()));
      continue;
    }
    // Nothing of the resource came: no partial file to keep. The disk ran out of room: the partial
    // file would hold room that other files need.
    if (partial.state().have == 0 || attempt.no_room) partial.Remove();
    return failed(attempt.status);
  }
  if ((file.FileType == 1 || file.FileType == 2) && BeginsLikeWebPage(partial.fd())) {
    partial.Remove();
    return failed(tool::Status::Error("download failed: an HTML page came instead of the picture or video"));
  }
  if (file.Size > 0 && OpenFileSize(partial.fd()) != std::uint64_t(file.Size)) {
    partial.Remove();
    return failed(tool::Status::Error(what + ": the fetched file does not have the file's " +
                                      std::to_string(file.Size) + " bytes"));
  }
  return partial.Complete(final_path);
}

}  // namespace client
