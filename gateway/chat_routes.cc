/*
 * Turns HTTP requests for chats, model lists and provider tests into calls on the shared
 * ServiceContext and writes the answers as JSON or streamed text. A chat request passes through
 * admission, body parsing, target choice and the key's restriction, in that order, before a
 * ChatJob is handed to run_chat_for. From then on the answer comes back through a ChatSink, either
 * collected into one JSON body or passed on piece by piece. The early exits after admission give
 * the admission back before they respond.
 */
#include "chat_routes.h"

#include "api/access_admission.h"

#include <spdlog/spdlog.h>

#include "chat_service.h"
#include "health_monitor.h"
#include "json_fields.h"
#include "model_registry.h"
#include "provider_store.h"
#include "router.h"
#include "service_context.h"

namespace qz::gateway {
namespace {

struct ChatBody {
  std::string provider;
  std::string model;
  std::string message;
};

// Gives nullopt with the reason in *error when the body cannot be used. Absent provider or model
// becomes "auto", so {"message":"hi"} alone leaves the choice to the routing rules.
std::optional<ChatBody> read_chat_body(const Request& request, std::string* error) {
  auto body = parse_json_object(request.body, error);
  if (!body) return std::nullopt;
  FieldReader fields(*body);
  ChatBody out;
  out.provider = fields.string("provider").value_or("auto");
  out.model = fields.string("model").value_or("auto");
  out.message = fields.string("message", true).value_or("");
  // The blank test runs only while no other field has failed, so it does not replace an earlier
  // error. A message of " \n" has no character outside the set and is refused; an accepted message
  // keeps its surrounding spaces.
  if (fields.ok() && out.message.find_first_not_of(" \t\r\n") == std::string::npos) {
    fields.fail("Field \"message\" must not be empty: send the text to chat about.");
  }
  if (!fields.ok()) {
    *error = fields.error();
    return std::nullopt;
  }
  return out;
}

// Serves successes, failed runs and refusals alike, so a client can read the same keys in each
// case.
Json chat_json(const ChatResult& r) {
  return Json{{"success", r.success},         {"response", r.content},
              {"provider", r.target.provider}, {"model", r.target.model},
              {"route_rule", r.target.rule},   {"latency_ms", r.latency_ms},
              {"error", r.error}};
}

// POST /chat: one JSON answer at the end.
class WholeChatSink : public ChatSink {
 public:
  explicit WholeChatSink(std::shared_ptr<ResponseStream> out) : out_(std::move(out)) {}
  void begin(const RouteTarget&) override {}
  // A run with stream off never reaches write, because the whole-answer path goes straight to end.
  // Returning false would make the run treat the client as gone.
  bool write(std::string, std::function<void(bool)>) override { return false; }
  void end(const ChatResult& result) override {
    if (out_->cancelled()) return;
    // On success the run leaves result.status unset, so ok is chosen here; on failure the status
    // comes from the run.
    out_->respond(Response::json(chat_json(result), result.success ? http::status::ok : result.status));
  }

 private:
  std::shared_ptr<ResponseStream> out_;
};

// POST /chat/stream: the reply's text as it arrives.
class TextStreamSink : public ChatSink {
 public:
  explicit TextStreamSink(std::shared_ptr<ResponseStream> out) : out_(std::move(out)) {}
  // Called when the first text is about to be sent, which fixes the status at 200; failures after
  // this point can no longer change it.
  void begin(const RouteTarget&) override { out_->begin(http::status::ok, "text/plain; charset=utf-8"); }
  bool write(std::string text, std::function<void(bool)> done) override {
    return out_->write(std::move(text), std::move(done));
  }
  void end(const ChatResult& result) override {
    if (result.began) {
      // After the first byte a failure can only show as a broken body.
      return result.success ? out_->finish() : out_->abort();
    }
    // A successful stream has begun by the time it ends, even with no text, so what gets here is a
    // failure with nothing sent yet. A normal JSON error with its own status is still possible.
    if (out_->cancelled()) return;
    Json body = chat_json(result);
    out_->respond(Response::json(std::move(body), result.status));
  }

 private:
  std::shared_ptr<ResponseStream> out_;
};

// Shared by both chat routes; stream picks the sink and the surface name. Exactly one path is
// taken: a direct response on out, or a run whose sink answers later.
void run_chat(ServiceContext& ctx, const Request& request, const std::shared_ptr<ResponseStream>& out,
              bool stream) {
  std::string error;
  auto admission = admit_request(ctx, request, ApiShape::panel, stream);
  // A refused admission is answered without release_admission, unlike the exits further down.
  if (admission.refusal) return out->respond(std::move(*admission.refusal));
  auto body = read_chat_body(request, &error);
  if (!body) {
    release_admission(ctx, admission);
    return out->respond(Response::error(http::status::bad_request, error));
  }
  auto choice = choose_targets(body->provider, body->model, body->message, *ctx.providers, *ctx.rules, *ctx.registry);
  // Tested on the normalized choice, where an empty string has already become "auto". It is false
  // only if the client left both provider and model open.
  const bool named = !(choice.provider == "auto" && choice.model == "auto");
  if (auto forbidden = restrict_to_key(admission, choice.targets, named, ApiShape::panel)) {
    release_admission(ctx, admission);
    return out->respond(std::move(*forbidden));
  }
  // Checked after the key's restriction, so a refusal by the key is answered first. Here
  // choice.status and choice.error explain why no target was found.
  if (choice.targets.empty()) {
    release_admission(ctx, admission);
    // The message is copied into the record, since body is still owned here and no run will write
    // the history entry.
    record_refused_chat(ctx, choice, body->message);
    ChatResult refused;
    refused.target = {choice.provider, choice.model, "", ""};
    refused.error = choice.error;
    return out->respond(Response::json(chat_json(refused), choice.status));
  }
  ChatJob job;
  job.messages = {{"user", body->message}};
  // Moved only after messages has taken its copy, and after choose_targets has finished viewing
  // the text.
  job.prompt = std::move(body->message);
  job.targets = std::move(choice.targets);
  job.stream = stream;
  job.surface = stream ? "chat/stream" : "chat";
  if (admission.key) job.access_key = admission.key->name;
  job.holds_key_stream = admission.holds_stream;
  std::shared_ptr<ChatSink> sink;
  if (stream) {
    sink = std::make_shared<TextStreamSink>(out);
  } else {
    sink = std::make_shared<WholeChatSink>(out);
  }
  run_chat_for(ctx, std::move(job), std::move(sink), out);
}

Json model_json(const std::string& provider, const ModelInfo& m) {
  Json out = {{"name", m.name}, {"provider", provider}};
  // An unknown size is sent as null, so it stays distinct from a size of 0.
  out["size"] = m.size ? Json(*m.size) : Json(nullptr);
  out["modified_at"] = m.modified_at;
  return out;
}

}  // namespace

// The handlers keep a reference to ctx, so the context must outlive the router.
void add_chat_routes(Router& router, ServiceContext& ctx) {
  router.add_stream(http::verb::post, "/chat", [&ctx](Request request, std::shared_ptr<ResponseStream> out) {
    run_chat(ctx, request, out, false);
  });
  router.add_stream(http::verb::post, "/chat/stream", [&ctx](Request request, std::shared_ptr<ResponseStream> out) {
    run_chat(ctx, request, out, true);
  });

  // The models of every enabled provider that answered its last probe; an
  // unreachable provider's list is cleared by the monitor.
  router.add(http::verb::get, "/models", with_access_key(ctx, ApiShape::panel, [&ctx](const Request&) {
    Json models = Json::array();
    for (const auto& provider : ctx.providers->list()) {
      if (!provider.enabled) continue;
      for (const auto& m : ctx.registry->models(provider.name)) models.push_back(model_json(provider.name, m));
    }
    // Counted before models is moved into the reply; reading the size inside the same initializer
    // would look at a moved-from value.
    const auto count = models.size();
    return Response::json(Json{{"success", true}, {"models", std::move(models)}, {"count", count}});
  }));

  router.add_stream(http::verb::get, "/providers/{provider}/test",
                    [&ctx](Request request, std::shared_ptr<ResponseStream> out) {
                      const std::string name = request.param("provider");
                      if (!ctx.providers->contains(name)) {
                        return out->respond(Response::error(
                            http::status::not_found, "Unknown provider \"" + name + "\"; GET /providers lists them."));
                      }
                      if (!ctx.health) {
                        return out->respond(Response::error(http::status::service_unavailable,
                                                            "The health monitor is not running."));
                      }
                      // The callback copies out and name because the probe may finish after this
                      // handler has returned.
                      ctx.health->probe(name, [out, name](const ProviderHealth& health) {
                        std::string error;
                        if (health.status == "disabled") {
                          // A disabled provider gets its own text, which takes precedence over an
                          // error in the details.
                          error = "Provider \"" + name + "\" is disabled; enable it to test it.";
                        } else if (health.details.contains("error") && health.details["error"].is_string()) {
                          // Reached only after contains and is_string have passed, since details
                          // is const here and must not be indexed with an absent key. With no
                          // error text the field stays "".
                          error = health.details["error"].get<std::string>();
                        }
                        // A failed probe is still an answered request: the outcome is in success
                        // and status of the body, not in an HTTP error chosen here. Only "online"
                        // counts as success.
                        Json body = {{"success", health.status == "online"}, {"status", health.status}, {"error", error}};
                        body["latency_ms"] = health.latency_ms ? Json(*health.latency_ms) : Json(nullptr);
                        body["details"] = health.details;
                        out->respond(Response::json(std::move(body)));
                      });
                    });
}

}  // namespace qz::gateway
