// The busy indicator: the box #loading with the picture #loading-img. Shows and hides are counted
// instead of handed over through a waiting queue: every show makes the box visible, and every hide that
// matches an outstanding show hides it, so a hide that follows a show always hides the box and nobody
// ever waits.
#pragma once

#include "client/engine/engine.h"
#include "tool/mutex.h"

namespace client {

class BusyIndicator {
 public:
  // The picture shown in the box while it is visible.
  static constexpr const char* kPicture = "file://source/img/loading-1.gif";

  // Counts a show, loads the picture and makes the box visible. Any thread; never blocks on anything
  // but a short lock.
  void Show(Engine& win) EXCLUDES(mu_);
  // When a show is outstanding, counts it as matched and hides the box; otherwise does nothing. Any
  // thread; never blocks on anything but a short lock.
  void Hide(Engine& win) EXCLUDES(mu_);
  // True while a show is outstanding (the state called loadingShow). Thread-safe.
  bool Showing() const EXCLUDES(mu_);

 private:
  // Guards shows_ and keeps the engine operations in the order of the count's changes.
  mutable tool::Mutex mu_;
  int shows_ GUARDED_BY(mu_) = 0;
};

}  // namespace client
