#include "openai_routes.h"

#include <chrono>

#include "chat_service.h"
#include "json_fields.h"
#include "model_registry.h"
#include "openai_format.h"
#include "provider_store.h"
#include "router.h"
#include "service_context.h"

namespace qz::gateway {
namespace {

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Response openai_error(http::status status, const std::string& message, const std::string& param = "",
                      const std::string& code = "") {
  return Response::json(openai_error_json(message, openai_error_type(status), param, code), status);
}

Response failed_chat(const ChatResult& result) {
  auto response = openai_error(result.upstream_status.value_or(result.status), result.error, result.error_param);
  if (!result.retry_after.empty()) response.headers.emplace_back("Retry-After", result.retry_after);
  return response;
}

std::string answered_model(const RouteTarget& target) { return target.provider + "/" + target.model; }

// The gateway's id, created and model (the name the client can send back)
// first, then everything the upstream said.
Json stamped(const Json& body, const char* object, const std::string& id, std::int64_t created,
             const std::string& model) {
  Json out = {{"id", id}, {"object", object}, {"created", created}, {"model", model}};
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (!out.contains(it.key())) out[it.key()] = it.value();
  }
  return out;
}

class CompletionSink : public ChatSink {
 public:
  explicit CompletionSink(std::shared_ptr<ResponseStream> out) : out_(std::move(out)) {}
  void begin(const RouteTarget&) override {}
  bool write(std::string, std::function<void(bool)>) override { return false; }
  void end(const ChatResult& result) override {
    if (out_->cancelled()) return;
    if (!result.success) return out_->respond(failed_chat(result));
    out_->respond(Response::json(
        stamped(result.completion, "chat.completion", new_completion_id(), unix_now(), answered_model(result.target))));
  }

 private:
  std::shared_ptr<ResponseStream> out_;
};

// Server-sent events as OpenAI streams them: the upstream's chunks (an
// Ollama stream translated) with the gateway's id and model, the usage chunk
// only for a client that asked for it, then [DONE].
class CompletionStreamSink : public ChatSink {
 public:
  CompletionStreamSink(std::shared_ptr<ResponseStream> out, bool include_usage)
      : out_(std::move(out)), id_(new_completion_id()), created_(unix_now()), include_usage_(include_usage) {}

  void begin(const RouteTarget& target) override {
    model_ = answered_model(target);
    out_->begin(http::status::ok, "text/event-stream");
  }
  bool write(std::string, std::function<void(bool)>) override { return false; }
  bool wants_chunks() const override { return true; }
  bool write_chunks(std::vector<std::shared_ptr<const Json>> chunks, std::function<void(bool)> done) override {
    std::string events;
    for (const auto& chunk : chunks) {
      Json out = stamped(*chunk, "chat.completion.chunk", id_, created_, model_);
      auto& choices = out["choices"];
      if (choices.empty()) {
        if (!include_usage_ || !out.contains("usage") || out["usage"].is_null()) continue;
        usage_sent_ = true;
      } else if (!include_usage_) {
        out.erase("usage");  // null on every chunk of a stream that asked for usage
      }
      for (auto& choice : choices) {
        if (choice.contains("finish_reason") && !choice["finish_reason"].is_null()) finished_ = true;
        if (!role_sent_ && choice.contains("delta") && choice["delta"].is_object() && !choice["delta"].contains("role")) {
          choice["delta"]["role"] = "assistant";
        }
      }
      if (!choices.empty()) role_sent_ = true;
      events += event(out);
    }
    if (events.empty()) {
      done(true);
      return true;
    }
    return out_->write(std::move(events), std::move(done));
  }
  void end(const ChatResult& result) override {
    if (!result.began) {
      if (out_->cancelled()) return;
      return out_->respond(failed_chat(result));
    }
    if (!result.success) {
      // Tell SDK clients why, then break the body so nobody takes the
      // partial answer for a whole one.
      const std::string error = event(openai_error_json(result.error, "api_error"));
      auto out = out_;
      if (!out->write(error, [out](bool) { out->abort(); })) out->abort();
      return;
    }
    std::string events;
    if (!finished_) events += chunk_event(id_, created_, model_, Json::object(), "stop");
    if (include_usage_ && !usage_sent_) {
      events += event(stamped(Json{{"choices", Json::array()}, {"usage", wire::usage_json(result.usage)}},
                              "chat.completion.chunk", id_, created_, model_));
    }
    events += "data: [DONE]\n\n";
    auto out = out_;
    if (!out->write(std::move(events), [out](bool ok) { ok ? out->finish() : out->abort(); })) out->abort();
  }

 private:
  static std::string event(const Json& body) {
    return "data: " + body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
  }

  std::shared_ptr<ResponseStream> out_;
  std::string id_;
  std::int64_t created_;
  bool include_usage_;
  std::string model_;
  bool role_sent_ = false;
  bool finished_ = false;
  bool usage_sent_ = false;
};

// The refusal of a chat no target was chosen for; a model nobody lists is
// OpenAI's model_not_found, which SDKs raise as NotFoundError.
Response refused_chat(const TargetChoice& choice) {
  if (choice.status == http::status::not_found) return openai_error(choice.status, choice.error, "model", "model_not_found");
  return openai_error(choice.status, choice.error);
}

void chat_completions(ServiceContext& ctx, const Request& request, const std::shared_ptr<ResponseStream>& out) {
  std::string error;
  auto body = parse_json_object(request.body, &error);
  if (!body) return out->respond(openai_error(http::status::bad_request, error));
  if (auto checked = wire::check_openai_chat_request(*body); !checked) {
    return out->respond(openai_error(http::status::bad_request, checked.error().message, checked.error().param));
  }
  auto chat = parse_openai_chat_request(*body, &error);
  if (!chat) return out->respond(openai_error(http::status::bad_request, error));
  if (chat->last_user_message.empty()) {
    return out->respond(openai_error(http::status::bad_request,
                                     "Field \"messages\" must hold a message with role \"user\" and some text.",
                                     "messages"));
  }
  const auto [provider, model] = split_model_name(chat->model, *ctx.providers);
  auto choice = choose_targets(provider, model, chat->last_user_message, *ctx.providers, *ctx.rules, *ctx.registry);
  if (choice.targets.empty()) {
    record_refused_chat(ctx, choice, chat->last_user_message);
    return out->respond(refused_chat(choice));
  }
  const auto options = body->find("stream_options");
  const bool include_usage = options != body->end() && options->is_object() && options->value("include_usage", false);
  ChatJob job;
  job.request = std::move(*body);
  job.prompt = std::move(chat->last_user_message);
  job.targets = std::move(choice.targets);
  job.stream = chat->stream;
  job.surface = "v1";
  std::shared_ptr<ChatSink> sink;
  if (chat->stream) {
    sink = std::make_shared<CompletionStreamSink>(out, include_usage);
  } else {
    sink = std::make_shared<CompletionSink>(out);
  }
  run_chat_for(ctx, std::move(job), std::move(sink), out);
}

Json model_object(const std::string& id, const std::string& owner) {
  return Json{{"id", id}, {"object", "model"}, {"created", 0}, {"owned_by", owner}};
}

// A model by the name a client sends: "auto", "provider/model" or a model
// any enabled provider lists.
Response retrieve_model(ServiceContext& ctx, const std::string& id) {
  if (id == "auto") return Response::json(model_object("auto", "qz-arvex"));
  const auto [provider, model] = split_model_name(id, *ctx.providers);
  for (const auto& p : ctx.providers->list()) {
    if (!p.enabled || (provider != "auto" && p.name != provider)) continue;
    for (const auto& m : ctx.registry->models(p.name)) {
      if (m.name == model) return Response::json(model_object(id, p.name));
    }
  }
  return openai_error(http::status::not_found,
                      "The model '" + id + "' does not exist; GET /v1/models lists the models available.", "model",
                      "model_not_found");
}

}  // namespace

void add_openai_routes(Router& router, ServiceContext& ctx) {
  // "auto" first, then every model as "provider/model", which always
  // resolves to that provider.
  router.add(http::verb::get, "/v1/models", [&ctx](const Request&) {
    Json data = Json::array();
    data.push_back(model_object("auto", "qz-arvex"));
    for (const auto& provider : ctx.providers->list()) {
      if (!provider.enabled) continue;
      for (const auto& m : ctx.registry->models(provider.name)) {
        data.push_back(model_object(provider.name + "/" + m.name, provider.name));
      }
    }
    return Response::json(Json{{"object", "list"}, {"data", std::move(data)}});
  });

  router.add(http::verb::get, "/v1/models/{id}",
             [&ctx](const Request& request) { return retrieve_model(ctx, request.param("id")); });
  router.add(http::verb::get, "/v1/models/{provider}/{model}", [&ctx](const Request& request) {
    return retrieve_model(ctx, request.param("provider") + "/" + request.param("model"));
  });

  router.add_stream(http::verb::post, "/v1/chat/completions",
                    [&ctx](Request request, std::shared_ptr<ResponseStream> out) { chat_completions(ctx, request, out); });
}

}  // namespace qz::gateway
