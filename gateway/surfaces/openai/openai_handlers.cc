// openai: GET /v1/models, GET /v1/models/{id} and POST /v1/chat/completions,
// as OpenAI's chat API speaks them.
#include <chrono>

#include "base/json/json_fields.h"
#include "chat/chat_service.h"
#include "chat/failure_status.h"
#include "chat/model_registry.h"
#include "chat/service_context.h"
#include "http/error_status.h"
#include "providers/chunk_facts.h"
#include "state/provider_catalog.h"
#include "surfaces/access_admission.h"
#include "surfaces/handlers.h"
#include "surfaces/model_lookup.h"
#include "surfaces/openai/openai_errors.h"
#include "surfaces/openai/openai_format.h"
#include "surfaces/openai/openai_surface.h"

namespace qz::gateway {
namespace {

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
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
    if (!result.success) return out_->respond(openai_chat_failure(result));
    const std::string id = new_completion_id();
    const std::int64_t created = unix_now();
    const std::string model = answered_model(result.target);
    if (!result.completion_source.empty()) {
      // The upstream's own answer: its text goes on with only the four
      // members replaced, instead of being written anew.
      auto text = restamped_text(result.completion_source, stamp_head(id, "chat.completion", created, model),
                                 result.completion_members, false);
      if (text) {
        Response response;
        response.body_text = std::move(*text);
        return out_->respond(std::move(response));
      }
    }
    out_->respond(Response::json(stamped(result.completion_value(), "chat.completion", id, created, model)));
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
    head_ = stamp_head(id_, "chat.completion.chunk", created_, model_);
    out_->begin(http::status::ok, "text/event-stream");
  }
  bool write(std::string, std::function<void(bool)>) override { return false; }
  bool wants_chunks() const override { return true; }
  bool write_chunks(std::vector<ChatChunk> chunks, std::function<void(bool)> done) override {
    std::string events;
    for (const auto& chunk : chunks) {
      if (auto text = passed_through(chunk)) {
        events += "data: ";
        events += *text;
        events += "\n\n";
        continue;
      }
      Json out = stamped(chunk.value(), "chat.completion.chunk", id_, created_, model_);
      auto& choices = out["choices"];
      if (choices.empty()) {
        if (!include_usage_ || !out.contains("usage") || out["usage"].is_null()) continue;
        usage_sent_ = true;
      } else if (!include_usage_) {
        out.erase("usage");  // null on every chunk of a stream that asked for usage
      }
      for (auto& choice : choices) {
        if (choice.contains("finish_reason") && !choice["finish_reason"].is_null()) finished_ = true;
        if (!role_sent_ && choice.contains("delta") && choice["delta"].is_object() &&
            !choice["delta"].contains("role")) {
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
      return out_->respond(openai_chat_failure(result));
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

  // A chunk with the gateway's id, created and model (usage dropped for a
  // client that did not ask for it, and the assistant's role added to the
  // first one with choices when it lacks it), made from the text it came
  // as; nullopt when it must be written anew, or skipped.
  std::optional<std::string> passed_through(const ChatChunk& chunk) {
    if (chunk.source.empty() || head_.empty()) return std::nullopt;
    const ChunkFacts facts = chunk.facts ? *chunk.facts : chunk_facts_of(chunk.value());
    if (!facts.has_choices) return std::nullopt;
    const bool finished = facts.finished;
    auto text = restamped_text(chunk.source, head_, facts.members, !include_usage_,
                               !role_sent_ && facts.delta_without_role);
    if (!text) return std::nullopt;
    finished_ = finished_ || finished;
    role_sent_ = true;
    return text;
  }

  std::shared_ptr<ResponseStream> out_;
  std::string id_;
  std::int64_t created_;
  bool include_usage_;
  std::string model_;
  std::string head_;  // stamp_head() of id_, created_ and model_
  bool role_sent_ = false;
  bool finished_ = false;
  bool usage_sent_ = false;
};

Json model_object(const std::string& id, const std::string& owner) {
  return Json{{"id", id}, {"object", "model"}, {"created", 0}, {"owned_by", owner}};
}

// A model by the name a client sends: "auto", "provider/model" or a model
// any enabled provider lists.
Response retrieve_model(ServiceContext& ctx, const Request& request, const std::string& id) {
  if (id == "auto") return Response::json(model_object("auto", "qz-arvex"));
  if (const auto found = find_listed_model(ctx, id, models_for_request(ctx, request))) {
    return Response::json(model_object(id, found->first));
  }
  return openai_error(http::status::not_found,
                      "The model '" + id + "' does not exist; GET /v1/models lists the models available.",
                      "model", "model_not_found");
}

class OpenAiSurface final : public Surface {
 public:
  SurfaceId id() const override { return SurfaceId::openai; }
  Response error(http::status status, const std::string& message, std::string_view code,
                 std::string_view param) const override {
    return openai_error(status, message, std::string(param), std::string(code));
  }
  bool shapes_server_errors() const override { return true; }

  qz::Result<SurfaceChat, Response> read_chat(ServiceContext& ctx, Request& request,
                                              const std::shared_ptr<ResponseStream>& out) const override {
    auto refuse = [&](http::status status, const std::string& message, std::string_view param = {}) {
      return qz::Failure<Response>{error(status, message, {}, param)};
    };
    auto body = parsed_body(request);
    if (!body) return refuse(status_for(body.error().kind), body.error().message);
    auto read = read_openai_chat_request(*body);
    if (!read) return refuse(http::status::bad_request, read.error().message, read.error().param);
    if (read->last_user_message.empty()) {
      return refuse(http::status::bad_request,
                    "Field \"messages\" must hold a message with role \"user\" and some text.", "messages");
    }
    auto [provider, model] = split_model_name(served_model_name(ctx, read->model, "v1"), *ctx.providers);
    const auto options = body->find("stream_options");
    const bool include_usage =
        options != body->end() && options->is_object() && options->value("include_usage", false);
    SurfaceChat chat;
    chat.provider = std::move(provider);
    chat.model = std::move(model);
    chat.job.request = std::move(*body);
    chat.job.request_text = std::move(request.body);
    chat.job.prompt = std::move(read->last_user_message);
    chat.job.stream = read->stream;
    chat.job.surface = "v1";
    if (read->stream) {
      chat.sink = std::make_shared<CompletionStreamSink>(out, include_usage);
    } else {
      chat.sink = std::make_shared<CompletionSink>(out);
    }
    return chat;
  }
};

}  // namespace

const Surface& openai_surface() {
  static const OpenAiSurface surface;
  return surface;
}

void openai_chat_completions(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out) {
  serve_chat(ctx, openai_surface(), std::move(request), std::move(out));
}

// "auto" first, then every model as "provider/model", which always
// resolves to that provider.
Response openai_models(ServiceContext& ctx, const Request& request) {
  if (wants_anthropic_shape(request)) return anthropic_models(ctx, request);
  const auto visible = models_for_request(ctx, request);
  Json data = Json::array();
  data.push_back(model_object("auto", "qz-arvex"));
  for (const auto& provider : ctx.providers->list()) {
    if (!provider.enabled) continue;
    // Held for the loop: a loop over what a temporary owns would outlive it.
    const auto listed = ctx.registry->models(provider.name);
    for (const auto& m : *listed) {
      if (!visible(provider.name, m.name)) continue;
      data.push_back(model_object(provider.name + "/" + m.name, provider.name));
    }
  }
  return Response::json(Json{{"object", "list"}, {"data", std::move(data)}});
}

Response openai_model(ServiceContext& ctx, const Request& request) {
  if (wants_anthropic_shape(request)) return anthropic_model(ctx, request, request.param("id"));
  return retrieve_model(ctx, request, request.param("id"));
}

Response openai_provider_model(ServiceContext& ctx, const Request& request) {
  if (wants_anthropic_shape(request)) {
    return anthropic_model(ctx, request, request.param("provider") + "/" + request.param("model"));
  }
  return retrieve_model(ctx, request, request.param("provider") + "/" + request.param("model"));
}

}  // namespace qz::gateway
