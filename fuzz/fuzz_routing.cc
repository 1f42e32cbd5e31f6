// Routing rule bodies and their evaluation against any message: the first
// part of the input is a rule set as POST /routing bodies (one per line),
// the part after the first NUL byte the message.
//
// The rules go into a snapshot built here rather than through the rules
// store: the store writes its file on every change, and waiting on the disk
// for each input would leave little time for the search itself. The
// snapshot keeps the store's evaluation order.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json/json_fields.h"
#include "chat/model_registry.h"
#include "chat/target_choice.h"
#include "state/files/provider_store.h"
#include "state/files/routing_rules_store.h"

namespace gw = qz::gateway;

namespace {

// The default providers with a few listed models, as after a first probe.
gw::RoutingSnapshot base_snapshot() {
  char pattern[] = "/tmp/qz_fuzz_routing_XXXXXX";
  const std::filesystem::path dir(::mkdtemp(pattern));
  gw::ProviderStore providers(dir / "providers.json", {"ollama", "openai"});
  (void)providers.load();
  const gw::RoutingRulesStore no_rules(dir / "routing.json");
  const gw::ModelRegistry registry;
  auto snapshot = gw::take_snapshot(providers, no_rules, registry);
  snapshot.models["ollama"] = gw::model_list({{"llama3:8b"}, {"qwen2:1.5b"}});
  snapshot.models["openai"] = gw::model_list({{"gpt-4o-mini"}});
  std::filesystem::remove_all(dir);
  return snapshot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\0');
  const std::string_view rules_text = input.substr(0, split);
  const std::string_view message =
      split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);

  static const gw::RoutingSnapshot base = base_snapshot();
  gw::RoutingSnapshot snapshot = base;
  std::size_t begin = 0;
  while (begin <= rules_text.size()) {
    std::size_t end = rules_text.find('\n', begin);
    if (end == std::string_view::npos) end = rules_text.size();
    if (auto body = gw::parse_json_object(rules_text.substr(begin, end - begin))) {
      if (auto rule = gw::parse_rule(*body, [](const std::string&) { return true; })) {
        rule->sequence = snapshot.rules.size() + 1;
        snapshot.rules.push_back(std::move(*rule));
      }
    }
    begin = end + 1;
  }
  std::stable_sort(
      snapshot.rules.begin(), snapshot.rules.end(),
      [](const gw::RoutingRule& a, const gw::RoutingRule& b) { return a.priority < b.priority; });
  (void)gw::route_targets(message, snapshot);
  (void)gw::choose_targets(gw::ChatAsk{"auto", "auto", std::string(message)}, snapshot);
  return 0;
}
