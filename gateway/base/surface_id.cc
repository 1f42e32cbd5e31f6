#include "base/surface_id.h"

namespace qz::gateway {

std::string_view surface_label(SurfaceId id) {
  switch (id) {
    case SurfaceId::panel:
      return "panel";
    case SurfaceId::openai:
      return "openai";
    case SurfaceId::ollama:
      return "ollama";
    case SurfaceId::anthropic:
      return "anthropic";
  }
  return "panel";
}

}  // namespace qz::gateway
