// ollama: the Ollama-compatible surface on the gateway's port. Tools that
// speak only Ollama's API list the registry's models and chat through the
// same chat path as every other surface; the shared wire translations turn
// their requests into OpenAI's shape and the answers back.
#include <spdlog/spdlog.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "base/json/json_fields.h"
#include "base/json/json_limits.h"
#include "base/utc_time.h"
#include "chat/chat_service.h"
#include "chat/failure_status.h"
#include "chat/health_monitor.h"  // kProbeDeadline
#include "chat/model_registry.h"
#include "chat/provider_endpoint.h"
#include "chat/service_context.h"
#include "http/error_status.h"
#include "providers/upstream_client.h"
#include "providers/wire_fields.h"
#include "state/provider_catalog.h"
#include "surfaces/access_admission.h"
#include "surfaces/chat_text.h"
#include "surfaces/handlers.h"
#include "surfaces/model_lookup.h"
#include "surfaces/ollama/ollama_surface.h"
#include "surfaces/ollama/ollama_translation.h"
#include "surfaces/openai/openai_format.h"

namespace qz::gateway {
namespace {

Response ollama_error(http::status status, const std::string& message) {
  return Response::json(Json{{"error", message}}, status);
}

// Gives the same "provider/model" form that tag_json lists, so the name in an answer matches the
// listing: provider "p" with model "m" becomes "p/m". It is built from the target, not from the
// name the client sent.
std::string answered_model(const RouteTarget& target) { return target.provider + "/" + target.model; }

// Ollama states durations in nanoseconds while ChatResult counts milliseconds: 250 ms becomes
// 250000000.
std::int64_t nanoseconds(std::int64_t ms) { return ms * 1'000'000; }

// /api/generate answers with "response" where /api/chat has "message".
Json as_generate(Json line) {
  // Stays empty when the line has no string content, so "response" is present on every converted
  // line, including one that carried only tool calls.
  std::string text;
  if (line.contains("message") && line["message"].is_object() && line["message"].contains("content") &&
      line["message"]["content"].is_string()) {
    text = line["message"]["content"].get<std::string>();
  }
  // The text has to be copied out before this, since erasing the member destroys it.
  line.erase("message");
  line["response"] = text;
  return line;
}

// The sink for "stream": false. Nothing reaches the client until end(), which has the whole result
// and sends either one answer or one error; write() takes no bytes and never runs its callback.
class OllamaWholeSink : public ChatSink {
 public:
  OllamaWholeSink(std::shared_ptr<ResponseStream> out, bool generate)
      : out_(std::move(out)), generate_(generate) {}
  void begin(const RouteTarget&) override {}
  bool write(std::string, std::function<void(bool)>) override { return false; }
  void end(const ChatResult& result) override {
    // A cancelled stream has nobody left to answer, so this test comes before both the error and
    // the answer.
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

  // The translator is created here because the model name is known only once a target is chosen;
  // every line then carries the same created_at. This also sends status 200, so a later failure
  // can no longer be reported by status, which is why end() has two failure paths.
  void begin(const RouteTarget& target) override {
    lines_.emplace(answered_model(target), iso8601_utc_now());
    out_->begin(http::status::ok, "application/x-ndjson");
  }
  bool write(std::string, std::function<void(bool)>) override { return false; }
  bool wants_chunks() const override { return true; }
  // Turns a batch of chunks into one write. A chunk may yield no line, as when it holds only usage
  // or a piece of a tool call, or more than one. It needs begin() to have run, since lines_ is
  // dereferenced without a test.
  bool write_chunks(std::vector<ChatChunk> chunks, std::function<void(bool)> done) override {
    std::string text;
    for (const auto& chunk : chunks) {
      for (auto& line : lines_->chunk(chunk.value())) text += line_text(std::move(line));
    }
    // With nothing to send there is no write to run the callback, so it is called here with
    // success; otherwise the caller would wait for it in vain.
    if (text.empty()) {
      done(true);
      return true;
    }
    return out_->write(std::move(text), std::move(done));
  }
  // Passes on the translator's reason for stopping, such as tool calls over the size bound. Before
  // begin() there is no translator and so no refusal.
  std::string refusal() const override { return lines_ ? lines_->refusal() : std::string(); }
  void end(const ChatResult& result) override {
    // Nothing has been sent yet, so the failure can still go out as an ordinary response with its
    // own status. lines_ may be empty on this path and is not touched.
    if (!result.began) {
      if (out_->cancelled()) return;
      return out_->respond(ollama_error(relayed_status(result), result.error));
    }
    // The write callbacks below capture this copy instead of the sink, so the stream stays alive
    // for them even if the sink is gone by then.
    auto out = out_;
    if (!result.success) {
      // Ollama reports a failure mid-stream as a line of its own.
      if (!out->write(line_text(Json{{"error", result.error}}), [out](bool) { out->abort(); })) out->abort();
      return;
    }
    // Built only on success: the "done" object tells the client that the answer is complete, so a
    // failed stream must not carry it.
    const std::string last = line_text(lines_->done(nanoseconds(result.latency_ms)));
    // The stream finishes normally only when the last line was written; a refused or failed write
    // aborts it, so a cut answer does not look complete.
    if (!out->write(last, [out](bool ok) { ok ? out->finish() : out->abort(); })) out->abort();
  }

 private:
  // The one place where a line takes its endpoint's shape. An error line is left as it is, because
  // as_generate would add an empty "response" to it.
  std::string line_text(Json line) const {
    if (generate_ && !line.contains("error")) line = as_generate(std::move(line));
    // Indent -1 keeps the object on one line, which NDJSON needs because a newline ends a record.
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
    // throw in the middle of a stream.
    return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  }

  std::shared_ptr<ResponseStream> out_;
  bool generate_;
  // Empty until begin(), which supplies the model name and the time.
  std::optional<wire::OpenAiStreamToOllama> lines_;
};

// Both endpoints share this class; the flag picks the request translation, the endpoint name and
// the shape of the answer. It holds no state of a request, so one instance can serve many.
class OllamaSurface final : public Surface {
 public:
  explicit OllamaSurface(bool generate) : generate_(generate) {}
  SurfaceId id() const override { return SurfaceId::ollama; }
  // The two unnamed arguments are dropped because Ollama's error object has room for the message
  // only.
  Response error(http::status status, const std::string& message, std::string_view,
                 std::string_view) const override {
    return ollama_error(status, message);
  }

  // Parses the body, translates it, checks it for user text, resolves the model and then fills the
  // job and its sink. A failure comes back as a finished Response for the caller to send; `out` is
  // only handed to the sink and not written here.
  qz::Result<SurfaceChat, Response> read_chat(ServiceContext& ctx, Request& request,
                                              const std::shared_ptr<ResponseStream>& out) const override {
    auto refuse = [&](http::status status, const std::string& message) {
      return qz::Failure<Response>{ollama_error(status, message)};
    };
    auto body = parsed_body(request);
    if (!body) return refuse(status_for(body.error().kind), body.error().message);
    auto read =
        generate_ ? wire::openai_body_from_ollama_generate(*body) : wire::openai_body_from_ollama_chat(*body);
    if (!read) return refuse(http::status::bad_request, read.error().message);
    // The translation accepts an empty messages array, so the demand for user text is made here.
    std::string prompt = last_user_text(*read);
    if (prompt.empty()) return refuse(http::status::bad_request, "a user message with some text is required");
    // The translation always sets "stream" to a boolean, true when the client gave none, and
    // "model" to a non-empty string, so neither get() here can meet another type.
    const bool stream = (*read)["stream"].get<bool>();
    auto [provider, model] = split_model_name(
        served_model_name(ctx, (*read)["model"].get<std::string>(), generate_ ? "api/generate" : "api/chat"),
        *ctx.providers);
    SurfaceChat chat;
    chat.provider = std::move(provider);
    chat.model = std::move(model);
    // Moves the translated body away, so the prompt, the stream flag and the model name have to be
    // read from it before this.
    chat.job.request = std::move(*read);
    // Taken from the client's own body, not the translated one, which has already lost fields such
    // as num_ctx.
    chat.job.native = {"ollama", wire::ollama_native_members(*body)};
    chat.job.prompt = std::move(prompt);
    chat.job.stream = stream;
    chat.job.surface = generate_ ? "api/generate" : "api/chat";
    if (stream) {
      chat.sink = std::make_shared<OllamaStreamSink>(out, generate_);
    } else {
      chat.sink = std::make_shared<OllamaWholeSink>(out, generate_);
    }
    return chat;
  }

 private:
  bool generate_;
};

// Describes one registry model as an entry of Ollama's list. "name" and "model" both get the
// prefixed name, so a client may send either back in a chat. An unknown size becomes 0, which
// keeps the field a number.
Json tag_json(const std::string& provider, const ModelInfo& m) {
  const std::string name = provider + "/" + m.name;
  // An Ollama-type upstream's own details go on whole; others have none.
  Json details =
      m.details.is_object()
          ? m.details
          : Json{{"format", ""}, {"family", ""}, {"parameter_size", ""}, {"quantization_level", ""}};
  Json out = {{"name", name},
              {"model", name},
              {"modified_at", m.modified_at},
              {"size", m.size ? Json(*m.size) : Json(0)},
              {"digest", m.digest},
              {"details", std::move(details)}};
  return out;
}

// /api/show from what the registry holds: all there is for a model of an
// OpenAI-type upstream.
Json listed_show_json(const Json& tag) {
  // Expects a tag made by tag_json, whose "details" and "modified_at" are always present. The
  // members the registry knows nothing about are sent empty instead of being left out.
  return Json{{"modelfile", ""},
              {"parameters", ""},
              {"template", ""},
              {"details", tag["details"]},
              {"model_info", Json::object()},
              {"modified_at", tag["modified_at"]}};
}

// An enabled provider whose protocol can say which models it has loaded.
struct RunningModelsSource {
  std::string provider;
  ProviderEndpoint endpoint;
  UpstreamRequest call;
};

// Leaves out disabled providers, those without a usable endpoint and those whose protocol offers
// no such call. The result owns copies, so it does not depend on the provider list afterwards.
std::vector<RunningModelsSource> running_models_sources(ServiceContext& ctx) {
  std::vector<RunningModelsSource> out;
  for (const auto& p : ctx.providers->list()) {
    if (!p.enabled) continue;
    auto endpoint = endpoint_of(p);
    if (!endpoint) continue;
    if (auto call = endpoint->protocol().running_models_call(*endpoint))
      out.push_back({p.name, *endpoint, std::move(*call)});
  }
  return out;
}

// An upstream's failure for a log line, without its key.
std::string failure_text(const UpstreamFailure& failure, const ProviderEndpoint& endpoint) {
  // Works on a copy and removes the key twice: from the body before it is described, and from the
  // finished text, which may hold more than the body.
  UpstreamFailure masked = failure;
  masked.body = without_key(std::move(masked.body), endpoint.api_key);
  return without_key(describe_failure(masked), endpoint.api_key);
}

// The value of a 2xx answer (discarded when it is not JSON), or null with
// *failure set for any other.
Json answer_json(std::optional<UpstreamFailure>& failure, UpstreamResponse response) {
  // An earlier failure is kept and the response ignored. Otherwise the status decides: 200 to 299
  // go on to parsing, while a 404 or a 302 becomes a failure that the caller can inspect.
  if (failure) return Json();
  if (response.status < 200 || response.status > 299) {
    failure = status_failure(std::move(response));
    return Json();
  }
  // A body that is not JSON leaves `failure` unset, so callers must test the value's type as well
  // as the failure.
  return parse_json_or_discarded<Json>(response.body);
}

// The running models of every Ollama-type upstream, gathered as they answer.
struct RunningModels {
  std::mutex mutex;
  // Must hold the full number of providers before the first fetch starts, or an early answer would
  // bring it to zero and send a partial list.
  std::size_t waiting = 0;
  std::vector<std::vector<Json>> per_provider;  // in the providers' order
  std::shared_ptr<ResponseStream> out;

  // Has to be called exactly once per index, with an empty list when a provider failed. The call
  // that brings the counter to zero sends the reply: with three providers it goes 3, 2, 1, 0. The
  // lock covers both the list and the counter, as answers may overlap.
  void answered(std::size_t index, std::vector<Json> models) {
    std::lock_guard lock(mutex);
    per_provider[index] = std::move(models);
    if (--waiting > 0) return;
    // Joined by index, so the order follows the provider list and not the speed of the answers.
    Json all = Json::array();
    for (auto& list : per_provider) {
      for (auto& m : list) all.push_back(std::move(m));
    }
    if (!out->cancelled()) out->respond(Response::json(Json{{"models", std::move(all)}}));
  }
};

}  // namespace

Response ollama_tags(ServiceContext& ctx, const Request& request) {
  // The filter is made once from the request and asked about every model, so a client is shown
  // only what it may see.
  const auto visible = models_for_request(ctx, request);
  Json models = Json::array();
  for (const auto& provider : ctx.providers->list()) {
    if (!provider.enabled) continue;
    // Held for the loop: a loop over what a temporary owns would outlive it.
    const auto listed = ctx.registry->models(provider.name);
    for (const auto& m : *listed) {
      if (visible(provider.name, m.name)) models.push_back(tag_json(provider.name, m));
    }
  }
  return Response::json(Json{{"models", std::move(models)}});
}

Response ollama_version(ServiceContext&, const Request&) {
  return Response::json(Json{{"version", QZ_GATEWAY_VERSION}});
}

// Answers from the upstream when its protocol has a facts call, and from the registry when it has
// none or the call gives nothing usable. An upstream 404 is passed on as a 404.
void ollama_show(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out) {
  auto body = parse_json_object(request.body);
  if (!body) return out->respond(ollama_error(status_for(body.error().kind), body.error().message));
  // "model" wins over "name" whenever it is present, even if it is not a string; the lookup then
  // gets an empty name.
  const auto model = body->find("model") != body->end() ? body->find("model") : body->find("name");
  const std::string name = model != body->end() && model->is_string() ? model->get<std::string>() : "";
  // Uses the same filter as ollama_tags, so a model can be shown only if it is also listed for
  // this request.
  const auto found = find_listed_model(ctx, name, models_for_request(ctx, request));
  if (!found) return out->respond(ollama_error(http::status::not_found, "model '" + name + "' not found"));
  Json tag = tag_json(found->first, found->second);
  const auto settings = ctx.providers->get(found->first);
  // The provider may lack settings or a usable endpoint; both cases leave facts_call empty and
  // lead to the registry's answer.
  auto endpoint = settings ? endpoint_of(*settings) : std::nullopt;
  auto facts_call =
      endpoint ? endpoint->protocol().model_facts_call(*endpoint, found->second.name) : std::nullopt;
  if (!facts_call) return out->respond(Response::json(listed_show_json(tag)));
  // An Ollama-type upstream knows the model's facts (model_info,
  // capabilities, template, ...): its answer goes on whole.
  UpstreamRequest upstream_request = std::move(*facts_call);
  upstream_request.total_timeout = kProbeDeadline;
  // The callback runs after this function may have returned, so it owns copies of the endpoint and
  // names; only ctx is held by reference and must outlive the call.
  auto call = ctx.upstream->fetch(
      std::move(upstream_request),
      [&ctx, out, tag = std::move(tag), provider = found->first, endpoint = *endpoint, name](
          std::optional<UpstreamFailure> failure, UpstreamResponse response) {
        // Has to come first, because it turns a non-2xx status into the failure that the next two
        // tests look at.
        Json facts = answer_json(failure, std::move(response));
        if (failure && failure->kind == UpstreamFailureKind::cancelled) return;
        // The registry still lists the model but the upstream no longer has it, so the registry's
        // facts are not used as a fallback here.
        if (failure && failure->kind == UpstreamFailureKind::http_status && failure->http_status == 404) {
          return out->respond(ollama_error(http::status::not_found, "model '" + name + "' not found"));
        }
        if (!facts.is_object()) {
          // The registry's facts are still true: answer with those.
          if (ctx.logs.provider) {
            ctx.logs.provider->warn(
                "{}: model facts of {} unavailable: {}", provider, tag["name"].get<std::string>(),
                failure ? failure_text(*failure, endpoint) : "the answer is not a JSON object");
          }
          return out->respond(Response::json(listed_show_json(tag)));
        }
        // Only missing members are filled in from the tag; what the upstream said is kept.
        if (!facts.contains("details")) facts["details"] = tag["details"];
        if (!facts.contains("modified_at")) facts["modified_at"] = tag["modified_at"];
        out->respond(Response::json(std::move(facts)));
      });
  // A weak pointer, because the call's callback already holds `out`: a strong one here could keep
  // stream and call alive through each other. Once the call is gone, lock() gives null and nothing
  // happens.
  out->on_cancel([weak = std::weak_ptr<UpstreamCall>(call)] {
    if (auto c = weak.lock()) c->cancel();
  });
}

// Asks all capable providers at once and lets RunningModels send one joined reply when the last
// has answered or failed.
void ollama_ps(ServiceContext& ctx, Request, std::shared_ptr<ResponseStream> out) {
  auto upstreams = running_models_sources(ctx);
  // Without a source no callback would ever run, so the empty list has to be sent here.
  if (upstreams.empty()) return out->respond(Response::json(Json{{"models", Json::array()}}));
  auto gathered = std::make_shared<RunningModels>();
  gathered->waiting = upstreams.size();
  gathered->per_provider.resize(upstreams.size());
  gathered->out = out;
  auto calls = std::make_shared<std::vector<std::weak_ptr<UpstreamCall>>>();
  for (std::size_t i = 0; i < upstreams.size(); ++i) {
    const std::string& provider = upstreams[i].provider;
    const ProviderEndpoint& endpoint = upstreams[i].endpoint;
    // Moves only the request out of the entry; provider and endpoint are still needed for the
    // callback, which copies them because `upstreams` dies with this function.
    UpstreamRequest upstream_request = std::move(upstreams[i].call);
    upstream_request.total_timeout = kProbeDeadline;
    calls->push_back(ctx.upstream->fetch(
        std::move(upstream_request), [&ctx, gathered, i, provider, endpoint](
                                         std::optional<UpstreamFailure> failure, UpstreamResponse response) {
          std::vector<Json> models;
          const Json list = answer_json(failure, std::move(response));
          // `m` points into `list`, which is why the parsed answer is kept in a named variable
          // while the loop runs.
          if (const Json* m = list.is_object() ? wire::field(list, "models") : nullptr; m && m->is_array()) {
            for (const auto& item : *m) {
              if (!item.is_object()) continue;
              // The copy is changed while the names are read from the original item. With provider
              // "p", a name "llama" becomes "p/llama".
              Json named = item;
              // Named as the gateway lists it, so that a chat can use it.
              for (const char* key : {"name", "model"}) {
                if (const Json* v = wire::field(item, key); v && v->is_string())
                  named[key] = provider + "/" + v->get<std::string>();
              }
              models.push_back(std::move(named));
            }
          } else if (ctx.logs.provider && !(failure && failure->kind == UpstreamFailureKind::cancelled)) {
            // One provider that cannot say leaves the others' answer whole.
            ctx.logs.provider->warn(
                "{}: running models unavailable: {}", provider,
                failure ? failure_text(*failure, endpoint) : "the answer lacks the array \"models\"");
          }
          // Reached on every path, failures and cancellation included; a skipped call would leave
          // the counter above zero and the client without a reply.
          gathered->answered(i, std::move(models));
        }));
  }
  // Set after the loop, when the list of calls is complete. Calls that have already ended are
  // skipped through their expired pointers.
  out->on_cancel([calls] {
    for (const auto& weak : *calls) {
      if (auto c = weak.lock()) c->cancel();
    }
  });
}

const Surface& ollama_surface(bool generate) {
  // Function-local statics are built once, thread-safely, and last until the program ends, so the
  // returned reference can be kept for a whole chat.
  static const OllamaSurface chat(false);
  static const OllamaSurface generating(true);
  return generate ? generating : chat;
}

void ollama_chat(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out) {
  serve_chat(ctx, ollama_surface(false), std::move(request), std::move(out));
}

void ollama_generate(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out) {
  serve_chat(ctx, ollama_surface(true), std::move(request), std::move(out));
}

// The gateway routes chats to providers; it does not manage their disks.
Response ollama_manage_models(ServiceContext&, const Request& request) {
  // Answers 501 with the requested path in the message, so the client's user sees which operation
  // was turned down.
  return ollama_error(http::status::not_implemented,
                      "The gateway routes chats to its providers and does not manage models: " +
                          request.path + " is not available here. Manage models on the provider itself.");
}

}  // namespace qz::gateway
