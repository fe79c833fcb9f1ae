#include "client/engine/webkit/local_files.h"

#include <cstring>
#include <utility>

#include "tool/log.h"

namespace client::webkit {
namespace {

// The MIME type for `name` and its first bytes.
std::string GuessMimeType(const std::string& name, const std::string& bytes) {
  gboolean uncertain = FALSE;
  size_t sniff = bytes.size() < 4096 ? bytes.size() : 4096;
  gchar* type =
      g_content_type_guess(name.c_str(), reinterpret_cast<const guchar*>(bytes.data()), sniff, &uncertain);
  gchar* mime = g_content_type_get_mime_type(type);
  std::string result = mime != nullptr ? mime : "application/octet-stream";
  g_free(mime);
  g_free(type);
  return result;
}

// Finishes a scheme request with a status and a body (possibly empty).
void FinishSchemeRequest(WebKitURISchemeRequest* request, int status, GInputStream* body, gint64 length,
                         const std::string& mime) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
  webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
  if (!mime.empty()) webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Finishes a request with `bytes` as its body, handing the bytes over without a copy.
void FinishWithBytes(WebKitURISchemeRequest* request, int status, std::string bytes,
                     const std::string& mime) {
  auto* owned = new std::string(std::move(bytes));
  GBytes* data = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  gint64 length = gint64(owned->size());
  GInputStream* body = g_memory_input_stream_new_from_bytes(data);
  FinishSchemeRequest(request, status, body, length, mime);
  g_object_unref(body);
  g_bytes_unref(data);
}

void OnLocalFileOpened(GObject* source, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<WebKitURISchemeRequest*>(data);
  gchar* path = g_file_get_path(G_FILE(source));
  std::string name = path != nullptr ? path : "";
  g_free(path);
  GFileInputStream* stream = g_file_read_finish(G_FILE(source), result, nullptr);
  // Only a regular file of a sane size is served; asking an open file is a quick fstat.
  GFileInfo* info =
      stream != nullptr
          ? g_file_input_stream_query_info(
                stream, G_FILE_ATTRIBUTE_STANDARD_TYPE "," G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, nullptr)
          : nullptr;
  if (stream == nullptr) {
    tool::Log("open local file fail:", name);
    FinishWithBytes(request, 404, "", "");
  } else if (info == nullptr || g_file_info_get_file_type(info) != G_FILE_TYPE_REGULAR) {
    tool::Log("load local file fail:", name);
    FinishWithBytes(request, 500, "", "");
  } else if (g_file_info_get_size(info) > kMaxLocalFileBytes) {
    tool::Log("local file too large to show: " + name + " (" + std::to_string(g_file_info_get_size(info)) +
              " bytes)");
    FinishWithBytes(request, 413, "", "");
  } else {
    FinishSchemeRequest(request, 200, G_INPUT_STREAM(stream), g_file_info_get_size(info),
                        GuessMimeType(name, ""));
  }
  if (info != nullptr) g_object_unref(info);
  if (stream != nullptr) g_object_unref(stream);
  g_object_unref(request);
}

}  // namespace

std::string OriginalUrl(const char* scheme_uri) {
  std::string uri = scheme_uri != nullptr ? scheme_uri : "";
  if (!uri.starts_with(kScheme)) return uri;
  uri = "file" + uri.substr(std::strlen(kScheme));
  gchar* decoded = g_uri_unescape_string(uri.c_str(), "/");
  if (decoded != nullptr) uri = decoded;
  g_free(decoded);
  return uri;
}

SchemeRequest::SchemeRequest(std::shared_ptr<MainLoopPoster> poster, WebKitURISchemeRequest* request)
    : poster_(std::move(poster)),
      request_(request),
      url_(OriginalUrl(webkit_uri_scheme_request_get_uri(request))) {
  g_object_ref(request_);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* accept = headers != nullptr ? soup_message_headers_get_one(headers, "Accept") : nullptr;
  type_ = method == nullptr || std::strcmp(method, "GET") == 0 ? Type::kGet : Type::kOther;
  data_type_ =
      accept != nullptr && std::strncmp(accept, "image/", 6) == 0 ? DataType::kImage : DataType::kOther;
}

SchemeRequest::~SchemeRequest() {
  if (!answered_.load()) Fail(500);
}

WebKitURISchemeRequest* SchemeRequest::Release() {
  answered_ = true;
  return std::exchange(request_, nullptr);
}

void SchemeRequest::Answer(int status, std::string bytes) {
  if (answered_.exchange(true)) return;
  WebKitURISchemeRequest* request = request_;
  std::string name = url_;
  // The request's reference is given up on the main thread; after the window has gone it is left
  // to the end of the process.
  MainLoopPoster::Post(poster_, [request, status, name, bytes = std::move(bytes)]() mutable {
    std::string mime = bytes.empty() ? "" : GuessMimeType(name, bytes);
    FinishWithBytes(request, status, std::move(bytes), mime);
    g_object_unref(request);
  });
}

void ServeLocalFile(WebKitURISchemeRequest* request, const std::string& path, const std::string& url) {
  if (path.empty()) {
    tool::Log("local file outside the program and cache folders refused: ", url);
    FinishWithBytes(request, 404, "", "");
    g_object_unref(request);
    return;
  }
  GFile* file = g_file_new_for_path(path.c_str());
  g_file_read_async(file, G_PRIORITY_DEFAULT, nullptr, OnLocalFileOpened, request);
  g_object_unref(file);
}

}  // namespace client::webkit
