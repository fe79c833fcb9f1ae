#include "client/cloud/cloud_api.h"

#include <nlohmann/json.hpp>

#include "client/cloud/cloud_post.h"
#include "tool/env_number.h"
#include "tool/files.h"
#include "tool/http.h"
#include "tool/json_stream.h"
#include "tool/log.h"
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
constexpr std::uint64_t kDefaultMaxRecords = 5000000;

tool::HeaderTable FileListHeaders(std::int64_t customerId, const std::string& token) {
  return {{"CUSTOMER-ID", std::to_string(customerId)}, {"TOKEN", token}};
}

}  // namespace

std::string RequestLoginQrcode() {
  return JsonPost(kQrcodePath, nlohmann::json{{"random", tool::RandChar(kRandomLength)}});
}

std::string QrcodeImageUrl(std::string_view scan_url) {
  // Only scan_url is escaped, so an "&" inside it stays part of the "data" value instead of
  // starting a second parameter.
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
  tool::HeaderTable headers = FileListHeaders(customerId, token);
  return FormPost(kFileListPath, nlohmann::json(), headers);
}

std::uint64_t FileListMaxRecords() {
  return tool::NumberFromEnv("VOSTREL_LIST_MAX_RECORDS", 1).value_or(kDefaultMaxRecords);
}

FileListFetch FetchFileList(std::int64_t customerId, const std::string& token) {
  FileListFetch fetch;
  const tool::JsonStreamLimits limits{FileListMaxRecords(), kFileListMaxRecordBytes};
  tool::JsonStreamDecoder decoder(fetch.list.value, limits);
  tool::HeaderTable headers = FileListHeaders(customerId, token);
  const tool::Status posted = FormPostStreamed(kFileListPath, headers, [&](std::string_view piece) {
    if (fetch.head.size() < kFileListHeadBytes) {
      fetch.head.append(piece.substr(0, kFileListHeadBytes - fetch.head.size()));
    }
    // A text that is no JSON is read to its end all the same, so that the log quotes its full length;
    // one past a limit is not.
    return decoder.Feed(piece) || decoder.failure() == tool::JsonStreamFailure::kNotJson;
  });
  fetch.bytes = decoder.bytes();
  fetch.answered = posted.ok() && fetch.bytes > 0;
  fetch.failure = posted.net_failure();
  fetch.list.status = decoder.Finish();
  if (!fetch.answered) {
    // What arrived before the call failed counts as nothing, as RequestFileList gives the empty text.
    fetch.list.value = RetFileList{};
    if (fetch.list.status.ok() || fetch.bytes == 0) fetch.list.status = DecodeFileListAnswer("").status;
    return fetch;
  }
  switch (decoder.failure()) {
    case tool::JsonStreamFailure::kTooManyItems:
      fetch.refusal = "文件列表超出客户端的上限：最多 " + std::to_string(limits.max_items) + " 个文件。";
      break;
    case tool::JsonStreamFailure::kItemTooLarge:
      fetch.refusal = "文件列表中有一个文件的记录超出客户端的上限（" + std::to_string(limits.max_item_bytes) +
                      " 字节）。";
      break;
    default:
      break;
  }
  if (!fetch.refusal.empty()) {
    tool::Log("文件列表被拒绝：" + fetch.refusal + " (" + fetch.list.status.text() + ", " +
              std::to_string(fetch.bytes) + " bytes read)");
  }
  return fetch;
}

std::string QuoteFileListAnswer(const FileListFetch& fetch, std::string (*quote)(std::string_view)) {
  std::string quoted = quote(fetch.head);
  if (fetch.bytes <= fetch.head.size()) return quoted;
  const std::string head_note = " ...[cut, " + std::to_string(fetch.head.size()) + " bytes in all]";
  if (quoted.ends_with(head_note)) quoted.resize(quoted.size() - head_note.size());
  return quoted + " ...[cut, " + std::to_string(fetch.bytes) + " bytes in all]";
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
  tool::Result<RetFileList> result;
  result.status = tool::DecodeJsonInPieces(answer, 0, result.value);
  return result;
}

tool::Result<RetFileList> DecodeFileListAnswerReleasing(std::string& answer) {
  tool::Result<RetFileList> result;
  // Decodes straight into result.value, so the fields filled before an error still reach the
  // caller beside the failed status.
  result.status = tool::DecodeJsonReleasing(answer, result.value);
  return result;
}

}  // namespace client
