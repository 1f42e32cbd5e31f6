// The model list in Anthropic's shape, for a client that sent an
// anthropic-version header: {data:[{type:"model",id,display_name,created_at}],
// has_more, first_id, last_id}.
#pragma once

#include <string>
#include <vector>

#include "base/json/json.h"

namespace qz::gateway::anthropic {

struct ListedModel {
  std::string id;          // as the gateway names it ("provider/model")
  std::string created_at;  // RFC 3339; the epoch when not known
};

Json model_json(const ListedModel& model);
// The whole list in one page: has_more is false.
Json model_list_json(const std::vector<ListedModel>& models);

}  // namespace qz::gateway::anthropic
