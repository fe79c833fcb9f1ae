// The facts the preview shows the page beside its picture.
#include "client/preview/preview_facts.h"

#include <nlohmann/json.hpp>

namespace client {

// Serialises a file's record to one JSON object and writes it to the page as a single attribute
// value.
std::string PreviewFactsJson(const FileData& file) {
  const nlohmann::json facts = {
      {"key", file.K},
      {"name", file.FileName()},
      {"size", file.Size},
      {"type", file.FileType},
      {"local", file.TempFile().empty() ? std::string() : "file://" + std::string(file.TempFile())},
  };
  // A file name with invalid UTF-8 gets replacement characters; the default strict handler would
  // throw here.
  return facts.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void ShowPreviewFacts(Engine& win, const FileData& file) {
  // Written for an unknown key too (K is -1), replacing the previous file's facts.
  win.SetAttribute(ElementRef::ById("preview-facts"), "data-file", PreviewFactsJson(file));
}

}  // namespace client
