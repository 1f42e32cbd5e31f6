#include "ipc_request.h"

#include <glib.h>

#include "../glib_handles.h"
#include "common/page_origin.h"
#include "permission_grant.h"

namespace qz::bridge {
namespace {

// Every answer is JSON and, refusals included, readable by the page origin
// and by no other: a document elsewhere cannot even read why it was refused.
SchemeResponse JsonAnswer(int status) {
  SchemeResponse r;
  r.status = status;
  r.content_type = "application/json";
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(kPageOrigin));
  r.headers.emplace_back("Vary", "Origin");
  return r;
}

SchemeResponse Preflight() {
  SchemeResponse r = JsonAnswer(204);
  r.headers.emplace_back("Access-Control-Allow-Methods", "POST");
  r.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
  r.headers.emplace_back("Access-Control-Max-Age", "600");
  return r;
}

bool OnPageOrigin(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin)) return false;
  std::string_view rest = uri.substr(kPageOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace

std::string EffectiveOrigin(std::string_view origin_header, std::string_view main_frame_uri) {
  if (origin_header.empty()) return "null";
  if (origin_header == kPageOrigin && !OnPageOrigin(main_frame_uri)) return "null";
  return std::string(origin_header);
}

std::variant<SchemeResponse, IpcCall> PrepareIpcRequest(const IpcRequestHead& head) {
  if (head.method == "OPTIONS") return Preflight();
  if (head.method != "POST") {
    SchemeResponse r = TransportError(405, "the command bridge accepts POST requests only, not " +
                                            std::string(head.method));
    r.headers.emplace_back("Allow", "POST, OPTIONS");
    return r;
  }
  std::string_view uri = head.uri;
  if (!uri.starts_with(kIpcEndpoint)) {
    return TransportError(404, "command calls go to " + std::string(kIpcEndpoint) +
                                   "<command>, not " + std::string(uri));
  }
  std::string_view encoded = uri.substr(kIpcEndpoint.size());
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  // NULL for a malformed escape or an encoded NUL.
  GUniquePtr<char> command(g_uri_unescape_segment(encoded.data(), encoded.data() + encoded.size(), nullptr));
  if (!command) return TransportError(400, "the command name in the request URI is malformed");

  IpcCall call;
  call.command = command.get();
  call.window_label = head.from_main_view ? std::string(kMainWindowLabel) : std::string();
  call.origin = EffectiveOrigin(head.origin_header, head.main_frame_uri);
  return call;
}

Result<Json> ParseIpcArgs(std::string_view body) {
  if (body.empty()) return Json::object();
  Json args = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) return Fail(ErrorKind::invalid, "the command arguments are not valid JSON");
  return args;
}

SchemeResponse ResponseFor(const Outcome& outcome) {
  SchemeResponse r = JsonAnswer(outcome.rejected ? 400 : 200);
  // Invalid UTF-8 in a string (from a path, say) is replaced, never thrown.
  r.body = outcome.value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

SchemeResponse TransportError(int status, std::string message) {
  SchemeResponse r = ResponseFor(Outcome::Reject(std::move(message)));
  r.status = status;
  return r;
}

}  // namespace qz::bridge
