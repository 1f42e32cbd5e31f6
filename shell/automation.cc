#include "automation.h"

#include <fstream>
#include <iterator>
#include <string>

#include "glib_handles.h"

namespace qz {

namespace {

struct AutomationTarget {
  WebKitWebView* const* web_view;
  const PackageInfo* info;
};

WebKitWebView* OnCreateWebView(WebKitAutomationSession*, gpointer data) {
  return *static_cast<WebKitWebView* const*>(data);
}

void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  const auto* target = static_cast<const AutomationTarget*>(data);
  auto info = GRefPtr<WebKitApplicationInfo>::Adopt(webkit_application_info_new());
  webkit_application_info_set_name(info.get(), std::string(target->info->name).c_str());
  webkit_application_info_set_version(info.get(), static_cast<guint64>(target->info->version.major),
                                      static_cast<guint64>(target->info->version.minor),
                                      static_cast<guint64>(target->info->version.patch));
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(OnCreateWebView),
                   const_cast<WebKitWebView**>(target->web_view));
}

}  // namespace

bool AutomationRequested() {
#ifdef QZ_ARVEX_AUTOMATION
  // The run function takes no arguments, so read them from the kernel.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = cmdline.find('\0');  // skip the program name
  while (start != std::string::npos && start + 1 < cmdline.size()) {
    std::size_t end = cmdline.find('\0', start + 1);
    if (cmdline.compare(start + 1, end - start - 1, "--automation") == 0) return true;
    start = end;
  }
#endif
  return false;
}

void EnableAutomation(WebKitWebContext* context, WebKitWebView* const* web_view, const PackageInfo& info) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect_data(
      context, "automation-started", G_CALLBACK(OnAutomationStarted), new AutomationTarget{web_view, &info},
      [](gpointer data, GClosure*) { delete static_cast<AutomationTarget*>(data); }, GConnectFlags{});
}

}  // namespace qz
