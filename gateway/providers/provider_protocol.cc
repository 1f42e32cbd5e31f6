/*
 * Assembles upstream requests step by step and turns whole JSON bodies into model lists, chat
 * answers or short error texts. A request starts with its headers, then json_post or json_get adds
 * the method, URL and size bound. A body that cannot be parsed comes back as a discarded value, so
 * each reader of a body tests for that before looking inside, and failures travel as text in the
 * result.
 */
#include "providers/provider_protocol.h"

#include <nlohmann/json.hpp>

#include <ctime>

#include "base/json/json_limits.h"

namespace qz::gateway {

using json = wire::Json;
namespace http = boost::beast::http;

std::string join_url(std::string base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

void add_bearer_headers(const ProviderEndpoint& endpoint, UpstreamRequest& request) {
  request.headers.emplace_back("Accept", "application/json");
  if (!endpoint.api_key.empty()) request.headers.emplace_back("Authorization", "Bearer " + endpoint.api_key);
}

UpstreamRequest bearer_request(const ProviderEndpoint& endpoint) {
  UpstreamRequest request;
  add_bearer_headers(endpoint, request);
  return request;
}

// Its whole answer is bounded like a chat answer; streams are bounded per line.
UpstreamRequest json_post(UpstreamRequest request, std::string url, const char* answer_name) {
  request.method = http::verb::post;
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  request.answer_name = answer_name;
  request.max_body = kMaxChatAnswerBytes;
  return request;
}

UpstreamRequest json_get(UpstreamRequest request, std::string url, const char* answer_name,
                         std::size_t max_body) {
  request.method = http::verb::get;
  request.url = std::move(url);
  request.answer_name = answer_name;
  request.max_body = max_body;
  return request;
}

std::string iso_from_unix(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime_r fills a tm of our own, so threads share no buffer, and its UTC result is what makes
  // the literal Z true; 0 gives 1970-01-01T00:00:00Z.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string one_line(std::string text, std::size_t limit) {
  for (auto& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  if (text.size() > limit) {
    // The text is longer than limit here, so text[cut] exists. With limit 2, "aé" (61 C3 A9) has a
    // continuation byte at index 2, steps back to 1 and becomes "a..."; the dots come on top of
    // the limit.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // keep UTF-8 whole
    text.resize(cut);
    text += "...";
  }
  return text;
}

std::string error_from_json(const json& j) {
  if (!j.is_object()) return {};
  const auto it = j.find("error");
  if (it == j.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) {
    const auto msg = it->find("message");
    if (msg != it->end() && msg->is_string()) return msg->get<std::string>();
    return it->dump();
  }
  // A null error counts as none, so answer_object does not reject a good answer that carries
  // "error": null.
  return it->is_null() ? std::string{} : it->dump();
}

ModelList model_list(std::vector<ModelInfo> models) {
  return std::make_shared<const std::vector<ModelInfo>>(std::move(models));
}

ModelListResult read_model_list(std::string_view body, const char* list_key, const char* name_key,
                                const char* fallback_name_key) {
  ModelListResult result;
  const json j = parse_json_or_discarded<json>(body);
  if (j.is_discarded() || !j.is_object()) {
    result.error = "model list is not a JSON object";
    return result;
  }
  const char* key = list_key;
  const auto list = j.find(key);
  if (list == j.end() || !list->is_array()) {
    result.error = std::string("model list lacks the array \"") + key + "\"";
    return result;
  }
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    ModelInfo info;
    auto name = item.find(name_key);
    if (fallback_name_key && (name == item.end() || !name->is_string())) name = item.find(fallback_name_key);
    // An entry without a non-empty string name is skipped, and the rest of the list still counts.
    if (name == item.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
    info.name = name->get<std::string>();
    if (const auto size = item.find("size"); size != item.end() && size->is_number_integer()) {
      info.size = size->get<std::int64_t>();
    }
    // A modified_at string wins; the created timestamp is read only when there is none.
    if (const auto mod = item.find("modified_at"); mod != item.end() && mod->is_string()) {
      info.modified_at = mod->get<std::string>();
    } else if (const auto created = item.find("created");
               created != item.end() && created->is_number_integer()) {
      info.modified_at = iso_from_unix(created->get<std::int64_t>());
    }
    if (const auto digest = item.find("digest"); digest != item.end() && digest->is_string()) {
      info.digest = digest->get<std::string>();
    }
    if (const auto details = item.find("details"); details != item.end() && details->is_object()) {
      info.details = *details;
    }
    result.models.push_back(std::move(info));
  }
  // Reached for an empty array too, which is a valid list of no models.
  result.ok = true;
  return result;
}

std::optional<json> answer_object(std::string_view body, ChatAnswer& answer) {
  // Depth-bounded: an upstream's answer is outside input.
  json j = parse_json_or_discarded<json>(body);
  if (j.is_discarded() || !j.is_object()) {
    answer.error = "upstream answer is not a JSON object";
    return std::nullopt;
  }
  if (std::string err = error_from_json(j); !err.empty()) {
    answer.error = one_line(std::move(err));
    return std::nullopt;
  }
  return j;
}

void take_first_content(ChatAnswer& answer) {
  const json& message = answer.completion["choices"][0]["message"];
  // message is const, and operator[] on a const object needs the key to exist, hence contains()
  // first. Null content leaves answer.content as it was.
  if (message.is_object() && message.contains("content") && message["content"].is_string()) {
    answer.content = message["content"].get<std::string>();
  }
}

std::string upstream_error_message(std::string_view body) {
  const json j = parse_json_or_discarded<json>(body);
  if (!j.is_discarded()) {
    std::string msg = error_from_json(j);
    // Some bodies carry the reason as a top-level "message", tried only when "error" gave nothing.
    if (msg.empty() && j.is_object()) {
      if (const auto m = j.find("message"); m != j.end() && m->is_string()) msg = m->get<std::string>();
    }
    return one_line(std::move(msg));
  }
  // Text that is not JSON, such as an HTML page, is cut at 200 bytes, below the default limit used
  // for JSON reasons.
  return one_line(std::string(body), 200);
}

}  // namespace qz::gateway
