// The two ways the cloud service is called: a JSON post and a form post to the service's base URL
// (tool::settings::CloudBaseUrl()) followed by an API path. Both may be called from any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "tool/http.h"

namespace client {

// Posts `data` as JSON to the base URL followed by `api` (tool::Post). Returns the answer's text, or the
// empty text on any failure, which is logged here with its reason.
std::string JsonPost(const std::string& api, const nlohmann::json& data);
// The same, telling an answer that arrived (even an empty one) from none at all (no connection, TLS
// failure, time limit; logged here with its reason).
tool::Result<std::string> JsonPostAnswer(const std::string& api, const nlohmann::json& data);

// Sets "Content-Type" to "application/x-www-form-urlencoded" in `headers` and posts an empty body with
// them to the base URL followed by `api`; `data` is not sent. Returns the answer's text, or the empty
// text on any failure, which is logged here with its reason.
std::string FormPost(const std::string& api, const nlohmann::json& data, tool::HeaderTable& headers);
// As FormPost, handing the answer's body to `sink` piece by piece as it arrives (tool::PostStreamed).
// Fails when no answer arrived, which is logged here with its reason.
tool::Status FormPostStreamed(const std::string& api, tool::HeaderTable& headers, const tool::AnswerSink& sink);
// The same, telling an answer that arrived (even an empty one) from none at all, whose status says
// why (logged here with its reason).
tool::Result<std::string> FormPostAnswer(const std::string& api, tool::HeaderTable& headers);

}  // namespace client
