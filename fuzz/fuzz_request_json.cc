// Every request body's reader: the bounded JSON parse and the field
// readers of chat, provider, routing rule and api-settings bodies.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "store/api_settings_store.h"
#include "store/json_fields.h"
#include "store/provider_store.h"
#include "store/routing_rules_store.h"

namespace gw = qz::gateway;

namespace {

gw::ProviderStore& provider_store() {
  // One private directory per run; the store writes only after a body
  // passed every check.
  static std::filesystem::path dir = [] {
    char pattern[] = "/tmp/qz_fuzz_providers_XXXXXX";
    return std::filesystem::path(::mkdtemp(pattern));
  }();
  static gw::ProviderStore store(dir / "providers.json");
  static bool loaded = store.load().has_value();
  (void)loaded;
  return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto object = gw::parse_json_object(body);
  if (!object) return 0;

  gw::FieldReader chat(*object);
  (void)chat.string("provider");
  (void)chat.string("model");
  (void)chat.string("message", true);
  (void)chat.boolean("stream");
  (void)chat.number("temperature");
  (void)chat.integer("limit");

  (void)gw::parse_rule(*object, [](const std::string& name) { return name == "ollama"; });
  (void)gw::parse_api_settings(*object, gw::ApiSettings{});
  (void)provider_store().update("fuzzed", *object);
  return 0;
}
