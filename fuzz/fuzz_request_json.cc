// Every request body's reader: the bounded JSON parse and the field
// readers of chat, provider, routing rule and api-settings bodies. The quick
// reader must give what the full parser gives wherever it speaks.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/json/fast_json.h"
#include "base/json/json_fields.h"
#include "base/json/json_limits.h"
#include "providers/wire_translation.h"
#include "state/api_settings.h"
#include "state/files/provider_store.h"
#include "state/files/routing_rules_store.h"

namespace gw = qz::gateway;

namespace {

// One private directory per run, removed at exit; the store writes only
// after a body passed every check.
struct PrivateDir {
  std::filesystem::path path;
  PrivateDir() {
    char pattern[] = "/tmp/qz_fuzz_providers_XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~PrivateDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

gw::ProviderStore& provider_store() {
  static const PrivateDir dir;
  static gw::ProviderStore store(dir.path / "providers.json", {"ollama", "openai"});
  static bool loaded = store.load().has_value();
  (void)loaded;
  return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto quick = gw::fast_json_value(body)) {
    auto full = gw::parse_json_bounded<gw::Json>(body);
    if (!full || !gw::same_json(*quick, *full)) __builtin_trap();
  }
  auto object = gw::parse_json_object(body);
  if (!object) return 0;

  // An upstream body with the members passed on as written says what the
  // one written anew says.
  for (const bool stream : {false, true}) {
    const auto as_written = gw::wire::openai_upstream_body(*object, "m", stream, body);
    const auto anew = gw::wire::openai_upstream_body(*object, "m", stream);
    if (gw::Json::parse(as_written).dump() != gw::Json::parse(anew).dump()) __builtin_trap();
  }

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
