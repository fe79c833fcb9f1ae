// Folder browsing: the full file list, fetched once, and the rendering of the current folder into the
// page's tiles, file count and path bar; the page moves between folders through loadPath and
// getDirPath (browse_lookups.h, with the other lookups on the folder view's state).
//
// Renderings may be asked for faster than they finish. Each request takes the next number
// (BrowseState::render_wanted); a rendering whose number is no longer the last asked for is never shown,
// so the view always ends on the folder asked for last, and dirList always belongs to the tiles on
// screen. The full list is read without a lock (it never changes once set); state is switched under
// BrowseState::mu, and no lock is held across a network call or a page call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "client/app/app_state.h"
#include "client/browse/browse_lookups.h"
#include "client/browse/busy_indicator.h"
#include "client/cache/thumbnails.h"
#include "client/cloud/cloud_records.h"
#include "client/engine/engine.h"
#include "client/tasks/task_group.h"

namespace client {

// What a rendering reaches: the page, the folder view's state it writes, the login whose customer's
// list it fetches, the busy indicator it shows, and the tasks it runs on (App::render_task, two
// threads of the group), and the local URLs of the thumbnails (null: the tiles name the service's).
struct Browser {
  Engine& win;
  BrowseState& state;
  const LoginSession& session;
  BusyIndicator& busy;
  LatestTask& render_task;
  TaskGroup& tasks;
  PageImages* images = nullptr;
};

// Fetches the customer's full file list (the file-list call with the login's customerId and token) and
// returns ImgArr as decoded, possibly empty. An answer that does not decode is logged
// ("获取文件列表出错，返回结果：" and the answer, cut and masked by QuoteAnswerForLog), and what was
// decoded is still used; a Code other than 200 is logged ("获取文件列表出错，错误信息：" and Msg).
// Background tasks only: blocks up to five seconds.
std::vector<FileData> getList(const LoginSession& session) EXCLUDES(session.mu);
// The same; `failure` gets why no files came, in plain words for the user ("" for an answer that lists
// none).
std::vector<FileData> getList(const LoginSession& session, std::string& failure) EXCLUDES(session.mu);

// Renders the current folder as a new rendering and returns once it has been shown, or dropped for a
// newer one: shows the busy indicator; fetches the full list while none is held (one fetch at a time;
// a rendering that waited for another's fetch takes its outcome); derives the folder; fetches each
// template kind it needs once; replaces #list_con with the first piece of tiles (a window's worth and
// more), #inf2 and #pathbox, and appends the other tiles in pieces of bounded size, calling the page's
// initImageEvent after each piece once the page has it; hides the busy indicator; sets readyToDown.
// Background tasks only.
void loadList(const Browser& browser, std::stop_token stop = {});

// Switches to the list view and renders it: the page's resizeFrom, #login hidden, #list shown, then
// loadList. Returns once the rendering is done. Background tasks only.
void loadMain(const Browser& browser, std::stop_token stop = {});

// Script function loadPath: stores `path` in listPath as it is and starts a rendering task. Main
// thread; returns at once.
void loadPath(const Browser& browser, const std::string& path);

}  // namespace client
