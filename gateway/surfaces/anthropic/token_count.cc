#include "surfaces/anthropic/token_count.h"

#include <string>

namespace qz::gateway::anthropic {
namespace {

// Images are counted at a typical size; their pixels are not known here.
constexpr std::int64_t kImageTokens = 1600;
// Each message costs a few tokens of framing beside its text.
constexpr std::int64_t kMessageTokens = 4;

// Bytes of text in a block or a list of them; images counted apart. Depth
// is bounded by the request parser that built the value.
std::int64_t text_bytes(const Json& value, std::int64_t& images) {
  if (value.is_string()) return static_cast<std::int64_t>(value.get_ref<const std::string&>().size());
  std::int64_t bytes = 0;
  if (value.is_array()) {
    for (const Json& item : value) bytes += text_bytes(item, images);
  } else if (value.is_object()) {
    const std::string type = value.value("type", "");
    if (type == "image" || type == "document") {
      ++images;
      return 0;
    }
    for (const char* name : {"text", "thinking", "content", "name"}) {
      if (auto it = value.find(name); it != value.end()) bytes += text_bytes(*it, images);
    }
    if (auto it = value.find("input"); it != value.end())
      bytes += static_cast<std::int64_t>(it->dump().size());
  }
  return bytes;
}

}  // namespace

std::int64_t estimate_input_tokens(const Json& body) {
  if (!body.is_object()) return 0;
  std::int64_t images = 0;
  std::int64_t bytes = 0;
  std::int64_t messages = 0;
  if (auto it = body.find("system"); it != body.end()) bytes += text_bytes(*it, images);
  if (auto it = body.find("messages"); it != body.end() && it->is_array()) {
    messages = static_cast<std::int64_t>(it->size());
    for (const Json& message : *it)
      bytes += text_bytes(message.is_object() ? message.value("content", Json()) : Json(), images);
  }
  if (auto it = body.find("tools"); it != body.end()) bytes += static_cast<std::int64_t>(it->dump().size());
  return (bytes + 3) / 4 + messages * kMessageTokens + images * kImageTokens;
}

}  // namespace qz::gateway::anthropic
