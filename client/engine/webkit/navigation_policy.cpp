/*
 * Keeps the view on its page by refusing new windows and navigations elsewhere; other decision
 * types are left to the engine.
 */
#include "client/engine/webkit/navigation_policy.h"

#include "tool/log.h"

namespace client::webkit {

gboolean DecideNavigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          const std::string& page_uri) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri != nullptr ? uri : "";
  // Comparing up to the '#' lets page.html#top pass for page.html. While page_uri is empty,
  // navigation of any kind is refused.
  if (!page_uri.empty() && target.substr(0, target.find('#')) == page_uri) return FALSE;
  tool::Log("the window stays on its page; navigation refused to ", target);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace client::webkit
