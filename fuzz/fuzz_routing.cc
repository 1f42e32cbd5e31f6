// Routing rule bodies and their evaluation against any message: the first
// part of the input is a rule set as POST /routing bodies (one per line),
// the part after the first NUL byte the message.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "model_registry.h"
#if __has_include("chat/target_choice.h")
#include "chat/target_choice.h"
#else
#include "route_targets.h"
#endif
#include "json_fields.h"
#include "provider_store.h"
#if __has_include("store/routing_rules_store.h")
#include "store/routing_rules_store.h"
#else
#include "routing_rules.h"
#endif

namespace gw = qz::gateway;

namespace {

std::filesystem::path private_dir() {
  static std::filesystem::path dir = [] {
    char pattern[] = "/tmp/qz_fuzz_routing_XXXXXX";
    return std::filesystem::path(::mkdtemp(pattern));
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\0');
  const std::string_view rules_text = input.substr(0, split);
  const std::string_view message = split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);

  static gw::ProviderStore providers(private_dir() / "providers.json");
  static bool loaded = [] {
    std::string error;
    return providers.load(&error);
  }();
  (void)loaded;
  static gw::ModelRegistry registry;

  // Rules are kept in memory only: the store under test is the evaluation.
  std::filesystem::remove(private_dir() / "routing.json");
  gw::RoutingRules rules(private_dir() / "routing.json");
  std::string error;
  (void)rules.load(&error);
  std::size_t begin = 0;
  while (begin <= rules_text.size()) {
    std::size_t end = rules_text.find('\n', begin);
    if (end == std::string_view::npos) end = rules_text.size();
    if (auto body = gw::parse_json_object(rules_text.substr(begin, end - begin), &error)) {
      if (auto rule = gw::parse_rule(*body, [](const std::string&) { return true; }, &error)) {
        (void)rules.upsert(std::move(*rule));
      }
    }
    begin = end + 1;
  }
  (void)gw::route_targets(message, rules, providers, registry);
  return 0;
}
