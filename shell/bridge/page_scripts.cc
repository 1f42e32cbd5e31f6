#include "page_scripts.h"

#include "common/page_origin.h"
#include "ipc_request.h"
#include "permission_grant.h"

namespace qz::bridge {
namespace {

std::string Substitute(std::string text, std::string_view key, std::string_view value) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

// The page's own scripts run later and could replace fetch or JSON; the
// bridge keeps the originals it found at document start.
constexpr std::string_view kBridgeTemplate = R"JS((() => {
  "use strict";
  const fetchOriginal = window.fetch.bind(window);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const encode = encodeURIComponent;
  const pageOrigin = "@PAGE_ORIGIN@";
  const endpoint = "@ENDPOINT@";

  function errorText(error) {
    return error && typeof error.message === "string" ? error.message : String(error);
  }

  function invoke(cmd, args = {}, options) {
    return new Promise((resolve, reject) => {
      let body;
      try {
        body = stringify(args);
      } catch (error) {
        reject("invalid args for command " + cmd + ": " + errorText(error));
        return;
      }
      fetchOriginal(endpoint + encode(String(cmd)), {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body,
      }).then(
        (response) =>
          response.text().then((text) => {
            let value;
            try {
              value = parse(text);
            } catch {
              value = text;
            }
            if (response.ok) resolve(value);
            else reject(value);
          }),
        (error) => {
          // The program answers documents of other origins in a way their
          // fetch cannot read; for them that unreadable answer is the refusal.
          if (self.origin !== pageOrigin) reject("Command " + cmd + " not allowed by ACL");
          else reject("the command bridge could not reach the program: " + errorText(error));
        },
      );
    });
  }

  const bridge = Object.freeze({
    invoke,
    windowLabel: "@WINDOW_LABEL@",
    webviewLabel: "@WEBVIEW_LABEL@",
  });
  Object.defineProperty(window, "@GLOBAL@", {
    value: bridge,
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
)JS";

constexpr std::string_view kLinkHandlerTemplate = R"JS((() => {
  "use strict";
  const bridge = window["@GLOBAL@"];
  if (!bridge) return;
  const invoke = bridge.invoke;
  const openedSchemes = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event.composedPath().find((node) => node instanceof HTMLAnchorElement && node.href);
    if (!anchor) return;
    if (anchor.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(anchor.href);
    } catch {
      return;
    }
    if (!openedSchemes.includes(url.protocol)) return;
    event.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href }).catch((error) => {
      console.error("Could not open " + url.href + ": " + error);
    });
  });
})();
)JS";

}  // namespace

std::string BridgeScript() {
  std::string s(kBridgeTemplate);
  s = Substitute(std::move(s), "@PAGE_ORIGIN@", kPageOrigin);
  s = Substitute(std::move(s), "@ENDPOINT@", kIpcEndpoint);
  s = Substitute(std::move(s), "@WINDOW_LABEL@", kMainWindowLabel);
  s = Substitute(std::move(s), "@WEBVIEW_LABEL@", kMainWebviewLabel);
  return Substitute(std::move(s), "@GLOBAL@", kBridgeGlobal);
}

std::string LinkHandlerScript() {
  return Substitute(std::string(kLinkHandlerTemplate), "@GLOBAL@", kBridgeGlobal);
}

}  // namespace qz::bridge
