// The escaping of outside texts on their way into the page and the log: no markup character survives
// HtmlEscape, every "&" it writes starts one of its entities, and a log quote is one bounded line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/browse/service_text.h"
#include "fuzz/check.h"

using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string escaped = client::HtmlEscape(text);
  Check(escaped.find_first_of("<>\"'") == std::string::npos, "a markup character survived", text);
  for (size_t i = escaped.find('&'); i != std::string::npos; i = escaped.find('&', i + 1)) {
    const std::string_view rest = std::string_view(escaped).substr(i);
    const bool entity = rest.starts_with("&amp;") || rest.starts_with("&lt;") || rest.starts_with("&gt;") ||
                        rest.starts_with("&quot;") || rest.starts_with("&#39;");
    Check(entity, "a bare & in the escaped text", text);
  }
  std::string appended = "<b>";
  client::AppendHtmlEscaped(appended, text);
  Check(appended == "<b>" + escaped, "AppendHtmlEscaped differs from HtmlEscape", text);

  // The log quote: one line, no control character, bounded length.
  const std::string quote = client::QuoteAnswerForLog(text);
  for (unsigned char c : quote) {
    Check(c >= 0x20 && c != 0x7F, "a control character in the log quote", text);
  }
  Check(quote.size() <= 4 * client::kLogQuoteLimit + 64, "the log quote is not bounded", text);
  return 0;
}
