#include "openai_routes.h"

#include "api/access_admission.h"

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

Response openai_error(http::status status, const std::string& message) {
  return Response::json(openai_error_json(message, openai_error_type(status)), status);
}

std::string answered_model(const RouteTarget& target) { return target.provider + "/" + target.model; }

class CompletionSink : public ChatSink {
 public:
  explicit CompletionSink(std::shared_ptr<ResponseStream> out) : out_(std::move(out)) {}
  void begin(const RouteTarget&) override {}
  bool write(std::string, std::function<void(bool)>) override { return false; }
  void end(const ChatResult& result) override {
    if (out_->cancelled()) return;
    if (!result.success) return out_->respond(openai_error(result.status, result.error));
    out_->respond(Response::json(completion_json(new_completion_id(), unix_now(), answered_model(result.target), result.content)));
  }

 private:
  std::shared_ptr<ResponseStream> out_;
};

// Server-sent events as OpenAI streams them: a first chunk with the role,
// one chunk per piece, a last one with the finish reason, then [DONE].
class CompletionStreamSink : public ChatSink {
 public:
  explicit CompletionStreamSink(std::shared_ptr<ResponseStream> out)
      : out_(std::move(out)), id_(new_completion_id()), created_(unix_now()) {}

  void begin(const RouteTarget& target) override {
    model_ = answered_model(target);
    out_->begin(http::status::ok, "text/event-stream");
    pending_role_ = true;
  }
  bool write(std::string text, std::function<void(bool)> done) override {
    std::string events;
    if (pending_role_) {
      pending_role_ = false;
      events = chunk_event(id_, created_, model_, Json{{"role", "assistant"}, {"content", ""}}, nullptr);
    }
    events += chunk_event(id_, created_, model_, Json{{"content", std::move(text)}}, nullptr);
    return out_->write(std::move(events), std::move(done));
  }
  void end(const ChatResult& result) override {
    if (!result.began) {
      if (out_->cancelled()) return;
      return out_->respond(openai_error(result.status, result.error));
    }
    if (!result.success) {
      // Tell SDK clients why, then break the body so nobody takes the
      // partial answer for a whole one.
      const std::string event = "data: " +
                                openai_error_json(result.error, "api_error").dump(-1, ' ', false, Json::error_handler_t::replace) +
                                "\n\n";
      auto out = out_;
      if (!out->write(event, [out](bool) { out->abort(); })) out->abort();
      return;
    }
    std::string events;
    if (pending_role_) events = chunk_event(id_, created_, model_, Json{{"role", "assistant"}, {"content", ""}}, nullptr);
    events += chunk_event(id_, created_, model_, Json::object(), "stop");
    events += "data: [DONE]\n\n";
    auto out = out_;
    if (!out->write(std::move(events), [out](bool ok) { ok ? out->finish() : out->abort(); })) out->abort();
  }

 private:
  std::shared_ptr<ResponseStream> out_;
  std::string id_;
  std::int64_t created_;
  std::string model_;
  bool pending_role_ = false;
};

void chat_completions(ServiceContext& ctx, const Request& request, const std::shared_ptr<ResponseStream>& out) {
  std::string error;
  auto body = parse_json_object(request.body, &error);
  // The key is checked before anything about the body is answered.
  const bool streams = body && body->contains("stream") && (*body)["stream"] == true;
  auto admission = admit_request(ctx, request, ApiShape::openai, streams);
  if (admission.refusal) return out->respond(std::move(*admission.refusal));
  auto chat = body ? parse_openai_chat_request(*body, &error) : std::nullopt;
  if (!chat) {
    release_admission(ctx, admission);
    return out->respond(openai_error(http::status::bad_request, error));
  }
  if (chat->last_user_message.empty()) {
    release_admission(ctx, admission);
    return out->respond(openai_error(http::status::bad_request,
                                     "Field \"messages\" must hold a message with role \"user\" and some text."));
  }
  const auto [provider, model] = split_model_name(chat->model, *ctx.providers);
  auto choice = choose_targets(provider, model, chat->last_user_message, *ctx.providers, *ctx.rules, *ctx.registry);
  const bool named = !(choice.provider == "auto" && choice.model == "auto");
  if (auto forbidden = restrict_to_key(admission, choice.targets, named, ApiShape::openai)) {
    release_admission(ctx, admission);
    return out->respond(std::move(*forbidden));
  }
  if (choice.targets.empty()) {
    release_admission(ctx, admission);
    record_refused_chat(ctx, choice, chat->last_user_message, "v1");
    return out->respond(openai_error(choice.status, choice.error));
  }
  ChatJob job;
  job.messages = std::move(chat->messages);
  job.prompt = std::move(chat->last_user_message);
  job.targets = std::move(choice.targets);
  job.stream = chat->stream;
  job.surface = "v1";
  if (admission.key) job.access_key = admission.key->name;
  job.holds_key_stream = admission.holds_stream;
  std::shared_ptr<ChatSink> sink;
  if (chat->stream) {
    sink = std::make_shared<CompletionStreamSink>(out);
  } else {
    sink = std::make_shared<CompletionSink>(out);
  }
  run_chat_for(ctx, std::move(job), std::move(sink), out);
}

}  // namespace

void add_openai_routes(Router& router, ServiceContext& ctx) {
  // "auto" first, then every model as "provider/model", which always
  // resolves to that provider.
  router.add(http::verb::get, "/v1/models", with_access_key(ctx, ApiShape::openai, [&ctx](const Request&) {
    Json data = Json::array();
    data.push_back(Json{{"id", "auto"}, {"object", "model"}, {"created", 0}, {"owned_by", "qz-arvex"}});
    for (const auto& provider : ctx.providers->list()) {
      if (!provider.enabled) continue;
      for (const auto& m : ctx.registry->models(provider.name)) {
        data.push_back(Json{{"id", provider.name + "/" + m.name}, {"object", "model"}, {"created", 0}, {"owned_by", provider.name}});
      }
    }
    return Response::json(Json{{"object", "list"}, {"data", std::move(data)}});
  }));

  router.add_stream(http::verb::post, "/v1/chat/completions",
                    [&ctx](Request request, std::shared_ptr<ResponseStream> out) { chat_completions(ctx, request, out); });
}

}  // namespace qz::gateway
