// The cloud service calls against a loopback HTTPS service: what the service receives, and how its
// answers decode.
#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "client/cloud/cloud_api.h"
#include "testkit/http_server.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"
#include "testkit/tls_cert.h"
#include "tool/log.h"

namespace {

using client::FileData;

// What the service saw of one request.
struct Received {
  std::string target;  // path and query as sent
  std::string body;
  std::string content_type;
  // Header values come from get_header_value, which gives an empty string for a header that is
  // absent, so a missing header and an empty one look the same here.
  std::string customer_id;
  std::string token;
  // Query parameter after the server's decoding: "path" for the POST endpoints, but "data" for the
  // QR code image endpoint, which reuses this field.
  std::string path_param;
};

// A loopback HTTPS service whose every endpoint records the request and answers with a set text.
class CloudApiTest : public ::testing::Test {
 protected:
  // The order matters: the certificates must exist before the CA variable can name their file and
  // the server can load them, the handlers are registered before Start(), and the server's URL is
  // read only after it has started. Each ASSERT ends the setup early, so later steps don't run on
  // a failed one.
  void SetUp() override {
    tool::Result<testkit::TlsFiles> tls = testkit::MakeTestCertificates(dir_.path());
    ASSERT_TRUE(tls.ok()) << tls.status.text();
    // Held by pointer because the value is only known once the certificates are made; the variable
    // lasts as long as the fixture object.
    ca_env_ = std::make_unique<testkit::ScopedEnv>("VOSTREL_EXTRA_CA_FILE", tls.value.ca_cert);
    server_ = std::make_unique<testkit::LoopbackServer>(tls.value);
    // Runs on the HTTP server's threads while the test body runs on its own, hence the lock around
    // both the record and the reading of answer_.
    const auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      received_.push_back({req.target, req.body, req.get_header_value("Content-Type"),
                           req.get_header_value("Customer-Id"), req.get_header_value("Token"),
                           req.get_param_value("path")});
      // The status stays 200 and the type JSON whatever the text is, so the HTML "error pages" in
      // the tests differ from good answers only in their body.
      res.set_content(answer_, "application/json");
    };
    server_->http().Post("/index/pc/getLoginQrcode", record);
    server_->http().Post("/index/pc/queryLoginRes", record);
    server_->http().Post("/mobile/Manage/getOssAllFile", record);
    // The image endpoint ignores answer_ and returns a fixed body; it records only the target and
    // the decoded "data" parameter.
    server_->http().Get("/index/tools/qrcode", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      received_.push_back({req.target, "", "", "", "", req.get_param_value("data")});
      res.set_content("PNG", "image/png");
    });
    ASSERT_TRUE(server_->Start().ok());
    url_env_ = std::make_unique<testkit::ScopedEnv>("VOSTREL_CLOUD_URL", server_->Url());
  }

  // The text stays in force for every later request until the next call, so two requests in a row
  // get identical answers.
  void Answer(std::string text) {
    std::lock_guard lock(mu_);
    answer_ = std::move(text);
  }

  // The only request the service has seen.
  Received Only() {
    std::lock_guard lock(mu_);
    // EXPECT and not ASSERT, because ASSERT can only be used in functions returning void. The test
    // therefore goes on after a wrong count, and the line below avoids calling back() on an empty
    // vector.
    EXPECT_EQ(received_.size(), 1u);
    return received_.empty() ? Received{} : received_.back();
  }

  // Returns a copy made under the lock, so a test can walk through it while the server might still
  // add records.
  std::vector<Received> All() {
    std::lock_guard lock(mu_);
    return received_;
  }

  // Declared first and so destroyed last: the folder with the PEM files outlasts the server and
  // the variable that refer to them.
  testkit::TempDir dir_;
  std::unique_ptr<testkit::ScopedEnv> ca_env_;
  std::unique_ptr<testkit::LoopbackServer> server_;
  std::unique_ptr<testkit::ScopedEnv> url_env_;

  std::mutex mu_;
  std::string answer_;              // guarded by mu_
  std::vector<Received> received_;  // guarded by mu_
};

bool IsAlphanumeric(const std::string& text) {
  // The unsigned type matters: isalnum is undefined for negative values, which a plain char holds
  // for UTF-8 bytes on many platforms. Empty text passes, so callers must check the length
  // themselves.
  for (unsigned char c : text) {
    if (!std::isalnum(c)) return false;
  }
  return true;
}

TEST_F(CloudApiTest, LoginQrcodeSendsAFreshRandomTextAndDecodesCapitalKeys) {
  Answer(R"({"CODE":200,"MSG":"OK","DATA":{"LOGIN_KEY":"key-1","SCAN_URL":"https://m.example/s?k=1"}})");
  const std::string first = client::RequestLoginQrcode();
  const std::string second = client::RequestLoginQrcode();

  const tool::Result<client::RetQrcode> answer = client::DecodeQrcodeAnswer(first);
  ASSERT_TRUE(answer.ok()) << answer.status.text();
  EXPECT_EQ(answer.value.Code, 200);
  EXPECT_EQ(answer.value.Msg, "OK");
  EXPECT_EQ(answer.value.Data.LoginKey, "key-1");
  EXPECT_EQ(answer.value.Data.ScanUrl, "https://m.example/s?k=1");
  // The service gave the same text twice and the call returns the body as received, so any
  // difference between the two requests below comes from the client alone.
  EXPECT_EQ(second, first);

  const std::vector<Received> seen = All();
  ASSERT_EQ(seen.size(), 2u);
  std::vector<std::string> randoms;
  for (const Received& request : seen) {
    EXPECT_EQ(request.target, "/index/pc/getLoginQrcode");
    EXPECT_EQ(request.content_type, "application/json");
    const nlohmann::json body = nlohmann::json::parse(request.body);
    ASSERT_TRUE(body.is_object());
    // Exactly one key may be sent. These checks are ASSERTs because at("random") below would throw
    // if the body had another shape.
    ASSERT_EQ(body.size(), 1u) << request.body;
    const std::string random = body.at("random").get<std::string>();
    EXPECT_EQ(random.size(), 32u);
    EXPECT_TRUE(IsAlphanumeric(random)) << random;
    randoms.push_back(random);
  }
  EXPECT_NE(randoms[0], randoms[1]);
}

TEST_F(CloudApiTest, QrcodeImageUrlCarriesTheScanTextAsOneQueryComponent) {
  // Holds characters with a meaning in a URL. Left raw, "&c=/d" would become a second parameter;
  // encoded, "&" is %26, "=" is %3D, "/" is %2F and the space is "+".
  const std::string scan_url = "https://m.example/scan?k=a b&c=/d";
  const std::string url = client::QrcodeImageUrl(scan_url);
  EXPECT_EQ(url,
            server_->Url("/index/tools/qrcode?data=https%3A%2F%2Fm.example%2Fscan%3Fk%3Da+b%26c%3D%2Fd"));

  // The service reads back exactly the scan text. (The test server leaves "+" undecoded, where a
  // form-aware service turns it into a space.)
  httplib::Client fetch(server_->Url());
  // This client is the test's own, so it must be told about the test authority itself. SetUp has
  // set the variable, so getenv does not return null here.
  fetch.set_ca_cert_path(std::getenv("VOSTREL_EXTRA_CA_FILE"));
  // Get() wants a path and query, so the scheme, host and port are cut off the front of the full
  // URL.
  const httplib::Result result = fetch.Get(url.substr(server_->Url().size()));
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  EXPECT_EQ(result->status, 200);
  std::string data = Only().path_param;
  // The scan text has no plus sign of its own, so each "+" here stands for a space.
  std::replace(data.begin(), data.end(), '+', ' ');
  EXPECT_EQ(data, scan_url);
}

TEST_F(CloudApiTest, LoginResultSendsTheKeyUnchanged) {
  // The customer id is 2^53 + 1, the first whole number a double cannot hold: decoding through
  // floating point would give 9007199254740992. The keys mix capitals with ordinary case, and the
  // token holds characters that must come back unchanged.
  Answer(R"({"Code":200,"Msg":"","Data":{"STATUS":2,"CUSTOMER-ID":9007199254740993,"TOKEN":"t<k>&",)"
         R"("LOGIN_TIME":"2021-06-09 09:26:53","SCAN_TIME":"2021-06-09 09:26:50"}})");
  const std::string key = "k<1>&\"2\" 二";
  const tool::Result<client::RetLogin> answer = client::DecodeLoginAnswer(client::QueryLoginResult(key));
  ASSERT_TRUE(answer.ok()) << answer.status.text();
  EXPECT_EQ(answer.value.Code, 200);
  EXPECT_EQ(answer.value.Data.Status, 2);
  EXPECT_EQ(answer.value.Data.CustomerId, 9007199254740993);
  EXPECT_EQ(answer.value.Data.Token, "t<k>&");
  EXPECT_EQ(answer.value.Data.LoginTime, "2021-06-09 09:26:53");
  EXPECT_EQ(answer.value.Data.ScanTime, "2021-06-09 09:26:50");

  const Received request = Only();
  EXPECT_EQ(request.target, "/index/pc/queryLoginRes");
  EXPECT_EQ(request.content_type, "application/json");
  EXPECT_EQ(request.body, R"({"login_key":"k\u003c1\u003e\u0026\"2\" 二"})");
  EXPECT_EQ(nlohmann::json::parse(request.body).at("login_key"), key);
}

TEST_F(CloudApiTest, LoginResultStatesDecode) {
  // The expected status is 0 both when the service sends 0 and when "data" is null or a list, so
  // the code and message are what tell these cases apart.
  struct Case {
    const char* answer;
    std::int64_t code;
    std::int64_t status;
    std::string msg;
  };
  const Case cases[] = {
      {R"({"code":200,"msg":"","data":{"status":1}})", 200, 1, ""},
      {R"({"code":200,"msg":"","data":{"status":0,"customer-id":0,"token":""}})", 200, 0, ""},
      {R"({"code":100,"msg":"二维码已过期","data":null})", 100, 0, "二维码已过期"},
      {R"({"code":500,"msg":"登录失败","data":[]})", 500, 0, "登录失败"},  // "data" of a strange type
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Answer(c.answer);
    // Whether the decoder reports success is not checked here, only that the code, status and
    // message are filled in, even when "data" has an unexpected type.
    const tool::Result<client::RetLogin> answer = client::DecodeLoginAnswer(client::QueryLoginResult("k"));
    EXPECT_EQ(answer.value.Code, c.code);
    EXPECT_EQ(answer.value.Data.Status, c.status);
    EXPECT_EQ(answer.value.Msg, c.msg);
  }
}

TEST_F(CloudApiTest, FileListSendsTheFixedQueryAndTheLoginHeaders) {
  Answer(R"({"code":200,"msg":"","data":{"size":"0","ImgArr":[]}})");
  const tool::Result<client::RetFileList> answer =
      client::DecodeFileListAnswer(client::RequestFileList(9007199254740993, "tok en/+="));
  ASSERT_TRUE(answer.ok()) << answer.status.text();
  EXPECT_EQ(answer.value.Code, 200);

  const Received request = Only();
  // The query leaves exactly as written, brackets and quotes raw, and reads back as a JSON list.
  EXPECT_EQ(request.target, R"(/mobile/Manage/getOssAllFile?path=[""]&filearray=1&all=1)");
  // The server's decoded view of the parameter: a JSON list holding one empty string.
  EXPECT_EQ(request.path_param, R"([""])");
  EXPECT_EQ(request.content_type, "application/x-www-form-urlencoded");
  // The parameters travel in the query, so the POST body is empty although the content type is
  // that of a form.
  EXPECT_EQ(request.body, "");
  EXPECT_EQ(request.customer_id, "9007199254740993");
  // Header values are not URL-encoded: the space, "/", "+" and "=" arrive as given.
  EXPECT_EQ(request.token, "tok en/+=");
}

TEST_F(CloudApiTest, FileListRefusesATokenThatWouldAddHeaders) {
  Answer(R"({"code":200})");
  // The CR LF would end the Token header and turn the rest into a header of its own. The call
  // returns empty text, just as when the service gives no answer.
  EXPECT_EQ(client::RequestFileList(1, "t\r\nX-Injected: 1"), "");
  // Nothing reached the service, so the refusal happens in the client before sending, not in the
  // server's parsing.
  EXPECT_TRUE(All().empty());
}

FileData File(std::int64_t id, std::string name, std::string path) {
  FileData file;
  file.UploadId = 5;
  file.FileId = id;
  file.SetFileName(std::move(name));
  file.FileType = 1;
  file.SetPath(std::move(path));
  return file;
}

MATCHER_P(SameFile, expected, "") {
  return arg.UploadId == expected.UploadId && arg.FileId == expected.FileId &&
         arg.FileName() == expected.FileName() && arg.FileType == expected.FileType &&
         arg.Path() == expected.Path() && arg.TempFile().empty() && arg.K == 0;
}

TEST_F(CloudApiTest, FileListAnswersDecodeLeniently) {
  const std::vector<FileData> two_files = {File(1, "root.jpg", "./"), File(2, "deep.jpg", "a/b/")};
  struct Case {
    const char* name;
    std::string answer;
    // Separate from the code: with "size" sent as a number, decoding reports a failure, yet the
    // code is still 200 and both files are read.
    bool ok;
    std::int64_t code;
    std::vector<FileData> files;
  };
  const std::string files_json =
      R"([{"upload_id":5,"file_id":1,"file_name":"root.jpg","file_type":1,"path":"./"},)"
      R"({"upload_id":5,"file_id":2,"file_name":"deep.jpg","file_type":1,"path":"a/b/"}])";
  const Case cases[] = {
      {"list under its field name",
       R"({"code":200,"msg":"","data":{"size":"2","ImgArr":)" + files_json + "}}", true, 200, two_files},
      {"list key in lower case", R"({"code":200,"msg":"","data":{"size":"2","imgarr":)" + files_json + "}}",
       true, 200, two_files},
      {"keys in capitals",
       R"({"CODE":200,"MSG":"","DATA":{"SIZE":"1","IMGARR":[{"UPLOAD_ID":5,"FILE_ID":1,"FILE_NAME":"root.jpg",)"
       R"("FILE_TYPE":1,"PATH":"./"}]}})",
       true,
       200,
       {two_files[0]}},
      {"size as a number: a failure, yet the list and code are read",
       R"({"code":200,"msg":"","data":{"size":2,"imgarr":)" + files_json + "}}", false, 200, two_files},
      {"keys named like the client's own fields stay unread",
       R"({"code":200,"data":{"imgarr":[{"upload_id":5,"file_id":1,"file_name":"root.jpg","file_type":1,)"
       R"("path":"./","TempFile":"/etc/passwd","tempfile":"x","K":7,"k":8}]}})",
       true,
       200,
       {two_files[0]}},
      {"an error code", R"({"code":401,"msg":"token expired","data":null})", true, 401, {}},
      {"an HTML error page", "<html><body>502 Bad Gateway</body></html>", false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.answer);
    const tool::Result<client::RetFileList> answer =
        client::DecodeFileListAnswer(client::RequestFileList(1, "t"));
    EXPECT_EQ(answer.ok(), c.ok) << answer.status.text();
    if (!c.ok) {
      EXPECT_FALSE(answer.status.text().empty());
    }
    EXPECT_EQ(answer.value.Code, c.code);
    // Must be an ASSERT: the loop below indexes the decoded list by the expected length and would
    // run past the end of a shorter one.
    ASSERT_EQ(answer.value.Data.ImgArr.size(), c.files.size());
    for (size_t i = 0; i < c.files.size(); ++i)
      EXPECT_THAT(answer.value.Data.ImgArr[i], SameFile(c.files[i]));
  }
}

TEST_F(CloudApiTest, AllFieldsOfAFileDecode) {
  Answer(R"({"code":200,"msg":"ok","data":{"size":"1","ImgArr":[{"upload_id":77,"down_url":"https://d/1",)"
         R"("ext":"jpg","file_expire_time":"2021-07-09 09:26:53","file_id":123,"file_name":"照片.jpg",)"
         R"("file_type":1,"ori_url":"https://o/1.jpg","size":2048,"width":800,"height":600,)"
         R"("start_time":"2021-06-09 09:26:53","thumb_url":"https://t/1.jpg","path":"假期/海边/"}]}})");
  const tool::Result<client::RetFileList> answer =
      client::DecodeFileListAnswer(client::RequestFileList(1, "t"));
  ASSERT_TRUE(answer.ok()) << answer.status.text();
  EXPECT_EQ(answer.value.Msg, "ok");
  EXPECT_EQ(answer.value.Data.Size, "1");
  ASSERT_EQ(answer.value.Data.ImgArr.size(), 1u);
  const FileData& file = answer.value.Data.ImgArr[0];
  EXPECT_EQ(file.UploadId, 77);
  EXPECT_EQ(file.DownUrl(), "https://d/1");
  EXPECT_EQ(file.Ext(), "jpg");
  EXPECT_EQ(file.FileExpireTime(), "2021-07-09 09:26:53");
  EXPECT_EQ(file.FileId, 123);
  EXPECT_EQ(file.FileName(), "照片.jpg");
  EXPECT_EQ(file.FileType, 1);
  EXPECT_EQ(file.OriUrl(), "https://o/1.jpg");
  EXPECT_EQ(file.Size, 2048);
  EXPECT_EQ(file.Width, 800);
  EXPECT_EQ(file.Height, 600);
  EXPECT_EQ(file.StartTime(), "2021-06-09 09:26:53");
  EXPECT_EQ(file.ThumbUrl(), "https://t/1.jpg");
  EXPECT_EQ(file.Path(), "假期/海边/");
}

TEST_F(CloudApiTest, AServiceThatIsDownGivesEmptyAnswersThatDoNotDecode) {
  server_->Stop();  // nothing listens on the port any more

  // VOSTREL_CLOUD_URL still names the stopped server, so each call fails to connect and returns
  // empty text rather than throwing.
  const std::string qrcode = client::RequestLoginQrcode();
  const std::string login = client::QueryLoginResult("k");
  const std::string list = client::RequestFileList(1, "t");
  EXPECT_EQ(qrcode, "");
  EXPECT_EQ(login, "");
  EXPECT_EQ(list, "");

  // Decoding empty text must fail with a reason and leave the value at its defaults, so a caller
  // reading Code without checking the status sees 0 and not 200.
  const tool::Result<client::RetQrcode> qrcode_answer = client::DecodeQrcodeAnswer(qrcode);
  EXPECT_FALSE(qrcode_answer.ok());
  EXPECT_FALSE(qrcode_answer.status.text().empty());
  EXPECT_EQ(qrcode_answer.value.Code, 0);
  const tool::Result<client::RetLogin> login_answer = client::DecodeLoginAnswer(login);
  EXPECT_FALSE(login_answer.ok());
  EXPECT_EQ(login_answer.value.Code, 0);
  const tool::Result<client::RetFileList> list_answer = client::DecodeFileListAnswer(list);
  EXPECT_FALSE(list_answer.ok());
  EXPECT_TRUE(list_answer.value.Data.ImgArr.empty());
}

// Lines of the log file `path` that hold `text`.
int LinesWith(const std::string& path, const std::string& text) {
  const std::string log = testkit::ReadFileText(path);
  int count = 0;
  // Counts matches, not lines, so text found twice on one line counts as two. The search resumes
  // after each match; `text` must not be empty, or it would find the same place forever.
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

// A call that gets no answer is logged once, by the post, with its reason; never with the key or token
// it carried. An answer, even an error page, is no failure of the post.
TEST_F(CloudApiTest, AFailedCallIsLoggedOnceWithItsReasonAndNoSecret) {
  const std::string answered_log = dir_.Sub("answered.log");
  ASSERT_TRUE(tool::InitLog(answered_log));
  Answer("<html>502</html>");
  // The call hands back the page as it came; judging it is left to the decoder.
  EXPECT_EQ(client::QueryLoginResult("k"), "<html>502</html>");
  EXPECT_EQ(LinesWith(answered_log, "cloud request "), 0);

  server_->Stop();
  struct Case {
    const char* name;
    // A plain function pointer, which only lambdas without captures convert to. That is why each
    // secret is written out twice, in the call and in `secret`; the two must stay in step.
    std::string (*call)();
    const char* api;
    const char* secret;
  } cases[] = {
      {"login result", [] { return client::QueryLoginResult("secret-key-1"); }, "/index/pc/queryLoginRes",
       "secret-key-1"},
      {"file list", [] { return client::RequestFileList(1, "secret-token-2"); },
       "/mobile/Manage/getOssAllFile?path=[\"\"]&filearray=1&all=1", "secret-token-2"},
      {"file list, token refused", [] { return client::RequestFileList(1, "t\r\nX-Secret: token-3"); },
       "/mobile/Manage/getOssAllFile?path=[\"\"]&filearray=1&all=1", "token-3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log file for each case, so the counts below start at zero and cannot include lines
    // of an earlier case.
    const std::string log = dir_.Sub(std::string(c.name) + ".log");
    ASSERT_TRUE(tool::InitLog(log));
    EXPECT_EQ(c.call(), "");
    // The first count catches any extra failure line, the second checks that the one line names
    // the right call. The refused token is held to this too, although its request would not be
    // sent even with the server up.
    EXPECT_EQ(LinesWith(log, "cloud request "), 1) << testkit::ReadFileText(log);
    EXPECT_EQ(LinesWith(log, std::string("cloud request ") + c.api + " failed: "), 1);
    EXPECT_EQ(LinesWith(log, c.secret), 0);
  }
}

}  // namespace
