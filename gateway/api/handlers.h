// The chat surface: POST /chat, POST /chat/stream, GET /models and
// GET /providers/{provider}/test.
#pragma once

namespace qz::gateway {
class Router;
struct ServiceContext;

void add_chat_routes(Router& router, ServiceContext& context);
}  // namespace qz::gateway
