#include "client/cloud/cloud_post.h"

#include "tool/log.h"
#include "tool/settings.h"

namespace client {
namespace {

// The answer's text; on failure the empty text the callers expect, after the reason is logged. Neither
// headers nor body go into the log: they carry the login key and the token.
std::string AnswerOrEmpty(const std::string& api, tool::Result<std::string> answer, bool logged = false) {
  if (answer.ok()) return std::move(answer.value);
  if (!logged) tool::Log("cloud request " + api + " failed: ", answer.status.text());
  return {};
}

}  // namespace

std::string JsonPost(const std::string& api, const nlohmann::json& data) {
  return AnswerOrEmpty(api, JsonPostAnswer(api, data), true);
}

tool::Result<std::string> JsonPostAnswer(const std::string& api, const nlohmann::json& data) {
  tool::Result<std::string> answer =
      tool::Post(tool::settings::CloudBaseUrl() + api, data, {{"Content-Type", "application/json"}}, {});
  if (!answer.ok()) tool::Log("cloud request " + api + " failed: ", answer.status.text());
  return answer;
}

std::string FormPost(const std::string& api, const nlohmann::json& data, tool::HeaderTable& headers) {
  headers["Content-Type"] = "application/x-www-form-urlencoded";
  return AnswerOrEmpty(api, tool::Post(tool::settings::CloudBaseUrl() + api, data, headers, {}));
}

tool::Status FormPostStreamed(const std::string& api, tool::HeaderTable& headers, const tool::AnswerSink& sink) {
  headers["Content-Type"] = "application/x-www-form-urlencoded";
  tool::Status status = tool::PostStreamed(tool::settings::CloudBaseUrl() + api, nlohmann::json(), headers, {}, sink);
  if (!status.ok()) tool::Log("cloud request " + api + " failed: ", status.text());
  return status;
}

tool::Result<std::string> FormPostAnswer(const std::string& api, tool::HeaderTable& headers) {
  headers["Content-Type"] = "application/x-www-form-urlencoded";
  tool::Result<std::string> answer =
      tool::Post(tool::settings::CloudBaseUrl() + api, nlohmann::json(), headers, {});
  if (!answer.ok()) tool::Log("cloud request " + api + " failed: ", answer.status.text());
  return answer;
}

}  // namespace client
