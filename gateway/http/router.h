// Maps a method and a path to a handler and what the route asks of its
// caller (RouteAccess, checked by the admission chain in admission.h).
//
// Two kinds of handler:
//   router.add(http::verb::get, "/routing", [&](const Request& req) {
//     return Response::json({{"success", true}});
//   });
// is a pure function from a request to a response value, run on the
// connection's strand; keep it short and non-blocking.
//   router.add_stream(http::verb::post, "/chat/stream",
//       [&](Request req, std::shared_ptr<ResponseStream> out) { ... });
// gets the request and a ResponseStream (response_stream.h) and returns at
// once; it answers later, from any thread, with out->respond(...) or with
// out->begin(...), out->write(...) and out->finish() / out->abort(). It
// learns that the client went away through out->on_cancel(...).
//
// Patterns are literal segments and {name} parameters, e.g.
// "/routing/{rule}/toggle". Each parameter is percent-decoded exactly once
// (so %2F stays inside the name) and must be valid UTF-8. When several
// patterns match, the one with more literal segments wins.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/surface_id.h"
#include "http/http_message.h"
#include "http/response_stream.h"

namespace qz::gateway {

using Handler = std::function<Response(const Request&)>;
using StreamHandler = std::function<void(Request, std::shared_ptr<ResponseStream>)>;

// The error body a surface's clients understand: the panel's
// {"success": false, "error"}, OpenAI's {"error": {...}}, Ollama's
// {"error": "..."}.
// What a route asks of a caller before its handler runs.
struct RouteAccess {
  // Management (settings, providers, routing, history, logs, keys and the
  // figures about them, reads included): this machine only, or a peer
  // presenting an admin key. The settings name where providers are and
  // hold their keys, and history holds other people's conversations; a
  // peer that may chat may not read or change any of that.
  bool management = false;
  // Management unless the api-setting metrics_public opens it (GET /metrics).
  bool management_unless_metrics_public = false;
  // Spends the operator's providers (chat, embeddings, model listings): an
  // access key is asked for as the api-setting require_access_key says.
  bool needs_access_key = false;
  // Starts a chat, which may stream: a stream holds one of the key's
  // stream slots until the chat ends. Whether it streams is read from the
  // parsed body, as the surface reads it...
  bool chat = false;
  // ...unless the route always streams (POST /chat/stream).
  bool always_streams = false;
  // Uses tokens (chat, embeddings): reserves some of the key's daily
  // budget while it runs.
  bool spends_tokens = false;
  SurfaceId surface = SurfaceId::panel;  // whose error shape refusals take
};

class Router {
 public:
  void add(http::verb method, std::string pattern, Handler handler, RouteAccess access = {});
  void add_stream(http::verb method, std::string pattern, StreamHandler handler, RouteAccess access = {});

  struct Match {
    enum class Kind { found, not_found, method_not_allowed, bad_path } kind = Kind::not_found;
    const Handler* handler = nullptr;
    const StreamHandler* stream_handler = nullptr;
    RouteAccess access;
    std::string allowed_methods;  // for 405: "GET, POST"
    std::string error;            // for bad_path
  };
  // Fills request.params on success.
  Match match(Request& request) const;

 private:
  struct Route {
    http::verb method;
    std::vector<std::string> segments;  // "{name}" marks a parameter
    Handler handler;
    StreamHandler stream_handler;
    RouteAccess access;
    int literal_count = 0;
  };
  void add_route(http::verb method, const std::string& pattern, Handler handler, StreamHandler stream_handler,
                 RouteAccess access);
  std::vector<Route> routes_;
};

std::vector<std::string> split_path(std::string_view path);

}  // namespace qz::gateway
