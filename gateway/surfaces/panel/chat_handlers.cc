// chat: POST /chat (one JSON answer at the end) and POST /chat/stream (the
// reply's text as it arrives).
#include "base/json/json_fields.h"
#include "chat/chat_service.h"
#include "chat/failure_status.h"
#include "chat/service_context.h"
#include "http/error_status.h"
#include "surfaces/access_admission.h"
#include "surfaces/handlers.h"

namespace qz::gateway {
namespace {

struct ChatBody {
  std::string provider;
  std::string model;
  std::string message;
};

Result<ChatBody> read_chat_body(const Request& request) {
  auto body = parse_json_object(request.body);
  if (!body) return Fail(body.error());
  FieldReader fields(*body);
  ChatBody out;
  out.provider = fields.string("provider").value_or("auto");
  out.model = fields.string("model").value_or("auto");
  out.message = fields.string("message", true).value_or("");
  if (fields.ok() && out.message.find_first_not_of(" \t\r\n") == std::string::npos) {
    fields.fail("Field \"message\" must not be empty: send the text to chat about.");
  }
  if (!fields.ok()) return Fail(ErrorKind::invalid, fields.error());
  return out;
}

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
  void begin(const RouteTarget&) override { out_->begin(http::status::ok, "text/plain; charset=utf-8"); }
  bool write(std::string text, std::function<void(bool)> done) override {
    return out_->write(std::move(text), std::move(done));
  }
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

void run_chat(ServiceContext& ctx, const Request& request, const std::shared_ptr<ResponseStream>& out,
              bool stream) {
  auto body = read_chat_body(request);
  if (!body) {
    give_back_key_stream(ctx, request);
    return out->respond(error_response(body.error()));
  }
  ChatJob job;
  job.request = Json{{"messages", Json::array({Json{{"role", "user"}, {"content", body->message}}})}};
  job.prompt = std::move(body->message);
  job.stream = stream;
  job.surface = stream ? "chat/stream" : "chat";
  job.access_key = request.access_key;
  job.holds_key_stream = request.holds_key_stream;
  std::shared_ptr<ChatSink> sink;
  if (stream) {
    sink = std::make_shared<TextStreamSink>(out);
  } else {
    sink = std::make_shared<WholeChatSink>(out);
  }
  start_chat(ctx, body->provider, body->model, std::move(job), std::move(sink), out,
             key_narrowing(ctx, request, ApiShape::panel));
}

}  // namespace

void chat(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out) {
  run_chat(ctx, request, out, false);
}

void chat_stream(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out) {
  run_chat(ctx, request, out, true);
}

}  // namespace qz::gateway
