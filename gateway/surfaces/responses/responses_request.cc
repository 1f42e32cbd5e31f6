/*
 * Turns the JSON body of a Responses request into a chat request, or into the first error found in
 * it. read_responses_request drives the work: one Reader carries the error through the helpers,
 * and one Messages object gathers the chat messages, first from the instructions, then from the
 * earlier conversation, then from the new input. Tools are read before tool_choice, because an
 * allowed_tools choice removes entries from the tools already read. Helpers signal failure by
 * false, nullptr or nullopt, and the details wait in the Reader until the end. What a chat cannot
 * express is either refused with the path of the field or noted in the request's ignored list.
 */
#include "surfaces/responses/responses_request.h"

#include <array>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

namespace qz::gateway::responses {
namespace {

// Tools that run inside OpenAI's own service: a chat target has nothing
// that could stand in for them.
constexpr std::array<std::string_view, 11> built_in_tools = {"web_search",
                                                             "web_search_preview",
                                                             "file_search",
                                                             "code_interpreter",
                                                             "computer_use",
                                                             "computer_use_preview",
                                                             "image_generation",
                                                             "mcp",
                                                             "local_shell",
                                                             "shell",
                                                             "web_search_preview_2025_03_11"};

// Whole names are compared, so a dated variant counts as built in only through its own entry. An
// unlisted variant is still refused by read_tool, but with the general "not supported" message.
bool is_built_in(std::string_view type) {
  for (auto t : built_in_tools) {
    if (t == type) return true;
  }
  return false;
}

// The article is part of the result because wrong() puts it straight after "not ".
const char* kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    // The JSON library keeps signed, unsigned and floating numbers as separate types; all three
    // end up here.
    default:
      return "a number";
  }
}

// Holds the first error of a request. The getters return nullptr both for a member that is absent
// and for one of the wrong kind, so a caller that treats the two differently has to ask ok()
// afterwards. Reading may go on after an error; the result is then unused.
class Reader {
 public:
  bool ok() const { return !error_; }
  // Moving from an optional leaves it engaged, so ok() does not turn true again after this.
  std::optional<RequestError> take() { return std::move(error_); }

  // A later error is dropped, so the client hears of the first problem in reading order. The
  // result is false so that a bool reader can end with "return r.fail(...)".
  bool fail(std::string param, std::string message) {
    if (!error_) error_ = RequestError{400, std::move(param), std::move(message)};
    return false;
  }
  // For "stream": "yes" this gives: Field "stream" must be a boolean, not a string.
  bool wrong(const std::string& param, const Json& v, const char* expected) {
    return fail(param, "Field \"" + param + "\" must be " + expected + ", not " + kind_of(v) + ".");
  }

  // A member of `object` of the expected kind, or nullptr when absent or
  // null; a member of another kind fails.
  const Json* get(const Json& object, const char* name, const std::string& param, Json::value_t kind,
                  const char* expected) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return nullptr;
    // number_float stands for a number of whichever sort: a temperature of 1 is parsed as an
    // integer and would be refused by an exact comparison. Other kinds have to match exactly.
    const bool matches = kind == Json::value_t::number_float ? it->is_number() : it->type() == kind;
    if (!matches) {
      wrong(param, *it, expected);
      return nullptr;
    }
    return &*it;
  }
  const Json* string(const Json& o, const char* name, const std::string& param) {
    return get(o, name, param, Json::value_t::string, "a string");
  }
  // A required string member.
  std::optional<std::string> required(const Json& o, const char* name, const std::string& param) {
    // An empty string passes, as only an absent or null member counts as missing. The ok() test
    // keeps a member of the wrong kind from being reported as missing.
    const Json* v = string(o, name, param);
    if (!v) {
      if (ok()) fail(param, "Field \"" + param + "\" is required.");
      return std::nullopt;
    }
    return v->get<std::string>();
  }

 private:
  std::optional<RequestError> error_;
};

// The chat messages built from items in order. A function call joins the
// assistant message just before it, so a turn with text and calls stays one
// turn; anything but the assistant's own items and reasoning ends the turn.
class Messages {
 public:
  void system(std::string text) {
    close();
    out_.push_back(Json{{"role", "system"}, {"content", std::move(text)}});
  }
  // Takes the message twice: content goes into the chat, perhaps with images, while text is kept
  // for choosing the prompt. A message of images alone makes the kept text empty, even when an
  // earlier message had some.
  void user(Json content, std::string text) {
    close();
    out_.push_back(Json{{"role", "user"}, {"content", std::move(content)}});
    last_user_text_ = std::move(text);
  }
  // Starts a new message each time, so two assistant items in a row stay two messages, and calls
  // that follow join the second.
  void assistant(std::string text) {
    out_.push_back(Json{{"role", "assistant"}, {"content", std::move(text)}});
    assistant_open_ = true;
  }
  // The items "Let me look", call a, call b become one assistant message with that text and two
  // tool_calls. Without an open assistant message the calls get one of their own, whose content is
  // null.
  void call(const std::string& id, const std::string& name, std::string arguments) {
    if (!assistant_open_) {
      out_.push_back(Json{{"role", "assistant"}, {"content", nullptr}});
      assistant_open_ = true;
    }
    // The open flag guarantees that the last message is the assistant's, so the call cannot land
    // on a user or tool message.
    Json& message = out_.back();
    // Created with the first call, so that an assistant message of text alone carries no empty
    // tool_calls.
    if (!message.contains("tool_calls")) message["tool_calls"] = Json::array();
    message["tool_calls"].push_back(
        Json{{"id", id},
             {"type", "function"},
             {"function", {{"name", name}, {"arguments", std::move(arguments)}}}});
  }
  // Closing the turn makes a call that comes after this result start a new assistant message.
  // Results in a row each become their own tool message.
  void tool_result(const std::string& id, std::string text) {
    close();
    out_.push_back(Json{{"role", "tool"}, {"tool_call_id", id}, {"content", std::move(text)}});
  }
  void close() { assistant_open_ = false; }

  // Moves the messages out but leaves last_user_text() intact.
  Json take() { return std::move(out_); }
  const std::string& last_user_text() const { return last_user_text_; }

 private:
  Json out_ = Json::array();
  // True only while the last entry of out_ is an assistant message; call() relies on this when it
  // writes to out_.back().
  bool assistant_open_ = false;
  std::string last_user_text_;
};

// The two forms differ only when an image is present: chat is then the array of parts, and text
// holds just the words. Several texts without an image are one joined string in both.
struct Content {
  Json chat;         // a string, or parts when there is more than one text or an image
  std::string text;  // the text parts joined
};

// A message item's content: a string or input_text / output_text /
// refusal / input_image parts. Only a user message may hold images.
std::optional<Content> read_content(Reader& r, const Json& content, const std::string& param, bool images) {
  // A plain string serves as both forms, and an empty one is accepted here.
  if (content.is_string()) return Content{content, content.get<std::string>()};
  if (!content.is_array()) {
    r.wrong(param, content, "a string or an array of content parts");
    return std::nullopt;
  }
  Json parts = Json::array();
  std::string text;
  bool has_image = false;
  for (std::size_t i = 0; i < content.size(); ++i) {
    // Builds the path that errors report, such as input[2].content[0].
    const std::string where = param + "[" + std::to_string(i) + "]";
    const Json& part = content[i];
    if (!part.is_object()) {
      r.wrong(where, part, "an object");
      return std::nullopt;
    }
    const auto type = r.required(part, "type", where + ".type");
    if (!type) return std::nullopt;
    if (*type == "input_text" || *type == "output_text" || *type == "refusal") {
      // A refusal part keeps its words under "refusal" instead of "text"; in the chat they become
      // ordinary text.
      const auto t = r.required(part, *type == "refusal" ? "refusal" : "text", where + ".text");
      if (!t) return std::nullopt;
      // The separator goes in only once there is text, so "a" and "b" give "a\nb", while an empty
      // first part adds no leading line break.
      if (!text.empty()) text += "\n";
      text += *t;
      parts.push_back(Json{{"type", "text"}, {"text", *t}});
    } else if (*type == "input_image" && images) {
      const Json* url = r.string(part, "image_url", where + ".image_url");
      // Separates an image_url of the wrong kind, already reported, from a missing one, which gets
      // the longer explanation below.
      if (!r.ok()) return std::nullopt;
      if (!url) {
        r.fail(where + ".image_url", "Field \"" + where +
                                         ".image_url\" is required: the gateway keeps no files, so an image "
                                         "comes as a URL or a data: URL, not a file_id.");
        return std::nullopt;
      }
      // The Responses form has the URL as a plain string beside "detail"; the chat form wants both
      // inside one image_url object.
      Json image = {{"url", *url}};
      if (const Json* detail = r.string(part, "detail", where + ".detail")) image["detail"] = *detail;
      if (!r.ok()) return std::nullopt;
      parts.push_back(Json{{"type", "image_url"}, {"image_url", std::move(image)}});
      has_image = true;
    } else {
      // An input_image outside a user message lands here too, which is why the advice names
      // input_image only where images are allowed.
      r.fail(where + ".type", "Content part type \"" + *type + "\" at " + where +
                                  " has no chat form here; send input_text" +
                                  (images ? ", input_image" : "") + " or output_text parts.");
      return std::nullopt;
    }
  }
  // Texts "a" and "b" come back as the string "a\nb"; text "a" with an image comes back as two
  // parts in the order sent, with "a" as the text.
  if (has_image || parts.size() > 1) {
    if (!has_image) return Content{text, text};  // text alone reads best as one string
    return Content{std::move(parts), std::move(text)};
  }
  // A single text part is reduced to its string, and an empty array gives an empty string.
  return Content{text, text};
}

// A tool's output: a string, or text parts joined.
std::optional<std::string> read_output(Reader& r, const Json& item, const std::string& param) {
  // Takes the whole item instead of its output, so that an absent or null output can be reported
  // as missing.
  auto it = item.find("output");
  if (it == item.end() || it->is_null()) {
    r.fail(param, "Field \"" + param + "\" is required.");
    return std::nullopt;
  }
  if (it->is_string()) return it->get<std::string>();
  // Images are not allowed here, so an image part in a tool's output is refused and not silently
  // dropped.
  auto content = read_content(r, *it, param, false);
  if (!content) return std::nullopt;
  return content->text;
}

// Reads one item and adds at most one message or call to m. False means that r holds the error and
// reading has to stop.
bool read_item(Reader& r, Messages& m, const Json& item, const std::string& where) {
  if (!item.is_object()) return r.wrong(where, item, "an object");
  // An item without a type, or with a null one, is read as a message, so a bare role and content
  // are enough.
  std::string type = "message";
  if (const Json* t = r.string(item, "type", where + ".type")) type = t->get<std::string>();
  if (!r.ok()) return false;
  if (type == "message") {
    const auto role = r.required(item, "role", where + ".role");
    if (!role) return false;
    // A null content is not taken as missing: read_content refuses it as a value of the wrong
    // kind.
    auto c = item.find("content");
    if (c == item.end()) return r.fail(where + ".content", "Field \"" + where + ".content\" is required.");
    const bool user = *role == "user";
    auto content = read_content(r, *c, where + ".content", user);
    if (!content) return false;
    // The user message alone keeps its parts; the other roles pass on just the joined text, which
    // loses nothing, as images were refused for them above.
    if (user) {
      m.user(std::move(content->chat), std::move(content->text));
    } else if (*role == "assistant") {
      m.assistant(std::move(content->text));
    } else if (*role == "system" || *role == "developer") {
      // Both roles become a chat "system" message, at the place where the item stood.
      m.system(std::move(content->text));
    } else {
      return r.fail(where + ".role", "Field \"" + where +
                                         ".role\" must be \"user\", \"assistant\", \"system\" or "
                                         "\"developer\", not \"" +
                                         *role + "\".");
    }
    return true;
  }
  if (type == "function_call" || type == "custom_tool_call") {
    const auto id = r.required(item, "call_id", where + ".call_id");
    // The name is read only when call_id was, and an empty name optional then covers the failure
    // of either.
    auto name = id ? r.required(item, "name", where + ".name") : std::nullopt;
    if (!name) return false;
    if (const Json* ns = r.string(item, "namespace", where + ".namespace")) {
      // A call to "find" in namespace "crm" becomes "crm__find", the name read_tool gives that
      // function, so past calls and the tools list agree.
      name = chat_tool_name(ns->get<std::string>(), *name);
    }
    if (!r.ok()) return false;
    if (type == "function_call") {
      const Json* args = r.string(item, "arguments", where + ".arguments");
      if (!r.ok()) return false;
      // The arguments go on as the string they came in, without being parsed. When they are
      // missing, "{}" stands for a call with no arguments.
      m.call(*id, *name, args ? args->get<std::string>() : "{}");
    } else {
      const auto input = r.required(item, "input", where + ".input");
      if (!input) return false;
      // The free-form text is wrapped to fit custom_tool_parameters: the input ls becomes the
      // arguments {"input":"ls"}. dump() escapes quotes and line breaks in it.
      m.call(*id, *name, Json{{custom_tool_input, *input}}.dump());
    }
    return true;
  }
  if (type == "function_call_output" || type == "custom_tool_call_output") {
    const auto id = r.required(item, "call_id", where + ".call_id");
    if (!id) return false;
    auto output = read_output(r, item, where + ".output");
    if (!output) return false;
    // The id is passed on as given; it is not matched against the calls read before it.
    m.tool_result(*id, std::move(*output));
    return true;
  }
  // Reasoning belongs to the provider that made it: its text and any
  // encrypted content stay out of a translated chat.
  if (type == "reasoning") return true;
  if (type == "item_reference") {
    return r.fail(where + ".type", "Input item type \"item_reference\" at " + where +
                                       " is not supported: send the item itself, or previous_response_id.");
  }
  return r.fail(where + ".type",
                "Input item type \"" + type + "\" at " + where + " has no chat form on this target.");
}

// Stops at the first item that fails. The items must be an array: the request's input is made one
// before the call, while the earlier conversation is used as the caller supplied it. Param is the
// prefix of error paths, so a bad earlier item is reported as previous_response_id[0].
bool read_items(Reader& r, Messages& m, const Json& items, const std::string& param) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!read_item(r, m, items[i], param + "[" + std::to_string(i) + "]")) return false;
  }
  return true;
}

// A chat function takes a JSON object, so the free-form input becomes its single required string
// property, under the name that read_item also uses for past calls.
Json custom_tool_parameters(const Json& tool) {
  std::string description = "The tool's whole input, as free-form text.";
  // The grammar becomes part of the description, where the model can read it; nothing here holds
  // the input to it. A syntax of "lark" adds "It follows this lark grammar:" and then the
  // definition.
  if (auto f = tool.find("format"); f != tool.end() && f->is_object() && f->value("type", "") == "grammar") {
    description += " It follows this " + f->value("syntax", std::string("grammar")) + " grammar:\n" +
                   f->value("definition", std::string());
  }
  return Json{{"type", "object"},
              {"properties", {{custom_tool_input, {{"type", "string"}, {"description", description}}}}},
              {"required", Json::array({custom_tool_input})},
              {"additionalProperties", false}};
}

// The tools being read: the chat's functions, and what the answer needs
// to give calls their Responses form back.
struct Tools {
  Json out = Json::array();
  // This and the next pointer lead into the ResponsesRequest being filled, which has to outlive
  // the struct.
  std::set<std::string>* custom;
  std::map<std::string, NamespacedName>* namespaced;
};

// One function or custom tool; inside a namespace its chat name is
// "<namespace>__<name>", as a chat has no namespaces.
bool read_tool(Reader& r, Tools& tools, const Json& tool, const std::string& where, const std::string& ns,
               const std::string& ns_description) {
  if (!tool.is_object()) return r.wrong(where, tool, "an object");
  const auto type = r.required(tool, "type", where + ".type");
  if (!type) return false;
  // Tested before the namespace rules, so a built-in tool inside a namespace gets this message as
  // well.
  if (is_built_in(*type)) {
    return r.fail(where + ".type",
                  "Tool \"" + *type +
                      "\" is built into OpenAI's own service and has no counterpart on this "
                      "target; only a provider with \"responses_api\": \"native\" offers it.");
  }
  // Inside a named namespace this branch is skipped, and a further namespace falls through to the
  // refusal below.
  if (*type == "namespace" && ns.empty()) {
    const auto name = r.required(tool, "name", where + ".name");
    if (!name) return false;
    const Json* inner = r.get(tool, "tools", where + ".tools", Json::value_t::array, "an array");
    if (!inner)
      return r.ok() ? r.fail(where + ".tools", "Field \"" + where + ".tools\" is required.") : false;
    const std::string description = tool.value("description", std::string());
    // Each inner tool is read by this same function and added to the same flat list; its errors
    // carry a path such as tools[1].tools[0].name.
    for (std::size_t i = 0; i < inner->size(); ++i) {
      if (!read_tool(r, tools, (*inner)[i], where + ".tools[" + std::to_string(i) + "]", *name,
                     description)) {
        return false;
      }
    }
    return true;
  }
  if (*type != "function" && *type != "custom") {
    return r.fail(where + ".type",
                  "Tool type \"" + *type + "\" at " + where +
                      " is not supported: use \"function\" or \"custom\"" +
                      (ns.empty() ? ", or \"namespace\" to group them." : " inside a namespace."));
  }
  const auto name = r.required(tool, "name", where + ".name");
  if (!name) return false;
  const std::string chat_name = chat_tool_name(ns, *name);
  Json function = {{"name", chat_name}};
  // The chat has no place for a namespace's own description, so each of its tools starts with it:
  // "CRM" and "Find a person" give "CRM\n\nFind a person".
  std::string description = ns_description;
  if (const Json* d = r.string(tool, "description", where + ".description")) {
    description += (description.empty() ? "" : "\n\n") + d->get<std::string>();
  }
  if (!description.empty()) function["description"] = description;
  if (*type == "function") {
    const Json* params = r.get(tool, "parameters", where + ".parameters", Json::value_t::object, "an object");
    if (!r.ok()) return false;
    // A function without parameters gets the schema of an object with no properties.
    function["parameters"] = params ? *params : Json{{"type", "object"}, {"properties", Json::object()}};
    // A strict that is not a boolean is left out without an error, unlike parameters of the wrong
    // kind.
    if (auto st = tool.find("strict"); st != tool.end() && st->is_boolean()) function["strict"] = *st;
  } else {
    function["parameters"] = custom_tool_parameters(tool);
    // Recorded under the chat name, since that is the name a call in the answer will carry.
    tools.custom->insert(chat_name);
  }
  // Catches a custom tool's description of the wrong kind, which read as absent above; for a
  // function the check after parameters has already done so.
  if (!r.ok()) return false;
  // The pair is stored because the chat name cannot be split back reliably: "a__b__c" could be "a"
  // with "b__c" or "a__b" with "c".
  if (!ns.empty()) (*tools.namespaced)[chat_name] = NamespacedName{ns, *name};
  tools.out.push_back(Json{{"type", "function"}, {"function", std::move(function)}});
  return true;
}

// tools[] in the chat's shape.
std::optional<Json> read_tools(Reader& r, const Json& list, ResponsesRequest& q) {
  // Namespaces are flattened, so the list can be longer than the one sent, and the order is kept.
  Tools tools{Json::array(), &q.custom_tools, &q.namespaced};
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!read_tool(r, tools, list[i], "tools[" + std::to_string(i) + "]", "", "")) return std::nullopt;
  }
  return std::move(tools.out);
}

// tool_choice in the chat's shape; allowed_tools narrows `tools` too.
std::optional<Json> read_tool_choice(Reader& r, const Json& choice, Json& tools) {
  if (choice.is_string()) {
    const auto s = choice.get<std::string>();
    // These three words mean the same in a chat and pass unchanged.
    if (s == "auto" || s == "none" || s == "required") return choice;
    r.fail("tool_choice",
           "Field \"tool_choice\" must be \"auto\", \"none\", \"required\" or an object, not \"" + s + "\".");
    return std::nullopt;
  }
  if (!choice.is_object()) {
    r.wrong("tool_choice", choice, "a string or an object");
    return std::nullopt;
  }
  const auto type = r.required(choice, "type", "tool_choice.type");
  if (!type) return std::nullopt;
  if (*type == "function" || *type == "custom") {
    const auto name = r.required(choice, "name", "tool_choice.name");
    if (!name) return std::nullopt;
    const std::string ns = choice.value("namespace", std::string());
    // A custom tool is chosen as a function too, as that is what read_tool made of it. The name is
    // not checked against the tools list.
    return Json{{"type", "function"}, {"function", {{"name", chat_tool_name(ns, *name)}}}};
  }
  if (*type == "allowed_tools") {
    std::string mode = "auto";
    if (const Json* m = r.string(choice, "mode", "tool_choice.mode")) mode = m->get<std::string>();
    if (mode != "auto" && mode != "required") {
      r.fail("tool_choice.mode", "Field \"tool_choice.mode\" must be \"auto\" or \"required\".");
      return std::nullopt;
    }
    std::set<std::string> allowed;
    if (auto list = choice.find("tools"); list != choice.end() && list->is_array()) {
      for (const auto& t : *list) {
        // Entries without a string name are skipped, not refused.
        if (t.is_object() && t.contains("name") && t["name"].is_string())
          allowed.insert(t["name"].get<std::string>());
      }
    }
    // Goes through the tools, not the allowed names, so the original order stays: from f, g, h
    // with h and f allowed, f and h remain.
    Json kept = Json::array();
    for (auto& t : tools) {
      if (allowed.contains(t["function"]["name"].get<std::string>())) kept.push_back(std::move(t));
    }
    tools = std::move(kept);
    // A mode of the wrong kind left "auto" in place above, and its error is caught here. The list
    // is already narrowed by then, but the caller gives up on the request.
    if (!r.ok()) return std::nullopt;
    return Json(mode);
  }
  r.fail("tool_choice.type", "Tool choice \"" + *type +
                                 "\" names a tool built into OpenAI's own service; only a provider with "
                                 "\"responses_api\": \"native\" offers it.");
  return std::nullopt;
}

// text.format in the chat's response_format shape; nullopt for plain text.
std::optional<Json> read_text_format(Reader& r, const Json& format) {
  // nullopt means either plain text or a failure, so the caller has to consult the Reader to tell
  // them apart.
  const auto type = r.required(format, "type", "text.format.type");
  if (!type || *type == "text") return std::nullopt;
  if (*type == "json_object") return Json{{"type", "json_object"}};
  if (*type == "json_schema") {
    // The Responses form keeps name, schema and strict beside "type"; the chat form nests them
    // under "json_schema". A format without a name gets "response".
    Json schema = {{"name", format.value("name", std::string("response"))}};
    const Json* s = r.get(format, "schema", "text.format.schema", Json::value_t::object, "an object");
    if (!s) {
      if (r.ok()) r.fail("text.format.schema", "Field \"text.format.schema\" is required.");
      return std::nullopt;
    }
    schema["schema"] = *s;
    if (auto d = format.find("description"); d != format.end() && d->is_string()) schema["description"] = *d;
    if (auto st = format.find("strict"); st != format.end() && st->is_boolean()) schema["strict"] = *st;
    return Json{{"type", "json_schema"}, {"json_schema", std::move(schema)}};
  }
  r.fail("text.format.type",
         "Field \"text.format.type\" must be \"text\", \"json_object\" or \"json_schema\", not \"" + *type +
             "\".");
  return std::nullopt;
}

}  // namespace

// Checks run in a fixed order and the first failure ends the reading, sooner or later. The request
// may be partly filled when error is set, so a caller must look at error first.
RequestRead read_responses_request(const Json& body, const Json& earlier) {
  RequestRead read;
  ResponsesRequest& q = read.request;
  Reader r;
  // Each way out goes through here, which moves the Reader's error, if there is one, into the
  // result.
  auto done = [&] {
    read.error = r.take();
    return read;
  };
  // Has to come first, since everything below looks up members of body by name.
  if (!body.is_object()) {
    r.wrong("body", body, "an object");
    return done();
  }
  // The fields handled by name below; the loop near the end reports other keys as ignored. A field
  // that gains handling here needs an entry too, or it would be both used and logged as ignored.
  static const std::set<std::string> mapped = {"model",
                                               "input",
                                               "instructions",
                                               "tools",
                                               "tool_choice",
                                               "parallel_tool_calls",
                                               "stream",
                                               "store",
                                               "previous_response_id",
                                               "max_output_tokens",
                                               "temperature",
                                               "top_p",
                                               "user",
                                               "metadata",
                                               "reasoning",
                                               "text"};

  // These reads share the one check after them; as the first error wins, a missing model is
  // reported before a bad stream. An absent or null stream or store keeps its default, false and
  // true.
  if (auto model = r.required(body, "model", "model")) q.model = std::move(*model);
  if (const Json* s = r.get(body, "stream", "stream", Json::value_t::boolean, "a boolean"))
    q.stream = s->get<bool>();
  if (const Json* s = r.get(body, "store", "store", Json::value_t::boolean, "a boolean"))
    q.store = s->get<bool>();
  if (const Json* p = r.string(body, "previous_response_id", "previous_response_id")) {
    q.previous_response_id = p->get<std::string>();
  }
  if (!r.ok()) return done();
  for (const char* refused : {"conversation", "prompt"}) {
    // A null counts as not sent, so clients that write out every field are not refused.
    if (body.contains(refused) && !body[refused].is_null()) {
      r.fail(refused, std::string("Field \"") + refused +
                          "\" is not supported here: the gateway keeps no conversations or prompt templates; "
                          "use previous_response_id and send the text.");
      return done();
    }
  }
  if (body.value("background", false) == true) {
    r.fail("background",
           "Field \"background\" must be false: answers here are given while the request waits.");
    return done();
  }

  Messages m;
  const Json* instructions = r.string(body, "instructions", "instructions");
  if (!r.ok()) return done();
  // Added before the items, so the instructions open the chat even when an earlier conversation
  // follows.
  if (instructions) m.system(instructions->get<std::string>());
  if (!read_items(r, m, earlier, "previous_response_id")) return done();
  // Copied now because a user message in the new input overwrites it, possibly with an empty text.
  const std::string earlier_user_text = m.last_user_text();

  auto input = body.find("input");
  if (input == body.end() || input->is_null()) {
    r.fail("input", "Field \"input\" is required: a string, or an array of input items.");
    return done();
  }
  if (input->is_string()) {
    // Turned into an item so that both forms of input take the same path through read_items and
    // are kept in the same shape.
    q.input_items.push_back(Json{{"type", "message"},
                                 {"role", "user"},
                                 {"content", Json::array({{{"type", "input_text"}, {"text", *input}}})}});
  } else if (input->is_array()) {
    // Kept as sent, including reasoning items that do not reach the chat.
    q.input_items = *input;
  } else {
    r.wrong("input", *input, "a string or an array of input items");
    return done();
  }
  if (!read_items(r, m, q.input_items, "input")) return done();
  // When the input holds only tool outputs, the last user text is still the earlier one. The
  // fallback serves an input whose last user message is an image alone: that text is empty, and
  // the earlier conversation's text is used.
  q.prompt = m.last_user_text().empty() ? earlier_user_text : m.last_user_text();
  if (q.prompt.empty()) {
    // A turn of tool outputs alone is routed by the user text before it;
    // only a conversation without any is refused.
    r.fail("input", "Field \"input\" must hold a message with role \"user\" and some text.");
    return done();
  }
  Json& chat = q.chat;
  chat["messages"] = m.take();

  Json tools = Json::array();
  if (const Json* t = r.get(body, "tools", "tools", Json::value_t::array, "an array")) {
    auto read_t = read_tools(r, *t, q);
    if (!read_t) return done();
    tools = std::move(*read_t);
  }
  // A tools field of the wrong kind came back as nullptr, just like an absent one; this tells them
  // apart.
  if (!r.ok()) return done();
  std::optional<Json> choice;
  if (auto c = body.find("tool_choice"); c != body.end() && !c->is_null()) {
    // May shorten tools, so the list goes into the chat only after this call.
    choice = read_tool_choice(r, *c, tools);
    if (!choice) return done();
  }
  // An empty list is left out of the chat altogether.
  if (!tools.empty()) chat["tools"] = std::move(tools);
  if (choice) chat["tool_choice"] = *choice;
  if (const Json* p =
          r.get(body, "parallel_tool_calls", "parallel_tool_calls", Json::value_t::boolean, "a boolean")) {
    chat["parallel_tool_calls"] = *p;
  }
  if (const Json* n = r.get(body, "max_output_tokens", "max_output_tokens", Json::value_t::number_float,
                            "a positive integer")) {
    // The read above lets all numbers through, so this refuses 0, 10.5 and also 10.0, which is
    // parsed as a float. An unsigned value too large for int64_t turns negative in the conversion
    // and is refused as well.
    if (!n->is_number_integer() || n->get<std::int64_t>() < 1) {
      r.fail("max_output_tokens", "Field \"max_output_tokens\" must be a positive integer.");
      return done();
    }
    chat["max_tokens"] = *n;
  }
  // Only the kind is checked; the value's range is not.
  for (const char* name : {"temperature", "top_p"}) {
    if (const Json* v = r.get(body, name, name, Json::value_t::number_float, "a number")) chat[name] = *v;
  }
  if (const Json* u = r.string(body, "user", "user")) chat["user"] = *u;
  // Metadata is checked for its kind and reaches the response through echo, not the chat. The ok()
  // test is needed because an absent field gives nullptr too.
  if (!r.get(body, "metadata", "metadata", Json::value_t::object, "an object") && !r.ok()) return done();
  if (const Json* reasoning = r.get(body, "reasoning", "reasoning", Json::value_t::object, "an object")) {
    if (const Json* e = r.string(*reasoning, "effort", "reasoning.effort")) chat["reasoning_effort"] = *e;
    for (const char* part : {"summary", "generate_summary"}) {
      // The key's presence is enough, so a null summary is listed as well.
      if (reasoning->contains(part)) q.ignored.push_back(std::string("reasoning.") + part);
    }
  }
  if (const Json* text = r.get(body, "text", "text", Json::value_t::object, "an object")) {
    if (const Json* f = r.get(*text, "format", "text.format", Json::value_t::object, "an object")) {
      if (auto rf = read_text_format(r, *f)) chat["response_format"] = std::move(*rf);
    }
    if (text->contains("verbosity")) q.ignored.push_back("text.verbosity");
  }
  // Collects the errors of the optional parameters that did not return at once, including a bad
  // text format; no step after this one reports an error.
  if (!r.ok()) return done();

  // include, truncation, service_tier, prompt_cache_key and the like have
  // no chat counterpart: accepted, and named for the log.
  for (auto it = body.begin(); it != body.end(); ++it) {
    // Keys that passed the refusals above end up here too, such as a "background" of false or a
    // null "prompt".
    if (!mapped.contains(it.key())) q.ignored.push_back(it.key());
  }

  for (const char* name :
       {"instructions", "max_output_tokens", "metadata", "parallel_tool_calls", "previous_response_id",
        "reasoning", "temperature", "text", "tool_choice", "tools", "top_p", "user"}) {
    // Copies the client's own values, not the chat's: tools keep their namespaces and are not
    // narrowed by allowed_tools. A field that was not sent is left out, while one sent as null is
    // echoed as null.
    if (auto it = body.find(name); it != body.end()) q.echo[name] = *it;
  }
  return done();
}

}  // namespace qz::gateway::responses
