// Times building the folder view of a folder of 100,000 files: deriving the folder from the full list
// (walk and filter) and building its tiles' HTML from the page's templates (replace), as one rendering
// does between fetching its templates and handing the HTML to the page. Side by side, as the reference,
// the plain way: every tile a copy of its template with each placeholder searched and replaced in turn.
// Both write into a buffer that is reused from run to run ("warm"), which times the work itself. Then,
// apart, ours into fresh memory as a rendering does ("cold"), next to the time this machine needs just to
// touch as much fresh memory: on some virtual machines the first touch of a page costs far more than
// the work done in it. Prints the figures, their ratios, and the size of the HTML.
//
//   folder_view_bench [files] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "client/browse/folder_view.h"
#include "client/browse/service_text.h"

namespace {

using Clock = std::chrono::steady_clock;
using client::FileData;
using client::TemplateKind;

// The page's templates (source/js/main.js), as getHtmlTemplate gives them.
const std::string kCheck = "<span class=\"tile-check\" role=\"checkbox\" aria-label=\"选择\"></span>";
const std::string kIcon = "<span class=\"file-icon\"><span class=\"file-ext\"></span></span>";

std::string FileTemplate(const std::string& shape) {
  return "<div class=\"tile tile-file " + shape +
         "\" role=\"option\" tabindex=\"-1\" data-kind=\"file\" data-key=\"{{.key}}\" "
         "data-type=\"{{.file_type}}\""
         " data-id=\"{{.file_id}}\" data-src=\"{{.src}}\" data-name=\"{{.name}}\" "
         "data-expire=\"{{.file_expire_time}}\">" +
         kCheck +
         "<div class=\"tile-thumb\"><img class=\"tile-img\" alt=\"\" draggable=\"false\" loading=\"lazy\">" +
         kIcon + "</div><div class=\"tile-name\"></div></div>";
}

const std::string kDirTemplate =
    "<div class=\"tile tile-dir\" role=\"option\" tabindex=\"-1\" data-kind=\"dir\" data-key=\"{{.key}}\""
    " data-src=\"{{.src}}\" data-name=\"{{.name}}\">" +
    kCheck +
    "<div class=\"tile-thumb\"><img class=\"tile-img\" alt=\"\" draggable=\"false\" loading=\"lazy\"></div>"
    "<div class=\"tile-name\"></div></div>";

// `count` files shaped like the service's, all in one folder, plus a few hundred in sub-folders and
// elsewhere so that the walk has something to filter.
std::vector<FileData> MakeList(int count) {
  std::vector<FileData> all;
  all.reserve(static_cast<size_t>(count) + 600);
  for (int i = 0; i < count + 600; ++i) {
    FileData file;
    file.UploadId = 100000 + i / 250;
    file.FileId = 5000000 + i;
    file.FileType = 1;
    file.SetFileName("IMG_" + std::to_string(100000 + i) + " 海边.jpg");
    file.SetFileExpireTime("2021-07-09 09:26:53");
    file.SetThumbUrl("https://oss.pelicora.example/thumb/" + std::to_string(file.UploadId) + "/IMG_" +
                     std::to_string(i) + ".jpg?w=300&h=300");
    file.Width = i % 3 == 0 ? 4032 : 3024;
    file.Height = i % 3 == 0 ? 3024 : i % 3 == 1 ? 4032 : 3024;
    file.SetPath(i < count ? "相册/" : i % 2 ? "相册/子目录" + std::to_string(i % 300) + "/" : "./");
    all.push_back(std::move(file));
  }
  return all;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The plain way: copy, then replace each placeholder in turn, for every tile.
void PlainTiles(std::string& out, const std::vector<FileData>& all, const client::FolderContent& content,
                const std::string templates[]) {
  for (size_t key = 0; key < content.dirList.size(); ++key) {
    std::string tile = kDirTemplate;
    ReplaceAll(tile, "{{.key}}", std::to_string(key));
    ReplaceAll(tile, "{{.src}}", client::kDirPicture);
    ReplaceAll(tile, "{{.name}}", client::HtmlEscape(content.dirList[key]));
    out += tile;
  }
  for (int64_t key : content.file_keys) {
    const FileData& file = all[static_cast<size_t>(key)];
    std::string tile = templates[static_cast<int>(client::FileTemplateKind(file))];
    ReplaceAll(tile, "{{.key}}", std::to_string(key));
    ReplaceAll(tile, "{{.file_type}}", std::to_string(file.FileType));
    ReplaceAll(tile, "{{.file_id}}", std::to_string(file.FileId));
    ReplaceAll(tile, "{{.src}}", client::HtmlEscape(file.ThumbUrl()));
    ReplaceAll(tile, "{{.name}}", client::HtmlEscape(file.FileName()));
    ReplaceAll(tile, "{{.file_expire_time}}", client::HtmlEscape(file.FileExpireTime()));
    out += tile;
  }
}

struct Timings {
  std::vector<double> ms;
  void Add(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  double Min() const { return *std::min_element(ms.begin(), ms.end()); }
  double Median() const { return bench::Median(ms); }
};

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
  const std::vector<FileData> all = MakeList(count);
  const std::string texts[] = {kDirTemplate, FileTemplate("tile-s"), FileTemplate("tile-w"),
                               FileTemplate("tile-h")};
  client::TemplateSet templates;
  templates[TemplateKind::kDir] = client::TileTemplate(TemplateKind::kDir, kDirTemplate);
  templates[TemplateKind::kFile] = client::TileTemplate(TemplateKind::kFile, texts[1]);
  templates[TemplateKind::kFileW] = client::TileTemplate(TemplateKind::kFileW, texts[2]);
  templates[TemplateKind::kFileH] = client::TileTemplate(TemplateKind::kFileH, texts[3]);
  const std::string plainTemplates[] = {kDirTemplate, texts[1], texts[2], texts[3]};

  Timings ours, plain, cold, touch;
  size_t html = 0, tiles = 0;
  std::string ours_buffer, plain_buffer;
  for (int run = 0; run < runs; ++run) {
    ours.Add([&] {
      ours_buffer.clear();
      client::FolderContent content = client::DeriveFolder(all, "相册/");
      client::AppendTiles(ours_buffer, all, content, templates);
      tiles = content.file_keys.size() + content.dirList.size();
    });
    html = ours_buffer.size();
    plain.Add([&] {
      plain_buffer.clear();
      client::FolderContent content = client::DeriveFolder(all, "相册/");
      PlainTiles(plain_buffer, all, content, plainTemplates);
    });
    if (plain_buffer != ours_buffer) std::printf("the two ways differ\n");
  }
  for (int run = 0; run < std::min(runs, 3); ++run) {
    cold.Add([&] {
      client::FolderContent content = client::DeriveFolder(all, "相册/");
      std::string out = client::BuildTiles(all, content, templates);
    });
    touch.Add([&] { std::string fresh(html, 'x'); });
  }
  std::printf(
      "folder of %d files and %zu sub-folders in a list of %zu: %zu tiles, %.1f MB of HTML, %d runs\n", count,
      tiles - static_cast<size_t>(count), all.size(), tiles, html / 1e6, runs);
  std::printf("warm: walk + filter + build tiles (ours):   min %7.1f ms  median %7.1f ms\n", ours.Min(),
              ours.Median());
  std::printf("warm: reference, copy and replace per tile: min %7.1f ms  median %7.1f ms\n", plain.Min(),
              plain.Median());
  std::printf("warm: ratio ours / reference (median):      %.2f\n", ours.Median() / plain.Median());
  std::printf("cold: ours into fresh memory:               min %7.1f ms  median %7.1f ms\n", cold.Min(),
              cold.Median());
  std::printf("cold: only touching as much fresh memory:   min %7.1f ms  median %7.1f ms\n", touch.Min(),
              touch.Median());
  return 0;
}
