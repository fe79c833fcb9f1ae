// The file list fetched once and the renderings of the current folder, the newest one shown.
#include "client/browse/browse.h"

#include <utility>

#include "client/browse/folder_view.h"
#include "client/browse/service_text.h"
#include "client/cloud/cloud_api.h"
#include "tool/log.h"

namespace client {
namespace {

// The full list, fetched by this rendering or by the one whose fetch it waited for; null when no
// fetch has yielded files.
std::shared_ptr<const std::vector<FileData>> EnsureFullList(const Browser& browser, std::stop_token stop)
    EXCLUDES(browser.state.mu) {
  BrowseState& state = browser.state;
  tool::MutexLock lock(&state.mu);
  if (state.allFileList) return state.allFileList;
  if (state.file_list_fetching) {
    const uint64_t seen = state.file_list_fetches;
    state.file_list_fetched.Wait(state.mu, stop, [&]() REQUIRES(state.mu) { return !state.file_list_fetching; });
    // Whatever the fetch we waited for yielded is this rendering's list too: one fetch per wait.
    if (state.file_list_fetches != seen || stop.stop_requested()) return state.allFileList;
  }
  state.file_list_fetching = true;
  lock.Unlock();
  std::string failure;
  std::vector<FileData> files = getList(browser.session, failure);
  lock.Lock();
  if (!files.empty() && !state.allFileList) {
    state.allFileList = std::make_shared<const std::vector<FileData>>(std::move(files));
  }
  state.file_list_failure = state.allFileList ? "" : failure;
  state.file_list_fetching = false;
  ++state.file_list_fetches;
  state.file_list_fetched.NotifyAll();
  return state.allFileList;
}

// True while rendering `number` is the last one asked for.
bool StillWanted(const BrowseState& state, uint64_t number) EXCLUDES(state.mu) {
  tool::MutexLock lock(&state.mu);
  return state.render_wanted == number;
}

// The page's template of `kind`; empty (and logged) when the page does not give one.
TileTemplate FetchTemplate(Engine& win, TemplateKind kind) {
  tool::Result<Value> text = win.CallPageFunction("getHtmlTemplate", {Value::Text(TemplateName(kind))});
  if (!text.ok()) {
    tool::Log(std::string("getHtmlTemplate ") + TemplateName(kind) + " failed: ", text.status.text());
    return {};
  }
  return TileTemplate(kind, text.value.AsText());
}

// The tiles of the first piece of a rendering: what a maximised window shows, and a screen more.
constexpr size_t kFirstPieceTiles = 200;
// The later pieces: at most this many tiles or about this many bytes of HTML (a tile longer than
// that goes alone). A piece costs the page about a third of a millisecond a tile, and the window
// answers a call only between pieces: pieces of 100 tiles keep that wait under 100 ms (200 took it
// over), at the price of the folder's last tile coming about a third later. Every script to the page
// stays small whatever the folder.
constexpr size_t kPieceTiles = 100;
constexpr size_t kPieceBytes = size_t(512) << 10;

// After a piece has been written: gives its memory back (the page holds its own copy) and tells the
// page, whose answer says that the piece has been taken in.
void ShownPiece(const Browser& browser, std::string& piece, uint64_t number) {
  piece = std::string();
  if (!StillWanted(browser.state, number)) return;
  if (tool::Result<Value> done = browser.win.CallPageFunction("initImageEvent", {}); !done.ok()) {
    tool::Log("initImageEvent failed: ", done.status.text());
  }
}

// Renders the current folder as rendering `number`. Returns early, once a newer rendering has been
// asked for or the client is closing: before its first piece, showing nothing; later, sending no more.
void RenderFolder(const Browser& browser, uint64_t number, std::stop_token stop) {
  BrowseState& state = browser.state;
  Engine& win = browser.win;
  std::shared_ptr<const std::vector<FileData>> full = EnsureFullList(browser, stop);
  const std::vector<FileData> none;
  const std::vector<FileData>& all = full ? *full : none;

  std::string path;
  {
    tool::MutexLock lock(&state.mu);
    if (state.render_wanted != number) return;
    path = state.listPath;
  }
  FolderContent content = DeriveFolder(all, path);
  if (content.mixed_uploads) state.mutilUploadId = true;

  // Each template kind the folder needs, fetched once.
  bool needed[kTemplateKinds] = {};
  needed[static_cast<int>(TemplateKind::kDir)] = !content.dirList.empty();
  needed[static_cast<int>(TemplateKind::kNav)] = !path.empty();
  for (std::int64_t key : content.file_keys) {
    needed[static_cast<int>(FileTemplateKind(all[static_cast<size_t>(key)]))] = true;
  }
  TemplateSet templates;
  for (int kind = 0; kind < kTemplateKinds; ++kind) {
    if (!needed[kind]) continue;
    if (stop.stop_requested() || !StillWanted(state, number)) return;
    templates.kinds[kind] = FetchTemplate(win, static_cast<TemplateKind>(kind));
  }

  const std::string count = FileCountText(content.file_keys.size());
  std::string failure;
  {
    tool::MutexLock lock(&state.mu);
    if (!state.allFileList) failure = state.file_list_failure;
  }
  const std::string path_bar = BuildPathBar(path, templates[TemplateKind::kNav]);
  const size_t total = TileCount(content);

  // The first piece fills the window and a screen more; the page has it on screen while the rest
  // follows in pieces of bounded size, so that no script to the page grows with the folder.
  // The tiles name their thumbnails by the local URLs the client serves them under.
  ThumbSrc thumb_src;
  if (browser.images != nullptr) {
    thumb_src = [images = browser.images](std::string& out, const FileData& file) {
      images->AppendThumbUrl(out, file);
    };
  }
  std::string piece;
  size_t next =
      AppendTilePiece(piece, all, content, templates, 0, kFirstPieceTiles, kPieceBytes, thumb_src);
  {
    tool::MutexLock show(&state.render_show);
    {
      tool::MutexLock lock(&state.mu);
      if (state.render_wanted != number) return;
      state.fileList = content.file_keys;
      state.dirList = content.dirList;
      state.dir_list_path = path;
    }
    win.SetContent(ElementRef::First("#list_con"), piece);
    win.SetContent(ElementRef::First("#inf2"), count);
    win.SetContent(ElementRef::First("#pathbox"), path_bar);
    // Beside the empty view: why the list could not be loaded (the page offers to load it again).
    win.SetContent(ElementRef::ById("list-error-text"), HtmlEscape(failure));
  }
  ShownPiece(browser, piece, number);
  // Each later piece is sent once the page has taken in the one before (initImageEvent answers after
  // it), so the window stays free for the user between pieces. A piece is only ever appended while its
  // rendering is still the last asked for: the check and the write are one step under render_show, and
  // a newer rendering replaces the tiles under the same lock after it.
  while (next < total) {
    if (stop.stop_requested()) return;
    next = AppendTilePiece(piece, all, content, templates, next, kPieceTiles, kPieceBytes, thumb_src);
    {
      tool::MutexLock show(&state.render_show);
      if (!StillWanted(state, number)) return;
      win.AppendContent(ElementRef::First("#list_con"), piece);
    }
    ShownPiece(browser, piece, number);
  }
}

// One rendering from start to end: busy indicator around it, readyToDown set after it.
void RunRendering(const Browser& browser, uint64_t number, std::stop_token stop) {
  browser.busy.Show(browser.win);
  RenderFolder(browser, number, stop);
  browser.busy.Hide(browser.win);
  browser.state.readyToDown = 1;
}

}  // namespace

std::vector<FileData> getList(const LoginSession& session) {
  std::string failure;
  return getList(session, failure);
}

std::vector<FileData> getList(const LoginSession& session, std::string& failure) {
  const auto [customerId, token] = CurrentCredentials(session);
  tool::Result<RetFileList> answer;
  failure.clear();
  {
    // Decoded while it arrives (it may be hundreds of MB); only its head is kept, for the log's quote.
    FileListFetch fetched = FetchFileList(customerId, token);
    answer = std::move(fetched.list);
    if (!answer.ok()) tool::Log("获取文件列表出错，返回结果：", QuoteFileListAnswer(fetched, &QuoteAnswerForLog));
    const tool::NetFailure kind = fetched.failure;
    if (!fetched.answered && (kind == tool::NetFailure::kNone || kind == tool::NetFailure::kNoConnection)) {
      failure = "无法连接到云服务（网络中断或服务没有回应）。";
    } else if (!fetched.answered) {
      failure = "无法连接到云服务：" + std::string(FailureSentence(kind));
    } else if (!fetched.refusal.empty()) {
      failure = fetched.refusal;
    } else if (!answer.ok() && answer.value.Code == 0) {
      failure = "云服务返回了无法识别的内容，服务可能暂时不可用。";
    }
  }
  if (answer.value.Code != 200) {
    tool::Log("获取文件列表出错，错误信息：", QuoteAnswerForLog(answer.value.Msg));
    if (failure.empty()) {
      failure = "云服务拒绝了请求（代码 " + std::to_string(answer.value.Code) + "）" +
                (answer.value.Msg.empty() ? std::string("。") : "：" + answer.value.Msg);
    }
  }
  if (!answer.value.Data.ImgArr.empty()) failure.clear();
  return std::move(answer.value.Data.ImgArr);
}

void loadList(const Browser& browser, std::stop_token stop) {
  uint64_t number = 0;
  {
    tool::MutexLock lock(&browser.state.mu);
    number = ++browser.state.render_wanted;
  }
  RunRendering(browser, number, stop);
}

void loadPath(const Browser& browser, const std::string& path) {
  uint64_t number = 0;
  {
    tool::MutexLock lock(&browser.state.mu);
    browser.state.listPath = path;
    number = ++browser.state.render_wanted;
  }
  browser.render_task.Run(browser.tasks,
                          [browser, number](std::stop_token stop) { RunRendering(browser, number, stop); });
}

void loadMain(const Browser& browser, std::stop_token stop) {
  if (tool::Result<Value> resized = browser.win.CallPageFunction("resizeFrom", {}); !resized.ok()) {
    tool::Log("resizeFrom failed: ", resized.status.text());
  }
  browser.win.SetStyle(ElementRef::First("#login"), "display", "none");
  browser.win.SetStyle(ElementRef::First("#list"), "display", "block");
  loadList(browser, stop);
}

}  // namespace client
