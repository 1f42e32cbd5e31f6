// The Ollama-compatible surface: /api/tags, /api/version, /api/show,
// /api/chat, /api/generate, and 501 for what manages an upstream's models.
#pragma once

namespace qz::gateway {

class Router;
struct ServiceContext;

void add_ollama_routes(Router& router, ServiceContext& context);

}  // namespace qz::gateway
