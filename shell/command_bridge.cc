#include "command_bridge.h"

#include <memory>
#include <string>

#include "app_context.h"
#include "bridge/builtin_commands.h"
#include "bridge/dispatcher.h"
#include "bridge/ipc_scheme.h"
#include "bridge/opener.h"
#include "bridge/page_scripts.h"
#include "glib_handles.h"
#include "package_kind.h"

namespace qz {

namespace {

std::string VersionText(const SemanticVersion& v) {
  std::string text = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre_release.empty()) text += "-" + std::string(v.pre_release);
  if (!v.build.empty()) text += "+" + std::string(v.build);
  return text;
}

bridge::Json BundleType(PackageKind kind) {
  switch (kind) {
    case PackageKind::kDeb: return "deb";
    case PackageKind::kRpm: return "rpm";
    case PackageKind::kAppImage: return "appimage";
    case PackageKind::kMsi: return "msi";
    case PackageKind::kNsis: return "nsis";
    case PackageKind::kUnknown: break;
  }
  return nullptr;
}

void AddDocumentStartScript(WebKitUserContentManager* manager, const std::string& source) {
  // The manager keeps its own reference.
  auto script = GRefPtr<WebKitUserScript>::Adopt(
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(manager, script.get());
}

}  // namespace

void InstallCommandBridge(WebKitWebContext* context, WebKitWebView* web_view, GtkWindow* window,
                          const AppContext& app) {
  auto dispatcher = std::make_shared<bridge::Dispatcher>();
  dispatcher->Register("app", std::make_unique<bridge::AppCommands>(bridge::AppIdentity{
                                  .name = std::string(app.package_info.name),
                                  .version = VersionText(app.package_info.version),
                                  .identifier = std::string(app.manifest.identifier),
                                  .bundle_type = BundleType(CurrentPackageKind()),
                              }));
  dispatcher->Register("window", std::make_unique<bridge::WindowCommands>(window));
  dispatcher->Register("opener", std::make_unique<bridge::Opener>());
  // Registered groups whose commands this program does not implement. There
  // is deliberately no "tray": the program has no tray icon.
  for (const char* group : {"event", "image", "menu", "path", "resources", "webview"}) {
    dispatcher->Register(group, std::make_unique<bridge::NothingOffered>());
  }
  bridge::RegisterIpcScheme(context, web_view, std::move(dispatcher));

  WebKitUserContentManager* scripts = webkit_web_view_get_user_content_manager(web_view);
  AddDocumentStartScript(scripts, bridge::BridgeScript());
  AddDocumentStartScript(scripts, bridge::LinkHandlerScript());
}

}  // namespace qz
