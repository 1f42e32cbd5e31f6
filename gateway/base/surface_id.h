// Which client wire protocol a request came in on: the one name metrics,
// logs, history and the HTTP layer's error shaping all use.
#pragma once

#include <cstdint>
#include <string_view>

namespace qz::gateway {

enum class SurfaceId : std::uint8_t { panel, openai, ollama, anthropic };

// "panel", "openai", "ollama" or "anthropic": the label metrics and logs show.
std::string_view surface_label(SurfaceId id);

}  // namespace qz::gateway
