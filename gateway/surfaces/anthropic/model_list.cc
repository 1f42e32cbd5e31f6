/*
 * Builds the model list as JSON, one model_json() entry per model in the caller's order, which
 * also decides first_id and last_id.
 */
#include "surfaces/anthropic/model_list.h"

namespace qz::gateway::anthropic {

Json model_json(const ListedModel& model) {
  return {{"type", "model"},
          {"id", model.id},
          {"display_name", model.id},
          {"created_at", model.created_at.empty() ? "1970-01-01T00:00:00Z" : model.created_at}};
}

Json model_list_json(const std::vector<ListedModel>& models) {
  Json data = Json::array();
  for (const ListedModel& model : models) data.push_back(model_json(model));
  // An empty list gives null for both ids; front() and back() must not be called on it.
  return {{"data", std::move(data)},
          {"has_more", false},
          {"first_id", models.empty() ? Json() : Json(models.front().id)},
          {"last_id", models.empty() ? Json() : Json(models.back().id)}};
}

}  // namespace qz::gateway::anthropic
