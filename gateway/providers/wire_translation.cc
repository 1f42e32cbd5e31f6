/*
 * Converts chat requests, answers and streams between OpenAI's shape and Ollama's, and writes the
 * request body for an OpenAI-style upstream. A request conversion gives either the new body or a
 * FieldError naming the parameter at fault. Answers are converted with defaults for what is
 * absent; only a stream's gathered tool calls can exceed a limit and end it. Whole answers go
 * through free functions, while streams go through two stateful classes that must be fed in order,
 * since they carry tool-call indexes, partial arguments, usage and the finish reason from one
 * piece to the next.
 */
#include "providers/wire_translation.h"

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

using qz::Failure;

std::string type_name(const Json& value) {
  if (value.is_string()) return "a string";
  if (value.is_boolean()) return "a boolean";
  if (value.is_number()) return "a number";
  if (value.is_array()) return "an array";
  if (value.is_object()) return "an object";
  return "null";
}

// The Failure converts to whichever Checked type the calling function returns, so the same helper
// serves checks and conversions.
Failure<FieldError> wrong_type(const std::string& param, const Json& value, const char* expected) {
  return refuse(param, "Invalid type for '" + param + "': expected " + expected + ", but got " +
                           type_name(value) + ".");
}

// Text of a message's content: a string, or the text parts of a list.
// Image parts that carry their data inline go to *images.
Checked<std::string> content_text(const Json& content, const std::string& param,
                                  std::vector<std::string>* images) {
  // Missing content also arrives here as null, from ollama_body_from_openai, and becomes empty
  // text.
  if (content.is_null()) return std::string();
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return wrong_type(param, content, "a string or an array of content parts");
  std::string text;
  // The index goes into the refusal's path: the third part of messages[0].content is reported as
  // messages[0].content[2].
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
      // Takes both an object with a url member and a bare string. If neither gives a string, u
      // stays empty, fails the prefix test and is refused below.
      const Json* url = image && image->is_object() ? field(*image, "url") : image;
      const std::string u = url && url->is_string() ? url->get<std::string>() : "";
      // The base64 marker counts only in the header before the comma, not in the payload. What
      // follows the comma goes on still encoded, as Ollama's images are base64 strings.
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
    // Image parts land here too when the caller passes no images vector.
    return refuse(where + ".type", "Content parts of type \"" + type->get<std::string>() +
                                       "\" cannot be passed to this model's provider.");
  }
  return text;
}

// Looks at the parsed type, not the value: 5 passes, while 5.0 does not.
bool is_integer(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// Tool-call arguments travel as a JSON string in OpenAI's shape and as an
// object in Ollama's.
Json arguments_object(const Json& arguments) {
  if (arguments.is_string()) {
    Json parsed = parse_json_or_discarded<Json>(arguments.get<std::string>());  // client or upstream text
    // Valid JSON may still be an array or a bare number, hence the object test. A call with broken
    // arguments is kept with an empty object rather than lost.
    if (!parsed.is_discarded() && parsed.is_object()) return parsed;
    return Json::object();
  }
  return arguments.is_object() ? arguments : Json::object();
}

// Turns the object {"a":1} into the text {"a":1}. A string is passed on as it is, without a test
// that it holds JSON.
std::string arguments_string(const Json& arguments) {
  if (arguments.is_string()) return arguments.get<std::string>();
  if (arguments.is_null()) return "{}";
  return arguments.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Accepts a call in either shape, since arguments_string takes text or an object. The index is
// wanted only in stream chunks, where it tells calls apart; callers building whole messages pass 0
// and false.
Json openai_tool_call(const Json& call, int index, bool with_index) {
  const Json* fn = field(call, "function");
  Json out = Json::object();
  if (with_index) out["index"] = index;
  const Json* id = field(call, "id");
  // The new id is random, so a call must be converted once and the result reused.
  // openai_body_from_ollama_chat reads the id back from here to pair the tool messages with it.
  out["id"] = id && id->is_string() ? id->get<std::string>() : new_tool_call_id();
  out["type"] = "function";
  const Json* name = fn ? field(*fn, "name") : nullptr;
  out["function"] =
      Json{{"name", name && name->is_string() ? name->get<std::string>() : ""},
           {"arguments", arguments_string(fn && fn->contains("arguments") ? (*fn)["arguments"] : Json())}};
  return out;
}

// nullopt keeps "not reported" apart from a count of 0. A value of another type is treated as not
// reported.
std::optional<std::int64_t> count(const Json& object, const char* name) {
  const Json* v = field(object, name);
  if (v && is_integer(*v)) return v->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

// Stands outside the unnamed namespace because wire_fields.cc calls it too.
std::string new_tool_call_id() { return random_hex_id("call_", 24); }

// Tool calls win over the reason Ollama gives: "stop" with calls becomes "tool_calls", which tells
// an OpenAI client that it has to run them. Apart from "length", other reasons become "stop", a
// missing one included.
std::string openai_finish_reason(const std::string& done_reason, bool tool_calls) {
  if (tool_calls) return "tool_calls";
  if (done_reason == "length") return "length";
  return "stop";
}

// Not an exact inverse of openai_finish_reason: "tool_calls" becomes "stop" here, and the calls
// show only in the message.
std::string ollama_done_reason(const std::string& finish_reason) {
  if (finish_reason == "length") return "length";
  return "stop";
}

namespace {

// The type check for one top-level request member. positive is an integer of at least 1, and stop
// is a string or an array of strings. The names are views of string literals, so they stay valid.
struct FieldRule {
  std::string_view name;
  enum { number, integer, positive, boolean, string, object, array, stop } kind;
};

// In the order in which a request that breaks several is answered.
constexpr FieldRule kFieldRules[] = {
    {"temperature", FieldRule::number},
    {"top_p", FieldRule::number},
    {"presence_penalty", FieldRule::number},
    {"frequency_penalty", FieldRule::number},
    {"max_tokens", FieldRule::positive},
    {"max_completion_tokens", FieldRule::positive},
    {"n", FieldRule::positive},
    {"seed", FieldRule::integer},
    {"top_logprobs", FieldRule::integer},
    {"stream", FieldRule::boolean},
    {"logprobs", FieldRule::boolean},
    {"parallel_tool_calls", FieldRule::boolean},
    {"user", FieldRule::string},
    {"reasoning_effort", FieldRule::string},
    {"logit_bias", FieldRule::object},
    {"response_format", FieldRule::object},
    {"stream_options", FieldRule::object},
    {"tools", FieldRule::array},
    {"stop", FieldRule::stop},
};

// The caller skips null members, so a null value does not get here; a null item inside a stop
// array does and is refused. Success is true in each case, so only the error carries information.
Checked<bool> check_field(const FieldRule& rule, const Json& v) {
  const std::string name(rule.name);
  switch (rule.kind) {
    case FieldRule::number:
      if (!v.is_number()) return wrong_type(name, v, "a number");
      break;
    case FieldRule::integer:
      if (!is_integer(v)) return wrong_type(name, v, "an integer");
      break;
    case FieldRule::positive:
      if (!is_integer(v)) return wrong_type(name, v, "an integer");
      if (v.get<std::int64_t>() < 1) {
        return refuse(name, "Invalid '" + name + "': " + v.dump() + " is less than the minimum of 1.");
      }
      break;
    case FieldRule::boolean:
      if (!v.is_boolean()) return wrong_type(name, v, "a boolean");
      break;
    case FieldRule::string:
      if (!v.is_string()) return wrong_type(name, v, "a string");
      break;
    case FieldRule::object:
      if (!v.is_object()) return wrong_type(name, v, "an object");
      break;
    case FieldRule::array:
      if (!v.is_array()) return wrong_type(name, v, "an array");
      break;
    case FieldRule::stop:
      if (v.is_string()) break;
      if (!v.is_array()) return wrong_type(name, v, "a string or an array of strings");
      for (const auto& s : v) {
        if (!s.is_string()) return wrong_type("stop", s, "a string in each item");
      }
      break;
  }
  return true;
}

}  // namespace

Checked<bool> check_openai_chat_request(const Json& body) {
  // One pass over the members rather than a search for each rule.
  const FieldRule* first_broken = nullptr;
  // Both pointers refer to things that outlive the loop, the table and the body, so the error can
  // be made again once the earliest broken rule is known.
  const Json* broken_value = nullptr;
  if (body.is_object()) {
    for (const auto& [name, value] : body.get_ref<const Json::object_t&>()) {
      // Null counts as not sent, just as field() treats it.
      if (value.is_null()) continue;
      const auto* rule = std::find_if(std::begin(kFieldRules), std::end(kFieldRules),
                                      [&name = name](const FieldRule& r) { return name == r.name; });
      // Rules are compared by address, so a lower one stands earlier in the table. If stop is
      // broken and met first, a broken temperature still replaces it; met the other way round,
      // stop is skipped unchecked. Members without a rule are let through.
      if (rule == std::end(kFieldRules) || (first_broken && rule > first_broken)) continue;
      if (!check_field(*rule, value)) {
        first_broken = rule;
        broken_value = &value;
      }
    }
  }
  // The loop kept only the rule and the value, so the check runs once more to produce the error.
  if (first_broken) return check_field(*first_broken, *broken_value);
  // The pass above has shown temperature to be a number, so get<double> cannot throw. Both ends
  // are allowed: 0 and 2 pass, 2.1 does not.
  if (const Json* t = field(body, "temperature"); t && (t->get<double>() < 0 || t->get<double>() > 2)) {
    return refuse("temperature", "Invalid 'temperature': " + t->dump() + " is not between 0 and 2.");
  }
  // The table has shown this to be an object. An object without a type is refused like one with an
  // unknown type.
  if (const Json* rf = field(body, "response_format")) {
    const Json* type = field(*rf, "type");
    if (!type || !type->is_string() ||
        (*type != "text" && *type != "json_object" && *type != "json_schema")) {
      return refuse("response_format.type",
                    "Invalid 'response_format.type': expected \"text\", \"json_object\" or \"json_schema\".");
    }
  }
  if (const Json* so = field(body, "stream_options")) {
    // Null too: it says whether a stream ends with its usage, yes or no.
    if (const auto it = so->find("include_usage"); it != so->end() && !it->is_boolean()) {
      return wrong_type("stream_options.include_usage", *it, "a boolean");
    }
  }
  // Two types are allowed, which no rule kind covers, so the test stands apart. Which strings and
  // names are acceptable is left to offered_tools on the way to Ollama.
  if (const Json* tc = field(body, "tool_choice"); tc && !tc->is_string() && !tc->is_object()) {
    return wrong_type("tool_choice", *tc, "a string or an object");
  }
  return true;
}

std::string openai_upstream_body(const Json& body, const std::string& model, bool stream,
                                 std::string_view text) {
  // Written member by member rather than as an edited copy: the messages
  // can be large, and copying them only to change three members cost more
  // than writing them. Members keep their places; missing ones come last.
  Json options = Json::object();
  // The caller's other stream options are kept, but include_usage is forced on, even over an
  // explicit false, so that the upstream reports the token counts of a stream.
  if (stream) {
    if (const Json* given = field(body, "stream_options"); given && given->is_object()) options = *given;
    options["include_usage"] = true;
  }
  std::string out = "{";
  out.reserve(text.size() + model.size() + 64);
  const auto name_of = [&out](std::string_view name) {
    // out begins as a single brace, so a longer string means that a member has been written and a
    // comma is due.
    if (out.size() > 1) out += ',';
    // Invalid UTF-8 from a caller becomes U+FFFD rather than an exception.
    append_json_string(out, name);
    out += ':';
  };
  const auto member = [&](std::string_view name, const Json& value) {
    name_of(name);
    out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  bool saw_model = false, saw_stream = false, saw_options = false;
  // The members the gateway sets; false for one it passes on.
  const auto set_member = [&](std::string_view name) {
    // Serves both the members met in the body and those added at the end. The saw_ flags keep the
    // latter from repeating a name already handled.
    if (name == "model") {
      saw_model = true;
      name_of("model");
      append_json_string(out, model);
    } else if (name == "stream") {
      saw_stream = true;
      name_of("stream");
      out += stream ? "true" : "false";
    } else if (name == "stream_options") {
      saw_options = true;
      // Without a stream the member is dropped, yet the result is still true, so the loops below
      // do not copy it as an ordinary member.
      if (stream) member(name, options);  // only valid with a stream
    } else {
      return false;
    }
    return true;
  };
  // Copying the source text of each value leaves messages and number spellings as the caller wrote
  // them. If there is no text, or raw_members gives no result, the members are serialised from the
  // parsed body instead.
  const auto as_written = text.empty() || !body.is_object() ? std::nullopt : raw_members(text, body.size());
  if (as_written) {
    for (const auto& [name, value] : *as_written) {
      if (set_member(name)) continue;
      // A parsed name is valid UTF-8 without escapes: its text is its JSON.
      if (out.size() > 1) out += ',';
      out += '"';
      out += name;
      out += "\":";
      out += value;
    }
  } else if (body.is_object()) {
    for (auto it = body.begin(); it != body.end(); ++it) {
      if (!set_member(it.key())) member(it.key(), it.value());
    }
  }
  // With a stream to model b, {"model":"a","messages":[]} becomes
  // {"model":"b","messages":[],"stream":true,"stream_options":{"include_usage":true}}: model is
  // replaced in place and the other two are appended here.
  if (!saw_model) set_member("model");
  if (!saw_stream) set_member("stream");
  if (stream && !saw_options) set_member("stream_options");
  out += '}';
  return out;
}

namespace {

// The tools an Ollama model is offered for the request's tool_choice, or
// nullopt for none. Ollama cannot be made to call a tool: a choice that
// names tools offers only those, one that demands a call offers them all,
// and *note says so.
Checked<std::optional<Json>> offered_tools(const Json& body, std::string* note) {
  const Json* tools = field(body, "tools");
  const Json* tc = field(body, "tool_choice");
  const auto noted = [note](std::string text) {
    if (note) *note = std::move(text);
  };
  // An inner nullopt is no error: the request simply goes out without tools. The note stays
  // untouched on this path.
  if (!tc || *tc == "auto") return tools ? std::optional<Json>(*tools) : std::nullopt;
  if (*tc == "none") return std::optional<Json>();
  if (*tc == "required") {
    noted("tool_choice \"required\" offered the tools, but an Ollama model cannot be made to call one");
    return tools ? std::optional<Json>(*tools) : std::nullopt;
  }
  const Json* type = field(*tc, "type");
  std::vector<Json> names;
  bool required = false;
  if (type && *type == "function") {
    const Json* fn = field(*tc, "function");
    const Json* name = fn ? field(*fn, "name") : nullptr;
    if (!name || !name->is_string())
      return refuse("tool_choice.function.name", "'tool_choice.function.name' must be a string.");
    names.push_back(*name);
    required = true;
  } else if (type && *type == "allowed_tools") {
    const Json* allowed = field(*tc, "allowed_tools");
    const Json* list = allowed ? field(*allowed, "tools") : nullptr;
    if (!list || !list->is_array())
      return refuse("tool_choice.allowed_tools.tools", "'tool_choice.allowed_tools.tools' must be an array.");
    // Entries without a function name are passed over, not refused. If no name is left, kept stays
    // empty and the request is refused further down.
    for (const auto& t : *list) {
      const Json* fn = field(t, "function");
      if (const Json* name = fn ? field(*fn, "name") : nullptr; name && name->is_string())
        names.push_back(*name);
    }
    // allowed cannot be null here, since list was found inside it. Modes other than "required"
    // narrow the tools without leaving a note.
    const Json* mode = field(*allowed, "mode");
    required = mode && *mode == "required";
  } else {
    return refuse("tool_choice",
                  "'tool_choice' " + tc->dump(-1, ' ', false, Json::error_handler_t::replace) +
                      " cannot be passed to an Ollama model: it takes \"auto\", \"none\", \"required\" or a "
                      "function by name.");
  }
  // Keeps the full definitions in the order of tools, not of names: tools a, b, c with names c, a
  // give a, c.
  Json kept = Json::array();
  if (tools && tools->is_array()) {
    for (const auto& t : *tools) {
      const Json* fn = field(t, "function");
      const Json* name = fn ? field(*fn, "name") : nullptr;
      if (name && std::find(names.begin(), names.end(), *name) != names.end()) kept.push_back(t);
    }
  }
  // Going on with an empty list would let the model answer without the tools the caller asked for,
  // with no sign of it.
  if (kept.empty()) {
    return refuse("tool_choice", "'tool_choice' names tools that 'tools' does not offer.");
  }
  if (required) {
    std::string listed;
    // A tool gets into kept only by matching a string name, so these lookups find a string. Two
    // tools are listed as "a, c".
    for (const auto& t : kept)
      listed += (listed.empty() ? "" : ", ") + t["function"]["name"].get<std::string>();
    noted("tool_choice offered only " + listed + ", but an Ollama model cannot be made to call it");
  }
  return std::optional<Json>(std::move(kept));
}

}  // namespace

Checked<Json> ollama_body_from_openai(const Json& body, const std::string& model, bool stream,
                                      const Json& native, std::string* note) {
  Json out = {{"model", model}, {"messages", Json::array()}, {"stream", stream}};
  Json options = Json::object();

  // These three are refused only where they would change the answer. An n of 1, an empty
  // logit_bias and a false logprobs are accepted and left out of the result.
  if (const Json* n = field(body, "n"); n && is_integer(*n) && n->get<std::int64_t>() > 1) {
    return refuse("n", "'n' greater than 1 cannot be passed to an Ollama model, which answers one choice.");
  }
  if (const Json* lb = field(body, "logit_bias"); lb && lb->is_object() && !lb->empty()) {
    return refuse("logit_bias", "'logit_bias' cannot be passed to an Ollama model.");
  }
  if (const Json* lp = field(body, "logprobs"); lp && lp->is_boolean() && lp->get<bool>()) {
    return refuse("logprobs", "'logprobs' cannot be passed to an Ollama model.");
  }
  // Settled before the messages are read, so a bad tool_choice is the error reported when both are
  // wrong. The tools themselves are moved into the body near the end.
  auto offered = offered_tools(body, note);
  if (!offered) return Failure<FieldError>{offered.error()};

  // The names of earlier tool calls, for the tool messages that answer them.
  std::vector<std::pair<std::string, std::string>> call_names;
  const Json* messages = field(body, "messages");
  if (!messages || !messages->is_array()) return refuse("messages", "'messages' must be an array.");
  for (std::size_t i = 0; i < messages->size(); ++i) {
    const Json& m = (*messages)[i];
    const std::string where = "messages[" + std::to_string(i) + "]";
    const Json* role = field(m, "role");
    if (!role || !role->is_string()) return refuse(where + ".role", "Each message needs a string 'role'.");
    std::string r = role->get<std::string>();
    if (r == "developer") r = "system";
    if (r != "system" && r != "user" && r != "assistant" && r != "tool") {
      return refuse(where + ".role",
                    "'" + where + ".role' \"" + r + "\" cannot be passed to an Ollama model.");
    }
    std::vector<std::string> images;
    // m is an object by now, since field() found a role in it. The contains test is still needed,
    // as the const operator[] may not be given a missing key.
    auto text = content_text(m.contains("content") ? m["content"] : Json(), where + ".content", &images);
    if (!text) return Failure<FieldError>{text.error()};
    Json o = {{"role", r}, {"content", *text}};
    if (!images.empty()) o["images"] = images;
    // Calls on other roles are ignored. A missing function name is refused here, whereas
    // openai_tool_call would fill in an empty one.
    if (const Json* calls = field(m, "tool_calls"); calls && r == "assistant") {
      if (!calls->is_array()) return wrong_type(where + ".tool_calls", *calls, "an array");
      Json list = Json::array();
      for (const auto& c : *calls) {
        const Json* fn = field(c, "function");
        const Json* name = fn ? field(*fn, "name") : nullptr;
        if (!name || !name->is_string())
          return refuse(where + ".tool_calls", "Each tool call needs function.name.");
        // Gathered over the whole conversation, because a tool message may answer a call from well
        // before the message just above it.
        if (const Json* id = field(c, "id"); id && id->is_string()) call_names.emplace_back(*id, *name);
        list.push_back(
            {{"function",
              {{"name", *name},
               {"arguments", arguments_object(fn->contains("arguments") ? (*fn)["arguments"] : Json())}}}});
      }
      o["tool_calls"] = std::move(list);
    }
    if (r == "tool") {
      if (const Json* id = field(m, "tool_call_id"); id && id->is_string()) {
        // OpenAI's result names its call by id, Ollama's by tool name: after a call to lookup with
        // id call_1, a result for call_1 gets tool_name lookup. The loop has no break, so a reused
        // id takes the name of the latest call. An unmatched id leaves tool_name out.
        for (const auto& [call_id, name] : call_names) {
          if (call_id == *id) o["tool_name"] = name;
        }
      }
    }
    out["messages"].push_back(std::move(o));
  }

  static const char* kSameName[] = {"temperature", "top_p", "seed", "presence_penalty", "frequency_penalty"};
  for (const char* name : kSameName) {
    if (const Json* v = field(body, name)) options[name] = *v;
  }
  // A single string is wrapped, so "END" goes on as ["END"]; an array is passed unchanged.
  if (const Json* stop = field(body, "stop"))
    options["stop"] = stop->is_string() ? Json::array({*stop}) : *stop;
  // The newer limit takes precedence when a request carries both.
  if (const Json* v = field(body, "max_completion_tokens")) {
    options["num_predict"] = *v;
  } else if (const Json* w = field(body, "max_tokens")) {
    options["num_predict"] = *w;
  }
  // An Ollama client's own options go on whole, with fields the
  // translation does not know (num_ctx, mirostat, ...).
  if (const Json* given = field(native, "options"); given && given->is_object()) {
    // Must follow the translated options so that the client's own values win: a temperature of 0.2
    // in body and 0.7 in native gives 0.7.
    for (auto it = given->begin(); it != given->end(); ++it) options[it.key()] = it.value();
  }
  if (!options.empty()) out["options"] = std::move(options);
  if (const Json* keep_alive = field(native, "keep_alive")) out["keep_alive"] = *keep_alive;

  // Type "text" leaves format unset. For a schema, Ollama takes the schema object itself, without
  // the name that OpenAI puts around it.
  if (const Json* rf = field(body, "response_format")) {
    const Json* type = field(*rf, "type");
    if (type && *type == "json_object") {
      out["format"] = "json";
    } else if (type && *type == "json_schema") {
      const Json* js = field(*rf, "json_schema");
      const Json* schema = js ? field(*js, "schema") : nullptr;
      if (!schema || !schema->is_object()) {
        return refuse("response_format.json_schema.schema",
                      "'response_format.json_schema.schema' must be an object.");
      }
      out["format"] = *schema;
    }
  }
  if (*offered) out["tools"] = std::move(**offered);
  if (const Json* effort = field(body, "reasoning_effort")) {
    // Ollama thinks or not; some models take a level.
    out["think"] = (*effort == "none" || *effort == "minimal") ? Json(false) : *effort;
  }
  return out;
}

// Both counts stay unset when there is no usage object, so a stream chunk without one can be told
// from one reporting zeros.
Usage usage_of_openai(const Json& answer) {
  Usage u;
  if (const Json* usage = field(answer, "usage"); usage && usage->is_object()) {
    u.prompt_tokens = count(*usage, "prompt_tokens");
    u.completion_tokens = count(*usage, "completion_tokens");
  }
  return u;
}

// Ollama keeps its counts at the top level of the answer, not in a usage object.
Usage usage_of_ollama(const Json& answer) {
  return Usage{count(answer, "prompt_eval_count"), count(answer, "eval_count")};
}

// An unset count is written as 0: 12 prompt tokens with no completion count give a total of 12.
Json usage_json(const Usage& u) {
  const std::int64_t p = u.prompt_tokens.value_or(0), c = u.completion_tokens.value_or(0);
  return Json{{"prompt_tokens", p}, {"completion_tokens", c}, {"total_tokens", p + c}};
}

// Sets only choices and usage. An answer without a message still gives one choice, with empty
// content.
Json openai_completion_from_ollama(const Json& answer) {
  const Json* message = field(answer, "message");
  Json msg = {{"role", "assistant"}, {"content", ""}};
  bool calls = false;
  if (message) {
    if (const Json* c = field(*message, "content"); c && c->is_string()) msg["content"] = *c;
    if (const Json* tc = field(*message, "tool_calls"); tc && tc->is_array() && !tc->empty()) {
      Json list = Json::array();
      for (const auto& call : *tc) list.push_back(openai_tool_call(call, 0, false));
      msg["tool_calls"] = std::move(list);
      calls = true;
      // OpenAI's shape has null content in a message that only calls tools. Text that came beside
      // the calls is kept.
      if (msg["content"] == "") msg["content"] = nullptr;
    }
  }
  const Json* reason = field(answer, "done_reason");
  Json out = Json::object();
  out["choices"] = Json::array(
      {Json{{"index", 0},
            {"message", std::move(msg)},
            {"logprobs", nullptr},
            {"finish_reason",
             openai_finish_reason(reason && reason->is_string() ? reason->get<std::string>() : "", calls)}}});
  out["usage"] = usage_json(usage_of_ollama(answer));
  return out;
}

// Turns one parsed line into any number of chunks, none included, in a fixed order: text, tool
// calls, finish reason, usage. Use one object per stream, since the tool index and the record of
// calls carry over between lines.
std::vector<Json> OllamaStreamToOpenAi::line(const Json& line) {
  std::vector<Json> out;
  auto chunk = [](Json delta, Json finish) {
    return Json{{"choices", Json::array({Json{{"index", 0},
                                              {"delta", std::move(delta)},
                                              {"logprobs", nullptr},
                                              {"finish_reason", std::move(finish)}}})}};
  };
  if (const Json* message = field(line, "message")) {
    if (const Json* c = field(*message, "content");
        c && c->is_string() && !c->get_ref<const std::string&>().empty()) {
      out.push_back(chunk(Json{{"content", *c}}, nullptr));
    }
    if (const Json* tc = field(*message, "tool_calls"); tc && tc->is_array() && !tc->empty()) {
      Json list = Json::array();
      // Each call is sent whole under its own index, and the counter runs on across lines: two
      // calls in one line and one in the next get 0, 1 and 2. Starting again at 0 would make a
      // client join separate calls into one.
      for (const auto& call : *tc) list.push_back(openai_tool_call(call, next_tool_index_++, true));
      saw_tool_calls_ = true;
      out.push_back(chunk(Json{{"tool_calls", std::move(list)}}, nullptr));
    }
  }
  // The closing line may hold no calls itself, so the flag kept from earlier lines decides between
  // "tool_calls" and the other reasons.
  if (const Json* done = field(line, "done"); done && done->is_boolean() && done->get<bool>()) {
    usage_ = usage_of_ollama(line);
    const Json* reason = field(line, "done_reason");
    out.push_back(chunk(Json::object(),
                        openai_finish_reason(reason && reason->is_string() ? reason->get<std::string>() : "",
                                             saw_tool_calls_)));
    // As OpenAI streams usage: a chunk of its own without choices, last.
    if (usage_.known()) out.push_back(Json{{"choices", Json::array()}, {"usage", usage_json(usage_)}});
  }
  return out;
}

namespace {

// Ollama's request fields shared by /api/chat and /api/generate.
Checked<bool> options_to_openai(const Json& body, Json& out) {
  // out is filled as the fields are read, so it may be half done when a later one is refused. Both
  // callers then return the error and drop it.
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
    for (const char* name : kSameName) {
      if (const Json* v = field(*options, name)) {
        if (!v->is_number()) return wrong_type(std::string("options.") + name, *v, "a number");
        out[name] = *v;
      }
    }
    // Passed on as it is, without the type test that the numbers get.
    if (const Json* stop = field(*options, "stop")) out["stop"] = *stop;
    if (const Json* n = field(*options, "num_predict")) {
      if (!is_integer(*n)) return wrong_type("options.num_predict", *n, "an integer");
      if (n->get<std::int64_t>() > 0) out["max_tokens"] = *n;  // -1 and -2 mean no limit
    }
  }
  // An empty string means no format and sets nothing. A schema is wrapped under a fixed name,
  // because OpenAI's json_schema needs one and Ollama's format carries none.
  if (const Json* format = field(body, "format")) {
    if (*format == "json") {
      out["response_format"] = {{"type", "json_object"}};
    } else if (format->is_object()) {
      out["response_format"] = {{"type", "json_schema"},
                                {"json_schema", {{"name", "answer"}, {"schema", *format}}}};
    } else if (!(format->is_string() && format->get_ref<const std::string&>().empty())) {
      return refuse("format", "'format' must be \"json\" or a JSON schema object.");
    }
  }
  return true;
}

// Both Ollama conversions call this first, so a missing or empty model is reported before other
// errors.
Checked<std::string> model_of(const Json& body) {
  const Json* model = field(body, "model");
  if (!model || !model->is_string() || model->get_ref<const std::string&>().empty()) {
    return refuse("model", "model is required");
  }
  return model->get<std::string>();
}

// Ollama's images are bare base64 with no media type, so each data URL is labelled image/png
// whatever the picture is. Items that are not strings are left out.
std::vector<Json> image_parts(const Json& images) {
  std::vector<Json> parts;
  for (const auto& image : images) {
    if (image.is_string()) {
      parts.push_back({{"type", "image_url"},
                       {"image_url", {{"url", "data:image/png;base64," + image.get<std::string>()}}}});
    }
  }
  return parts;
}

// Without images the content stays a plain string. With one image it becomes a two-item array, the
// text part first even if the text is empty.
Json user_content(const Json& text, const Json* images) {
  if (!images || !images->is_array() || images->empty()) return text;
  Json parts = Json::array({Json{{"type", "text"}, {"text", text}}});
  for (auto& p : image_parts(*images)) parts.push_back(std::move(p));
  return parts;
}

// The call a tool message answers, taken from `unanswered`: OpenAI pairs a
// result with its call's id, while an Ollama client may send that id, only
// the tool's name, or neither (results then come in the calls' order).
struct CallRef {
  Json id;
  Json name;
};

// Tries the id, then the name, then takes the oldest open call; a hint that matches nothing falls
// through to the next step. A match is removed, so if search was called as call_a and call_b, two
// results naming only search get call_a and then call_b.
std::optional<CallRef> answered_call(const Json& message, std::vector<CallRef>& unanswered) {
  const auto take = [&unanswered](auto matches) -> std::optional<CallRef> {
    const auto it = std::find_if(unanswered.begin(), unanswered.end(), matches);
    if (it == unanswered.end()) return std::nullopt;
    // Moved out first, because the erase destroys the element and invalidates the iterator.
    CallRef call = std::move(*it);
    unanswered.erase(it);
    return call;
  };
  if (const Json* id = field(message, "tool_call_id"); id && id->is_string()) {
    if (auto call = take([id](const CallRef& c) { return c.id == *id; })) return call;
  }
  if (const Json* name = field(message, "tool_name"); name && name->is_string()) {
    if (auto call = take([name](const CallRef& c) { return c.name == *name; })) return call;
  }
  return take([](const CallRef&) { return true; });
}

}  // namespace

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
    // Missing or null content is sent as an empty string, and images turn it into a list of parts.
    Json o = {{"role", *role}, {"content", user_content(content ? *content : Json(""), field(m, "images"))}};
    if (const Json* calls = field(m, "tool_calls"); calls && calls->is_array() && !calls->empty()) {
      Json list = Json::array();
      for (const auto& c : *calls) list.push_back(openai_tool_call(c, 0, false));
      o["tool_calls"] = std::move(list);
    }
    if (o.contains("tool_calls")) {
      // A new set of calls replaces those still open. The ids are read from the translated calls,
      // not from m, because openai_tool_call may just have created them.
      unanswered.clear();
      for (const auto& c : o["tool_calls"]) unanswered.push_back({c["id"], c["function"]["name"]});
    }
    if (*role == "tool") {
      if (auto call = answered_call(m, unanswered)) {
        // The matched call's id is used even if the client sent another that matched nothing, so
        // that call and result agree in the upstream request.
        o["tool_call_id"] = std::move(call->id);
      } else if (const Json* id = field(m, "tool_call_id"); id && id->is_string()) {
        // Reached only when no call is open, as answered_call otherwise falls back to the first
        // one.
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

// Collects the two members that ollama_body_from_openai reads from its native argument, so
// settings with no OpenAI counterpart survive the detour through OpenAI's shape. The result stays
// null when neither is present, and field() then finds nothing in it.
Json ollama_native_members(const Json& body) {
  Json out;
  if (const Json* options = field(body, "options"); options && options->is_object() && !options->empty())
    out["options"] = *options;
  if (const Json* keep_alive = field(body, "keep_alive")) out["keep_alive"] = *keep_alive;
  return out;
}

// Rewrites a single prompt as a chat of one or two messages. The system text is pushed first, so
// it stands ahead of the prompt it applies to.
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

// Ids are dropped, and argument text is parsed into an object. An entry without a function is left
// out, so the list can be shorter than calls.
Json ollama_tool_calls(const Json& calls) {
  Json list = Json::array();
  for (const auto& c : calls) {
    const Json* fn = field(c, "function");
    if (!fn) continue;
    list.push_back(
        {{"function",
          {{"name", fn->value("name", "")},
           {"arguments", arguments_object(fn->contains("arguments") ? (*fn)["arguments"] : Json())}}}});
  }
  return list;
}

// Closes whole answers and streams alike, so both report the same fields. Counts that the upstream
// did not give are written as 0.
void add_done_fields(Json& out, const std::string& reason, const Usage& usage,
                     std::int64_t total_duration_ns) {
  out["done"] = true;
  out["done_reason"] = reason;
  out["total_duration"] = total_duration_ns;
  out["prompt_eval_count"] = usage.prompt_tokens.value_or(0);
  out["eval_count"] = usage.completion_tokens.value_or(0);
}

}  // namespace

// Uses the first choice only. With no choices the answer is still complete in form, with empty
// content and the reason "stop".
Json ollama_answer_from_openai(const Json& completion, const std::string& model,
                               const std::string& created_at, std::int64_t total_duration_ns) {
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

// Text is passed on as it arrives, while tool calls wait in calls_ for the finish reason, because
// their arguments come in fragments that are not valid JSON by themselves. A chunk may therefore
// give no output. After a refusal nothing more is produced.
std::vector<Json> OpenAiStreamToOllama::chunk(const Json& chunk) {
  std::vector<Json> out;
  if (!refusal_.empty()) return out;
  // Has to come before the test of choices: OpenAI's usage chunk has an empty choices array and
  // would be passed over. The known() test keeps a chunk without counts from erasing earlier ones.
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
        // A piece without an integer index opens a new call at the end. A negative index turns
        // into a huge std::size_t, which the next test skips.
        const std::size_t i = index && is_integer(*index) ? index->get<std::size_t>() : calls_.size();
        // Bounds the resize below, where a single large index would otherwise allocate that many
        // entries.
        if (i > 1024) continue;
        if (i >= calls_.size()) calls_.resize(i + 1);
        // Fragments are appended to the call with the same index: {"a" followed by :1} adds up to
        // {"a":1}.
        if (const Json* fn = field(piece, "function")) {
          for (auto [name, into] :
               {std::pair{"name", &calls_[i].name}, std::pair{"arguments", &calls_[i].arguments}}) {
            const Json* part = field(*fn, name);
            if (!part || !part->is_string()) continue;
            const auto& text = part->get_ref<const std::string&>();
            // Names and arguments count together, over the whole stream: the sum is not reset when
            // finished calls are sent.
            tool_call_bytes_ += text.size();
            into->append(text);
          }
        }
        // Tested after appending, so the buffer can pass the limit by one piece. Text that this
        // chunk already put in out is still returned.
        if (tool_call_bytes_ > max_tool_call_bytes_) {
          refusal_ =
              "the upstream's tool calls are larger than the limit of " + size_text(max_tool_call_bytes_);
          // Swapping with an empty vector gives the memory back, whereas clear() would keep the
          // capacity.
          std::vector<PendingCall>().swap(calls_);
          return out;
        }
      }
    }
  }
  if (const Json* fr = field(choice, "finish_reason"); fr && fr->is_string()) {
    finish_reason_ = ollama_done_reason(*fr);
    // The gathered calls go out as one message that is not yet the last; the finish reason is only
    // stored, for done() to report. Arguments that still do not parse become an empty object.
    if (!calls_.empty()) {
      Json list = Json::array();
      for (const auto& c : calls_)
        list.push_back(
            {{"function", {{"name", c.name}, {"arguments", arguments_object(Json(c.arguments))}}}});
      calls_.clear();
      out.push_back({{"model", model_},
                     {"created_at", created_at_},
                     {"message", {{"role", "assistant"}, {"content", ""}, {"tool_calls", std::move(list)}}},
                     {"done", false}});
    }
  }
  return out;
}

// Belongs after the last chunk, since OpenAI's usage chunk follows the one with the finish reason
// and the counts are complete only then. The content is empty because the text has already been
// sent.
Json OpenAiStreamToOllama::done(std::int64_t total_duration_ns) const {
  Json out = {
      {"model", model_}, {"created_at", created_at_}, {"message", {{"role", "assistant"}, {"content", ""}}}};
  add_done_fields(out, finish_reason_, usage_, total_duration_ns);
  return out;
}

}  // namespace qz::gateway::wire
