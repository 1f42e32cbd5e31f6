// One client wire protocol: the panel's /chat, OpenAI's /v1, Ollama's
// /api. A surface names itself (SurfaceId, for metrics, logs and history
// alike), writes its errors in its own shape, and reads its chat requests
// into the chat the gateway routes, with the sink that answers in its
// shape. serve_chat() is the one driver every chat route runs through.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/surface_id.h"
#include "chat/chat_service.h"
#include "common/result.h"
#include "http/http_message.h"
#include "http/response_stream.h"

namespace qz::gateway {

struct ServiceContext;

// A chat request as a surface read it.
struct SurfaceChat {
  std::string provider;  // as asked: "auto", a provider's name, or "" for a bare model
  std::string model;
  ChatJob job;  // the canonical chat, prompt, stream and route name
  std::shared_ptr<ChatSink> sink;
  // The surface's own say on the chosen targets, after the access key's:
  // what only some protocols can take leaves the others out.
  TargetNarrowing narrow;
};

class Surface {
 public:
  virtual ~Surface() = default;
  virtual SurfaceId id() const = 0;

  // An error in this surface's shape. code is the specific reason
  // ("invalid_api_key", "model_not_found", ...), param the field at fault;
  // surfaces without such fields leave them out.
  virtual Response error(http::status status, const std::string& message, std::string_view code = {},
                         std::string_view param = {}) const = 0;

  // Whether the answers given before any handler runs (404, 405, 413, ...)
  // on this surface's paths are rewritten into its shape.
  virtual bool shapes_server_errors() const { return false; }

  // The request as a chat answered through `out`, or the refusal to send.
  // Surfaces that serve no chat refuse with 404.
  virtual qz::Result<SurfaceChat, Response> read_chat(ServiceContext& ctx, Request& request,
                                                      const std::shared_ptr<ResponseStream>& out) const;
};

// The error encoder of each surface.
const Surface& surface_of(SurfaceId id);

// The surface a path belongs to, for the answers given before any handler
// runs: "/v1/messages..." is Anthropic's, the rest of "/v1/..." OpenAI's,
// "/api/..." Ollama's, the rest the panel's.
SurfaceId surface_for_path(std::string_view path);

// A {"error": message} answer rewritten in the shape of the surface its
// path belongs to; other answers are left alone.
void shape_error_for_path(std::string_view path, Response& response);

// Reads the request through the surface, refuses in its shape (giving back
// the access key's stream slot), or starts the chat with the access key's
// narrowing.
void serve_chat(ServiceContext& ctx, const Surface& surface, Request request,
                std::shared_ptr<ResponseStream> out);

}  // namespace qz::gateway
