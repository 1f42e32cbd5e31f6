// chat: POST /chat (one JSON answer at the end) and POST /chat/stream (the
// reply's text as it arrives).
#include "base/json/json_fields.h"
#include "chat/chat_service.h"
#include "chat/failure_status.h"
#include "chat/service_context.h"
#include "http/error_status.h"
#include "state/files/provider_store.h"
#include "surfaces/access_admission.h"
#include "surfaces/handlers.h"
#include "surfaces/panel/panel_surface.h"

namespace qz::gateway {
namespace {

// The body's fields after defaults: provider and model hold "auto" when the reader returned no
// value for them.
struct ChatBody {
  std::string provider;
  std::string model;
  std::string message;
};

// Field errors gather in the FieldReader and are checked once after the reads, so the value_or
// defaults can fill the struct without hiding a failure. A body that does not parse keeps its own
// error; a field error goes out as ErrorKind::invalid.
Result<ChatBody> read_chat_body(Request& request) {
  auto body = parsed_body(request);
  if (!body) return Fail(body.error());
  FieldReader fields(*body);
  ChatBody out;
  out.provider = fields.string("provider").value_or("auto");
  out.model = fields.string("model").value_or("auto");
  out.message = fields.string("message", true).value_or("");
  // Asking ok() first keeps an earlier field error from being replaced by this one. " \n" holds no
  // character outside the set and is refused; " hi " passes and goes on untrimmed.
  if (fields.ok() && out.message.find_first_not_of(" \t\r\n") == std::string::npos) {
    fields.fail("Field \"message\" must not be empty: send the text to chat about.");
  }
  if (!fields.ok()) return Fail(ErrorKind::invalid, fields.error());
  return out;
}

// Success and failure share this shape, so a client can read the same keys in both cases.
Json chat_json(const ChatResult& r) {
  return Json{{"success", r.success},    {"response", r.content},       {"provider", r.target.provider},
              {"model", r.target.model}, {"route_rule", r.target.rule}, {"latency_ms", r.latency_ms},
              {"error", r.error}};
}

// POST /chat: one JSON answer at the end.
class WholeChatSink : public ChatSink {
 public:
  explicit WholeChatSink(std::shared_ptr<ResponseStream> out) : out_(std::move(out)) {}
  void begin(const RouteTarget&) override {}
  // Takes no pieces and leaves the callback uncalled; end() reads the whole reply from
  // result.content.
  bool write(std::string, std::function<void(bool)>) override { return false; }
  void end(const ChatResult& result) override {
    if (out_->cancelled()) return;
    out_->respond(
        Response::json(chat_json(result), result.success ? http::status::ok : status_for(result.failure)));
  }

 private:
  std::shared_ptr<ResponseStream> out_;
};

// POST /chat/stream: the reply's text as it arrives.
class TextStreamSink : public ChatSink {
 public:
  explicit TextStreamSink(std::shared_ptr<ResponseStream> out) : out_(std::move(out)) {}
  // This settles status 200 and the content type before the outcome is known, which is why end()
  // must ask whether the reply began.
  void begin(const RouteTarget&) override { out_->begin(http::status::ok, "text/plain; charset=utf-8"); }
  bool write(std::string text, std::function<void(bool)> done) override {
    return out_->write(std::move(text), std::move(done));
  }
  // A reply that began can only be finished or aborted. One that did not has no status yet, so it
  // can still get JSON with a fitting status, even on the streaming route.
  void end(const ChatResult& result) override {
    if (result.began) {
      // After the first byte a failure can only show as a broken body.
      return result.success ? out_->finish() : out_->abort();
    }
    if (out_->cancelled()) return;
    out_->respond(
        Response::json(chat_json(result), result.success ? http::status::ok : status_for(result.failure)));
  }

 private:
  std::shared_ptr<ResponseStream> out_;
};

class PanelSurface final : public Surface {
 public:
  // The one flag picks the sink, the job's stream setting and the surface name in read_chat(), so
  // the three agree.
  explicit PanelSurface(bool stream) : stream_(stream) {}
  SurfaceId id() const override { return SurfaceId::panel; }
  // The code and param arguments are dropped, as the panel's error carries only a status and a
  // message.
  Response error(http::status status, const std::string& message, std::string_view,
                 std::string_view) const override {
    return Response::error(status, message);
  }
  qz::Result<SurfaceChat, Response> read_chat(ServiceContext& ctx, Request& request,
                                              const std::shared_ptr<ResponseStream>& out) const override {
    auto body = read_chat_body(request);
    if (!body) return qz::Failure<Response>{error_response(body.error())};
    // The panel's model choices name their provider: "my_vllm/model".
    split_qualified_model(body->provider, body->model,
                          [&](const std::string& name) { return ctx.providers->contains(name); });
    SurfaceChat chat;
    chat.provider = std::move(body->provider);
    chat.model = std::move(body->model);
    // The message is copied into a one-message conversation here and moved into the prompt on the
    // next line; in the other order the request would carry a moved-from string.
    chat.job.request = Json{{"messages", Json::array({Json{{"role", "user"}, {"content", body->message}}})}};
    chat.job.prompt = std::move(body->message);
    chat.job.stream = stream_;
    chat.job.surface = stream_ ? "chat/stream" : "chat";
    if (stream_) {
      chat.sink = std::make_shared<TextStreamSink>(out);
    } else {
      chat.sink = std::make_shared<WholeChatSink>(out);
    }
    return chat;
  }

 private:
  bool stream_;
};

}  // namespace

// Both surfaces are built once, on the first call, and last until the program exits, so callers
// may keep the reference.
const Surface& panel_surface(bool stream) {
  static const PanelSurface whole(false);
  static const PanelSurface streamed(true);
  return stream ? streamed : whole;
}

void chat(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out) {
  serve_chat(ctx, panel_surface(false), std::move(request), std::move(out));
}

void chat_stream(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out) {
  serve_chat(ctx, panel_surface(true), std::move(request), std::move(out));
}

}  // namespace qz::gateway
