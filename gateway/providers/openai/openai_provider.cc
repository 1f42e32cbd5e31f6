/*
 * Builds requests for OpenAI's protocol and reads its answers, whole or as server-sent events.
 * Chats need no change of shape, so most of the work is in SseChatDecoder. Its line() reads a
 * payload at once when it can, and otherwise gathers data lines until a blank line or the end of
 * the body dispatches them. Both routes turn a payload into a chunk event, followed by a content
 * event when there is text, and note a finish reason for the verdict in finish().
 */
#include "providers/openai/openai_provider.h"

#include <nlohmann/json.hpp>

#include "base/json/json_limits.h"
#include "providers/chunk_facts.h"
#include "providers/line_stream_decoder.h"

namespace qz::gateway {
namespace {

using json = wire::Json;

// Server-sent events: "data:" lines, ":" comments, "event:" names, a blank
// line ends an event. A data line that is a whole JSON value on its own is
// handled at once instead of at the blank line, so pieces are not held back.
class SseChatDecoder final : public LineStreamDecoder {
 protected:
  void line(std::string_view text, std::vector<StreamEvent>& out) override {
    // A blank line closes the event, so whatever data was gathered is read now.
    if (text.empty()) return dispatch(out);
    if (text.front() == ':') return;  // comment, e.g. a keep-alive
    const auto colon = text.find(':');
    const std::string_view field = text.substr(0, colon);
    // A line without a colon is all field name and has an empty value.
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
    // Only one space belongs to the framing: "data:  x" gives " x".
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "event") {
      event_ = std::string(value);
      return;
    }
    if (field != "data") return;  // id, retry and unknown fields
    if (data_.empty()) {
      if (value == "[DONE]") return mark_done(out);
      // Most events are plain chunks: read what is needed from the text.
      if (event_.empty() && value.find('\r') == std::string_view::npos) {
        // This way is open only without an event name, so an "error" event always gets the full
        // parse below. A value with a bare "\r" is kept out too, because its text would be passed
        // on as it stands.
        if (auto facts = read_chunk_facts(value)) return with_facts(std::move(*facts), value, out);
      }
      if (json j = parse_json_or_discarded<json>(value); !j.is_discarded()) {
        with_value(std::move(j), value, event_ == "error", out);
        // The event's data has been dealt with, so its name must not colour another data line that
        // comes before the blank line.
        event_.clear();
        return;
      }
      // Not JSON by itself, so it may be the start of a longer payload. For example, the data
      // lines {"a": and 1} are each refused alone but parse once joined by a newline.
      data_ = std::string(value);
    } else {
      // An event's data lines join into one payload; it is bounded like a line.
      if (data_.size() + 1 + value.size() > kMaxLine)
        return fail(out, "upstream sent an event longer than 1 MiB");
      data_ += '\n';
      data_ += value;
    }
  }

  // The last event may lack its blank line; its data still counts, and may carry the finish reason
  // that finish() looks for next.
  void end_of_body(std::vector<StreamEvent>& out) override { dispatch(out); }

 private:
  void dispatch(std::vector<StreamEvent>& out) {
    if (!data_.empty()) {
      // Moved to a local first, so data_ is already empty for the next event whatever payload()
      // does.
      std::string data = std::move(data_);
      data_.clear();
      payload(data, event_ == "error", out);
    }
    // Cleared even when there was no data, so a name holds for its own event only.
    event_.clear();
  }

  void payload(std::string_view data, bool error_event, std::vector<StreamEvent>& out) {
    if (data == "[DONE]") return mark_done(out);
    json j = parse_json_or_discarded<json>(data);
    if (j.is_discarded()) {
      // An error event may be plain text; that text is then the message, cut to one line.
      if (error_event) return fail(out, one_line(std::string(data)));
      return fail(out, "upstream sent an event that is not JSON");
    }
    with_value(std::move(j), data, error_event, out);
  }

  void with_facts(ChunkFacts facts, std::string_view source, std::vector<StreamEvent>& out) {
    if (facts.first_finish_reason) finish_reason_seen_ = true;
    // The text leaves facts before they are moved into the chunk, so it travels once, in the
    // content event. The clear() is needed because a moved-from string may hold anything.
    std::string content = std::move(facts.content);
    facts.content.clear();
    StreamEvent chunk{StreamEvent::Type::chunk, {}, nullptr, std::string(source)};
    chunk.facts = std::move(facts);
    out.push_back(std::move(chunk));
    if (!content.empty()) out.push_back({StreamEvent::Type::content, std::move(content), nullptr});
  }

  void with_value(json j, std::string_view source, bool error_event, std::vector<StreamEvent>& out) {
    std::string err = error_from_json(j);
    // An error event fails the stream even when error_from_json() finds no reason in it: a JSON
    // string gives its text, any other value its dump.
    if (err.empty() && error_event) err = j.is_string() ? j.get<std::string>() : j.dump();
    if (!err.empty()) return fail(out, one_line(std::move(err)));
    // Only known counts replace the stored ones, so a later chunk without usage does not wipe
    // them.
    if (wire::Usage usage = wire::usage_of_openai(j); usage.known()) usage_ = usage;
    const auto choices = j.find("choices");
    // JSON without a choices array gives no event, though its usage has been kept.
    if (choices == j.end() || !choices->is_array()) return;
    std::string content;
    // Only the first choice supplies content and the finish reason. With an empty choices array
    // the chunk is still passed on below.
    if (!choices->empty() && (*choices)[0].is_object()) {
      const auto& choice = (*choices)[0];
      if (const auto delta = choice.find("delta"); delta != choice.end() && delta->is_object()) {
        if (const auto c = delta->find("content"); c != delta->end() && c->is_string()) {
          content = c->get<std::string>();
        }
      }
      // A null finish_reason, as chunks in mid-answer carry, is not a string and so does not
      // count.
      if (const auto fr = choice.find("finish_reason"); fr != choice.end() && fr->is_string())
        finish_reason_seen_ = true;
    }
    // An event whose data spanned lines keeps no text: passed on, its line
    // breaks would split the event a relay writes.
    std::string text = source.find_first_of("\r\n") == std::string_view::npos ? std::string(source) : "";
    // j is moved away here, so content had to be copied out of it before.
    out.push_back(
        {StreamEvent::Type::chunk, {}, std::make_shared<const json>(std::move(j)), std::move(text)});
    if (!content.empty()) out.push_back({StreamEvent::Type::content, std::move(content), nullptr});
  }

  std::string data_;   // data lines of an event not yet dispatched
  std::string event_;  // its event name
};

}  // namespace

UpstreamRequest OpenAiProvider::models_call(const ProviderEndpoint& endpoint) const {
  return json_get(bearer_request(endpoint), join_url(endpoint.base_url, "/models"), "model list",
                  kMaxModelListBytes);
}

ModelListResult OpenAiProvider::read_models(std::string_view body) const {
  return read_model_list(body, "data", "id");
}

wire::Checked<UpstreamRequest> OpenAiProvider::chat_call(const ProviderEndpoint& endpoint,
                                                         const std::string& model, const wire::Json& chat,
                                                         bool stream, std::string_view chat_text,
                                                         const NativeMembers&, std::string*) const {
  UpstreamRequest request =
      json_post(bearer_request(endpoint), join_url(endpoint.base_url, "/chat/completions"), "chat answer");
  // Both the parsed chat and the client's own text go along; chat_text may be empty when the chat
  // was not read from a text.
  request.body = wire::openai_upstream_body(chat, model, stream, chat_text);
  return request;
}

std::optional<UpstreamRequest> OpenAiProvider::responses_call(const ProviderEndpoint& endpoint,
                                                              const std::string& model,
                                                              const wire::Json& request) const {
  UpstreamRequest call =
      json_post(bearer_request(endpoint), join_url(endpoint.base_url, "/responses"), "response");
  // Members keep their places and only the model changes.
  json body = json::object();
  for (auto it = request.begin(); it != request.end(); ++it) {
    // Only a top-level "model" is replaced, and a request without one gets none added.
    body[it.key()] = it.key() == "model" ? json(model) : it.value();
  }
  call.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return call;
}

ChatAnswer OpenAiProvider::read_answer(std::string_view body) const {
  ChatAnswer answer;
  auto read = answer_object(body, answer);
  if (!read) return answer;
  json& j = *read;
  const auto c = j.find("choices");
  // The order matters: the array must be known to hold an item before [0] is read, and that item
  // to be an object before it is asked for "message".
  if (c == j.end() || !c->is_array() || c->empty() || !(*c)[0].is_object() || !(*c)[0].contains("message")) {
    answer.error = "upstream answer holds no message";
    return answer;
  }
  // Usage is read before the next line moves j into the completion.
  answer.usage = wire::usage_of_openai(j);
  answer.completion = std::move(j);
  take_first_content(answer);
  answer.ok = true;
  return answer;
}

std::unique_ptr<StreamDecoder> OpenAiProvider::stream_decoder() const {
  return std::make_unique<SseChatDecoder>();
}

wire::Checked<UpstreamRequest> OpenAiProvider::embed_call(const ProviderEndpoint& endpoint,
                                                          const wire::EmbedAsk& ask,
                                                          const std::string& model) const {
  UpstreamRequest request =
      json_post(bearer_request(endpoint), join_url(endpoint.base_url, "/embeddings"), "embeddings answer");
  json body = wire::upstream_embed_body(ask, model);
  // Asked for by name even when the client wants base64: the vectors are read as numbers, and
  // openai_embed_answer() does the encoding.
  body["encoding_format"] = "float";
  request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return request;
}

qz::Result<wire::Embeddings, std::string> OpenAiProvider::read_embeddings(std::string_view body,
                                                                          std::size_t inputs) const {
  return wire::embeddings_from_openai(body, inputs);
}

}  // namespace qz::gateway
