/*
 * Reads loosely typed JSON members for the translations between OpenAI's and Ollama's shapes.
 * Content that cannot be used is refused with a FieldError whose path, such as
 * messages[0].content[2].text, points at the bad part. The tool-call helpers do not refuse: they
 * put defaults in place of what is missing or malformed, so a call keeps its place in the
 * conversation.
 */
#include "providers/wire_fields.h"

#include "base/json/json_limits.h"
#include "base/json/json_members.h"
#include "base/json/json_string.h"
#include "base/random_hex.h"

namespace qz::gateway::wire {

using qz::Failure;

std::string type_name(const Json& value) {
  if (value.is_string()) return "a string";
  if (value.is_boolean()) return "a boolean";
  if (value.is_number()) return "a number";
  if (value.is_array()) return "an array";
  if (value.is_object()) return "an object";
  return "null";
}

// Gives text such as "Invalid type for 'stream': expected a boolean, but got a string.", so
// expected has to bring its own article.
Failure<FieldError> wrong_type(const std::string& param, const Json& value, const char* expected) {
  return refuse(param, "Invalid type for '" + param + "': expected " + expected + ", but got " +
                           type_name(value) + ".");
}

// Text of a message's content: a string, or the text parts of a list.
// Image parts that carry their data inline go to *images.
Checked<std::string> content_text(const Json& content, const std::string& param,
                                  std::vector<std::string>* images) {
  // Null counts as empty text and is not refused, as in an assistant message that only calls
  // tools.
  if (content.is_null()) return std::string();
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return wrong_type(param, content, "a string or an array of content parts");
  std::string text;
  // Text parts are joined with nothing between them: "ab" and "cd" give "abcd". The first unusable
  // part refuses the whole content.
  for (std::size_t i = 0; i < content.size(); ++i) {
    const auto& part = content[i];
    const Json* type = field(part, "type");
    const std::string where = param + "[" + std::to_string(i) + "]";
    if (!type || !type->is_string()) return refuse(where, "Each part of '" + param + "' needs a \"type\".");
    if (*type == "text") {
      const Json* t = field(part, "text");
      if (!t || !t->is_string()) return refuse(where + ".text", "A text part needs a string \"text\".");
      text += t->get<std::string>();
      continue;
    }
    if (*type == "image_url" && images) {
      const Json* image = field(part, "image_url");
      const Json* url = image && image->is_object() ? field(*image, "url") : image;
      const std::string u = url && url->is_string() ? url->get<std::string>() : "";
      // From "data:image/png;base64,AAAA" only "AAAA" is kept, still encoded. An http URL lacks
      // the data: prefix and is refused.
      const auto comma = u.find(',');
      if (u.rfind("data:", 0) == 0 && comma != std::string::npos &&
          u.substr(0, comma).find(";base64") != std::string::npos) {
        images->push_back(u.substr(comma + 1));
        continue;
      }
      return refuse(where + ".image_url",
                    "An Ollama model takes images only inline, as data:...;base64 URLs; '" + where +
                        ".image_url' holds another kind.");
    }
    return refuse(where + ".type", "Content parts of type \"" + type->get<std::string>() +
                                       "\" cannot be passed to this model's provider.");
  }
  return text;
}

// A number written as 1.0 is parsed as floating point and does not count as an integer.
bool is_integer(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// Tool-call arguments travel as a JSON string in OpenAI's shape and as an
// object in Ollama's.
Json arguments_object(const Json& arguments) {
  if (arguments.is_string()) {
    // Text that does not parse, or that parses to something else such as [1], becomes an empty
    // object.
    Json parsed = parse_json_or_discarded<Json>(arguments.get<std::string>());  // client or upstream text
    if (!parsed.is_discarded() && parsed.is_object()) return parsed;
    return Json::object();
  }
  return arguments.is_object() ? arguments : Json::object();
}

std::string arguments_string(const Json& arguments) {
  if (arguments.is_string()) return arguments.get<std::string>();
  if (arguments.is_null()) return "{}";
  return arguments.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json openai_tool_call(const Json& call, int index, bool with_index) {
  const Json* fn = field(call, "function");
  Json out = Json::object();
  if (with_index) out["index"] = index;
  const Json* id = field(call, "id");
  // OpenAI's shape pairs a tool result with its call by id, so a call without one is given a new
  // id.
  out["id"] = id && id->is_string() ? id->get<std::string>() : new_tool_call_id();
  out["type"] = "function";
  const Json* name = fn ? field(*fn, "name") : nullptr;
  // The contains test must come first, because operator[] on a const object may not be given a
  // missing key.
  out["function"] =
      Json{{"name", name && name->is_string() ? name->get<std::string>() : ""},
           {"arguments", arguments_string(fn && fn->contains("arguments") ? (*fn)["arguments"] : Json())}};
  return out;
}

std::optional<std::int64_t> count(const Json& object, const char* name) {
  const Json* v = field(object, name);
  if (v && is_integer(*v)) return v->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace qz::gateway::wire
