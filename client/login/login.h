// The QR-code login: a code from the cloud service in #qrcode, a poll of its login result every
// LoginSession::login_poll_period with the progress in #qrcodetxt, and on a confirmed login the customer's id
// and token kept, the list view shown and the root folder rendered.
//
// Each code request takes the next code number (LoginSession::login_code); a code's poll lives while its
// number is the last one asked for. A reload therefore replaces the poll at once: the replaced poll
// wakes, sends no further query and ends. A query it already had under way may still confirm the login
// (the customer did confirm it), but its other outcomes are dropped, so they never touch the new code's
// picture or text. A poll ends only itself. The login holds one thread (Login::login_task): a code's
// request and its poll run on it, and the newest reload's request follows once the replaced poll has
// ended (at once, or when its query under way returns); reloads asked meanwhile are superseded by the
// last one. The token never reaches the page, standard output or the log.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "client/app/app_state.h"
#include "client/browse/busy_indicator.h"
#include "client/engine/engine.h"
#include "client/tasks/task_group.h"
#include "tool/status.h"

namespace client {

// What the login reaches: the page, its session, the busy indicator, the one thread it runs on
// (App::login_task, a thread of the group), and what shows the folder view once the login is confirmed
// (the browse's loadMain, handed in so that the login does not stand on the whole folder view).
struct Login {
  Engine& win;
  LoginSession& session;
  BusyIndicator& busy;
  LatestTask& login_task;
  TaskGroup& tasks;
  std::function<void(std::stop_token)> show_main;
};

// The wait before the next try after `failures` (1 or more) requests in a row that got no answer at
// all: `first`, doubled after each further failure, at most kLongestLoginRetry. A poll's `first` is its
// period (with the 3 s period: 3, 6, 12, 24, 30, 30 ... s); a code request's is kFirstCodeRetry (2, 4,
// 8, 16, 30 ... s).
inline constexpr std::chrono::seconds kFirstCodeRetry{2};
inline constexpr std::chrono::seconds kLongestLoginRetry{30};
std::chrono::steady_clock::duration LoginRetryDelay(std::chrono::steady_clock::duration first, int failures);

// The page's URL of the QR image of `scan_url`: the service's image URL (QrcodeImageUrl) under the
// client's own kCloudImagePrefix instead of the service's base URL, so that the client fetches it.
std::string LocalQrcodeUrl(std::string_view scan_url);
// The wait before the next try after a request that the network refused rather than lost: a certificate
// that is not trusted, a proxy that refuses or asks for credentials. Such a refusal does not mend
// itself within seconds (it takes a CA handed over, another network or another proxy setting), so the
// login asks again only this seldom; the user's "刷新二维码" asks at once.
inline constexpr std::chrono::seconds kRefusedLoginRetry{300};
// Whether a request that got no answer for `kind` was refused (see kRefusedLoginRetry).
bool RefusedByNetwork(tool::NetFailure kind);

// The expired-code picture.
inline constexpr const char* kExpiredQrcodePicture = "file://source/img/qrcode_expired.png";
// Texts of #qrcodetxt.
inline constexpr const char* kScannedText = "扫码成功，请在手机端点击登录";
inline constexpr const char* kConfirmedText = "登录成功，请稍后";
inline constexpr const char* kUnmarshalErrorText = "refreshLoginStatus json unmarshal error:";
inline constexpr const char* kRefusedText = "登录服务的连接被拒绝，";

// Asks for a new code as the next code number and shows it: busy indicator; the code request; on
// Code 200 the key is kept, the QR image is loaded into #qrcode and the code's poll starts; otherwise
// the expired-code picture. An answer that does not decode is logged ("拉取登录二维码出错，返回结果："
// and the answer, cut and masked) and shows the expired-code picture. Nothing is shown once a newer
// code has been asked for meanwhile. The poll runs on the calling thread: returns the answer text once
// the poll has ended (the code replaced, the login ended or confirmed, or `stop`). Background tasks
// only.
std::string getLoginQrcode(const Login& login, std::stop_token stop = {});

// Script function reloadLoginQrcode: replaces the code on show (its poll ends) and hands the request of
// a new one to Login::login_task, so a burst of reloads holds one thread and the last one asked wins.
// Main thread; returns at once.
void reloadLoginQrcode(const Login& login);

}  // namespace client
