// ollama: the Ollama-compatible surface on the gateway's port. Tools that
// speak only Ollama's API list the registry's models and chat through the
// same chat path as every other surface; the shared wire translations turn
// their requests into OpenAI's shape and the answers back.
#include <chrono>

#include "base/json/json_fields.h"
#include "base/utc_time.h"
#include "chat/chat_service.h"
#include "chat/failure_status.h"
#include "chat/model_registry.h"
#include "chat/service_context.h"
#include "http/error_status.h"
#include "state/files/provider_store.h"
#include "surfaces/access_admission.h"
#include "surfaces/handlers.h"
#include "surfaces/model_lookup.h"
#include "surfaces/openai/openai_format.h"

namespace qz::gateway {
namespace {

Response ollama_error(http::status status, const std::string& message) {
  return Response::json(Json{{"error", message}}, status);
}

std::string answered_model(const RouteTarget& target) { return target.provider + "/" + target.model; }

std::int64_t nanoseconds(std::int64_t ms) { return ms * 1'000'000; }

// /api/generate answers with "response" where /api/chat has "message".
Json as_generate(Json line) {
  std::string text;
  if (line.contains("message") && line["message"].is_object() && line["message"].contains("content") &&
      line["message"]["content"].is_string()) {
    text = line["message"]["content"].get<std::string>();
  }
  line.erase("message");
  line["response"] = text;
  return line;
}

class OllamaWholeSink : public ChatSink {
 public:
  OllamaWholeSink(std::shared_ptr<ResponseStream> out, bool generate)
      : out_(std::move(out)), generate_(generate) {}
  void begin(const RouteTarget&) override {}
  bool write(std::string, std::function<void(bool)>) override { return false; }
  void end(const ChatResult& result) override {
    if (out_->cancelled()) return;
    if (!result.success) return out_->respond(ollama_error(relayed_status(result), result.error));
    Json answer = wire::ollama_answer_from_openai(result.completion_value(), answered_model(result.target),
                                                  iso8601_utc_now(), nanoseconds(result.latency_ms));
    out_->respond(Response::json(generate_ ? as_generate(std::move(answer)) : std::move(answer)));
  }

 private:
  std::shared_ptr<ResponseStream> out_;
  bool generate_;
};

// NDJSON as Ollama streams it, ending with the "done" object.
class OllamaStreamSink : public ChatSink {
 public:
  OllamaStreamSink(std::shared_ptr<ResponseStream> out, bool generate)
      : out_(std::move(out)), generate_(generate) {}

  void begin(const RouteTarget& target) override {
    lines_.emplace(answered_model(target), iso8601_utc_now());
    out_->begin(http::status::ok, "application/x-ndjson");
  }
  bool write(std::string, std::function<void(bool)>) override { return false; }
  bool wants_chunks() const override { return true; }
  bool write_chunks(std::vector<ChatChunk> chunks, std::function<void(bool)> done) override {
    std::string text;
    for (const auto& chunk : chunks) {
      for (auto& line : lines_->chunk(chunk.value())) text += line_text(std::move(line));
    }
    if (text.empty()) {
      done(true);
      return true;
    }
    return out_->write(std::move(text), std::move(done));
  }
  void end(const ChatResult& result) override {
    if (!result.began) {
      if (out_->cancelled()) return;
      return out_->respond(ollama_error(relayed_status(result), result.error));
    }
    auto out = out_;
    if (!result.success) {
      // Ollama reports a failure mid-stream as a line of its own.
      if (!out->write(line_text(Json{{"error", result.error}}), [out](bool) { out->abort(); })) out->abort();
      return;
    }
    const std::string last = line_text(lines_->done(nanoseconds(result.latency_ms)));
    if (!out->write(last, [out](bool ok) { ok ? out->finish() : out->abort(); })) out->abort();
  }

 private:
  std::string line_text(Json line) const {
    if (generate_ && !line.contains("error")) line = as_generate(std::move(line));
    return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  }

  std::shared_ptr<ResponseStream> out_;
  bool generate_;
  std::optional<wire::OpenAiStreamToOllama> lines_;
};

// The text of the last user message: what the rules look at and the
// history shows.
std::string last_user_text(const Json& request) {
  std::string text;
  for (const auto& m : request["messages"]) {
    if (m.value("role", "") != "user") continue;
    if (m["content"].is_string()) {
      text = m["content"].get<std::string>();
    } else if (m["content"].is_array()) {
      text.clear();
      for (const auto& part : m["content"]) {
        if (part.value("type", "") == "text") text += part.value("text", "");
      }
    }
  }
  return text;
}

void run_ollama_chat(ServiceContext& ctx, const Request& request, const std::shared_ptr<ResponseStream>& out,
                     bool generate) {
  // Refused before the chat starts: the key's stream slot goes back.
  auto refuse = [&](http::status status, const std::string& message) {
    give_back_key_stream(ctx, request);
    out->respond(ollama_error(status, message));
  };
  auto body = parse_json_object(request.body);
  if (!body) return refuse(status_for(body.error().kind), body.error().message);
  auto chat =
      generate ? wire::openai_body_from_ollama_generate(*body) : wire::openai_body_from_ollama_chat(*body);
  if (!chat) return refuse(http::status::bad_request, chat.error().message);
  std::string prompt = last_user_text(*chat);
  if (prompt.empty()) return refuse(http::status::bad_request, "a user message with some text is required");
  const bool stream = (*chat)["stream"].get<bool>();
  const auto [provider, model] = split_model_name((*chat)["model"].get<std::string>(), *ctx.providers);
  ChatJob job;
  job.request = std::move(*chat);
  job.prompt = std::move(prompt);
  job.stream = stream;
  job.surface = generate ? "api/generate" : "api/chat";
  job.access_key = request.access_key;
  job.holds_key_stream = request.holds_key_stream;
  std::shared_ptr<ChatSink> sink;
  if (stream) {
    sink = std::make_shared<OllamaStreamSink>(out, generate);
  } else {
    sink = std::make_shared<OllamaWholeSink>(out, generate);
  }
  start_chat(ctx, provider, model, std::move(job), std::move(sink), out,
             key_narrowing(ctx, request, ApiShape::ollama));
}

Json tag_json(const std::string& provider, const ModelInfo& m) {
  const std::string name = provider + "/" + m.name;
  Json out = {
      {"name", name},
      {"model", name},
      {"modified_at", m.modified_at},
      {"size", m.size ? Json(*m.size) : Json(0)},
      {"digest", ""},
      {"details", Json{{"format", ""}, {"family", ""}, {"parameter_size", ""}, {"quantization_level", ""}}}};
  return out;
}

}  // namespace

Response ollama_tags(ServiceContext& ctx, const Request&) {
  Json models = Json::array();
  for (const auto& provider : ctx.providers->list()) {
    if (!provider.enabled) continue;
    for (const auto& m : *ctx.registry->models(provider.name)) models.push_back(tag_json(provider.name, m));
  }
  return Response::json(Json{{"models", std::move(models)}});
}

Response ollama_version(ServiceContext&, const Request&) {
  return Response::json(Json{{"version", QZ_GATEWAY_VERSION}});
}

Response ollama_show(ServiceContext& ctx, const Request& request) {
  auto body = parse_json_object(request.body);
  if (!body) return ollama_error(status_for(body.error().kind), body.error().message);
  const auto model = body->find("model") != body->end() ? body->find("model") : body->find("name");
  const std::string name = model != body->end() && model->is_string() ? model->get<std::string>() : "";
  const auto found = find_listed_model(ctx, name);
  if (!found) return ollama_error(http::status::not_found, "model '" + name + "' not found");
  Json tag = tag_json(found->first, found->second);
  return Response::json(Json{{"modelfile", ""},
                             {"parameters", ""},
                             {"template", ""},
                             {"details", tag["details"]},
                             {"model_info", Json::object()},
                             {"modified_at", tag["modified_at"]}});
}

void ollama_chat(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out) {
  run_ollama_chat(ctx, request, out, false);
}

void ollama_generate(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out) {
  run_ollama_chat(ctx, request, out, true);
}

// The gateway routes chats to providers; it does not manage their disks.
Response ollama_manage_models(ServiceContext&, const Request& request) {
  return ollama_error(http::status::not_implemented,
                      "The gateway routes chats to its providers and does not manage models: " +
                          request.path + " is not available here. Manage models on the provider itself.");
}

}  // namespace qz::gateway
