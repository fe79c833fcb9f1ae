// Only the client's own page is ever shown in the window.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace client::webkit {

// Decides a policy question of the view showing `page_uri`: new windows are refused, and so is a
// navigation anywhere but `page_uri` itself (fragment changes within the page stay allowed). The page
// reaches the client's functions through this view, so a link, a dropped file, a script or a redirect
// must not put other content in its place. Returns TRUE when it decided (refused), FALSE to leave the
// question to the engine. Main thread.
gboolean DecideNavigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          const std::string& page_uri);

}  // namespace client::webkit
