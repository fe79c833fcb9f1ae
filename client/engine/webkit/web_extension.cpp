// The web process side of the client's page: loaded into the page's web process from the program's
// folder.
//
// The resource hook: WebKit tells the host nothing about "file:" loads, so every "file:" request but the
// page itself goes to the host's scheme "vostrel-file:" instead, keeping the rest of the URL as written:
// "file://source/img/dir.png" becomes "vostrel-file://source/img/dir.png". The host recovers the
// original by putting "file" back in front.
//
// Freed memory given back: the page calls `releaseFreedMemory()` once it has let a big folder go. The
// pictures, text and layout of its tiles are freed by then or soon after, but the C allocator keeps the
// freed pages for its next requests, so the web process would stay tens of megabytes larger for as long
// as the window is open. Once the page has been calm for a moment, the allocator hands its free pages
// back to the system (`malloc_trim`). `freedMemoryReleases()` tells how many times that has been done.
#include <malloc.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <iterator>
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

// ---- Freed memory given back ----
// Everything below runs on the web process's main thread, where WebKit calls the page's functions and
// runs its main loop's sources.

// When the free pages go back, counted from the page's last request: first once the page has been calm
// for a moment (the old folder's elements and pictures are let go over the next layouts and paints),
// then twice more, for what the script engine's collector frees in its own time.
constexpr guint kReleaseAfterMs[] = {1500, 6000, 20000};

guint release_source = 0;
size_t next_release = 0;
int releases = 0;

gboolean ReleaseFreedMemory(gpointer);

void ScheduleRelease() {
  guint after = kReleaseAfterMs[next_release] - (next_release > 0 ? kReleaseAfterMs[next_release - 1] : 0);
  release_source = g_timeout_add(after, ReleaseFreedMemory, nullptr);
}

gboolean ReleaseFreedMemory(gpointer) {
  malloc_trim(0);
  ++releases;
  release_source = 0;
  if (++next_release < std::size(kReleaseAfterMs)) ScheduleRelease();
  return G_SOURCE_REMOVE;
}

// A request soon after another starts the releases again from the later one: one round for a burst.
void OnReleaseRequested(gpointer) {
  if (release_source != 0) g_source_remove(release_source);
  next_release = 0;
  ScheduleRelease();
}

int OnReleasesAsked(gpointer) { return releases; }

void OnWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* release = jsc_value_new_function(context, "releaseFreedMemory", G_CALLBACK(OnReleaseRequested),
                                             nullptr, nullptr, G_TYPE_NONE, 0);
  jsc_context_set_value(context, "releaseFreedMemory", release);
  g_object_unref(release);
  JSCValue* count = jsc_value_new_function(context, "freedMemoryReleases", G_CALLBACK(OnReleasesAsked), nullptr,
                                           nullptr, G_TYPE_INT, 0);
  jsc_context_set_value(context, "freedMemoryReleases", count);
  g_object_unref(count);
  g_object_unref(context);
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
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(OnWindowObjectCleared),
                   nullptr);
}
