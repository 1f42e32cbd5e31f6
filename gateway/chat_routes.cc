#include "chat_routes.h"

namespace qz::gateway {
void add_chat_routes(Router&, ServiceContext&) {}
}  // namespace qz::gateway
