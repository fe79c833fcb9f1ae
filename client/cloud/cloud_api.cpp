#include "client/cloud/cloud_api.h"

#include <nlohmann/json.hpp>

#include "client/cloud/cloud_post.h"
#include "tool/files.h"
#include "tool/http.h"
#include "tool/settings.h"

namespace client {
namespace {

constexpr int kRandomLength = 32;
constexpr char kQrcodePath[] = "/index/pc/getLoginQrcode";
constexpr char kQrcodeImagePath[] = "/index/tools/qrcode?data=";
constexpr char kLoginResultPath[] = "/index/pc/queryLoginRes";
// The root folder's list with every file below it. The service reads `path` as a JSON list; the query
// goes out raw, as the service has always received it (HTTP client libraries pass it unchanged).
constexpr char kFileListPath[] = "/mobile/Manage/getOssAllFile?path=[\"\"]&filearray=1&all=1";

}  // namespace

std::string RequestLoginQrcode() {
  return JsonPost(kQrcodePath, nlohmann::json{{"random", tool::RandChar(kRandomLength)}});
}

std::string QrcodeImageUrl(std::string_view scan_url) {
  return tool::settings::CloudBaseUrl() + kQrcodeImagePath + tool::QueryEscape(scan_url);
}

std::string QueryLoginResult(const std::string& loginKey) {
  return JsonPost(kLoginResultPath, nlohmann::json{{"login_key", loginKey}});
}

tool::Result<std::string> RequestLoginQrcodeAnswer() {
  return JsonPostAnswer(kQrcodePath, nlohmann::json{{"random", tool::RandChar(kRandomLength)}});
}

tool::Result<std::string> QueryLoginResultAnswer(const std::string& loginKey) {
  return JsonPostAnswer(kLoginResultPath, nlohmann::json{{"login_key", loginKey}});
}

std::string RequestFileList(std::int64_t customerId, const std::string& token) {
  tool::HeaderTable headers{{"CUSTOMER-ID", std::to_string(customerId)}, {"TOKEN", token}};
  return FormPost(kFileListPath, nlohmann::json(), headers);
}

tool::Result<std::string> RequestFileListAnswer(std::int64_t customerId, const std::string& token) {
  tool::HeaderTable headers{{"CUSTOMER-ID", std::to_string(customerId)}, {"TOKEN", token}};
  return FormPostAnswer(kFileListPath, headers);
}

tool::Result<RetQrcode> DecodeQrcodeAnswer(std::string_view answer) {
  return tool::DecodeJson<RetQrcode>(answer);
}

tool::Result<RetLogin> DecodeLoginAnswer(std::string_view answer) {
  return tool::DecodeJson<RetLogin>(answer);
}

tool::Result<RetFileList> DecodeFileListAnswer(std::string_view answer) {
  return tool::DecodeJson<RetFileList>(answer);
}

tool::Result<RetFileList> DecodeFileListAnswerReleasing(std::string& answer) {
  tool::Result<RetFileList> result;
  result.status = tool::DecodeJsonReleasing(answer, result.value);
  return result;
}

}  // namespace client
