// openai: GET /v1/models and POST /v1/chat/completions, as OpenAI's chat
// API speaks them.
#include <chrono>

#include "api/access_admission.h"
#include "api/handlers.h"
#include "api/error_status.h"
#include "api/openai_format.h"
#include "chat/chat_service.h"
#include "chat/model_registry.h"
#include "service_context.h"
#include "store/json_fields.h"
#include "store/provider_store.h"

namespace qz::gateway {
namespace {

// Seconds, not milliseconds: the "created" field of OpenAI's API is a Unix time in seconds.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Response openai_error(http::status status, const std::string& message) {
  return Response::json(openai_error_json(message, openai_error_type(status)), status);
}

Response openai_error(const ChatResult& result) {
  return openai_error(result.success ? http::status::ok : status_for(result.failure), result.error);
}

// Names who really answered, also when the client asked for "auto": provider "local" with model
// "small" gives "local/small", a form that split_model_name takes back.
std::string answered_model(const RouteTarget& target) { return target.provider + "/" + target.model; }

// Answers a request that did not ask for a stream. begin() and write() send nothing; end() builds
// a single JSON body from result.content, or an error body whose status follows from the failure.
class CompletionSink : public ChatSink {
 public:
  explicit CompletionSink(std::shared_ptr<ResponseStream> out) : out_(std::move(out)) {}
  void begin(const RouteTarget&) override {}
  bool write(std::string, std::function<void(bool)>) override { return false; }
  void end(const ChatResult& result) override {
    // A cancelled stream has nobody left to answer.
    if (out_->cancelled()) return;
    if (!result.success) return out_->respond(openai_error(result));
    out_->respond(Response::json(completion_json(new_completion_id(), unix_now(), answered_model(result.target), result.content)));
  }

 private:
  std::shared_ptr<ResponseStream> out_;
};

// Server-sent events as OpenAI streams them: a first chunk with the role,
// one chunk per piece, a last one with the finish reason, then [DONE].
class CompletionStreamSink : public ChatSink {
 public:
  // The id and the time are fixed once here, because the chunks of one completion must share them.
  // The model is not known until begin() brings the chosen target.
  explicit CompletionStreamSink(std::shared_ptr<ResponseStream> out)
      : out_(std::move(out)), id_(new_completion_id()), created_(unix_now()) {}

  void begin(const RouteTarget& target) override {
    model_ = answered_model(target);
    out_->begin(http::status::ok, "text/event-stream");
    // The role chunk is held back and travels in the same write as the first piece of text.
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
    // Nothing has been sent yet, so the failure can still be a plain HTTP error with its own
    // status.
    if (!result.began) {
      if (out_->cancelled()) return;
      return out_->respond(openai_error(result));
    }
    // By now status 200 is on the wire and cannot be changed, so the error goes out as an event
    // inside the stream. Its dump replaces invalid UTF-8, on which the default error handler would
    // throw.
    if (!result.success) {
      // Tell SDK clients why, then break the body so nobody takes the
      // partial answer for a whole one.
      const std::string event = "data: " +
                                openai_error_json(result.error, "api_error").dump(-1, ' ', false, Json::error_handler_t::replace) +
                                "\n\n";
      // The callback holds its own share of the stream, so it does not depend on this sink still
      // being alive.
      auto out = out_;
      // The abort waits for the write to complete, so that it does not cut off the event which
      // explains it.
      if (!out->write(event, [out](bool) { out->abort(); })) out->abort();
      return;
    }
    std::string events;
    // An answer without any text never went through write(), so the role chunk is still due here.
    if (pending_role_) events = chunk_event(id_, created_, model_, Json{{"role", "assistant"}, {"content", ""}}, nullptr);
    events += chunk_event(id_, created_, model_, Json::object(), "stop");
    events += "data: [DONE]\n\n";
    auto out = out_;
    // The body is finished after the last events are written; if the write fails it is aborted
    // instead, and the client does not see a regular end.
    if (!out->write(std::move(events), [out](bool ok) { ok ? out->finish() : out->abort(); })) out->abort();
  }

 private:
  std::shared_ptr<ResponseStream> out_;
  std::string id_;
  std::int64_t created_;
  std::string model_;
  bool pending_role_ = false;
};

}  // namespace

void openai_chat_completions(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out) {
  // Refused before the chat starts: the key's stream slot goes back.
  auto refuse = [&](http::status status, const std::string& message) {
    give_back_key_stream(ctx, request);
    out->respond(openai_error(status, message));
  };
  auto body = parse_json_object(request.body);
  if (!body) return refuse(status_for(body.error().kind), body.error().message);
  auto chat = parse_openai_chat_request(*body);
  if (!chat) return refuse(status_for(chat.error().kind), chat.error().message);
  // The routing rules look at the last user message, so a request without one cannot be routed.
  if (chat->last_user_message.empty()) {
    return refuse(http::status::bad_request, "Field \"messages\" must hold a message with role \"user\" and some text.");
  }
  const auto [provider, model] = split_model_name(chat->model, *ctx.providers);
  ChatJob job;
  job.messages = std::move(chat->messages);
  job.prompt = std::move(chat->last_user_message);
  job.stream = chat->stream;
  job.surface = "v1";
  job.access_key = request.access_key;
  // The claim on the key's stream slot goes along with the job; in this function only the refusals
  // above give the slot back.
  job.holds_key_stream = request.holds_key_stream;
  std::shared_ptr<ChatSink> sink;
  if (chat->stream) {
    sink = std::make_shared<CompletionStreamSink>(out);
  } else {
    sink = std::make_shared<CompletionSink>(out);
  }
  start_chat(ctx, provider, model, std::move(job), std::move(sink), out,
             key_narrowing(ctx, request, ApiShape::openai));
}

// "auto" first, then every model as "provider/model", which always
// resolves to that provider.
Response openai_models(ServiceContext& ctx, const Request&) {
  Json data = Json::array();
  data.push_back(Json{{"id", "auto"}, {"object", "model"}, {"created", 0}, {"owned_by", "qz-arvex"}});
  for (const auto& provider : ctx.providers->list()) {
    if (!provider.enabled) continue;
    for (const auto& m : ctx.registry->models(provider.name)) {
      // A model name may hold slashes: provider "local" with model "org/small" gives
      // "local/org/small", and splitting at the first slash finds both parts again.
      data.push_back(Json{{"id", provider.name + "/" + m.name}, {"object", "model"}, {"created", 0}, {"owned_by", provider.name}});
    }
  }
  return Response::json(Json{{"object", "list"}, {"data", std::move(data)}});
}

}  // namespace qz::gateway
