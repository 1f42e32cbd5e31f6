// Anthropic's model list, which comes in pages: GET /v1/models?limit=…,
// then again with after_id while has_more says so. Pure.
#pragma once

#include <string>
#include <vector>

namespace qz::gateway::anthropic_provider {

// The path below the base URL for the page after `after_id` ("" first).
std::string models_page_path(const std::string& after_id);

struct ModelsPage {
  bool ok = false;
  std::vector<std::string> ids;
  std::vector<std::string> created_at;  // beside ids, "" when not given
  bool has_more = false;
  std::string last_id;  // where the next page starts
  std::string error;
};
ModelsPage read_models_page(const std::string& body);

// The pages a listing follows at most: a provider that always says
// has_more cannot keep the gateway listing for ever.
inline constexpr int kMaxModelPages = 50;

}  // namespace qz::gateway::anthropic_provider
