// The "ipc" transport as pure functions: what a request from the page asks
// for, who is asking, and the HTTP answer for each outcome.
//
// A call is `POST ipc://localhost/<percent-encoded command>` with the JSON
// arguments as its body. A 200 answer carries the JSON result; any other
// status carries the error value (a JSON string) that rejects the call.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "outcome.h"
#include "scheme_response.h"

namespace qz::bridge {

inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kIpcEndpoint = "ipc://localhost/";
// Arguments beyond this are refused unread; no command needs more.
inline constexpr size_t kMaxIpcBodyBytes = 1 << 20;

struct IpcRequestHead {
  std::string_view method;
  std::string_view uri;
  std::string_view origin_header;   // empty when the request had none
  std::string_view main_frame_uri;  // what WebKit says the view shows
  bool from_main_view = false;      // sent by the main window's web view
};

struct IpcCall {
  std::string command;
  std::string window_label;
  std::string origin;
};

// The origin the grant sees. The Origin header names the calling document;
// WebKit's own record of the view's main frame must agree that the window
// shows the page origin, so a document elsewhere never passes as the page.
std::string EffectiveOrigin(std::string_view origin_header, std::string_view main_frame_uri);

// Either a complete answer (preflight, wrong method, malformed URI) or the
// call to dispatch once the body has been read.
// Every answer is JSON, with the content type "application/json".
std::variant<SchemeResponse, IpcCall> PrepareIpcRequest(const IpcRequestHead& head);

// Empty body: no arguments. Otherwise the body must be JSON (invalid if not).
Result<Json> ParseIpcArgs(std::string_view body);

SchemeResponse ResponseFor(const Outcome& outcome);
// A transport failure; the page's promise rejects with `message`.
SchemeResponse TransportError(int status, std::string message);

}  // namespace qz::bridge
