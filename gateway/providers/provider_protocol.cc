#include "providers/provider_protocol.h"

#include "base/json/json_limits.h"

#include <nlohmann/json.hpp>

#include <ctime>

namespace qz::gateway {

using json = wire::Json;
namespace http = boost::beast::http;

namespace {

std::string join_url(std::string base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

void add_common_headers(const ProviderEndpoint& endpoint, UpstreamRequest& request) {
  request.headers.emplace_back("Accept", "application/json");
  if (!endpoint.api_key.empty()) request.headers.emplace_back("Authorization", "Bearer " + endpoint.api_key);
}

// A POST of JSON to the upstream's path for its kind. Its whole answer is
// bounded like a chat answer; streams are bounded per line.
UpstreamRequest json_post(const ProviderEndpoint& endpoint, std::string_view ollama_path,
                          std::string_view openai_path, const char* answer_name) {
  UpstreamRequest request;
  request.method = http::verb::post;
  request.url =
      join_url(endpoint.base_url, endpoint.kind == ProviderKind::ollama ? ollama_path : openai_path);
  add_common_headers(endpoint, request);
  request.headers.emplace_back("Content-Type", "application/json");
  request.answer_name = answer_name;
  request.max_body = kMaxChatAnswerBytes;
  return request;
}

std::string iso_from_unix(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string one_line(std::string text, std::size_t limit = 500) {
  for (auto& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  if (text.size() > limit) {
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // keep UTF-8 whole
    text.resize(cut);
    text += "...";
  }
  return text;
}

// {"error": "text"} (Ollama) or {"error": {"message": "text"}} (OpenAI).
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
  return it->is_null() ? std::string{} : it->dump();
}

}  // namespace

std::optional<ProviderKind> provider_kind_from_string(std::string_view type) {
  if (type == "ollama") return ProviderKind::ollama;
  if (type == "openai") return ProviderKind::openai;
  return std::nullopt;
}

std::string_view to_string(ProviderKind kind) { return kind == ProviderKind::ollama ? "ollama" : "openai"; }

UpstreamRequest build_list_models_request(const ProviderEndpoint& endpoint) {
  UpstreamRequest request;
  request.method = http::verb::get;
  request.url = join_url(endpoint.base_url, endpoint.kind == ProviderKind::ollama ? "/api/tags" : "/models");
  request.answer_name = "model list";
  request.max_body = kMaxModelListBytes;
  add_common_headers(endpoint, request);
  return request;
}

wire::Checked<UpstreamRequest> build_chat_call(const ProviderEndpoint& endpoint, const std::string& model,
                                               const wire::Json& chat, bool stream,
                                               std::string_view chat_text) {
  UpstreamRequest request = json_post(endpoint, "/api/chat", "/chat/completions", "chat answer");
  if (endpoint.kind == ProviderKind::openai) {
    request.body = wire::openai_upstream_body(chat, model, stream, chat_text);
    return request;
  }
  auto translated = wire::ollama_body_from_openai(chat, model, stream);
  if (!translated) return qz::Failure<wire::FieldError>{translated.error()};
  // Invalid UTF-8 from a caller becomes U+FFFD rather than an exception.
  request.body = translated->dump(-1, ' ', false, json::error_handler_t::replace);
  return request;
}

UpstreamRequest build_responses_call(const ProviderEndpoint& endpoint, const std::string& model,
                                     const wire::Json& request) {
  UpstreamRequest call = json_post(endpoint, "/responses", "/responses", "response");
  // Members keep their places; a copy of one member is cheaper than
  // writing the whole body anew by hand.
  json body = json::object();
  for (auto it = request.begin(); it != request.end(); ++it) {
    body[it.key()] = it.key() == "model" ? json(model) : it.value();
  }
  call.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return call;
}

UpstreamRequest build_embed_call(const ProviderEndpoint& endpoint, std::string body) {
  UpstreamRequest request = json_post(endpoint, "/api/embed", "/embeddings", "embeddings answer");
  request.body = std::move(body);
  return request;
}

ModelList model_list(std::vector<ModelInfo> models) {
  return std::make_shared<const std::vector<ModelInfo>>(std::move(models));
}

ModelListResult parse_model_list(ProviderKind kind, std::string_view body) {
  ModelListResult result;
  const json j = parse_json_or_discarded<json>(body);
  if (j.is_discarded() || !j.is_object()) {
    result.error = "model list is not a JSON object";
    return result;
  }
  const char* key = kind == ProviderKind::ollama ? "models" : "data";
  const auto list = j.find(key);
  if (list == j.end() || !list->is_array()) {
    result.error = std::string("model list lacks the array \"") + key + "\"";
    return result;
  }
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    ModelInfo info;
    const char* name_key = kind == ProviderKind::ollama ? "name" : "id";
    auto name = item.find(name_key);
    if (kind == ProviderKind::ollama && (name == item.end() || !name->is_string())) name = item.find("model");
    if (name == item.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
    info.name = name->get<std::string>();
    if (const auto size = item.find("size"); size != item.end() && size->is_number_integer()) {
      info.size = size->get<std::int64_t>();
    }
    if (const auto mod = item.find("modified_at"); mod != item.end() && mod->is_string()) {
      info.modified_at = mod->get<std::string>();
    } else if (const auto created = item.find("created");
               created != item.end() && created->is_number_integer()) {
      info.modified_at = iso_from_unix(created->get<std::int64_t>());
    }
    result.models.push_back(std::move(info));
  }
  result.ok = true;
  return result;
}

ChatAnswer parse_chat_answer(ProviderKind kind, std::string_view body) {
  ChatAnswer answer;
  // Depth-bounded: an upstream's answer is outside input.
  json j = parse_json_or_discarded<json>(body);
  if (j.is_discarded() || !j.is_object()) {
    answer.error = "upstream answer is not a JSON object";
    return answer;
  }
  if (std::string err = error_from_json(j); !err.empty()) {
    answer.error = one_line(std::move(err));
    return answer;
  }
  if (kind == ProviderKind::ollama) {
    if (!j.contains("message") || !j["message"].is_object()) {
      answer.error = "upstream answer holds no message";
      return answer;
    }
    answer.usage = wire::usage_of_ollama(j);
    answer.completion = wire::openai_completion_from_ollama(j);
  } else {
    const auto c = j.find("choices");
    if (c == j.end() || !c->is_array() || c->empty() || !(*c)[0].is_object() ||
        !(*c)[0].contains("message")) {
      answer.error = "upstream answer holds no message";
      return answer;
    }
    answer.usage = wire::usage_of_openai(j);
    answer.completion = std::move(j);
  }
  const json& message = answer.completion["choices"][0]["message"];
  if (message.is_object() && message.contains("content") && message["content"].is_string()) {
    answer.content = message["content"].get<std::string>();
  }
  answer.ok = true;
  return answer;
}

std::string upstream_error_message(std::string_view body) {
  const json j = parse_json_or_discarded<json>(body);
  if (!j.is_discarded()) {
    std::string msg = error_from_json(j);
    if (msg.empty() && j.is_object()) {
      if (const auto m = j.find("message"); m != j.end() && m->is_string()) msg = m->get<std::string>();
    }
    return one_line(std::move(msg));
  }
  return one_line(std::string(body), 200);
}

StreamParser::StreamParser(ProviderKind kind) : kind_(kind) {}

void StreamParser::feed(std::string_view bytes, std::vector<StreamEvent>& out) {
  while (!bytes.empty() && !failed_) {
    const auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      if (pending_.size() + bytes.size() > kMaxLine) {
        failed_ = true;
        out.push_back({StreamEvent::Type::error, "upstream sent a line longer than 1 MiB", nullptr});
        return;
      }
      pending_.append(bytes);
      return;
    }
    if (pending_.empty()) {
      line(bytes.substr(0, nl), out);
    } else {
      pending_.append(bytes.substr(0, nl));
      std::string whole = std::move(pending_);
      pending_.clear();
      line(whole, out);
    }
    bytes.remove_prefix(nl + 1);
  }
}

void StreamParser::finish(std::vector<StreamEvent>& out) {
  if (failed_) return;
  if (!pending_.empty()) {
    std::string last = std::move(pending_);
    pending_.clear();
    line(last, out);
  }
  if (kind_ == ProviderKind::openai && !failed_ && !done_) sse_dispatch(out);
  if (failed_ || done_) return;
  if (finish_reason_seen_) {
    done_ = true;
    out.push_back({StreamEvent::Type::done, {}, nullptr});
    return;
  }
  failed_ = true;
  out.push_back({StreamEvent::Type::error, "upstream stream ended before it was complete", nullptr});
}

void StreamParser::line(std::string_view text, std::vector<StreamEvent>& out) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (done_ || failed_) return;  // nothing after the end counts
  if (kind_ == ProviderKind::ollama) {
    ndjson_line(text, out);
  } else {
    sse_line(text, out);
  }
}

void StreamParser::ndjson_line(std::string_view text, std::vector<StreamEvent>& out) {
  if (text.find_first_not_of(" \t") == std::string_view::npos) return;
  const json j = parse_json_or_discarded<json>(text);
  if (j.is_discarded() || !j.is_object()) {
    failed_ = true;
    out.push_back({StreamEvent::Type::error, "upstream sent a line that is not JSON", nullptr});
    return;
  }
  if (std::string err = error_from_json(j); !err.empty()) {
    failed_ = true;
    out.push_back({StreamEvent::Type::error, one_line(std::move(err)), nullptr});
    return;
  }
  if (const auto msg = j.find("message"); msg != j.end() && msg->is_object()) {
    if (const auto c = msg->find("content");
        c != msg->end() && c->is_string() && !c->get_ref<const std::string&>().empty()) {
      out.push_back({StreamEvent::Type::content, c->get<std::string>(), nullptr});
    }
  }
  for (auto& chunk : from_ollama_.line(j)) {
    out.push_back({StreamEvent::Type::chunk, {}, std::make_shared<const json>(std::move(chunk))});
  }
  if (const auto d = j.find("done"); d != j.end() && d->is_boolean() && d->get<bool>()) {
    usage_ = from_ollama_.usage();
    done_ = true;
    out.push_back({StreamEvent::Type::done, {}, nullptr});
  }
}

// Server-sent events: "data:" lines, ":" comments, "event:" names, a blank
// line ends an event. A data line that is a whole JSON value on its own is
// handled at once instead of at the blank line, so pieces are not held back.
void StreamParser::sse_line(std::string_view text, std::vector<StreamEvent>& out) {
  if (text.empty()) return sse_dispatch(out);
  if (text.front() == ':') return;  // comment, e.g. a keep-alive
  const auto colon = text.find(':');
  const std::string_view field = text.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "event") {
    sse_event_ = std::string(value);
    return;
  }
  if (field != "data") return;  // id, retry and unknown fields
  if (sse_data_.empty()) {
    if (value == "[DONE]") {
      done_ = true;
      out.push_back({StreamEvent::Type::done, {}, nullptr});
      return;
    }
    // Most events are plain chunks: read what is needed from the text.
    if (sse_event_.empty() && value.find('\r') == std::string_view::npos) {
      if (auto facts = read_chunk_facts(value)) return sse_facts(std::move(*facts), value, out);
    }
    if (json j = parse_json_or_discarded<json>(value); !j.is_discarded()) {
      sse_json(std::move(j), value, sse_event_ == "error", out);
      sse_event_.clear();
      return;
    }
    sse_data_ = std::string(value);
  } else {
    // An event's data lines join into one payload; it is bounded like a line.
    if (sse_data_.size() + 1 + value.size() > kMaxLine) {
      failed_ = true;
      out.push_back({StreamEvent::Type::error, "upstream sent an event longer than 1 MiB"});
      return;
    }
    sse_data_ += '\n';
    sse_data_ += value;
  }
}

void StreamParser::sse_dispatch(std::vector<StreamEvent>& out) {
  if (!sse_data_.empty()) {
    std::string data = std::move(sse_data_);
    sse_data_.clear();
    sse_payload(data, sse_event_ == "error", out);
  }
  sse_event_.clear();
}

void StreamParser::sse_payload(std::string_view data, bool error_event, std::vector<StreamEvent>& out) {
  if (data == "[DONE]") {
    done_ = true;
    out.push_back({StreamEvent::Type::done, {}, nullptr});
    return;
  }
  json j = parse_json_or_discarded<json>(data);
  if (j.is_discarded()) {
    if (error_event) {
      failed_ = true;
      out.push_back({StreamEvent::Type::error, one_line(std::string(data)), nullptr});
      return;
    }
    failed_ = true;
    out.push_back({StreamEvent::Type::error, "upstream sent an event that is not JSON", nullptr});
    return;
  }
  sse_json(std::move(j), data, error_event, out);
}

void StreamParser::sse_facts(ChunkFacts facts, std::string_view source, std::vector<StreamEvent>& out) {
  if (facts.first_finish_reason) finish_reason_seen_ = true;
  std::string content = std::move(facts.content);
  facts.content.clear();
  StreamEvent chunk{StreamEvent::Type::chunk, {}, nullptr, std::string(source)};
  chunk.facts = std::move(facts);
  out.push_back(std::move(chunk));
  if (!content.empty()) out.push_back({StreamEvent::Type::content, std::move(content), nullptr});
}

void StreamParser::sse_json(json j, std::string_view source, bool error_event,
                            std::vector<StreamEvent>& out) {
  std::string err = error_from_json(j);
  if (err.empty() && error_event) err = j.is_string() ? j.get<std::string>() : j.dump();
  if (!err.empty()) {
    failed_ = true;
    out.push_back({StreamEvent::Type::error, one_line(std::move(err)), nullptr});
    return;
  }
  if (wire::Usage usage = wire::usage_of_openai(j); usage.known()) usage_ = usage;
  const auto choices = j.find("choices");
  if (choices == j.end() || !choices->is_array()) return;
  std::string content;
  if (!choices->empty() && (*choices)[0].is_object()) {
    const auto& choice = (*choices)[0];
    if (const auto delta = choice.find("delta"); delta != choice.end() && delta->is_object()) {
      if (const auto c = delta->find("content"); c != delta->end() && c->is_string()) {
        content = c->get<std::string>();
      }
    }
    if (const auto fr = choice.find("finish_reason"); fr != choice.end() && fr->is_string())
      finish_reason_seen_ = true;
  }
  // An event whose data spanned lines keeps no text: passed on, its line
  // breaks would split the event a relay writes.
  std::string text = source.find_first_of("\r\n") == std::string_view::npos ? std::string(source) : "";
  out.push_back({StreamEvent::Type::chunk, {}, std::make_shared<const json>(std::move(j)), std::move(text)});
  if (!content.empty()) out.push_back({StreamEvent::Type::content, std::move(content), nullptr});
}

}  // namespace qz::gateway
