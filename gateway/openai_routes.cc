#include "openai_routes.h"

namespace qz::gateway {
void add_openai_routes(Router&, ServiceContext&) {}
}  // namespace qz::gateway
