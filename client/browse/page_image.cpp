// A picture loaded into an element of the page.
#include "client/browse/page_image.h"

namespace client {

void imgLoadById(Engine& win, const std::string& id, const std::string& url) {
  ElementRef element = ElementRef::ById(id);
  win.LoadImage(element, url,
                [&win, element](const std::string& uri) { win.SetAttribute(element, "src", uri); });
}

}  // namespace client
