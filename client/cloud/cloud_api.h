// The cloud service's calls: the login QR code, the QR image, the login result and the full file list.
// Every call is one POST to the service's base URL (tool::settings::CloudBaseUrl(), overridden by
// $VOSTREL_CLOUD_URL) within five seconds, and returns the answer's text, whatever the HTTP status. A call
// that gets no answer (no connection, TLS failure, time limit) logs why and returns the empty text, which
// does not decode. The client makes no retries. All routines may run on any thread, several at once; none
// keeps state. Make the calls from background tasks: each may block for up to five seconds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/cloud/cloud_records.h"
#include "tool/status.h"

namespace client {

// Asks for a new login QR code: a JSON post of {"random": <32 fresh letters and digits>} to
// "/index/pc/getLoginQrcode". Decode the answer with DecodeQrcodeAnswer.
std::string RequestLoginQrcode();

// The URL of the QR image for `scan_url`: the base URL, "/index/tools/qrcode?data=" and `scan_url` as a
// query component (a space becomes "+", "&" "%26", "/" "%2F"). The window fetches it itself.
std::string QrcodeImageUrl(std::string_view scan_url);

// Asks for the state of the login under `loginKey`: a JSON post of {"login_key": loginKey} to
// "/index/pc/queryLoginRes". Decode the answer with DecodeLoginAnswer.
std::string QueryLoginResult(const std::string& loginKey);

// The two login calls, telling an answer that arrived (even an empty one) from none at all.
tool::Result<std::string> RequestLoginQrcodeAnswer();
tool::Result<std::string> QueryLoginResultAnswer(const std::string& loginKey);

// Asks for the customer's full file list: a form post with an empty body to
// "/mobile/Manage/getOssAllFile?path=[""]&filearray=1&all=1" (path: a JSON list holding the root; the
// query goes out exactly so), with the headers CUSTOMER-ID (`customerId` in decimal) and TOKEN (`token`).
// The answer can be tens of megabytes. Decode it with DecodeFileListAnswerReleasing.
std::string RequestFileList(std::int64_t customerId, const std::string& token);
// The same, telling an answer that arrived (even an empty one) from none at all, whose status says why.
tool::Result<std::string> RequestFileListAnswer(std::int64_t customerId, const std::string& token);

// Decode an answer by the lenient rules (tool/json.h). On failure the record holds what could be decoded
// and the status the decoder's text; an empty or non-JSON answer decodes to an empty record.
tool::Result<RetQrcode> DecodeQrcodeAnswer(std::string_view answer);
tool::Result<RetLogin> DecodeLoginAnswer(std::string_view answer);
tool::Result<RetFileList> DecodeFileListAnswer(std::string_view answer);
// As DecodeFileListAnswer, emptying `answer` (its memory given back) as soon as it is parsed, before the
// records are made, so that a list of tens of megabytes is never held twice. An answer that cannot be
// parsed is left as it was.
tool::Result<RetFileList> DecodeFileListAnswerReleasing(std::string& answer);

}  // namespace client
