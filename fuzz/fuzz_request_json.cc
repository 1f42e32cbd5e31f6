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

#include "store/api_settings_store.h"
#include "store/fast_json.h"
#include "store/json_fields.h"
#include "store/json_limits.h"
#include "store/provider_store.h"
#include "store/routing_rules_store.h"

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
  static gw::ProviderStore store(dir.path / "providers.json");
  static bool loaded = store.load().has_value();
  (void)loaded;
  return store;
}

// Equal, and every number of the same kind (== takes 0u and 0 as equal).
bool same(const gw::Json& a, const gw::Json& b) {
  if (a.type() != b.type() || a.is_number_unsigned() != b.is_number_unsigned() || a.size() != b.size()) {
    return false;
  }
  if (a.is_object()) {
    auto it = b.begin();
    for (auto at = a.begin(); at != a.end(); ++at, ++it) {
      if (at.key() != it.key() || !same(at.value(), it.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  return a.dump() == b.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto quick = gw::fast_json_value(body)) {
    auto full = gw::parse_json_bounded<gw::Json>(body);
    if (!full || !same(*quick, *full)) __builtin_trap();
  }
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
