/*
 * Checks chat requests, takes from them the few values the gateway itself uses, and writes
 * answers, stream events and errors. Reading stops at the first fault. Answers take one of two
 * ways: built from values as a Json tree, or relayed as text, where stamp_head writes an object
 * left open and restamped_text adds the upstream's members and closes it. The text way gives
 * nullopt on any doubt, so no half-made answer gets out.
 */
#include "surfaces/openai/openai_format.h"

#include <algorithm>

#include "base/json/json_members.h"
#include "base/json/json_string.h"
#include "base/random_hex.h"
#include "providers/wire_fields.h"
#include "state/provider_catalog.h"

namespace qz::gateway {
namespace {

// Message content is a string, or a list of parts of which the text ones
// make the text the rules and the history see; other parts (images) go
// upstream with the request, where the wire translation judges them.
Result<std::string> content_text(const Json& content, std::size_t index) {
  // Null counts as empty text, as in an assistant message that has no content of its own.
  if (content.is_null()) return std::string();
  if (content.is_string()) return content.get<std::string>();
  const std::string where = "messages[" + std::to_string(index) + "].content";
  if (!content.is_array()) {
    return Fail(ErrorKind::invalid, "Field \"" + where + "\" must be a string or an array of text parts.");
  }
  std::string text;
  for (const auto& part : content) {
    const auto type = part.is_object() ? part.find("type") : part.end();
    // The is_object test has to come first: for anything else type is only an end iterator and
    // must not be dereferenced.
    if (!part.is_object() || type == part.end() || !type->is_string()) {
      return Fail(ErrorKind::invalid,
                  "Field \"" + where +
                      "\" may only hold parts of the form {\"type\": \"text\", \"text\": \"...\"} "
                      "or other typed parts such as images.");
    }
    if (type->get_ref<const std::string&>() != "text") continue;
    if (!part.contains("text") || !part["text"].is_string()) {
      return Fail(ErrorKind::invalid, "Field \"" + where + "\" holds a text part without a string \"text\".");
    }
    // Parts are joined with nothing between them: "a" and "b" give "ab".
    text += part["text"].get<std::string>();
  }
  return text;
}

}  // namespace

Result<OpenAiChatRequest> parse_openai_chat_request(const Json& body) {
  // Members are looked up as wire::field does: an absent member and a null
  // one are the same here.
  using wire::field;
  OpenAiChatRequest out;
  const Json* model = field(body, "model");
  if (!model || !model->is_string() || model->get_ref<const std::string&>().empty()) {
    return Fail(ErrorKind::invalid,
                "Field \"model\" is required: a model name, \"provider/model\" or \"auto\".");
  }
  out.model = model->get<std::string>();
  if (const Json* stream = field(body, "stream")) {
    if (!stream->is_boolean()) {
      return Fail(ErrorKind::invalid, "Field \"stream\" must be a boolean.");
    }
    out.stream = stream->get<bool>();
  }
  const Json* messages = field(body, "messages");
  if (!messages || !messages->is_array() || messages->empty()) {
    return Fail(ErrorKind::invalid,
                "Field \"messages\" is required: a non-empty array of {\"role\", \"content\"} objects.");
  }
  // Every message is checked, but only the last user message's text is
  // taken: a long history is not copied.
  static const Json kNoContent;
  // Hands out a reference, so the null it gives for absent content must outlive the call; that is
  // why kNoContent is static.
  const auto content_of = [](const Json& message) -> const Json& {
    const Json* content = field(message, "content");
    return content ? *content : kNoContent;
  };
  // An index past the end means no user message was seen. Such a request is still valid and leaves
  // last_user_message empty.
  std::size_t last_user = messages->size();
  for (std::size_t i = 0; i < messages->size(); ++i) {
    const auto& m = (*messages)[i];
    const Json* role = field(m, "role");
    if (!role || !role->is_string() || role->get_ref<const std::string&>().empty()) {
      return Fail(ErrorKind::invalid, "Field \"messages[" + std::to_string(i) +
                                          "].role\" is required: a string such as \"user\".");
    }
    // A string or null cannot fail content_text, so calling it here would only copy the text.
    // Lists have to be walked to be checked.
    if (const Json& content = content_of(m); !content.is_string() && !content.is_null()) {
      if (auto checked = content_text(content, i); !checked) return Fail(checked.error());
    }
    // Later user messages overwrite earlier ones: with user messages at 1 and 3, index 3 is left.
    if (role->get_ref<const std::string&>() == "user") last_user = i;
  }
  out.message_count = messages->size();
  if (last_user < messages->size()) {
    auto text = content_text(content_of((*messages)[last_user]), last_user);
    if (!text) return Fail(text.error());
    out.last_user_message = std::move(*text);
  }
  return out;
}

wire::Checked<OpenAiChatRequest> read_openai_chat_request(const Json& body) {
  if (auto checked = wire::check_openai_chat_request(body); !checked) {
    return qz::Failure<wire::FieldError>{checked.error()};
  }
  auto read = parse_openai_chat_request(body);
  // The message already names the field at fault, so the error's first member is left empty.
  if (!read) return qz::Failure<wire::FieldError>{wire::FieldError{"", read.error().message}};
  return std::move(*read);
}

std::pair<std::string, std::string> split_model_name(const std::string& model,
                                                     const ProviderCatalog& providers) {
  if (model == "auto") return {"auto", "auto"};
  // A slash at the very end leaves no model name to split off, so "openai/" stays whole and goes
  // to auto.
  if (const auto slash = model.find('/'); slash != std::string::npos && slash + 1 < model.size()) {
    const std::string provider = model.substr(0, slash);
    if (providers.contains(provider)) return {provider, model.substr(slash + 1)};
  }
  return {"auto", model};
}

std::string new_completion_id() { return random_hex_id("chatcmpl-", 24); }

// No token counts are passed in, so usage is all zeros, and finish_reason is "stop" whatever the
// content.
Json completion_json(const std::string& id, std::int64_t created, const std::string& model,
                     const std::string& content) {
  return Json{{"id", id},
              {"object", "chat.completion"},
              {"created", created},
              {"model", model},
              {"choices", Json::array({Json{{"index", 0},
                                            {"message", Json{{"role", "assistant"}, {"content", content}}},
                                            {"finish_reason", "stop"}}})},
              {"usage", Json{{"prompt_tokens", 0}, {"completion_tokens", 0}, {"total_tokens", 0}}}};
}

// A null finish_reason pointer becomes JSON null, which marks a chunk that does not end its
// choice.
std::string chunk_event(const std::string& id, std::int64_t created, const std::string& model,
                        const Json& delta, const char* finish_reason) {
  const Json chunk = {
      {"id", id},
      {"object", "chat.completion.chunk"},
      {"created", created},
      {"model", model},
      {"choices",
       Json::array({Json{{"index", 0},
                         {"delta", delta},
                         {"finish_reason", finish_reason ? Json(finish_reason) : Json(nullptr)}}})}};
  // Invalid UTF-8 in the delta is replaced, where the default handler would throw. The dump is
  // compact and escapes newlines, so the JSON stays on one data line and the blank line after it
  // ends the event.
  return "data: " + chunk.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
}

std::string stamp_head(const std::string& id, const char* object, std::int64_t created,
                       const std::string& model) {
  // Written directly: this runs for every answer and every chunk's head.
  std::string text;
  text.reserve(64 + id.size() + model.size());
  text += "{\"id\":";
  append_json_string(text, id);
  text += ",\"object\":";
  append_json_string(text, object);
  text += ",\"created\":";
  text += std::to_string(created);
  text += ",\"model\":";
  append_json_string(text, model);
  return text;
}

namespace {

// `choices` (an array's text) with "role": "assistant" added last to each
// choice's delta object that has no role, as setting it on the parsed value
// adds it; nullopt when that cannot be told from the text.
std::optional<std::string> choices_with_role(std::string_view choices) {
  const auto elements = raw_elements(choices);
  if (!elements) return std::nullopt;
  std::string out = "[";
  out.reserve(choices.size() + 32);
  for (std::size_t i = 0; i < elements->size(); ++i) {
    const std::string_view choice = (*elements)[i];
    if (i > 0) out += ',';
    // Elements that are not objects cannot hold a delta and are copied unchanged.
    if (choice.front() != '{') {
      out.append(choice);
      continue;
    }
    const auto members = all_raw_members(choice);
    if (!members) return std::nullopt;
    const RawMember* delta = nullptr;
    for (const auto& member : *members) {
      if (member.name != "delta") continue;
      if (delta) return std::nullopt;  // which one the parser kept is its call
      delta = &member;
    }
    if (!delta || delta->value.front() != '{') {
      out.append(choice);
      continue;
    }
    const auto fields = all_raw_members(delta->value);
    // A delta whose member names cannot be read plainly might already hold a role, so the whole
    // text is given up.
    if (!fields) return std::nullopt;
    // Only the name counts: a role that is present but null is kept too.
    if (std::any_of(fields->begin(), fields->end(),
                    [](const RawMember& field) { return field.name == "role"; })) {
      out.append(choice);
      continue;
    }
    // Right before the delta's closing brace.
    const auto close =
        static_cast<std::size_t>(delta->value.data() - choice.data()) + delta->value.size() - 1;
    out.append(choice.substr(0, close));
    // An empty delta takes no comma, which would otherwise follow its opening brace.
    if (!fields->empty()) out += ',';
    out += R"("role":"assistant")";
    out.append(choice.substr(close));
  }
  out += ']';
  return out;
}

}  // namespace

std::optional<std::string> restamped_text(std::string_view source, std::string_view head, std::size_t members,
                                          bool drop_usage, bool add_role) {
  // The count from the parsed value exposes repeated names: two "choices" in the text parse to one
  // member, the counts differ, and nothing is relayed.
  const auto raw = raw_members(source, members);
  if (!raw) return std::nullopt;
  std::string out;
  out.reserve(head.size() + source.size() + 1);
  out.append(head);
  for (const auto& [name, value] : *raw) {
    const bool replaced = name == "id" || name == "object" || name == "created" || name == "model";
    if (replaced || (drop_usage && name == "usage")) continue;
    // A leading comma is right even for the first member, because head already holds members. A
    // source of {} yields just head and the closing brace.
    out += ",\"";
    // Names are written back without escaping, which holds only because raw_members refuses names
    // with escapes.
    out.append(name);
    out += "\":";
    if (add_role && name == "choices") {
      const auto with_role = choices_with_role(value);
      if (!with_role) return std::nullopt;
      out += *with_role;
      continue;
    }
    out.append(value);
  }
  out += '}';
  return out;
}

// An empty param or code is written as null, not as an empty string.
Json openai_error_json(const std::string& message, const std::string& type, const std::string& param,
                       const std::string& code) {
  return Json{{"error", Json{{"message", message},
                             {"type", type},
                             {"param", param.empty() ? Json(nullptr) : Json(param)},
                             {"code", code.empty() ? Json(nullptr) : Json(code)}}}};
}

// The particular statuses are tested before the 4xx range that contains them: 404 has its own
// type, 400 and 409 fall to invalid_request_error, and 502, like anything outside 4xx, is
// api_error.
std::string openai_error_type(http::status status) {
  const auto code = static_cast<unsigned>(status);
  if (code == 401) return "authentication_error";
  if (code == 403) return "permission_error";
  if (code == 404) return "not_found_error";
  if (code == 429) return "rate_limit_error";
  if (code >= 400 && code < 500) return "invalid_request_error";
  return "api_error";
}

}  // namespace qz::gateway
