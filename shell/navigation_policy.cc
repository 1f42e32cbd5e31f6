#include "navigation_policy.h"

#include <string>

#include "glib_handles.h"
#include "common/page_origin.h"

namespace qz {

namespace {

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
      if (uri && IsPageOriginUri(uri)) return FALSE;  // the default: go ahead
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// Even if a new-window request got past the policy, no view is created.
GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace

bool IsPageOriginUri(std::string_view uri) {
  if (uri == "about:blank" || uri == "about:srcdoc") return true;
  GUniqueOutPtr<GError> error;
  auto parsed = GRefPtr<GUri>::Adopt(g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_NONE, error.out()));
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed.get());
  const char* host = g_uri_get_host(parsed.get());
  return scheme && scheme == kPageScheme && host && std::string_view(host) == "localhost" &&
         g_uri_get_port(parsed.get()) == -1;
}

void InstallNavigationPolicy(WebKitWebView* web_view) {
  g_signal_connect(web_view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
  g_signal_connect(web_view, "create", G_CALLBACK(OnCreate), nullptr);
}

}  // namespace qz
