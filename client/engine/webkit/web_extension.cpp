// The web process side of the client's resource hook. WebKit tells the host nothing about "file:"
// loads, so this extension, loaded into the page's web process, sends every "file:" request but the
// page itself to the host's scheme "vostrel-file:" instead, keeping the rest of the URL as written:
// "file://source/img/dir.png" becomes "vostrel-file://source/img/dir.png". The host recovers the
// original by putting "file" back in front.
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>

namespace {

constexpr const char* kScheme = "vostrel-file";

// The URL of the page itself, which loads as a plain file; given by the host at start.
std::string* page_uri = nullptr;

// The URL without its fragment: a page reached through an anchor is still the page.
std::string WithoutFragment(const char* uri) {
  std::string text = uri;
  size_t hash = text.find('#');
  return hash == std::string::npos ? text : text.substr(0, hash);
}

gboolean OnSendRequest(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri == nullptr || std::strncmp(uri, "file:", 5) != 0) return FALSE;
  std::string target = WithoutFragment(uri);
  if (page_uri != nullptr && target == WithoutFragment(page_uri->c_str())) return FALSE;
  const char* current = webkit_web_page_get_uri(page);
  if (current != nullptr && target == WithoutFragment(current)) return FALSE;
  std::string redirected = std::string(kScheme) + (uri + 4);
  webkit_uri_request_set_uri(request, redirected.c_str());
  return FALSE;
}

void OnPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(OnSendRequest), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* user_data) {
  if (user_data != nullptr && g_variant_is_of_type(const_cast<GVariant*>(user_data), G_VARIANT_TYPE_STRING)) {
    page_uri = new std::string(g_variant_get_string(const_cast<GVariant*>(user_data), nullptr));
  }
  g_signal_connect(extension, "page-created", G_CALLBACK(OnPageCreated), nullptr);
}
