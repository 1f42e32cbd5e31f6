/*
 * Translates Ollama request bodies into OpenAI's shape and OpenAI answers, whole or in chunks,
 * back into Ollama's. Both request functions build the model and messages themselves and leave the
 * remaining fields to options_to_openai, while ollama_native_members picks out what should also
 * travel unchanged. A bad field ends the translation with an error that names it. For answers, the
 * whole and the streamed form share the closing "done" fields. OpenAiStreamToOllama keeps state
 * between chunks: text goes out at once, tool calls are held until a finish reason arrives, and
 * done() is meant to be called after the last chunk.
 */
#include "surfaces/ollama/ollama_translation.h"

#include <algorithm>
#include <iterator>

#include "base/json/json_limits.h"
#include "base/json/json_members.h"
#include "base/json/json_string.h"
#include "base/random_hex.h"
#include "providers/upstream_client.h"  // size_text
#include "providers/wire_fields.h"

namespace qz::gateway::wire {
namespace {

// Ollama's request fields shared by /api/chat and /api/generate.
Checked<bool> options_to_openai(const Json& body, Json& out) {
  // Whatever the client sent, a successful translation leaves "stream" set to a boolean, and the
  // handler reads it without a further test.
  if (const Json* stream = field(body, "stream")) {
    if (!stream->is_boolean()) return wrong_type("stream", *stream, "a boolean");
    out["stream"] = *stream;
  } else {
    out["stream"] = true;  // Ollama streams unless told not to
  }
  if (const Json* options = field(body, "options")) {
    if (!options->is_object()) return wrong_type("options", *options, "an object");
    static const char* kSameName[] = {"temperature", "top_p", "seed", "presence_penalty",
                                      "frequency_penalty"};
    // These carry the same name in both APIs, so only the type is checked and the value is copied;
    // ranges are left to the upstream.
    for (const char* name : kSameName) {
      if (const Json* v = field(*options, name)) {
        if (!v->is_number()) return wrong_type(std::string("options.") + name, *v, "a number");
        out[name] = *v;
      }
    }
    // Copied without a type check, unlike the numbers above.
    if (const Json* stop = field(*options, "stop")) out["stop"] = *stop;
    if (const Json* n = field(*options, "num_predict")) {
      if (!is_integer(*n)) return wrong_type("options.num_predict", *n, "an integer");
      // A limit of 64 becomes max_tokens 64; zero and negative values set no max_tokens at all.
      if (n->get<std::int64_t>() > 0) out["max_tokens"] = *n;  // -1 and -2 mean no limit
    }
  }
  if (const Json* format = field(body, "format")) {
    // Three forms are accepted: "json" asks for any JSON object, an object is taken as a schema
    // and wrapped under the fixed name "answer", and an empty string counts as no format. Anything
    // else is refused.
    if (*format == "json") {
      out["response_format"] = {{"type", "json_object"}};
    } else if (format->is_object()) {
      out["response_format"] = {{"type", "json_schema"},
                                {"json_schema", {{"name", "answer"}, {"schema", *format}}}};
    } else if (!(format->is_string() && format->get_ref<const std::string&>().empty())) {
      return refuse("format", "'format' must be \"json\" or a JSON schema object.");
    }
  }
  // The value carries no meaning; callers look only at success or failure.
  return true;
}

Checked<std::string> model_of(const Json& body) {
  const Json* model = field(body, "model");
  // A missing, non-string or empty model all give the same refusal, so callers can rely on a
  // non-empty name.
  if (!model || !model->is_string() || model->get_ref<const std::string&>().empty()) {
    return refuse("model", "model is required");
  }
  return model->get<std::string>();
}

std::vector<Json> image_parts(const Json& images) {
  std::vector<Json> parts;
  for (const auto& image : images) {
    // Entries that are not strings are skipped without an error. The base64 text "QUJD" becomes
    // the URL data:image/png;base64,QUJD.
    if (image.is_string()) {
      parts.push_back({{"type", "image_url"},
                       {"image_url", {{"url", "data:image/png;base64," + image.get<std::string>()}}}});
    }
  }
  return parts;
}

Json user_content(const Json& text, const Json* images) {
  // Without images the content stays a plain string; only with images does it become OpenAI's
  // array of parts, with the text first.
  if (!images || !images->is_array() || images->empty()) return text;
  Json parts = Json::array({Json{{"type", "text"}, {"text", text}}});
  for (auto& p : image_parts(*images)) parts.push_back(std::move(p));
  return parts;
}

// The call a tool message answers, taken from `unanswered`: OpenAI pairs a
// result with its call's id, while an Ollama client may send that id, only
// the tool's name, or neither (results then come in the calls' order).
struct CallRef {
  // Both are kept as Json so that they compare directly with the fields of a tool message.
  Json id;
  Json name;
};

// Tries the id, then the tool's name, then simply the first call left. With calls a and b open, a
// result naming "b" takes b, and a following result without any reference gets a.
std::optional<CallRef> answered_call(const Json& message, std::vector<CallRef>& unanswered) {
  const auto take = [&unanswered](auto matches) -> std::optional<CallRef> {
    const auto it = std::find_if(unanswered.begin(), unanswered.end(), matches);
    if (it == unanswered.end()) return std::nullopt;
    CallRef call = std::move(*it);
    // Removing the call keeps a second result from pairing with it, and erase() preserves the
    // order of the rest, which the match by position depends on.
    unanswered.erase(it);
    return call;
  };
  if (const Json* id = field(message, "tool_call_id"); id && id->is_string()) {
    // An id that matches no open call does not end the search; the name and then the position are
    // still tried.
    if (auto call = take([id](const CallRef& c) { return c.id == *id; })) return call;
  }
  if (const Json* name = field(message, "tool_name"); name && name->is_string()) {
    if (auto call = take([name](const CallRef& c) { return c.name == *name; })) return call;
  }
  // Matches whatever comes first, so the result is empty only when no call is left.
  return take([](const CallRef&) { return true; });
}

}  // namespace

// Walks through the messages once, in order, because pairing tool results depends on the calls
// seen before them. Errors name the place, such as messages[2].content.
Checked<Json> openai_body_from_ollama_chat(const Json& body) {
  auto model = model_of(body);
  if (!model) return Failure<FieldError>{model.error()};
  Json out = {{"model", *model}, {"messages", Json::array()}};
  const Json* messages = field(body, "messages");
  if (!messages || !messages->is_array()) return refuse("messages", "messages must be an array");
  // The calls of the latest assistant message that no tool message has
  // answered yet, in their order.
  std::vector<CallRef> unanswered;
  for (std::size_t i = 0; i < messages->size(); ++i) {
    const Json& m = (*messages)[i];
    const std::string where = "messages[" + std::to_string(i) + "]";
    const Json* role = field(m, "role");
    if (!role || !role->is_string()) return refuse(where + ".role", "each message needs a string role");
    const Json* content = field(m, "content");
    if (content && !content->is_string()) return wrong_type(where + ".content", *content, "a string");
    // A message without content gets an empty string, as an assistant message that only calls
    // tools may have none.
    Json o = {{"role", *role}, {"content", user_content(content ? *content : Json(""), field(m, "images"))}};
    if (const Json* calls = field(m, "tool_calls"); calls && calls->is_array() && !calls->empty()) {
      Json list = Json::array();
      for (const auto& c : *calls) list.push_back(openai_tool_call(c, 0, false));
      o["tool_calls"] = std::move(list);
    }
    if (o.contains("tool_calls")) {
      // A new set of calls replaces the old one, so later results cannot pair with calls of an
      // earlier turn. The ids are read from the converted list, since an id made up for a call
      // without one exists only there.
      unanswered.clear();
      for (const auto& c : o["tool_calls"]) unanswered.push_back({c["id"], c["function"]["name"]});
    }
    if (*role == "tool") {
      if (auto call = answered_call(m, unanswered)) {
        o["tool_call_id"] = std::move(call->id);
      } else if (const Json* id = field(m, "tool_call_id"); id && id->is_string()) {
        o["tool_call_id"] = *id;  // answers no call this request shows: the upstream judges it
      }
    }
    out["messages"].push_back(std::move(o));
  }
  if (const Json* tools = field(body, "tools")) {
    if (!tools->is_array()) return wrong_type("tools", *tools, "an array");
    out["tools"] = *tools;
  }
  if (auto ok = options_to_openai(body, out); !ok) return Failure<FieldError>{ok.error()};
  return out;
}

Json ollama_native_members(const Json& body) {
  // Starts as null and turns into an object on the first assignment, so null comes back when there
  // is nothing to carry. An empty "options" object counts as nothing.
  Json out;
  if (const Json* options = field(body, "options"); options && options->is_object() && !options->empty())
    out["options"] = *options;
  if (const Json* keep_alive = field(body, "keep_alive")) out["keep_alive"] = *keep_alive;
  return out;
}

// Turns the single prompt into messages: the system text first if there is one, then one user
// message with the prompt and its images.
Checked<Json> openai_body_from_ollama_generate(const Json& body) {
  auto model = model_of(body);
  if (!model) return Failure<FieldError>{model.error()};
  Json out = {{"model", *model}, {"messages", Json::array()}};
  if (const Json* system = field(body, "system")) {
    if (!system->is_string()) return wrong_type("system", *system, "a string");
    out["messages"].push_back({{"role", "system"}, {"content", *system}});
  }
  const Json* prompt = field(body, "prompt");
  if (!prompt || !prompt->is_string()) return refuse("prompt", "prompt is required: a string");
  out["messages"].push_back({{"role", "user"}, {"content", user_content(*prompt, field(body, "images"))}});
  if (auto ok = options_to_openai(body, out); !ok) return Failure<FieldError>{ok.error()};
  return out;
}

namespace {

Json ollama_tool_calls(const Json& calls) {
  Json list = Json::array();
  for (const auto& c : calls) {
    const Json* fn = field(c, "function");
    // Entries without a function are left out. The others lose their id, and their arguments go
    // from OpenAI's JSON text to an object: the string {"a":1} becomes an object with member a.
    if (!fn) continue;
    list.push_back(
        {{"function",
          {{"name", fn->value("name", "")},
           {"arguments", arguments_object(fn->contains("arguments") ? (*fn)["arguments"] : Json())}}}});
  }
  return list;
}

void add_done_fields(Json& out, const std::string& reason, const Usage& usage,
                     std::int64_t total_duration_ns) {
  out["done"] = true;
  out["done_reason"] = reason;
  out["total_duration"] = total_duration_ns;
  // Counts that the upstream did not report are sent as 0, so the fields are always numbers.
  out["prompt_eval_count"] = usage.prompt_tokens.value_or(0);
  out["eval_count"] = usage.completion_tokens.value_or(0);
}

}  // namespace

Json ollama_answer_from_openai(const Json& completion, const std::string& model,
                               const std::string& created_at, std::int64_t total_duration_ns) {
  // The empty text and the reason "stop" are defaults, so a completion without choices still gives
  // a well-formed answer. Only the first choice is read.
  Json message = {{"role", "assistant"}, {"content", ""}};
  std::string reason = "stop";
  const Json* choices = field(completion, "choices");
  if (choices && choices->is_array() && !choices->empty()) {
    const Json& choice = (*choices)[0];
    if (const Json* m = field(choice, "message")) {
      if (const Json* c = field(*m, "content"); c && c->is_string()) message["content"] = *c;
      if (const Json* tc = field(*m, "tool_calls"); tc && tc->is_array() && !tc->empty())
        message["tool_calls"] = ollama_tool_calls(*tc);
    }
    if (const Json* fr = field(choice, "finish_reason"); fr && fr->is_string())
      reason = ollama_done_reason(*fr);
  }
  Json out = {{"model", model}, {"created_at", created_at}, {"message", std::move(message)}};
  add_done_fields(out, reason, usage_of_openai(completion), total_duration_ns);
  return out;
}

// Returns the lines that one chunk produces, possibly none. Text is passed on directly; pieces of
// tool calls are added to calls_ and leave together in one line when a finish reason comes.
std::vector<Json> OpenAiStreamToOllama::chunk(const Json& chunk) {
  std::vector<Json> out;
  // After a refusal the collected calls are gone, so no later chunk may produce output.
  if (!refusal_.empty()) return out;
  // Read before the choices are tested, because a chunk that reports usage may have an empty
  // choices array. The last known usage wins.
  if (Usage u = usage_of_openai(chunk); u.known()) usage_ = u;
  const Json* choices = field(chunk, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return out;
  const Json& choice = (*choices)[0];
  if (const Json* delta = field(choice, "delta")) {
    if (const Json* c = field(*delta, "content");
        c && c->is_string() && !c->get_ref<const std::string&>().empty()) {
      out.push_back({{"model", model_},
                     {"created_at", created_at_},
                     {"message", {{"role", "assistant"}, {"content", *c}}},
                     {"done", false}});
    }
    if (const Json* tc = field(*delta, "tool_calls"); tc && tc->is_array()) {
      for (const auto& piece : *tc) {
        const Json* index = field(piece, "index");
        // A piece without an integer index is taken as a new call at the end.
        const std::size_t i = index && is_integer(*index) ? index->get<std::size_t>() : calls_.size();
        // The index comes from the upstream and sets the size of the vector below, so this keeps a
        // tiny chunk from asking for a huge allocation. Index 1024 still passes; a negative one
        // wraps to a huge value and is skipped.
        if (i > 1024) continue;
        if (i >= calls_.size()) calls_.resize(i + 1);
        if (const Json* fn = field(piece, "function")) {
          for (auto [name, into] :
               {std::pair{"name", &calls_[i].name}, std::pair{"arguments", &calls_[i].arguments}}) {
            const Json* part = field(*fn, name);
            if (!part || !part->is_string()) continue;
            const auto& text = part->get_ref<const std::string&>();
            // Counts names and arguments over all calls of the answer, not per call, so many small
            // calls reach the bound too.
            tool_call_bytes_ += text.size();
            into->append(text);
          }
        }
        if (tool_call_bytes_ > max_tool_call_bytes_) {
          refusal_ =
              "the upstream's tool calls are larger than the limit of " + size_text(max_tool_call_bytes_);
          // Swapping with an empty vector frees the memory at once, where clear() would keep the
          // capacity. A text line already made from this chunk is still returned.
          std::vector<PendingCall>().swap(calls_);
          return out;
        }
      }
    }
  }
  if (const Json* fr = field(choice, "finish_reason"); fr && fr->is_string()) {
    finish_reason_ = ollama_done_reason(*fr);
    // Arguments are parsed only here, as a single piece is seldom valid JSON: {"x" and :2} make
    // sense only once joined.
    if (!calls_.empty()) {
      Json list = Json::array();
      for (const auto& c : calls_)
        list.push_back(
            {{"function", {{"name", c.name}, {"arguments", arguments_object(Json(c.arguments))}}}});
      // Emptied so that a second finish reason cannot send the same calls again.
      calls_.clear();
      // Marked as not done although the finish reason has come: usage may still follow, and the
      // closing line is left to done().
      out.push_back({{"model", model_},
                     {"created_at", created_at_},
                     {"message", {{"role", "assistant"}, {"content", ""}, {"tool_calls", std::move(list)}}},
                     {"done", false}});
    }
  }
  return out;
}

// Reports the finish reason and usage gathered so far and changes nothing. Its message is empty
// because all text has already gone out in earlier lines.
Json OpenAiStreamToOllama::done(std::int64_t total_duration_ns) const {
  Json out = {
      {"model", model_}, {"created_at", created_at_}, {"message", {{"role", "assistant"}, {"content", ""}}}};
  add_done_fields(out, finish_reason_, usage_, total_duration_ns);
  return out;
}

}  // namespace qz::gateway::wire
