/*
 * Sends a request on to a provider that speaks the Responses API and returns its answer without
 * translating either. responses_pass_through() wraps the body in a surface, whose read_chat()
 * fills the chat job and gives it a sink; the sink then hands the provider's text to the client,
 * piece by piece for a stream or as one body at the end. The stream flag is read from the body
 * once, so that the job and the sink agree on it.
 */
#include "surfaces/responses/responses_pass_through.h"

#include "chat/chat_service.h"
#include "chat/service_context.h"
#include "surfaces/access_admission.h"
#include "surfaces/openai/openai_errors.h"
#include "surfaces/openai/openai_format.h"
#include "surfaces/surface.h"

namespace qz::gateway {
namespace {

// The text the routing rules look at and the history shows: the input
// string, or the last user message's text.
std::string prompt_of(const Json& body) {
  auto input = body.find("input");
  if (input == body.end()) return "";
  if (input->is_string()) return input->get<std::string>();
  if (!input->is_array()) return "";
  // Searched from the end, so the latest user message wins. A user item without content is passed
  // over, but one whose content holds no text ends the search with an empty string.
  for (auto it = input->rbegin(); it != input->rend(); ++it) {
    if (!it->is_object() || it->value("role", "") != "user") continue;
    auto content = it->find("content");
    if (content == it->end()) continue;
    if (content->is_string()) return content->get<std::string>();
    std::string text;
    if (content->is_array()) {
      for (const auto& part : *content) {
        if (part.is_object() && part.contains("text") && part["text"].is_string()) {
          text += (text.empty() ? "" : "\n") + part["text"].get<std::string>();
        }
      }
    }
    return text;
  }
  return "";
}

class PassThroughSink : public ChatSink {
 public:
  PassThroughSink(std::shared_ptr<ResponseStream> out, bool stream) : out_(std::move(out)), stream_(stream) {}
  void begin(const RouteTarget&) override {
    if (stream_) out_->begin(http::status::ok, "text/event-stream");
  }
  bool write(std::string text, std::function<void(bool)> done) override {
    return out_->write(std::move(text), std::move(done));
  }
  void end(const ChatResult& result) override {
    // Once the stream has begun, the status is settled, so a failure can only cut the stream off;
    // before that it is still answered as an HTTP error.
    if (result.began) return result.success ? out_->finish() : out_->abort();
    if (out_->cancelled()) return;
    if (!result.success) return out_->respond(openai_chat_failure(result));
    Response answer;
    answer.body_text = result.completion_source;
    out_->respond(std::move(answer));
  }

 private:
  std::shared_ptr<ResponseStream> out_;
  bool stream_;
};

// One request for a provider that speaks the Responses API: the body
// goes on as it came. Its errors are OpenAI's.
class PassThroughSurface final : public Surface {
 public:
  PassThroughSurface(Json body, std::string provider)
      : body_(std::move(body)), provider_(std::move(provider)) {}
  SurfaceId id() const override { return SurfaceId::openai; }
  Response error(http::status status, const std::string& message, std::string_view code,
                 std::string_view param) const override {
    return openai_error(status, message, std::string(param), std::string(code));
  }
  bool shapes_server_errors() const override { return true; }

  qz::Result<SurfaceChat, Response> read_chat(ServiceContext& ctx, Request&,
                                              const std::shared_ptr<ResponseStream>& out) const override {
    SurfaceChat chat;
    chat.provider = provider_;
    // The body must hold a string model here; responses_create() comes this way only after
    // native_provider() has found one. The job gets the name without its provider part.
    chat.model = split_model_name(body_["model"].get<std::string>(), *ctx.providers).second;
    chat.job.prompt = prompt_of(body_);
    chat.job.stream = body_.value("stream", false) == true;
    // A copy, because this method is const and the surface keeps its body.
    chat.job.request = body_;
    chat.job.responses_passthrough = true;
    chat.job.surface = "v1/responses";
    chat.sink = std::make_shared<PassThroughSink>(out, chat.job.stream);
    return chat;
  }

 private:
  Json body_;
  std::string provider_;
};

}  // namespace

void responses_pass_through(ServiceContext& ctx, Request request, const std::shared_ptr<ResponseStream>& out,
                            Json body, const ProviderSettings& provider) {
  const PassThroughSurface surface(std::move(body), provider.name);
  serve_chat(ctx, surface, std::move(request), out);
}

}  // namespace qz::gateway
