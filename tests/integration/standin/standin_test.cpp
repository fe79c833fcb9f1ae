// The cloud stand-in as a real process, spoken to with the client's own cloud calls (client/cloud) and
// downloads (tool::DownFile), over HTTP and HTTPS.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "client/cloud/cloud_api.h"
#include "jpeg_bytes.h"
#include "standin/picture_header.h"
#include "standin/png_image.h"
#include "standin/sample_pictures.h"
#include "standin_process.h"
#include "testkit/http_server.h"
#include "testkit/temp_dir.h"
#include "tool/download.h"

namespace standin_test {
namespace {

using namespace std::chrono_literals;
using client::FileData;

struct Login {
  std::int64_t customer_id = 0;
  std::string token;
};

class StandinTest : public ::testing::Test {
 protected:
  // Starts the stand-in and points the client's calls at it.
  void Start(const std::vector<std::string>& args) {
    // On a second Start in one test the new process object is built before the assignment destroys
    // the old one.
    standin_ = std::make_unique<StandinProcess>(args);
    ASSERT_TRUE(standin_->started());
    // The environment belongs to the whole test program and outlives the test, so each Start must
    // set the address again for its own process.
    setenv("VOSTREL_CLOUD_URL", standin_->url().c_str(), 1);
    unsetenv("VOSTREL_EXTRA_CA_FILE");  // a test sets it to the authority of its own run
  }

  // Fails the test on an answer other than 200, so a test that expects a broken or refused QR code
  // request must call the client's functions itself. Helpers that return a value can only use
  // EXPECT, because ASSERT needs a void function.
  client::RetQrcode NewCode() {
    tool::Result<client::RetQrcode> code = client::DecodeQrcodeAnswer(client::RequestLoginQrcode());
    EXPECT_TRUE(code.ok()) << code.status.text();
    EXPECT_EQ(code.value.Code, 200);
    return code.value;
  }

  // Polls once. Only the decoding is checked here; Code is left to the caller, since 100 (expired)
  // and 400 (unknown key) are results some tests want.
  client::RetLogin Query(const std::string& login_key) {
    tool::Result<client::RetLogin> login = client::DecodeLoginAnswer(client::QueryLoginResult(login_key));
    EXPECT_TRUE(login.ok()) << login.status.text();
    return login.value;
  }

  // Like Query, it accepts a refusal as long as it decodes, so callers must look at Code before
  // relying on the files.
  client::RetFileList List(const Login& login) {
    tool::Result<client::RetFileList> list =
        client::DecodeFileListAnswer(client::RequestFileList(login.customer_id, login.token));
    EXPECT_TRUE(list.ok()) << list.status.text();
    return list.value;
  }

  // The path of one of the stand-in's URLs.
  std::string PathOf(std::string_view url) {
    EXPECT_EQ(url.rfind(standin_->url(), 0), 0u) << url;
    return std::string(url.substr(std::min(url.size(), standin_->url().size())));
  }

  // A plain HTTP(S) client of the stand-in, for what the client program does not call itself (the
  // phone's page, the control endpoint).
  std::unique_ptr<httplib::Client> Http() {
    auto http = std::make_unique<httplib::Client>(standin_->url());
    // Over HTTPS the certificate comes from an authority made up for the run, so this client has
    // to be given its file. Over plain HTTP the name is empty and nothing is set.
    if (!standin_->ca_file().empty()) http->set_ca_cert_path(standin_->ca_file().c_str());
    http->set_read_timeout(10, 0);
    return http;
  }

  // Scans the code on the "phone" and confirms; returns the login the poll then reports.
  Login LogIn() {
    client::RetQrcode code = NewCode();
    auto http = Http();
    // Opening the page is itself the scan: it moves the login from 0 (waiting) to 1 (scanned). The
    // POST below then moves it to 2 (confirmed).
    EXPECT_EQ(http->Get(PathOf(code.Data.ScanUrl)).value().status, 200);
    EXPECT_EQ(http->Post(PathOf(code.Data.ScanUrl) + "/confirm").value().status, 200);
    client::RetLogin login = Query(code.Data.LoginKey);
    EXPECT_EQ(login.Data.Status, 2);
    return {login.Data.CustomerId, login.Data.Token};
  }

  // Takes the same text as the --fault option: an endpoint, a colon, the kind of fault, then
  // optionally =value and #count. For example original:drop=90#2 cuts the next two answers for
  // originals at 90 %. It returns void so that ASSERT can be used.
  void SetFault(const std::string& fault_text) {
    auto answer = Http()->Post("/_standin/fault", fault_text, "text/plain");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
  }

  testkit::TempDir temp_;
  std::unique_ptr<StandinProcess> standin_;
};

// GETs `url` with the client's download routine into a fresh file; the bytes, or nullopt on failure.
std::optional<std::string> Download(const testkit::TempDir& dir, std::string_view url) {
  static std::atomic<int> counter{0};
  const std::string name = "download-" + std::to_string(counter++);
  if (!tool::DownFile(std::string(url), dir.path(), name).ok()) return std::nullopt;
  return testkit::ReadFileText(dir.Sub(name));
}

std::string PngOf(int width, int height) {
  return standin::EncodePng(standin::MakeGradient(width, height, 2)).value;
}

TEST_F(StandinTest, LoginGoesThroughWaitingScannedConfirmed) {
  Start({"--customer-id", "4242"});
  client::RetQrcode code = NewCode();
  ASSERT_EQ(code.Data.ScanUrl.rfind(standin_->url() + "/scan/", 0), 0u) << code.Data.ScanUrl;
  EXPECT_EQ(code.Data.LoginKey.size(), 32u);
  // A demo without a phone opens the printed page in a browser.
  EXPECT_TRUE(standin_->WaitForLine("scan page: " + code.Data.ScanUrl, 5s));

  client::RetLogin waiting = Query(code.Data.LoginKey);
  EXPECT_EQ(waiting.Code, 200);
  EXPECT_EQ(waiting.Data.Status, 0);

  auto http = Http();
  auto page = http->Get(PathOf(code.Data.ScanUrl));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("确认登录"), std::string::npos);
  EXPECT_EQ(Query(code.Data.LoginKey).Data.Status, 1);

  ASSERT_EQ(http->Post(PathOf(code.Data.ScanUrl) + "/confirm").value().status, 200);
  client::RetLogin confirmed = Query(code.Data.LoginKey);
  EXPECT_EQ(confirmed.Code, 200);
  EXPECT_EQ(confirmed.Data.Status, 2);
  EXPECT_EQ(confirmed.Data.CustomerId, 4242);
  EXPECT_FALSE(confirmed.Data.Token.empty());
  EXPECT_EQ(Query(code.Data.LoginKey).Data.Token, confirmed.Data.Token)
      << "a confirmed login keeps its token";

  // A second code is a login of its own.
  EXPECT_NE(NewCode().Data.LoginKey, code.Data.LoginKey);
  EXPECT_EQ(List({confirmed.Data.CustomerId, confirmed.Data.Token}).Code, 200);
  EXPECT_TRUE(standin_->WaitForLine("POST /index/pc/queryLoginRes 200", 5s));
  EXPECT_TRUE(standin_->WaitForLine("POST /mobile/Manage/getOssAllFile 200", 5s));
}

TEST_F(StandinTest, CodesExpireAndUnknownKeysFail) {
  Start({"--code-lifetime", "1"});
  client::RetQrcode code = NewCode();
  // This poll has to happen within the one second the code lives, so nothing slow belongs between
  // it and NewCode.
  EXPECT_EQ(Query(code.Data.LoginKey).Data.Status, 0);
  // 300 ms beyond the lifetime of one second, to leave room for timer differences between the two
  // processes.
  std::this_thread::sleep_for(1300ms);

  client::RetLogin expired = Query(code.Data.LoginKey);
  EXPECT_EQ(expired.Code, 100);
  EXPECT_FALSE(expired.Msg.empty());
  auto http = Http();
  // The phone's side says 410 (Gone) where the poll says Code 100. The poll after it shows that
  // the late confirmation did not revive the code.
  EXPECT_EQ(http->Post(PathOf(code.Data.ScanUrl) + "/confirm").value().status, 410);
  EXPECT_EQ(Query(code.Data.LoginKey).Code, 100) << "an expired code cannot be confirmed";

  client::RetLogin unknown = Query("NoSuchKey");
  // An unknown key needs a code of its own, or a client could not tell it from a code that has
  // merely expired.
  EXPECT_NE(unknown.Code, 200);
  EXPECT_NE(unknown.Code, 100);
  EXPECT_FALSE(unknown.Msg.empty());
}

TEST_F(StandinTest, AutoConfirmShowsScannedThenConfirms) {
  Start({"--auto-confirm", "1"});
  client::RetQrcode code = NewCode();
  // Holds changes of state only: polls that return 0, 0, 1, 1, 2 leave {0, 1, 2}.
  std::vector<std::int64_t> seen;
  // Bounds the loop, so a login that gets stuck ends as a failed comparison, for example {0, 1},
  // and not as a test that hangs.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    client::RetLogin login = Query(code.Data.LoginKey);
    ASSERT_EQ(login.Code, 200);
    if (seen.empty() || seen.back() != login.Data.Status) seen.push_back(login.Data.Status);
    if (login.Data.Status == 2) {
      EXPECT_EQ(List({login.Data.CustomerId, login.Data.Token}).Code, 200);
      break;
    }
    // The pause must stay well below the time the login spends in state 1, or the loop could miss
    // that state and see {0, 2}.
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2}));
}

// Reads the picture back with zbarimg, an independent decoder, so the code is judged by what a
// scanner sees. The test is skipped where that program is not installed.
TEST_F(StandinTest, QrImageEncodesTheGivenText) {
  if (system("command -v zbarimg >/dev/null 2>&1") != 0) GTEST_SKIP() << "zbarimg (zbar-tools) is missing";
  Start({});
  // The second text is full of characters with a meaning in a URL. If the client did not escape
  // them, # would end the query, & would start another parameter and + could arrive as a space.
  const std::string texts[] = {NewCode().Data.ScanUrl, "a b&c/d?e=f+g%h#i"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string file = temp_.Sub("qr.png");
    ASSERT_TRUE(tool::DownFile(client::QrcodeImageUrl(text), temp_.path(), "qr.png").ok());
    // Checked before decoding, so that an error page saved as qr.png is reported as such and not
    // as an unreadable code.
    std::optional<standin::PictureSize> size = standin::ReadPictureFileSize(file);
    ASSERT_TRUE(size.has_value()) << "not a PNG";
    std::string decoded;
    FILE* zbar = popen(("zbarimg --raw -q '" + file + "' 2>/dev/null").c_str(), "r");
    ASSERT_NE(zbar, nullptr);
    char buffer[512];
    // fread returns 0 at the end of the output, which ends the loop; a short read before that is
    // simply appended.
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, zbar)) > 0;) decoded.append(buffer, got);
    // pclose returns the wait status of the command, and 0 means that zbarimg exited normally
    // having found a code.
    EXPECT_EQ(pclose(zbar), 0);
    while (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
    EXPECT_EQ(decoded, text);
  }
}

TEST_F(StandinTest, SamplePicturesWhenNoFolderIsGiven) {
  Start({});
  client::RetFileList list = List(LogIn());
  ASSERT_EQ(list.Code, 200);
  bool root = false, wide = false, tall = false, square = false, other = false;
  size_t deepest = 0;
  for (const FileData& file : list.Data.ImgArr) {
    root = root || file.Path() == "./";
    deepest = std::max<size_t>(deepest, std::count(file.Path().begin(), file.Path().end(), '/'));
    if (file.FileType != 1) {
      other = true;
      continue;
    }
    wide = wide || file.Width > file.Height;
    tall = tall || file.Height > file.Width;
    square = square || (file.Width == file.Height && file.Width > 0);
    std::optional<std::string> bytes = Download(temp_, file.OriUrl());
    ASSERT_TRUE(bytes.has_value()) << file.OriUrl();
    std::optional<standin::PictureSize> size = standin::ReadPictureSize(*bytes);
    ASSERT_TRUE(size.has_value()) << file.FileName();
    EXPECT_EQ(size->width, file.Width);
    EXPECT_EQ(size->height, file.Height);
  }
  EXPECT_TRUE(root && wide && tall && square && other);
  EXPECT_GE(deepest, 2u) << "sample folders nest at least two levels";
  // The stand-in removes its sample folder when it ends.
  ASSERT_TRUE(std::filesystem::exists(standin_->pictures()));
  EXPECT_EQ(standin_->Stop(SIGTERM), 0);
  EXPECT_FALSE(std::filesystem::exists(standin_->pictures()));
}

TEST_F(StandinTest, ListsAGivenFolderAndServesItsFiles) {
  const std::string pictures = temp_.Sub("pictures");
  std::filesystem::create_directories(pictures + "/x/y/z");
  std::filesystem::create_directories(temp_.Sub("outside"));
  struct Expected {
    std::string path, name, bytes;
    long long width, height;
    bool picture;
  } expected[] = {
      {"./", "root.png", PngOf(64, 48), 64, 48, true},
      {"x/", "exif.jpeg", JpegWithExifThumbnail(4032, 3024), 4032, 3024, true},
      {"x/", "portrait.JPG", MinimalJpeg(768, 1024), 768, 1024, true},
      {"x/y/", "notes.txt", "just text\n", 0, 0, false},
      {"x/y/z/", "deep.png", PngOf(10, 10), 10, 10, true},
  };
  for (const Expected& e : expected)
    ASSERT_TRUE(testkit::WriteFileText(pictures + "/" + e.path + e.name, e.bytes));
  // A link that leads out of the folder is never listed or served.
  ASSERT_TRUE(testkit::WriteFileText(temp_.Sub("outside/secret.png"), PngOf(5, 5)));
  std::filesystem::create_symlink(temp_.Sub("outside/secret.png"), pictures + "/x/link.png");
  std::filesystem::create_directory_symlink(temp_.Sub("outside"), pictures + "/linked-folder");

  Start({"--pictures", pictures});
  client::RetFileList list = List(LogIn());
  ASSERT_EQ(list.Code, 200);
  ASSERT_EQ(list.Data.ImgArr.size(), std::size(expected));
  std::map<std::string, const FileData*> by_place;
  std::map<std::string, std::set<std::int64_t>> uploads_by_path;
  std::set<std::int64_t> ids;
  long long total = 0;
  for (const FileData& file : list.Data.ImgArr) {
    by_place[std::string(file.Path()) + std::string(file.FileName())] = &file;
    uploads_by_path[std::string(file.Path())].insert(file.UploadId);
    ids.insert(file.FileId);
  }
  EXPECT_EQ(ids.size(), list.Data.ImgArr.size()) << "file ids are unique";
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.path + e.name);
    ASSERT_TRUE(by_place.count(e.path + e.name));
    const FileData& file = *by_place[e.path + e.name];
    total += static_cast<long long>(e.bytes.size());
    EXPECT_EQ(file.Size, static_cast<long long>(e.bytes.size()));
    EXPECT_EQ(file.Width, e.width);
    EXPECT_EQ(file.Height, e.height);
    EXPECT_EQ(file.FileType == 1, e.picture);
    EXPECT_EQ(file.Ext(),
              e.name.substr(e.name.rfind('.') + 1) == "JPG" ? "jpg" : e.name.substr(e.name.rfind('.') + 1));
    EXPECT_FALSE(file.FileExpireTime().empty());
    EXPECT_NE(file.UploadId, 0);
    EXPECT_EQ(Download(temp_, file.OriUrl()), e.bytes) << "the original is served byte for byte";
    std::optional<std::string> thumb = Download(temp_, file.ThumbUrl());
    ASSERT_TRUE(thumb.has_value());
    if (e.picture)
      EXPECT_EQ(*thumb, e.bytes);
    else
      EXPECT_TRUE(standin::ReadPictureSize(*thumb).has_value()) << "a file that is no picture gets an icon";
  }
  EXPECT_EQ(list.Data.Size, std::to_string(total));
  std::set<std::int64_t> all_uploads;
  for (const auto& [path, uploads] : uploads_by_path) {
    EXPECT_EQ(uploads.size(), 1u) << "the files of " << path << " share one upload id";
    all_uploads.insert(*uploads.begin());
  }
  EXPECT_EQ(all_uploads.size(), uploads_by_path.size()) << "folders differ in upload id";

  // Files are found by id only.
  auto http = Http();
  for (const char* path :
       {"/files/original/1", "/files/original/..%2F..%2Fetc%2Fpasswd", "/files/original/"}) {
    SCOPED_TRACE(path);
    auto answer = http->Get(path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
  }
}

TEST_F(StandinTest, FileListRefusesAWrongLoginAndTakesAnEscapedQuery) {
  Start({});
  const Login login = LogIn();
  // Each entry breaks one thing: the token, the customer it belongs to, the token's presence, and
  // finally both values together.
  const Login wrong[] = {{login.customer_id, login.token + "x"},
                         {login.customer_id + 1, login.token},
                         {login.customer_id, ""},
                         {0, ""}};
  for (const Login& w : wrong) {
    SCOPED_TRACE(std::to_string(w.customer_id) + "/" + w.token);
    client::RetFileList list = List(w);
    EXPECT_NE(list.Code, 200);
    EXPECT_FALSE(list.Msg.empty());
    EXPECT_TRUE(list.Data.ImgArr.empty());
  }
  // Sends the query percent-encoded, as HTTP libraries usually do. It must give as many files as
  // the client's own request.
  auto answer = Http()->Post("/mobile/Manage/getOssAllFile?path=%5B%22%22%5D&filearray=1&all=1",
                             {{"CUSTOMER-ID", std::to_string(login.customer_id)}, {"TOKEN", login.token}}, "",
                             "application/x-www-form-urlencoded");
  ASSERT_TRUE(answer);
  tool::Result<client::RetFileList> escaped = client::DecodeFileListAnswer(answer->body);
  EXPECT_EQ(escaped.value.Code, 200);
  EXPECT_EQ(escaped.value.Data.ImgArr.size(), List(login).Data.ImgArr.size());
}

TEST_F(StandinTest, FaultsSetWhileRunning) {
  Start({});
  const Login login = LogIn();
  const FileData file = List(login).Data.ImgArr.at(0);
  auto http = Http();
  struct Case {
    const char* fault_text;
    std::function<void()> check;
  } cases[] = {
      {"filelist:status=503",
       [&] {
         client::RetFileList list = List(login);
         EXPECT_EQ(list.Code, 503);
         EXPECT_FALSE(list.Msg.empty());
         EXPECT_EQ(http->Post("/mobile/Manage/getOssAllFile").value().status, 503);
       }},
      {"qrcode:notjson",
       [&] {
         std::string answer = client::RequestLoginQrcode();
         EXPECT_FALSE(answer.empty());
         EXPECT_FALSE(client::DecodeQrcodeAnswer(answer).ok());
       }},
      {"filelist:drop",
       [&] {
         EXPECT_FALSE(
             client::DecodeFileListAnswer(client::RequestFileList(login.customer_id, login.token)).ok());
       }},
      {"login:delay=1500",
       [&] {
         const auto start = std::chrono::steady_clock::now();
         EXPECT_EQ(Query("NoSuchKey").Code, 400);
         EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
       }},
      {"original:drop", [&] { EXPECT_FALSE(Download(temp_, file.OriUrl()).has_value()); }},
      {"original:expired",
       [&] {
         EXPECT_FALSE(Download(temp_, file.OriUrl()).has_value());
         EXPECT_EQ(http->Get(PathOf(file.OriUrl())).value().status, 403);
       }},
      {"original:htmlerror=502",
       [&] {
         EXPECT_FALSE(Download(temp_, file.OriUrl()).has_value());
         auto answer = http->Get(PathOf(file.OriUrl()));
         EXPECT_EQ(answer.value().status, 502);
         EXPECT_EQ(answer->body.rfind("<!DOCTYPE html>", 0), 0u) << answer->body;
       }},
      {"original:stall=1500",
       [&] {
         const auto start = std::chrono::steady_clock::now();
         const std::optional<std::string> whole = Download(temp_, file.OriUrl());
         EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
         ASSERT_TRUE(whole.has_value());
         EXPECT_EQ(whole->size(), static_cast<size_t>(file.Size)) << "the whole body comes after the pause";
       }},
      {"original:expired#1",
       [&] {
         EXPECT_FALSE(Download(temp_, file.OriUrl()).has_value());
         EXPECT_TRUE(Download(temp_, file.OriUrl()).has_value()) << "a counted fault is used up";
         EXPECT_EQ(http->Get("/_standin/fault").value().body, "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault_text);
    SetFault(c.fault_text);
    c.check();
    ASSERT_EQ(http->Delete("/_standin/fault").value().status, 200);
    EXPECT_TRUE(Download(temp_, file.OriUrl()).has_value()) << "cleared faults no longer apply";
  }
  auto bad = http->Post("/_standin/fault", "original:explode", "text/plain");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_NE(bad->body.find("explode"), std::string::npos);
}

// A drop at a given share of the file cuts an answer there, and one that begins beyond it sends nothing;
// once the fault is used up, a Range answer from the cut sends the rest; the counter of bytes sent says
// what went out.
TEST_F(StandinTest, DropAtAShareOfTheFileAndBytesSent) {
  Start({});
  const Login login = LogIn();
  const FileData file = List(login).Data.ImgArr.at(0);
  ASSERT_GT(file.Size, 100);
  const std::string path = PathOf(file.OriUrl());
  auto http = Http();
  auto sent = [&] {
    auto answer = http->Get("/_standin/sent");
    const size_t colon = answer ? answer->body.find(':') : std::string::npos;
    return colon == std::string::npos ? -1 : std::stoll(answer->body.substr(colon + 1));
  };
  const long long before = sent();
  SetFault("original:drop=90#2");
  const long long cut = file.Size * 90 / 100;
  const httplib::Headers from_cut{{"Range", "bytes=" + std::to_string(cut) + "-"}};
  std::string got;
  http->Get(path, [&](const char* data, size_t size) {
    got.append(data, size);
    return true;
  });
  EXPECT_EQ(static_cast<long long>(got.size()), cut) << "the first answer ends at 90 %";
  auto none = http->Get(path, from_cut);
  EXPECT_TRUE(!none || none->body.empty()) << "an answer from beyond the cut sends nothing";
  auto rest = http->Get(path, from_cut);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->status, 206);
  EXPECT_EQ(static_cast<long long>(rest->body.size()), file.Size - cut) << "the fault used up, the rest";
  // The stand-in counts a body's bytes once its writes return, which may be after the client has them
  // all: the count is read once it has come as far as the bytes received.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (sent() - before < file.Size && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sent() - before, file.Size);
  auto bad = http->Post("/_standin/fault", "original:drop=100", "text/plain");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

// Hostile records come after the account's own files, with ids above the derived ones, raw bytes that
// are not UTF-8 in the answer, and the one small picture behind every original.
TEST_F(StandinTest, HostileRecordsJoinTheFileList) {
  Start({"--hostile-files", "23"});
  const Login login = LogIn();
  const std::vector<FileData> files = List(login).Data.ImgArr;
  ASSERT_GT(files.size(), 23u);
  const std::vector<FileData> hostile(files.end() - 23, files.end());
  std::set<std::string> paths, names;
  for (const FileData& file : hostile) {
    EXPECT_GT(file.FileId, 1LL << 48);
    EXPECT_EQ(file.FileType, 1);
    paths.insert(std::string(file.Path()));
    names.insert(std::string(file.FileName()));
  }
  for (const char* path : {"../../", "a/../../", "..\\..\\", "/tmp/", "hostile/"})
    EXPECT_TRUE(paths.contains(path)) << path;
  EXPECT_TRUE(names.contains(".."));
  EXPECT_TRUE(names.contains(""));
  EXPECT_TRUE(names.contains("../../name-climbs-4.png"));
  EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.size() > 4000; }));
  EXPECT_TRUE(std::any_of(names.begin(), names.end(),
                          [](const std::string& n) { return n.find('\x1b') != std::string::npos; }));
  // The answer itself carries the bytes that are not UTF-8; the client's decoding repairs them.
  auto answer = Http()->Post("/mobile/Manage/getOssAllFile",
                             {{"CUSTOMER-ID", std::to_string(login.customer_id)}, {"TOKEN", login.token}}, "",
                             "application/x-www-form-urlencoded");
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->body.find("bad-\xff\xfe/"), std::string::npos);
  const std::optional<std::string> first = Download(temp_, hostile.front().OriUrl());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Download(temp_, hostile.back().OriUrl()), first);
  EXPECT_EQ(first->size(), static_cast<size_t>(hostile.front().Size));
}

// Generated folders come behind every other file, in the order given, each picture named by its number
// and served with the one small picture; an id past the last generated one is no file.
TEST_F(StandinTest, GeneratedFoldersJoinTheFileList) {
  Start({"--generated-files", "big=5", "--generated-files", ".=2", "--generated-files=a/b=1"});
  const Login login = LogIn();
  const client::RetFileList list = List(login);
  const std::vector<FileData>& files = list.Data.ImgArr;
  ASSERT_GT(files.size(), 8u);
  const std::vector<FileData> generated(files.end() - 8, files.end());
  const char* const expected[][2] = {{"big/", "pic-1.png"}, {"big/", "pic-2.png"}, {"big/", "pic-3.png"},
                                     {"big/", "pic-4.png"}, {"big/", "pic-5.png"}, {"./", "pic-1.png"},
                                     {"./", "pic-2.png"},   {"a/b/", "pic-1.png"}};
  std::set<std::int64_t> ids, uploads;
  long long sizes = 0;
  for (size_t i = 0; i < generated.size(); ++i) {
    const FileData& file = generated[i];
    SCOPED_TRACE(std::string(file.Path()) + std::string(file.FileName()));
    EXPECT_EQ(file.Path(), expected[i][0]);
    EXPECT_EQ(file.FileName(), expected[i][1]);
    EXPECT_GT(file.FileId, 1LL << 49);
    EXPECT_EQ(file.FileType, 1);
    EXPECT_EQ(file.Ext(), "png");
    EXPECT_EQ(file.Width, 24);
    EXPECT_EQ(file.Height, 16);
    EXPECT_FALSE(file.FileExpireTime().empty());
    ids.insert(file.FileId);
    uploads.insert(file.UploadId);
    sizes += file.Size;
  }
  EXPECT_EQ(ids.size(), 8u) << "every generated file has an id of its own";
  EXPECT_EQ(uploads.size(), 3u) << "one upload a folder";
  long long total = 0;
  for (const FileData& file : files) total += file.Size;
  EXPECT_EQ(list.Data.Size, std::to_string(total)) << "the generated pictures count in the account's size";
  EXPECT_GT(sizes, 0);

  const std::optional<std::string> first = Download(temp_, generated.front().OriUrl());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), static_cast<size_t>(generated.front().Size));
  EXPECT_EQ(first->substr(1, 3), "PNG");
  EXPECT_EQ(Download(temp_, generated.back().ThumbUrl()), first);
  EXPECT_EQ(Http()->Get("/files/original/" + std::to_string(generated.back().FileId + 1)).value().status, 404);
}

TEST_F(StandinTest, FaultsFromTheCommandLine) {
  // Both spellings of the option are used, with a separate value and with an equals sign, and the
  // two faults must be in force together.
  Start({"--fault", "qrcode:status=500#1", "--fault=thumb:expired"});
  // Not NewCode, which would fail the test on the 500. This request uses up the fault, so the
  // NewCode below succeeds.
  tool::Result<client::RetQrcode> failed = client::DecodeQrcodeAnswer(client::RequestLoginQrcode());
  EXPECT_EQ(failed.value.Code, 500);
  EXPECT_EQ(NewCode().Code, 200);
  // An uncounted fault stays in force. It answers 403 whatever the id is, so no real file is
  // needed here.
  EXPECT_EQ(Http()->Get("/files/thumb/1").value().status, 403);
}

TEST_F(StandinTest, HttpsWithThePrintedAuthority) {
  Start({"--https", "--auto-confirm", "0"});
  ASSERT_EQ(standin_->url().rfind("https://", 0), 0u);
  ASSERT_FALSE(standin_->ca_file().empty());
  EXPECT_EQ(client::RequestLoginQrcode(), "") << "the made-up authority is not trusted unless handed over";

  setenv("VOSTREL_EXTRA_CA_FILE", standin_->ca_file().c_str(), 1);
  client::RetQrcode code = NewCode();
  ASSERT_EQ(code.Data.ScanUrl.rfind("https://", 0), 0u);
  client::RetLogin login = Query(code.Data.LoginKey);
  ASSERT_EQ(login.Data.Status, 2);
  client::RetFileList list = List({login.Data.CustomerId, login.Data.Token});
  ASSERT_EQ(list.Code, 200);
  ASSERT_FALSE(list.Data.ImgArr.empty());
  const FileData& file = list.Data.ImgArr[0];
  ASSERT_EQ(file.OriUrl().rfind("https://", 0), 0u);
  std::string local = standin_->pictures() + "/" + (file.Path() == "./" ? std::string() : std::string(file.Path())) + std::string(file.FileName());
  EXPECT_EQ(Download(temp_, file.OriUrl()), testkit::ReadFileText(local));
}

TEST_F(StandinTest, EndsCleanlyOnSignalsEvenDuringADelay) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    // The delay of 600000 ms is ten minutes, so a process that waited for it to end could not meet
    // the five seconds allowed below.
    Start({"--fault", "login:delay=600000"});
    std::thread poll([] { (void)client::QueryLoginResult("AnyKey"); });
    // Makes sure that the signal arrives while the request is being held. It must be an EXPECT: an
    // ASSERT would leave the function with the thread still joinable, and its destructor would
    // then end the whole program.
    EXPECT_TRUE(standin_->WaitForLine("fault login: delay", 10s))
        << ::testing::PrintToString(standin_->Lines());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(standin_->Stop(signal), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The request returns once the process is gone and its connection closes, so the join comes
    // after Stop.
    poll.join();
  }
}


// The length of the queue of connections not yet accepted on the loopback port `port`, as `ss` reports
// it for the listening socket (its Send-Q); -1 when no socket listens there.
int ListenQueueOf(int port) {
  const std::string command = "ss -ltnH 'sport = :" + std::to_string(port) + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  if (!read) return -1;
  std::istringstream fields(line);
  std::string state;
  int waiting = 0, queue = -1;
  fields >> state >> waiting >> queue;
  return state == "LISTEN" ? queue : -1;
}

// A client that opens several connections at once (parallel transfers, a page's images) must find
// room in the queue: with cpp-httplib's default of 5, some of its SYNs were dropped and retried a
// second later.
TEST_F(StandinTest, ServersQueueManyConnectionsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  const std::string port = standin_->url().substr(standin_->url().rfind(':') + 1);
  EXPECT_GE(ListenQueueOf(std::stoi(port)), 128) << "the stand-in";

  testkit::LoopbackServer server;
  ASSERT_TRUE(server.Start().ok());
  EXPECT_GE(ListenQueueOf(server.port()), 128) << "the test kit's loopback server";
}

}  // namespace
}  // namespace standin_test
