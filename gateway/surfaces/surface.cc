#include "surfaces/surface.h"

#include "surfaces/access_admission.h"
#include "surfaces/anthropic/messages_surface.h"
#include "surfaces/ollama/ollama_surface.h"
#include "surfaces/openai/openai_surface.h"
#include "surfaces/panel/panel_surface.h"

namespace qz::gateway {

qz::Result<SurfaceChat, Response> Surface::read_chat(ServiceContext&, Request& request,
                                                     const std::shared_ptr<ResponseStream>&) const {
  return qz::Failure<Response>{error(http::status::not_found, "There is no chat at " + request.path + ".")};
}

const Surface& surface_of(SurfaceId id) {
  switch (id) {
    case SurfaceId::openai:
      return openai_surface();
    case SurfaceId::ollama:
      return ollama_surface(false);
    case SurfaceId::anthropic:
      return anthropic_surface();
    case SurfaceId::panel:
      break;
  }
  return panel_surface(false);
}

SurfaceId surface_for_path(std::string_view path) {
  if (path == "/v1/messages" || path.starts_with("/v1/messages/")) return SurfaceId::anthropic;
  if (path == "/v1" || path.starts_with("/v1/")) return SurfaceId::openai;
  if (path.starts_with("/api/")) return SurfaceId::ollama;
  return SurfaceId::panel;
}

void shape_error_for_path(std::string_view path, Response& response) {
  if (static_cast<unsigned>(response.status) < 400) return;
  const Surface& surface = surface_of(surface_for_path(path));
  if (!surface.shapes_server_errors()) return;
  auto& body = response.body;
  if (!body.is_object()) return;
  const auto error = body.find("error");
  if (error == body.end() || !error->is_string()) return;
  Response shaped = surface.error(response.status, error->get<std::string>());
  response.body = std::move(shaped.body);
}

void serve_chat(ServiceContext& ctx, const Surface& surface, Request request,
                std::shared_ptr<ResponseStream> out) {
  auto read = surface.read_chat(ctx, request, out);
  if (!read) {
    // Refused before the chat starts: the key's stream slot and token
    // reservation go back.
    give_back_key_holds(ctx, request);
    return out->respond(std::move(read.error()));
  }
  ChatJob& job = read->job;
  job.surface_id = surface.id();
  job.access_key = request.access_key;
  job.access_key_id = request.access_key_id;
  job.holds_key_stream = request.holds_key_stream;
  job.reserved_tokens = request.reserved_tokens;
  TargetNarrowing narrow = key_narrowing(ctx, request, surface);
  if (read->narrow) {
    // The key's choice first, then what the surface asks of the targets.
    narrow = [by_key = std::move(narrow), by_surface = std::move(read->narrow)](
                 std::vector<RouteTarget>& targets, bool named) -> std::optional<Response> {
      if (by_key) {
        if (auto refused = by_key(targets, named)) return refused;
      }
      return by_surface(targets, named);
    };
  }
  start_chat(ctx, read->provider, read->model, std::move(job), std::move(read->sink), out, narrow);
}

}  // namespace qz::gateway
