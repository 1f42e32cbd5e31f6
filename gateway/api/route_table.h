// The OpenAI-compatible surface under /v1, so that OpenAI SDKs can use the
// gateway as their base URL: GET /v1/models, POST /v1/chat/completions.
#pragma once

namespace qz::gateway {
class Router;
struct ServiceContext;

void add_openai_routes(Router& router, ServiceContext& context);
}  // namespace qz::gateway
