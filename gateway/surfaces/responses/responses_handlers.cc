// responses: OpenAI's Responses API under /v1. A request is read into the
// chat the gateway routes and its answer written back as a response, or,
// for a provider that speaks the API itself, passed through; stored
// responses let a later request continue the conversation by id.
#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>
#include <chrono>

#include "base/json/json_fields.h"
#include "base/json/json_limits.h"
#include "base/random_hex.h"
#include "chat/chat_service.h"
#include "chat/service_context.h"
#include "http/error_status.h"
#include "state/files/api_settings_store.h"
#include "state/files/provider_store.h"
#include "state/response_store.h"
#include "surfaces/access_admission.h"
#include "surfaces/answer_blocks.h"
#include "surfaces/handlers.h"
#include "surfaces/openai/openai_errors.h"
#include "surfaces/openai/openai_format.h"
#include "surfaces/responses/response_object.h"
#include "surfaces/responses/response_stream_events.h"
#include "surfaces/responses/responses_pass_through.h"
#include "surfaces/responses/responses_request.h"
#include "surfaces/surface.h"

namespace qz::gateway {
namespace {

using responses::ResponseHead;
using responses::ResponsesRequest;

constexpr const char* kSurface = "v1/responses";

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A gateway without a store gets one shared NoResponseStore, so callers use the result without a
// null check. It is static because a reference to it is returned.
ResponseStore& store_of(ServiceContext& ctx) {
  static NoResponseStore none;
  if (!ctx.responses) return none;
  // The setting takes effect at once: it is read on every request.
  if (ctx.api_settings) {
    ctx.responses->set_retention_days(static_cast<int>(
        ctx.api_settings->read([](const ApiSettings& s) { return s.response_retention_days; })));
  }
  return *ctx.responses;
}

// The store reports only that nothing was found, so one message names the possible causes.
Response not_found(const std::string& id) {
  return openai_error(http::status::not_found,
                      "Response with id '" + id +
                          "' not found: it was never stored (\"store\": false), was deleted, is older than "
                          "response_retention_days, or belongs to another access key.",
                      "previous_response_id");
}

// This request's input items, each with an id, as the store keeps them.
Json identified_items(const ResponseHead& head, const Json& items) {
  // An item's own id is kept; the others get one made from their place, counted over all items.
  // With three items of which the first has an id, the other two are numbered 1 and 2. An item
  // that is not an object is copied unchanged. responses_input_items pages by these ids.
  Json out = Json::array();
  int index = 0;
  for (const auto& item : items) {
    Json copy = item;
    if (copy.is_object() && !copy.contains("id")) {
      copy["id"] = responses::item_id(head, "in", index);
    }
    out.push_back(std::move(copy));
    ++index;
  }
  return out;
}

// Saves the answered response when the request asked to, then runs next:
// a follow-up that names it must find it.
void keep(ServiceContext& ctx, const ResponsesRequest& q, const ResponseHead& head, const std::string& key,
          const Json& response, std::function<void()> next) {
  if (!q.store) return next();
  StoredResponse stored;
  stored.id = head.id;
  stored.access_key = key;
  stored.previous_id = q.previous_response_id;
  stored.created_at = head.created_at;
  // Only this request's own items are saved. Earlier turns are reached through previous_id, and
  // storing them again would repeat them in the rebuilt conversation.
  stored.input_items =
      identified_items(head, q.input_items).dump(-1, ' ', false, Json::error_handler_t::replace);
  stored.response = response.dump(-1, ' ', false, Json::error_handler_t::replace);
  // A failed save is logged and next still runs, so the client gets its answer even if a later
  // request cannot continue it.
  store_of(ctx).save(std::move(stored), [&ctx, id = head.id, next = std::move(next)](bool saved) {
    if (!saved && ctx.logs.api) ctx.logs.api->warn("{}: response {} could not be stored", kSurface, id);
    next();
  });
}

// Answers a request that did not ask for a stream. Nothing is written while the model answers;
// end() turns the whole completion into one response object, stores it if asked and only then
// responds.
class ResponseSink : public ChatSink {
 public:
  ResponseSink(ServiceContext& ctx, std::shared_ptr<ResponseStream> out, ResponsesRequest q,
               ResponseHead head, std::string key)
      : ctx_(ctx), out_(std::move(out)), q_(std::move(q)), head_(std::move(head)), key_(std::move(key)) {}
  void begin(const RouteTarget&) override {}
  bool write(std::string, std::function<void(bool)>) override { return false; }
  void end(const ChatResult& result) override {
    if (out_->cancelled()) return;
    if (!result.success) return out_->respond(openai_chat_failure(result));
    auto read = read_whole_answer(result.completion_value());
    if (!read.answer) {
      return out_->respond(
          openai_error(http::status::bad_gateway, "The upstream's answer cannot be read: " + read.error));
    }
    Json response = responses::response_from_answer(head_, *read.answer);
    // The callback holds the stream and the text, not this, so it does not need the sink to be
    // alive when the save is done.
    auto out = out_;
    // The callback's captures are const, but the string can still be moved out through a shared
    // pointer.
    auto text = std::make_shared<std::string>(response.dump(-1, ' ', false, Json::error_handler_t::replace));
    keep(ctx_, q_, head_, key_, response, [out, text] {
      Response answer;
      answer.body_text = std::move(*text);
      out->respond(std::move(answer));
    });
  }

 private:
  ServiceContext& ctx_;
  std::shared_ptr<ResponseStream> out_;
  ResponsesRequest q_;
  ResponseHead head_;
  std::string key_;
};

// The stream: nothing is sent until the first content or the end, so that
// a failure before it is still an HTTP error and "auto" can fall back.
class ResponseStreamSink : public ChatSink {
 public:
  ResponseStreamSink(ServiceContext& ctx, std::shared_ptr<ResponseStream> out, ResponsesRequest q,
                     ResponseHead head, std::string key)
      : ctx_(ctx),
        out_(std::move(out)),
        q_(std::move(q)),
        events_(head),
        head_(std::move(head)),
        key_(std::move(key)) {}

  // The opening events are made now, which gives them sequence numbers 0 and 1, but they wait in
  // pending_.
  void begin(const RouteTarget&) override {
    out_->begin(http::status::ok, "text/event-stream");
    pending_ = events_.begin();
  }
  bool write(std::string, std::function<void(bool)>) override { return false; }
  bool wants_chunks() const override { return true; }
  // Turns chunks into event text, with the opening events in front the first time. When there is
  // nothing to send, as with pieces of a custom tool's input, done is called with true at once;
  // otherwise it is handed to the stream's write.
  bool write_chunks(std::vector<ChatChunk> chunks, std::function<void(bool)> done) override {
    std::string text = std::move(pending_);
    pending_.clear();
    for (const auto& chunk : chunks) {
      for (const auto& e : reader_.feed(chunk.value())) {
        if (e.kind == AnswerEvent::Kind::finish) continue;  // the end is settled in end()
        text += events_.feed(e);
      }
    }
    if (text.empty()) {
      done(true);
      return true;
    }
    return out_->write(std::move(text), std::move(done));
  }
  // Settles the answer in one of three ways: an HTTP error if the stream never began,
  // response.failed if the answer broke off, or the events of the reader's finish() on success.
  void end(const ChatResult& result) override {
    if (!result.began) {
      if (out_->cancelled()) return;
      return out_->respond(openai_chat_failure(result));
    }
    // Still filled when no chunk came before the end, so the opening events go out in that case
    // too.
    std::string text = std::move(pending_);
    if (result.success) {
      for (const auto& e : reader_.finish()) text += events_.feed(e);
    } else {
      text += events_.fail(result.error);
    }
    auto out = out_;
    auto send = [out, text = std::make_shared<std::string>(std::move(text))] {
      // finish() waits for the write's callback, so the stream is closed only after the last text
      // is written; a refused or failed write aborts it.
      if (!out->write(std::move(*text), [out](bool ok) { ok ? out->finish() : out->abort(); })) out->abort();
    };
    if (!result.success) return send();
    // Read after the loop above, because response() gives the in_progress object until a terminal
    // event is made. A broken-off answer has returned already and is not stored.
    keep(ctx_, q_, head_, key_, events_.response(), std::move(send));
  }

 private:
  ServiceContext& ctx_;
  std::shared_ptr<ResponseStream> out_;
  ResponsesRequest q_;
  AnswerStreamReader reader_;
  responses::ResponseStreamEvents events_;
  ResponseHead head_;
  std::string key_;
  std::string pending_;  // the opening events, sent with the first content
};

// The earlier conversation as items: each stored response's input, then its
// output.
Json conversation_items(const std::vector<StoredResponse>& chain) {
  // Two stored turns give input 1, output 1, input 2, output 2, in the order of the chain. A
  // response without an output array adds only its input.
  Json items = Json::array();
  for (const auto& r : chain) {
    for (auto& item : parse_json_or_discarded<Json>(r.input_items)) items.push_back(std::move(item));
    Json response = parse_json_or_discarded<Json>(r.response);
    if (response.is_object() && response.contains("output") && response["output"].is_array()) {
      for (auto& item : response["output"]) items.push_back(std::move(item));
    }
  }
  return items;
}

// The Responses surface of one request: its body and the conversation it
// continues, read into the routed chat. Its errors are OpenAI's.
class ResponsesSurface final : public Surface {
 public:
  ResponsesSurface(Json body, Json earlier) : body_(std::move(body)), earlier_(std::move(earlier)) {}
  SurfaceId id() const override { return SurfaceId::openai; }
  Response error(http::status status, const std::string& message, std::string_view code,
                 std::string_view param) const override {
    return openai_error(status, message, std::string(param), std::string(code));
  }
  bool shapes_server_errors() const override { return true; }

  // Reads the body together with the earlier items and builds the chat job and its sink. A body
  // that cannot be read comes back as a ready HTTP error. The sink takes q by move at the end, so
  // what is needed from q here must be read before that.
  qz::Result<SurfaceChat, Response> read_chat(ServiceContext& ctx, Request& request,
                                              const std::shared_ptr<ResponseStream>& out) const override {
    auto read = responses::read_responses_request(body_, earlier_);
    if (read.error) {
      return qz::Failure<Response>{
          error(static_cast<http::status>(read.error->status), read.error->message, {}, read.error->param)};
    }
    ResponsesRequest& q = read.request;
    if (!q.ignored.empty() && ctx.logs.api) {
      std::string names;
      for (const auto& n : q.ignored) names += (names.empty() ? "" : ", ") + n;
      ctx.logs.api->info("{}: fields without a counterpart on a translated target left out: {}", kSurface,
                         names);
    }
    // The fields are copied, not moved, because q goes on to the sink, whose keep() call still
    // reads store, previous_response_id and input_items.
    ResponseHead head;
    // Chosen once, so the events, the final object and the stored entry carry the same id.
    head.id = random_hex_id("resp_", 48);
    head.created_at = unix_now();
    head.model = q.model;
    head.store = q.store;
    head.echo = q.echo;
    head.custom_tools = q.custom_tools;
    head.namespaced = q.namespaced;
    auto [provider, model] = split_model_name(q.model, *ctx.providers);
    SurfaceChat chat;
    chat.provider = std::move(provider);
    chat.model = std::move(model);
    chat.job.request = std::move(q.chat);
    chat.job.prompt = q.prompt;
    chat.job.stream = q.stream;
    chat.job.surface = kSurface;
    // The sink and job.stream come from the same flag and must agree, since only
    // ResponseStreamSink takes chunks and ResponseSink waits for the whole completion.
    if (q.stream) {
      chat.sink = std::make_shared<ResponseStreamSink>(ctx, out, std::move(q), std::move(head),
                                                       request.access_key_id);
    } else {
      chat.sink =
          std::make_shared<ResponseSink>(ctx, out, std::move(q), std::move(head), request.access_key_id);
    }
    return chat;
  }

 private:
  Json body_;
  Json earlier_;
};

// The provider a model name names, when it speaks the Responses API itself.
std::optional<ProviderSettings> native_provider(ServiceContext& ctx, const Json& body) {
  auto model = body.find("model");
  if (model == body.end() || !model->is_string()) return std::nullopt;
  const auto [provider, name] = split_model_name(model->get<std::string>(), *ctx.providers);
  // "auto" names no single provider, so such a request takes the translated path.
  if (provider == "auto") return std::nullopt;
  auto settings = ctx.providers->get(provider);
  // Both settings are needed: a provider of type openai whose responses_api is not native is still
  // reached by translation.
  if (!settings || settings->type != "openai" || settings->responses_api != "native") return std::nullopt;
  return settings;
}

// Goes on with the body and the conversation it continues, on the loop.
void with_conversation(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out, Json body,
                       std::function<void(Request, std::shared_ptr<ResponseStream>, Json, Json)> next) {
  // An absent, non-string or empty id starts a new conversation: next runs directly, with an empty
  // array.
  std::string previous;
  if (auto p = body.find("previous_response_id"); p != body.end() && p->is_string())
    previous = p->get<std::string>();
  if (previous.empty()) return next(std::move(request), std::move(out), std::move(body), Json::array());
  const std::string key = request.access_key_id;
  // The callbacks reach these three values through one shared pointer, so none is copied on the
  // way. The posted step moves them out and so can run only once.
  auto state = std::make_shared<std::tuple<Request, std::shared_ptr<ResponseStream>, Json>>(
      std::move(request), std::move(out), std::move(body));
  store_of(ctx).conversation(previous, key, [&ctx, state, previous, next = std::move(next)](auto chain) {
    boost::asio::post(ctx.executor, [&ctx, state, previous, next, chain = std::move(chain)]() mutable {
      auto& [request, out, body] = *state;
      if (!chain) {
        // This request never reaches next, so what is held on its key is given back here.
        give_back_key_holds(ctx, request);
        return out->respond(not_found(previous));
      }
      next(std::move(request), std::move(out), std::move(body), conversation_items(*chain));
    });
  });
}

}  // namespace

// Takes one of two paths: a native provider gets the body as it came, and any other target gets a
// chat read from the body and the earlier items. A body that does not parse ends here, with the
// key's holds given back first.
void responses_create(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out) {
  auto body = parsed_body(request);
  if (!body) {
    give_back_key_holds(ctx, request);
    return out->respond(openai_error(status_for(body.error().kind), body.error().message));
  }
  // Checked before the conversation is looked up, because a native provider is sent
  // previous_response_id as it stands and the gateway's own store is not asked.
  if (auto native = native_provider(ctx, *body)) {
    return responses_pass_through(ctx, std::move(request), out, std::move(*body), *native);
  }
  with_conversation(ctx, std::move(request), std::move(out), std::move(*body),
                    [&ctx](Request request, std::shared_ptr<ResponseStream> out, Json body, Json earlier) {
                      // The surface lives only for this call; the sink it builds owns what it
                      // needs later.
                      const ResponsesSurface surface(std::move(body), std::move(earlier));
                      serve_chat(ctx, surface, std::move(request), std::move(out));
                    });
}

void responses_retrieve(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out) {
  const std::string id = request.param("id");
  store_of(ctx).find(id, request.access_key_id, [out, id](std::optional<StoredResponse> found) {
    if (!found) return out->respond(not_found(id));
    Response answer;
    // The stored text is sent back unparsed, so a client gets the JSON just as it was saved.
    answer.body_text = std::move(found->response);
    out->respond(std::move(answer));
  });
}

void responses_delete(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out) {
  const std::string id = request.param("id");
  store_of(ctx).remove(id, request.access_key_id, [out, id](bool removed) {
    if (!removed) return out->respond(not_found(id));
    out->respond(Response::json(Json{{"id", id}, {"object", "response"}, {"deleted", true}}));
  });
}

void responses_input_items(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out) {
  const std::string id = request.param("id");
  std::size_t limit = 20;
  if (auto l = request.query_param("limit")) {
    char* end = nullptr;
    const long n = std::strtol(l->c_str(), &end, 10);
    // The whole value must be a number: "12x" stops at x and is refused, as are 0 and 101. A
    // number too large for long comes back as LONG_MAX, which the upper limit refuses.
    if (l->empty() || *end != '\0' || n < 1 || n > 100) {
      return out->respond(openai_error(http::status::bad_request,
                                       "Query parameter \"limit\" must be a whole number from 1 to 100.",
                                       "limit"));
    }
    limit = static_cast<std::size_t>(n);
  }
  const std::string order = request.query_param("order").value_or("desc");
  if (order != "asc" && order != "desc") {
    return out->respond(openai_error(http::status::bad_request,
                                     "Query parameter \"order\" must be \"asc\" or \"desc\".", "order"));
  }
  const std::string after = request.query_param("after").value_or("");
  store_of(ctx).find(
      id, request.access_key_id, [out, id, limit, order, after](std::optional<StoredResponse> found) {
        if (!found) return out->respond(not_found(id));
        Json items = parse_json_or_discarded<Json>(found->input_items);
        // Stored text that does not parse to an array gives an empty list, not an error.
        if (!items.is_array()) items = Json::array();
        std::vector<Json> ordered(items.begin(), items.end());
        if (order == "desc") std::reverse(ordered.begin(), ordered.end());
        // after is exclusive and is looked for in the chosen order. For items a to e in desc order
        // with after=d and limit=2, the order is e d c b a, start becomes 2 and the page is c b; 2
        // + 2 < 5, so has_more is true. An id not found puts start at the end, which gives an
        // empty page and has_more false.
        std::size_t start = 0;
        if (!after.empty()) {
          while (start < ordered.size() && ordered[start].value("id", std::string()) != after) ++start;
          start = start < ordered.size() ? start + 1 : ordered.size();
        }
        Json data = Json::array();
        for (std::size_t i = start; i < ordered.size() && data.size() < limit; ++i)
          data.push_back(ordered[i]);
        const bool more = start + data.size() < ordered.size();
        Json answer = {{"object", "list"},
                       {"data", data},
                       {"first_id", data.empty() ? Json(nullptr) : data.front().value("id", Json(nullptr))},
                       {"last_id", data.empty() ? Json(nullptr) : data.back().value("id", Json(nullptr))},
                       {"has_more", more}};
        out->respond(Response::json(std::move(answer)));
      });
}

// Estimates the input size without calling a provider. Earlier turns count too, as they are read
// into the same chat.
void responses_input_tokens(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out) {
  auto body = parsed_body(request);
  if (!body) return out->respond(openai_error(status_for(body.error().kind), body.error().message));
  with_conversation(ctx, std::move(request), std::move(out), std::move(*body),
                    [](Request, std::shared_ptr<ResponseStream> out, Json body, Json earlier) {
                      auto read = responses::read_responses_request(body, earlier);
                      if (read.error) {
                        return out->respond(openai_error(static_cast<http::status>(read.error->status),
                                                         read.error->message, read.error->param));
                      }
                      // No target here reports a count without answering, so
                      // the count is the common estimate of four bytes a token
                      // over what the model would read.
                      const auto& chat = read.request.chat;
                      // The size is that of the JSON text, keys and quotes included. Adding 3
                      // before dividing rounds up: 10 bytes give 13 / 4 = 3 tokens, 8 bytes give
                      // 2.
                      std::size_t bytes = chat["messages"].dump().size();
                      if (chat.contains("tools")) bytes += chat["tools"].dump().size();
                      out->respond(Response::json(
                          Json{{"object", "response.input_tokens"}, {"input_tokens", (bytes + 3) / 4}}));
                    });
}

}  // namespace qz::gateway
