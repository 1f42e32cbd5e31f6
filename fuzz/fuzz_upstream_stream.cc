// Upstream answers: model lists, whole chat answers, error bodies and the
// NDJSON and SSE stream parsers fed in pieces split where the input says,
// and the chunk facts read from text checked against those of the value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/json/json_limits.h"
#include "providers/chunk_facts.h"
#include "providers/provider.h"
#include "providers/provider_protocol.h"
#include "surfaces/openai/openai_format.h"

namespace gw = qz::gateway;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto& types = gw::provider_types();
  const gw::Provider& protocol = *gw::provider_for(types[(data[0] & 1) % types.size()]);
  const std::size_t piece = 1 + (data[0] >> 1);
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  (void)protocol.read_models(body);
  (void)protocol.read_answer(body);
  (void)protocol.read_error(body);

  auto decoder = protocol.stream_decoder();
  std::vector<gw::StreamEvent> events;
  for (std::size_t at = 0; at < body.size(); at += piece) decoder->feed(body.substr(at, piece), events);
  decoder->finish(events);

  if (const auto facts = gw::read_chunk_facts(body)) {
    const auto value = gw::parse_json_or_discarded<gw::wire::Json>(body);
    if (value.is_discarded()) std::abort();  // read as a chunk, refused as JSON
    const auto built = gw::chunk_facts_of(value);
    if (facts->members != built.members || facts->has_choices != built.has_choices ||
        facts->finished != built.finished || facts->delta_without_role != built.delta_without_role ||
        facts->first_finish_reason != built.first_finish_reason || facts->content != built.content) {
      std::abort();
    }
    // Relayed from its text, a chunk says what its value says rewritten:
    // the gateway's head, the upstream's other members, the role added.
    const bool drop_usage = (data[0] & 2) != 0;
    if (const auto text = gw::restamped_text(body, R"({"id":"x")", facts->members, drop_usage, true)) {
      gw::wire::Json expected = {{"id", "x"}};
      for (auto it = value.begin(); it != value.end(); ++it) {
        const bool replaced = it.key() == "id" || it.key() == "object" || it.key() == "created" ||
                              it.key() == "model" || (drop_usage && it.key() == "usage");
        if (!replaced) expected[it.key()] = it.value();
      }
      if (expected.contains("choices") && expected["choices"].is_array()) {
        for (auto& choice : expected["choices"]) {
          if (choice.is_object() && choice.contains("delta") && choice["delta"].is_object() &&
              !choice["delta"].contains("role")) {
            choice["delta"]["role"] = "assistant";
          }
        }
      }
      if (gw::parse_json_or_discarded<gw::wire::Json>(*text) != expected) std::abort();
    }
  }
  return 0;
}
