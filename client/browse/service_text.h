// Texts from the cloud service on their way into the page and into the log. Names, paths, URLs and
// messages come from outside: in the page they are HTML-escaped, so they always show as text and never
// become markup; in the log an answer is cut to a bounded size, kept on one line, and any login token in
// it is masked.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tool/status.h"

namespace client {

// How much of an answer text a log line quotes.
inline constexpr size_t kLogQuoteLimit = 4096;

// `text` with & < > " ' written as &amp; &lt; &gt; &quot; &#39;, safe inside element content and inside
// attribute values quoted with either quote. Appends to `out`.
void AppendHtmlEscaped(std::string& out, std::string_view text);
std::string HtmlEscape(std::string_view text);

// An answer text fit for one log line: the value of every "token" key (any letter case) replaced by
// "***", line breaks and other control characters written as \n, \r, \t or \xNN, and, when the text is
// longer, at most kLogQuoteLimit bytes of it (never cutting a UTF-8 character) followed by
// " ...[cut, M bytes in all]" with the answer's full length M.
std::string QuoteAnswerForLog(std::string_view answer);

// What a failed transfer ran into, in one short Chinese sentence for the place the user is looking (the
// login card, the file list's failure card): what happened and what the user can do. "" for kNone.
std::string_view FailureSentence(tool::NetFailure kind);

// The same in a few words, for the cache line above the grid ("证书不受信任"); "" for kNone.
std::string_view FailureWords(tool::NetFailure kind);

}  // namespace client
