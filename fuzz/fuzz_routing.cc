// Routing rule bodies and their evaluation against any message: the first
// part of the input is a rule set as POST /routing bodies (one per line),
// the part after the first NUL byte the message.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "chat/model_registry.h"
#include "chat/target_choice.h"
#include "store/json_fields.h"
#include "store/provider_store.h"
#include "store/routing_rules_store.h"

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
  const std::string_view message =
      split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);

  static gw::ProviderStore providers(private_dir() / "providers.json");
  static bool loaded = providers.load().has_value();
  (void)loaded;
  static gw::ModelRegistry registry;

  // Rules are kept in memory only: the store under test is the evaluation.
  std::filesystem::remove(private_dir() / "routing.json");
  gw::RoutingRulesStore rules(private_dir() / "routing.json");
  (void)rules.load();
  std::size_t begin = 0;
  while (begin <= rules_text.size()) {
    std::size_t end = rules_text.find('\n', begin);
    if (end == std::string_view::npos) end = rules_text.size();
    if (auto body = gw::parse_json_object(rules_text.substr(begin, end - begin))) {
      if (auto rule = gw::parse_rule(*body, [](const std::string&) { return true; })) {
        (void)rules.upsert(std::move(*rule));
      }
    }
    begin = end + 1;
  }
  const auto snapshot = gw::take_snapshot(providers, rules, registry);
  (void)gw::route_targets(message, snapshot);
  (void)gw::choose_targets(gw::ChatAsk{"auto", "auto", std::string(message)}, snapshot);
  return 0;
}
