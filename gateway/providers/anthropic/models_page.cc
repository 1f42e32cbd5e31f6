/*
 * Builds the request path for one page of the model list and reads the body that comes back. The
 * two meet in last_id: a caller hands it to the path builder as after_id for as long as has_more
 * is true.
 */
#include "providers/anthropic/models_page.h"

#include <cctype>

#include "base/json/json.h"

namespace qz::gateway::anthropic_provider {

std::string models_page_path(const std::string& after_id) {
  std::string path = "/models?limit=1000";
  if (after_id.empty()) return path;
  // Model ids are plain names; anything else is escaped for the query.
  path += "&after_id=";
  static constexpr char kHex[] = "0123456789ABCDEF";
  // unsigned char keeps isalnum defined and the kHex index within 0 to 15 for bytes above 127. A
  // space, 0x20, becomes %20.
  for (unsigned char c : after_id) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      path += static_cast<char>(c);
    } else {
      path += '%';
      path += kHex[c >> 4];
      path += kHex[c & 15];
    }
  }
  return path;
}

ModelsPage read_models_page(const std::string& body) {
  ModelsPage page;
  // With exceptions off, bad JSON gives a discarded value, which the object check below turns into
  // the error.
  Json value = Json::parse(body, nullptr, false);
  if (!value.is_object() || !value.contains("data") || !value["data"].is_array()) {
    page.error = "the model list is not an object with a data list";
    return page;
  }
  for (const Json& model : value["data"]) {
    // A skipped entry adds to neither list, so ids and created_at stay in step.
    if (!model.is_object() || !model.contains("id") || !model["id"].is_string()) continue;
    page.ids.push_back(model["id"].get<std::string>());
    page.created_at.push_back(
        model.value("created_at", Json()).is_string() ? model["created_at"].get<std::string>() : "");
  }
  page.has_more = value.value("has_more", Json()).is_boolean() && value["has_more"].get<bool>();
  if (value.value("last_id", Json()).is_string()) page.last_id = value["last_id"].get<std::string>();
  if (page.last_id.empty() && !page.ids.empty()) page.last_id = page.ids.back();
  // A page that says more follows but gives no place to go on from ends the list.
  if (page.last_id.empty()) page.has_more = false;
  page.ok = true;
  return page;
}

}  // namespace qz::gateway::anthropic_provider
