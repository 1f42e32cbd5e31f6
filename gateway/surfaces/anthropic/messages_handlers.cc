// anthropic: POST /v1/messages (whole and streamed), POST
// /v1/messages/count_tokens, and the model list in Anthropic's shape, as
// Anthropic's Messages API speaks them.
#include <spdlog/spdlog.h>

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <mutex>

#include "base/json/json_fields.h"
#include "base/random_hex.h"
#include "chat/chat_service.h"
#include "chat/failure_status.h"
#include "chat/model_registry.h"
#include "chat/service_context.h"
#include "http/error_status.h"
#include "state/provider_catalog.h"
#include "state/settings_store.h"
#include "surfaces/access_admission.h"
#include "surfaces/anthropic/anthropic_errors.h"
#include "surfaces/anthropic/messages_answer.h"
#include "surfaces/anthropic/messages_request.h"
#include "surfaces/anthropic/messages_stream.h"
#include "surfaces/anthropic/messages_surface.h"
#include "surfaces/anthropic/model_list.h"
#include "surfaces/anthropic/token_count.h"
#include "surfaces/handlers.h"
#include "surfaces/model_lookup.h"
#include "surfaces/openai/openai_format.h"

namespace qz::gateway {
namespace {

// A stream whose upstream has been silent this long hears a ping, so that
// clients and proxies do not take the quiet for a dead connection.
constexpr std::chrono::seconds kPingAfter{10};

Response anthropic_error(http::status status, const std::string& message) {
  return Response::json(anthropic::error_body(static_cast<int>(status), message), status);
}

// An overloaded upstream stays overloaded: Anthropic's clients wait and
// retry on 529 and 503, where a 502 would read as a broken gateway.
http::status answer_status(const ChatResult& result) {
  // The failure is optional, and http_status is looked at just when the kind says the upstream did
  // answer with a status. Everything else is left to relayed_status.
  const auto& failure = result.upstream_failure;
  if (failure && failure->kind == UpstreamFailureKind::http_status &&
      (failure->http_status == 503 || failure->http_status == 529)) {
    return static_cast<http::status>(failure->http_status);
  }
  return relayed_status(result);
}

// A chat that failed or was refused; an upstream's Retry-After is kept.
Response failed_message(const ChatResult& result) {
  auto response = anthropic_error(answer_status(result), result.error);
  if (result.upstream_failure && !result.upstream_failure->retry_after.empty()) {
    response.headers.emplace_back("Retry-After", result.upstream_failure->retry_after);
  }
  return response;
}

std::string new_message_id() { return random_hex_id("msg_", 24); }

// Answers a request that did not ask for a stream. Nothing is sent until end(), so the HTTP status
// can still follow the outcome: a failed chat goes through failed_message, a completion that
// cannot be read or put into Anthropic's shape becomes a 502, and the rest is a JSON message.
class MessageSink : public ChatSink {
 public:
  MessageSink(std::shared_ptr<ResponseStream> out, std::string model)
      : out_(std::move(out)), model_(std::move(model)) {}
  void begin(const RouteTarget&) override {}
  bool write(std::string, std::function<void(bool)>) override { return false; }
  void end(const ChatResult& result) override {
    // A cancelled stream has nobody left to answer, so the result is dropped before any work is
    // done on it.
    if (out_->cancelled()) return;
    if (!result.success) return out_->respond(failed_message(result));
    AnswerRead read = read_whole_answer(result.completion_value());
    if (!read.answer) return out_->respond(anthropic_error(http::status::bad_gateway, read.error));
    auto build = anthropic::message_from_answer(*read.answer, model_, new_message_id());
    if (!build.error.empty()) return out_->respond(anthropic_error(http::status::bad_gateway, build.error));
    out_->respond(Response::json(std::move(build.message)));
  }

 private:
  std::shared_ptr<ResponseStream> out_;
  std::string model_;
};

// Anthropic's event stream, made from the canonical chunks as they arrive.
class MessageStreamSink : public ChatSink, public std::enable_shared_from_this<MessageStreamSink> {
 public:
  MessageStreamSink(ServiceContext& ctx, std::shared_ptr<ResponseStream> out, std::string model)
      : out_(std::move(out)), writer_(std::move(model), new_message_id()), timer_(ctx.executor) {}

  void begin(const RouteTarget&) override {
    // The 200 and the content type go out before any chunk is translated. From here on a failure
    // can no longer change the status and has to be told inside the stream.
    out_->begin(http::status::ok, "text/event-stream");
    std::lock_guard lock(mutex_);
    // Must be set before arm(), which works out its deadline from it.
    last_heard_ = std::chrono::steady_clock::now();
    arm();
  }
  bool write(std::string, std::function<void(bool)>) override { return false; }
  // Asks for parsed chunks through write_chunks, which is why the raw write above just returns
  // false.
  bool wants_chunks() const override { return true; }
  bool write_chunks(std::vector<ChatChunk> chunks, std::function<void(bool)> done) override {
    std::string events;
    {
      std::lock_guard lock(mutex_);
      // Both objects carry state from chunk to chunk, so the chunks must pass through in order and
      // under the lock.
      for (const auto& chunk : chunks) events += writer_.write(reader_.feed(chunk.value()));
      // Counts as a sign of life even when the chunks yield no events for the client.
      last_heard_ = std::chrono::steady_clock::now();
    }
    // Nothing goes to out_ here, so done has to be called by hand; otherwise the caller would wait
    // for a write that was not made. The lock is already released at this point: std::mutex is not
    // recursive, and a callback that came back into the sink would deadlock.
    if (events.empty()) {
      done(true);
      return true;
    }
    return out_->write(std::move(events), std::move(done));
  }
  void end(const ChatResult& result) override {
    std::string events;
    bool broken;
    {
      std::lock_guard lock(mutex_);
      // Cancelling the timer does not recall a handler that is already queued. The flag makes such
      // a late tick return without a ping and without arming again.
      ended_ = true;
      timer_.cancel();
      // No header has been sent yet, so an ordinary error response with its own status is still
      // possible.
      if (!result.began) {
        if (out_->cancelled()) return;
        return out_->respond(failed_message(result));
      }
      if (result.success) {
        // finish() gives the closing events, such as the stop of an open block and the stop
        // reason, and the writer puts them into Anthropic's form.
        events = writer_.write(reader_.finish());
      } else {
        // The 200 is already out, so the status serves just to choose the error type within the
        // event.
        events = writer_.fail(static_cast<int>(answer_status(result)), result.error);
      }
      // A stream that had to end in an error event is not a whole answer.
      broken = !result.success || !writer_.ended() || events.find("event: error\n") != std::string::npos;
    }
    // The callback holds the stream by its own pointer, so it works even if the sink is gone when
    // the write completes.
    auto out = out_;
    // A broken answer is aborted after its last events are written, and is not finished as a
    // complete stream would be. A failed write ends the same way.
    auto close = [out, broken](bool ok) { ok && !broken ? out->finish() : out->abort(); };
    if (!out->write(std::move(events), close)) out->abort();
  }

 private:
  // Called with mutex_ held: wakes when the silence since the last piece
  // reaches kPingAfter.
  void arm() {
    // The deadline counts from the last piece and not from now, so re-arming after a late wake
    // does not stretch the silence.
    timer_.expires_at(last_heard_ + kPingAfter);
    // The weak pointer avoids a cycle in which the sink owns the timer and the timer's handler
    // owns the sink. weak_from_this needs the sink to be held by a shared_ptr, as read_chat does.
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      // An error code here means the wait was cancelled, so there is no silence to act on.
      if (ec) return;
      if (auto self = weak.lock()) self->tick();
    });
  }
  void tick() {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    const auto now = std::chrono::steady_clock::now();
    // Chunks do not reset the timer, they just move last_heard_. With begin at 0 s and a chunk at
    // 7 s, the wake at 10 s finds 3 s of silence and arms for 17 s; if it stays quiet, the ping
    // goes out then and the next wake is at 27 s.
    if (now - last_heard_ >= kPingAfter) {
      // No ping is sent before the writer has started its message. last_heard_ moves on
      // regardless, since an old value would give arm() a deadline already past and make the timer
      // fire over and over.
      if (writer_.started()) out_->write(anthropic::MessageStreamWriter::ping());
      last_heard_ = now;
    }
    arm();
  }

  std::shared_ptr<ResponseStream> out_;
  std::mutex mutex_;  // the sink's calls and the ping timer come from different threads
  AnswerStreamReader reader_;
  anthropic::MessageStreamWriter writer_;
  boost::asio::steady_timer timer_;
  bool ended_ = false;
  std::chrono::steady_clock::time_point last_heard_;  // the last piece, or ping
};

// A provider without settings counts as not Anthropic, so its targets are dropped by the narrowing
// in read_chat.
bool is_anthropic_target(ServiceContext& ctx, const RouteTarget& target) {
  const auto settings = ctx.providers->get(target.provider);
  return settings && settings->type == "anthropic";
}

class MessagesSurface final : public Surface {
 public:
  SurfaceId id() const override { return SurfaceId::anthropic; }
  Response error(http::status status, const std::string& message, std::string_view,
                 std::string_view) const override {
    return anthropic_error(status, message);
  }
  bool shapes_server_errors() const override { return true; }

  // Gives either a response that refuses the request or a chat carrying the request twice:
  // translated into chat form, and as the client's own members for targets of type "anthropic".
  // The sink is chosen by whether the client asked for a stream.
  qz::Result<SurfaceChat, Response> read_chat(ServiceContext& ctx, Request& request,
                                              const std::shared_ptr<ResponseStream>& out) const override {
    auto refuse = [&](http::status status, const std::string& message) {
      return qz::Failure<Response>{anthropic_error(status, message)};
    };
    auto body = parse_json_object(request.body);
    if (!body) return refuse(status_for(body.error().kind), body.error().message);
    anthropic::ChatFromMessages read = anthropic::chat_from_messages(*body);
    // An error marked emulation_only is let through here, because it concerns just the targets
    // that need the translated form. It is held back for the narrowing at the end.
    if (!read.error.empty() && !read.emulation_only) return refuse(http::status::bad_request, read.error);
    // Looks at the translated messages, so it also catches a request whose messages came to
    // nothing in translation.
    if (read.chat["messages"].empty()) {
      return refuse(http::status::bad_request,
                    "messages: at least one message with some content is required.");
    }
    if (!read.left_out.empty() && ctx.logs.api) {
      std::string names;
      for (const auto& name : read.left_out) names += (names.empty() ? "" : ", ") + name;
      ctx.logs.api->info("v1/messages for {}: left out for targets that do not speak Anthropic's API: {}",
                         read.model, names);
    }
    // The name is resolved for routing, while read.model is left as the client sent it and goes to
    // the sinks, which put it into the answer.
    auto [provider, model] =
        split_model_name(served_model_name(ctx, read.model, "v1/messages"), *ctx.providers);
    SurfaceChat chat;
    chat.provider = std::move(provider);
    chat.model = std::move(model);
    chat.job.request = std::move(read.chat);
    chat.job.native.type = "anthropic";
    // The body is moved away here, so everything that reads it, chat_from_messages above all, has
    // to come before.
    chat.job.native.members = std::move(*body);
    if (const auto* beta = request.header("anthropic-beta"))
      chat.job.native.headers.emplace_back("anthropic-beta", *beta);
    chat.job.prompt = std::move(read.prompt);
    chat.job.stream = read.stream;
    chat.job.surface = "v1/messages";
    if (read.stream) {
      chat.sink = std::make_shared<MessageStreamSink>(ctx, out, read.model);
    } else {
      chat.sink = std::make_shared<MessageSink>(out, read.model);
    }
    if (read.emulation_only) {
      // What only Anthropic can take leaves the targets that cannot; with
      // none left the chat is refused naming it.
      chat.narrow = [&ctx, error = read.error](std::vector<RouteTarget>& targets,
                                               bool) -> std::optional<Response> {
        // ctx is captured by reference and must outlive the chat. The error text is copied into
        // the lambda because read is gone once read_chat returns.
        std::erase_if(targets, [&](const RouteTarget& t) { return !is_anthropic_target(ctx, t); });
        if (targets.empty()) return anthropic_error(http::status::bad_request, error);
        return std::nullopt;
      };
    }
    return chat;
  }
};

}  // namespace

const Surface& anthropic_surface() {
  // Built once at the first call, with initialization that C++ guards between threads. Sharing it
  // among requests works because the class has no data members and its methods are const.
  static const MessagesSurface surface;
  return surface;
}

void anthropic_messages(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out) {
  serve_chat(ctx, anthropic_surface(), std::move(request), std::move(out));
}

// Validates the body with the same translation as a real chat, then estimates from the original
// body. No chat is started.
Response anthropic_count_tokens(ServiceContext& ctx, const Request& request) {
  (void)ctx;
  auto body = parse_json_object(request.body);
  if (!body) return anthropic_error(status_for(body.error().kind), body.error().message);
  // Counted without a limit to answer: count_tokens takes no max_tokens.
  Json checked = *body;
  // The translation is run on a copy that is given a max_tokens of 1 if it has none, so its
  // absence does not refuse a count. The estimate below does not see this filler.
  if (!checked.contains("max_tokens")) checked["max_tokens"] = 1;
  anthropic::ChatFromMessages read = anthropic::chat_from_messages(checked);
  // A request that just Anthropic targets could take can still be counted, so an emulation_only
  // error does not refuse it.
  if (!read.error.empty() && !read.emulation_only)
    return anthropic_error(http::status::bad_request, read.error);
  return Response::json(Json{{"input_tokens", anthropic::estimate_input_tokens(*body)}});
}

// The mere presence of the header decides; its value is not looked at.
bool wants_anthropic_shape(const Request& request) { return request.header("anthropic-version") != nullptr; }

Response anthropic_models(ServiceContext& ctx, const Request& request) {
  const auto visible = models_for_request(ctx, request);
  std::vector<anthropic::ListedModel> models;
  // "auto" comes from no provider, so it is put in by hand, first in the list, without a
  // modification time and without passing the visibility check.
  models.push_back({"auto", ""});
  for (const auto& provider : ctx.providers->list()) {
    // Disabled providers are skipped before the registry is asked for their models.
    if (!provider.enabled) continue;
    // Held for the loop: a loop over what a temporary owns would outlive it.
    const auto listed = ctx.registry->models(provider.name);
    for (const auto& m : *listed) {
      if (!visible(provider.name, m.name)) continue;
      // The name is listed as "provider/model", so models of the same name at two providers stay
      // apart.
      models.push_back({provider.name + "/" + m.name, m.modified_at});
    }
  }
  return Response::json(anthropic::model_list_json(models));
}

Response anthropic_model(ServiceContext& ctx, const Request& request, const std::string& id) {
  // Answered before the lookup, since "auto" is not among any provider's models.
  if (id == "auto") return Response::json(anthropic::model_json({"auto", ""}));
  // The lookup gets the same visibility filter as the list. When it finds nothing the answer is
  // one and the same 404, which does not say why.
  if (const auto found = find_listed_model(ctx, id, models_for_request(ctx, request))) {
    return Response::json(anthropic::model_json({id, found->second.modified_at}));
  }
  return anthropic_error(http::status::not_found,
                         "The model '" + id + "' does not exist; GET /v1/models lists the models available.");
}

}  // namespace qz::gateway
