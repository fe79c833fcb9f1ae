// The cloud service's calls: the login QR code, the QR image, the login result and the full file list.
// Every call is one POST to the service's base URL (tool::settings::CloudBaseUrl(), overridden by
// $VOSTREL_CLOUD_URL) within five seconds, and returns the answer's text, whatever the HTTP status. A call
// that gets no answer (no connection, TLS failure, time limit) logs why and returns the empty text, which
// does not decode. The client makes no retries. All routines may run on any thread, several at once; none
// keeps state. Make the calls from background tasks: each may block for up to five seconds.
#pragma once

#include <cstddef>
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

// The most files a file list may hold: 5,000,000, or $VOSTREL_LIST_MAX_RECORDS (a whole number of at
// least 1, for tests). A list of more is refused whole.
std::uint64_t FileListMaxRecords();
// The most bytes of JSON one file of the list may take. A record of the service takes about 500 bytes
// with its links signed the way CDNs sign them, and one with names and a path of 4 KB each and its
// links about 10 KB: 64 KiB leaves room for far longer ones, while a list that runs on inside one record
// is refused before it holds more than that.
inline constexpr std::size_t kFileListMaxRecordBytes = 64 * 1024;
// How much of the answer's start a FileListFetch keeps for the log's quote of a failing answer.
inline constexpr std::size_t kFileListHeadBytes = 64 * 1024;

// The file list as it arrived, decoded as it came.
struct FileListFetch {
  // As DecodeFileListAnswer gives it for the answer's text; empty, with the decoder's text, when the
  // answer passed a limit.
  tool::Result<RetFileList> list;
  bool answered = false;      // an answer with a body arrived
  std::string refusal;        // for an answer past a limit: why it was refused, in plain words for the user
  std::string head;           // the answer's first kFileListHeadBytes bytes
  std::uint64_t bytes = 0;    // the bytes of the answer that were read
  tool::NetFailure failure = tool::NetFailure::kNone;  // why no answer came, when none did
};

// The file-list call of RequestFileList, its answer decoded while it arrives (tool/json_stream.h): no
// copy of the text is held, only its head. An answer with more than FileListMaxRecords() files or a file
// of more than kFileListMaxRecordBytes bytes is refused whole as soon as that shows, its reading ended
// and the refusal logged. A call that gets no answer logs why (as RequestFileList does) and gives an
// empty list that is not `answered`.
FileListFetch FetchFileList(std::int64_t customerId, const std::string& token);

// The log's quote of the whole answer that `fetch` read, made from its head by `quote`
// (QuoteAnswerForLog, which cuts a long text with " ...[cut, M bytes in all]"): the same text as
// `quote` gives for the whole answer, the head being far longer than any quote.
std::string QuoteFileListAnswer(const FileListFetch& fetch, std::string (*quote)(std::string_view));

// Decode an answer by the lenient rules (tool/json.h). On failure the record holds what could be decoded
// and the status the decoder's text; an empty or non-JSON answer decodes to an empty record.
tool::Result<RetQrcode> DecodeQrcodeAnswer(std::string_view answer);
tool::Result<RetLogin> DecodeLoginAnswer(std::string_view answer);
// The file list's answer goes through the streamed decoding (tool/json_stream.h), in one piece.
tool::Result<RetFileList> DecodeFileListAnswer(std::string_view answer);
// As DecodeFileListAnswer, emptying `answer` (its memory given back) as soon as it is parsed, before the
// records are made, so that a list of tens of megabytes is never held twice. An answer that cannot be
// parsed is left as it was.
tool::Result<RetFileList> DecodeFileListAnswerReleasing(std::string& answer);

}  // namespace client
