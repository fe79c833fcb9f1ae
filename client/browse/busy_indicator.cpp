// The busy indicator's counted shows and hides, and the page writes that follow them.
#include "client/browse/busy_indicator.h"

#include "client/browse/page_image.h"

namespace client {

void BusyIndicator::Show(Engine& win) {
  tool::MutexLock lock(&mu_);
  ++shows_;
  imgLoadById(win, "loading-img", kPicture);
  win.SetStyle(ElementRef::First("#loading"), "display", "block");
}

void BusyIndicator::Hide(Engine& win) {
  tool::MutexLock lock(&mu_);
  if (shows_ == 0) return;
  --shows_;
  win.SetStyle(ElementRef::First("#loading"), "display", "none");
}

bool BusyIndicator::Showing() const {
  tool::MutexLock lock(&mu_);
  return shows_ > 0;
}

}  // namespace client
