// Times the decoding of a full file list of 100,000 files (about 45 MB of JSON) into FileData records
// against simdjson's own DOM parse of the same text, and prints both and their ratio: the decoding of
// the whole text (DecodeJson) and the streamed decoding that the client uses, fed in pieces of 16 KiB as
// an answer arrives. Also times the decoding of the same list with one byte that is not UTF-8 in one
// file name, which the parser refuses and the decoding repairs.
//
// With --scale, instead: the streamed decoding of 10,000, 100,000 and 1,000,000 files, each in a process
// of its own that makes the text piece by piece as it decodes it (no whole text anywhere), with the
// process's peak memory (VmHWM) beside the answer's bytes.
//
// With --memory, instead: what the listed records of 1, 100,000 and 1,000,000 files hold, each listed
// in a process of its own as with --scale: the bytes a record holds (the record, its block of texts and
// the allocator's share of it) against the answer's bytes a record, the process's own memory (RssAnon)
// once listed above that of a one-file account, and the peak (VmHWM) while listing, each against the
// answer's bytes.
//
//   file_list_decode_bench [files] [runs]
//   file_list_decode_bench --scale
//   file_list_decode_bench --memory
#include <malloc.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "bench/bench_support.h"
#include "client/cloud/cloud_api.h"
#include "tool/json_stream.h"

namespace {

using Clock = std::chrono::steady_clock;

// The start of a file-list answer with `count` files, each file's JSON (`i` from 0), and its end; values
// shaped like the service's: long signed URLs, Chinese names, date-times.
std::string ListHead(int count) {
  return R"({"code":200,"msg":"获取成功","data":{"size":")" + std::to_string(count) + R"(","ImgArr":[)";
}

void AppendFile(int i, std::string& text) {
  char buffer[1024];
  const int upload = 100000 + i / 250;
  const int folder = i % 40;
  const std::string path =
      i % 7 == 0 ? "./" : "相册" + std::to_string(folder) + "/2021-06/第" + std::to_string(folder % 5) + "组/";
  std::snprintf(
      buffer, sizeof buffer,
      R"(%s{"upload_id":%d,"down_url":"https://oss.pelicora.example/down/%d/IMG_%06d.jpg?t=1623201613",)"
      R"("ext":"jpg","file_expire_time":"2021-07-09 09:26:53","file_id":%d,"file_name":"IMG_%06d 海边.jpg",)"
      R"("file_type":1,"ori_url":"https://oss.pelicora.example/ori/%d/IMG_%06d.jpg",)"
      R"("size":%d,"width":%d,"height":%d,"start_time":"2021-06-09 09:26:53",)"
      R"("thumb_url":"https://oss.pelicora.example/thumb/%d/IMG_%06d.jpg?w=300",)"
      R"("path":"%s"})",
      i == 0 ? "" : ",", upload, upload, i, 5000000 + i, i, upload, i, 1000000 + i * 37 % 5000000,
      i % 3 == 0 ? 4032 : 3024, i % 3 == 0 ? 3024 : 4032, upload, i, path.c_str());
  text += buffer;
}

constexpr const char* kListTail = "]}}";

std::string MakeFileList(int count) {
  std::string text = ListHead(count);
  for (int i = 0; i < count; ++i) AppendFile(i, text);
  text += kListTail;
  return text;
}

// The pieces an answer arrives in (libcurl hands on at most 16 KiB at a time).
constexpr size_t kPieceBytes = 16 * 1024;

// The streamed decoding of `text` in pieces of kPieceBytes.
tool::Status DecodeStreamed(std::string_view text, client::RetFileList& list) {
  return tool::DecodeJsonInPieces(text, kPieceBytes, list);
}

// A line of /proc/self/status in kB: "VmHWM" (the peak resident memory), "RssAnon" (own memory).
long StatusKb(const char* key) {
  const size_t length = std::strlen(key);
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, length, key) == 0 && line.size() > length && line[length] == ':') {
      return std::atol(line.c_str() + length + 1);
    }
  }
  return -1;
}

long PeakKb() {
  return StatusKb("VmHWM");
}

// What one listing held, as a child process reports it.
struct MemoryFigures {
  double answer_bytes = 0;   // the answer's JSON
  double record_bytes = 0;   // the records: the list's array and each record's block with its allocator share
  double rss_anon_kb = 0;    // own memory once listed
  double peak_above_kb = 0;  // VmHWM above the start of the listing
};

// The allocator's bytes for the block at `block`: what it hands out plus its header.
size_t HeapBytes(const void* block) {
  return block == nullptr ? 0 : malloc_usable_size(const_cast<void*>(block)) + sizeof(size_t);
}

// The same for a block of `size` bytes (0: none), by glibc's rule: the size and an 8-byte header rounded
// up to 16, at least 32.
size_t ChunkBytes(size_t size) {
  return size == 0 ? 0 : std::max<size_t>(32, (size + 8 + 15) & ~size_t{15});
}

// In a child process: lists `count` files as ScaleRun does and returns what the list holds.
MemoryFigures MemoryRun(int count) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid != 0) {
    close(fds[1]);
    MemoryFigures figures;
    if (read(fds[0], &figures, sizeof figures) != static_cast<ssize_t>(sizeof figures)) std::abort();
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return figures;
  }
  close(fds[0]);
  const long base_kb = PeakKb();
  client::RetFileList list;
  {
    tool::JsonStreamDecoder decoder(list);
    std::string piece = ListHead(count);
    size_t bytes = 0;
    for (int i = 0; i < count; ++i) {
      AppendFile(i, piece);
      if (i + 1 == count) piece += kListTail;
      if (piece.size() >= kPieceBytes || i + 1 == count) {
        bytes += piece.size();
        decoder.Feed(piece);
        piece.clear();
      }
    }
    if (!decoder.Finish().ok() || list.Data.ImgArr.size() != static_cast<size_t>(count)) std::abort();
    MemoryFigures figures;
    figures.answer_bytes = static_cast<double>(bytes);
    const std::vector<client::FileData>& files = list.Data.ImgArr;
    figures.record_bytes = static_cast<double>(HeapBytes(files.data()));
    for (const client::FileData& file : files) {
      figures.record_bytes += static_cast<double>(ChunkBytes(file.BlockBytes()));
    }
    figures.rss_anon_kb = static_cast<double>(StatusKb("RssAnon"));
    figures.peak_above_kb = static_cast<double>(PeakKb() - base_kb);
    if (write(fds[1], &figures, sizeof figures) != static_cast<ssize_t>(sizeof figures)) std::abort();
  }
  _exit(0);
}

void MemoryReport() {
  const MemoryFigures one = MemoryRun(1);
  std::printf("one-file account: RssAnon %.1f MB once listed\n", one.rss_anon_kb / 1e3);
  for (const int count : {100000, 1000000}) {
    const MemoryFigures run = MemoryRun(count);
    const double above = (run.rss_anon_kb - one.rss_anon_kb) * 1e3;
    std::printf("%8d files  answer %6.1f MB (%5.1f bytes a file)  records %6.1f MB (%5.1f bytes a file, %.2f "
                "times the answer's)\n"
                "                RssAnon above the one-file account %6.1f MB (%.2f times the answer's bytes)  "
                "peak while listing %6.1f MB above the start (%.2f times)\n",
                count, run.answer_bytes / 1e6, run.answer_bytes / count, run.record_bytes / 1e6,
                run.record_bytes / count, run.record_bytes / run.answer_bytes, above / 1e6,
                above / run.answer_bytes, run.peak_above_kb / 1e3, run.peak_above_kb * 1e3 / run.answer_bytes);
  }
}

// In a child process: makes a list of `count` files piece by piece and decodes each piece as it is made,
// then prints the time, the answer's bytes and the peak memory.
void ScaleRun(int count) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid != 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    return;
  }
  const long base_kb = PeakKb();
  client::RetFileList list;
  tool::JsonStreamDecoder decoder(list);
  std::string piece = ListHead(count);
  size_t bytes = 0;
  double make_ms = 0;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto made = Clock::now();
    AppendFile(i, piece);
    if (i + 1 == count) piece += kListTail;
    make_ms += std::chrono::duration<double, std::milli>(Clock::now() - made).count();
    if (piece.size() >= kPieceBytes || i + 1 == count) {
      bytes += piece.size();
      decoder.Feed(piece);
      piece.clear();
    }
  }
  const tool::Status status = decoder.Finish();
  const double total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!status.ok() || list.Data.ImgArr.size() != static_cast<size_t>(count)) std::abort();
  const long peak_kb = PeakKb();
  std::printf("%9d files  %8.1f MB of JSON  decode %8.1f ms (%6.1f ns a byte)  peak %8.1f MB above the "
              "start (%.2f times the answer's bytes)\n",
              count, bytes / 1e6, total_ms - make_ms, (total_ms - make_ms) * 1e6 / static_cast<double>(bytes),
              (peak_kb - base_kb) / 1e3, (peak_kb - base_kb) * 1e3 / static_cast<double>(bytes));
  std::fflush(stdout);
  _exit(0);
}

// The CPU time of the calling thread in milliseconds, the kernel's share (page faults) included.
double ThreadCpuMs() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Wall times in milliseconds of repeated calls, summarised by their minimum and median, and the median
// of their CPU times, which other work on a busy machine disturbs less.
struct Timings {
  std::vector<double> ms;
  std::vector<double> cpu_ms;

  void Add(const std::function<void()>& work) {
    const double cpu_start = ThreadCpuMs();
    const auto start = Clock::now();
    work();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    cpu_ms.push_back(ThreadCpuMs() - cpu_start);
  }
  double Min() const { return *std::min_element(ms.begin(), ms.end()); }
  double Median() const { return bench::Median(ms); }
  double CpuMedian() const { return bench::Median(cpu_ms); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--scale") == 0) {
    std::printf("streamed decoding in pieces of %zu bytes, the text made piece by piece beside it:\n", kPieceBytes);
    for (const int count : {10000, 100000, 1000000}) ScaleRun(count);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--memory") == 0) {
    MemoryReport();
    return 0;
  }
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
  const std::string text = MakeFileList(count);
  std::printf("file list: %d files, %.1f MB of JSON, %d runs\n", count, text.size() / 1e6, runs);
  // The blank in the name of the file in the middle of the list becomes a stray byte.
  std::string damaged = text;
  const size_t bad_byte = damaged.find(" 海边.jpg", damaged.size() / 2);
  if (bad_byte == std::string::npos) std::abort();
  damaged[bad_byte] = '\xFF';

  // The runs of the four alternate, so that a busy machine slows them alike.
  Timings parse, bare_parse, decode, streamed, damaged_decode;
  const simdjson::padded_string padded(text);
  simdjson::dom::parser warm_parser;
  size_t parsed_files = 0, decoded_files = 0, streamed_files = 0, damaged_files = 0;
  std::string damaged_status;
  for (int run = 0; run < runs; ++run) {
    // What the decoding itself must do: a parser of its own and a padded copy of the answer text.
    parse.Add([&] {
      simdjson::dom::parser parser;
      simdjson::dom::element root;
      if (parser.parse(text.data(), text.size()).get(root)) std::abort();
      parsed_files = root["data"]["ImgArr"].get_array().size();
    });
    // The parse alone: a warmed-up parser and text already padded.
    bare_parse.Add([&] {
      simdjson::dom::element root;
      if (warm_parser.parse(padded).get(root)) std::abort();
    });
    decode.Add([&] {
      const tool::Result<client::RetFileList> answer = tool::DecodeJson<client::RetFileList>(text);
      if (!answer.ok()) std::abort();
      decoded_files = answer.value.Data.ImgArr.size();
    });
    streamed.Add([&] {
      client::RetFileList list;
      if (!DecodeStreamed(text, list).ok()) std::abort();
      streamed_files = list.Data.ImgArr.size();
    });
    damaged_decode.Add([&] {
      client::RetFileList list;
      damaged_status = DecodeStreamed(damaged, list).text();
      damaged_files = list.Data.ImgArr.size();
    });
  }
  if (parsed_files != static_cast<size_t>(count) || decoded_files != static_cast<size_t>(count) ||
      streamed_files != static_cast<size_t>(count)) {
    std::abort();
  }
  // Reported rather than fatal, so that the figures of a decoder that gives the list up can be compared.
  std::printf("list with one stray byte: %zu files decoded, %s\n", damaged_files,
              damaged_status.empty() ? "no failure" : damaged_status.c_str());

  std::printf("                                                   min (ms)  median (ms)  CPU median (ms)\n");
  const auto row = [](const char* label, const Timings& timings) {
    std::printf("%-51s%8.2f  %8.2f     %8.2f\n", label, timings.Min(), timings.Median(), timings.CpuMedian());
  };
  row("simdjson DOM parse (own parser, copy of the text):", parse);
  row("simdjson DOM parse (warm parser, padded text):", bare_parse);
  row("whole-text decode into FileData records:", decode);
  row("streamed decode into FileData records:", streamed);
  row("streamed decode of the list with one stray byte:", damaged_decode);
  std::printf("ratio whole-text decode / parse (own parser): min %.2f, median %.2f\n", decode.Min() / parse.Min(),
              decode.Median() / parse.Median());
  std::printf("ratio streamed decode / parse (own parser): min %.2f, median %.2f, CPU median %.2f\n",
              streamed.Min() / parse.Min(), streamed.Median() / parse.Median(),
              streamed.CpuMedian() / parse.CpuMedian());
  std::printf("ratio streamed decode / parse (warm parser): min %.2f, median %.2f\n",
              streamed.Min() / bare_parse.Min(), streamed.Median() / bare_parse.Median());
  std::printf("ratio one stray byte / clean streamed decode: min %.2f, median %.2f, CPU median %.2f\n",
              damaged_decode.Min() / streamed.Min(), damaged_decode.Median() / streamed.Median(),
              damaged_decode.CpuMedian() / streamed.CpuMedian());
  return 0;
}
