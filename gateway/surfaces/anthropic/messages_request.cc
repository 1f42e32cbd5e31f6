/*
 * Reads an Anthropic Messages body in one pass and builds the matching OpenAI chat request, along
 * with the routing text and a list of what was dropped. chat_from_messages owns the result, and a
 * short-lived Reader fills it: the system text, then the turns, then the remaining top-level
 * fields. Faults are recorded in the result and come in two strengths. A malformed request ends
 * the reading early, while something that merely cannot be emulated is noted and the reading goes
 * on, since a later malformed field must still be able to replace it.
 */
#include "surfaces/anthropic/messages_request.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace qz::gateway::anthropic {
namespace {

// Gives a pointer into `value`, so it holds only while that JSON lives unchanged. Null means
// absent or not an object; a member whose value is JSON null still gives a pointer, so callers
// check the type as well.
const Json* member(const Json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

// Builds the paths used in refusals: at("messages[1].content", 0) gives "messages[1].content[0]".
std::string at(const std::string& base, std::size_t i) { return base + "[" + std::to_string(i) + "]"; }

// The block kinds that only a server running tools can answer, or that need
// files the gateway does not have.
bool cannot_be_emulated(const std::string& type) {
  // The suffix needs its leading underscore: "web_search_tool_result" matches, while a plain
  // "tool_result", which read_user converts itself, does not.
  return type == "document" || type == "container_upload" || type == "search_result" ||
         type == "server_tool_use" || type == "mcp_tool_use" || type == "mcp_tool_result" ||
         type.ends_with("_tool_result");
}

// Holds no state of its own: the fault and the names left out live in the result it was given, and
// the methods learn how things stand through malformed().
class Reader {
 public:
  explicit Reader(ChatFromMessages& out) : out_(out) {}

  // A malformed request: the first fault wins over anything else.
  void fail(std::string param, std::string message) {
    // Only an earlier malformed fault is kept; an emulation fault is overwritten. With a server
    // tool at tools[0] and then a temperature of "hot", `param` goes from "tools[0]" to
    // "temperature". A set `error` is what marks a fault, because a body that is not an object
    // fails with an empty `param`.
    if (!out_.error.empty() && !out_.emulation_only) return;
    out_.param = std::move(param);
    out_.error = std::move(message);
    out_.emulation_only = false;
  }
  // Yields to any fault already recorded, so the first emulation fault is the one named. Callers
  // carry on afterwards instead of returning.
  void cannot(std::string param, std::string message) {
    if (!out_.error.empty()) return;
    out_.param = std::move(param);
    out_.error = std::move(message);
    out_.emulation_only = true;
  }
  // False for an emulation fault, which is what keeps the loops running past one.
  bool malformed() const { return !out_.error.empty() && !out_.emulation_only; }
  void leave(const std::string& name) {
    // Keeps each name once, at the place where it was first met.
    if (std::find(out_.left_out.begin(), out_.left_out.end(), name) == out_.left_out.end()) {
      out_.left_out.push_back(name);
    }
  }
  void note_cache_control(const Json& block) {
    if (member(block, "cache_control")) leave("cache_control");
  }

  void read(const Json& body);

 private:
  void read_system(const Json& system);
  void read_message(const Json& message, const std::string& param);
  void read_user(const Json& blocks, const std::string& param);
  void read_assistant(const Json& blocks, const std::string& param);
  void read_tools(const Json& tools);
  void read_tool_choice(const Json& choice);
  void read_thinking(const Json& thinking);
  std::optional<Json> image_part(const Json& block, const std::string& param);
  // A block's "text" when it is a text block; fails otherwise.
  std::optional<std::string> text_of(const Json& block, const std::string& param);

  // read() puts an empty array here before any turn is read, so a request whose turns all drop out
  // still carries a list.
  Json& messages() { return out_.chat["messages"]; }

  // The caller's object, filled in place; it must outlive the Reader.
  ChatFromMessages& out_;
};

void Reader::read(const Json& body) {
  if (!body.is_object()) return fail("", "The request body must be a JSON object.");
  const Json* model = member(body, "model");
  if (!model || !model->is_string() || model->get<std::string>().empty()) {
    return fail("model", "model: a model name is required.");
  }
  out_.model = model->get<std::string>();
  out_.chat["model"] = out_.model;
  out_.chat["messages"] = Json::array();

  // Read before the turns so that the system message stands first in the chat, wherever the field
  // sits in the body.
  if (const Json* system = member(body, "system")) read_system(*system);
  const Json* list = member(body, "messages");
  if (!list || !list->is_array()) return fail("messages", "messages: a list of messages is required.");
  for (std::size_t i = 0; i < list->size() && !malformed(); ++i) read_message((*list)[i], at("messages", i));

  for (const auto& [key, value] : body.items()) {
    // The helpers return nothing, so a fault found by read_tools or one of the others is noticed
    // here, on the next field.
    if (malformed()) return;
    if (key == "model" || key == "messages" || key == "system") continue;
    if (key == "max_tokens") {
      // The type is tested before the value is fetched, as get would throw on a string. Zero is
      // refused, and so is 64.0, which JSON parsing keeps as a float.
      if (!value.is_number_integer() || value.get<long long>() < 1) {
        fail(key, "max_tokens: must be a positive integer.");
      } else {
        out_.chat["max_tokens"] = value;
      }
    } else if (key == "stream") {
      if (!value.is_boolean()) return fail(key, "stream: must be true or false.");
      out_.stream = value.get<bool>();
    } else if (key == "temperature" || key == "top_p") {
      if (!value.is_number()) return fail(key, key + ": must be a number.");
      out_.chat[key] = value;
    } else if (key == "top_k") {
      if (!value.is_number()) return fail(key, key + ": must be a number.");
      // The canonical chat has no counterpart that every upstream takes.
      leave(key);
    } else if (key == "stop_sequences") {
      if (!value.is_array() ||
          !std::all_of(value.begin(), value.end(), [](const Json& s) { return s.is_string(); })) {
        return fail(key, "stop_sequences: must be a list of strings.");
      }
      // An empty list asks for no stops, so "stop" is not set at all.
      if (!value.empty()) out_.chat["stop"] = value;
    } else if (key == "metadata") {
      if (!value.is_object()) return fail(key, "metadata: must be an object.");
      for (const auto& [name, field] : value.items()) {
        if (name == "user_id" && field.is_string()) {
          out_.chat["user"] = field;
        } else if (name != "user_id" || !field.is_null()) {
          leave("metadata." + name);
        }
      }
    } else if (key == "tools") {
      read_tools(value);
    } else if (key == "tool_choice") {
      read_tool_choice(value);
    } else if (key == "thinking") {
      read_thinking(value);
    } else if (key == "mcp_servers") {
      // An empty list asks for no server, so it is no obstacle to another target.
      if (value.is_array() && !value.empty())
        cannot(key, "mcp_servers: remote MCP servers cannot be reached through this target.");
    } else {
      // A field unknown here is named, not refused, so new optional fields do not make requests
      // fail.
      leave(key);
    }
  }

  // The history's text and the routing rules' look: the last user message.
  for (auto it = messages().rbegin(); it != messages().rend(); ++it) {
    if ((*it)["role"] != "user") continue;
    const Json& content = (*it)["content"];
    if (content.is_string()) {
      out_.prompt = content.get<std::string>();
    } else {
      for (const Json& part : content) {
        // Image parts add nothing, and the texts are joined without a separator, as read_user does
        // for turns of text alone.
        if (part.value("type", "") == "text") out_.prompt += part["text"].get<std::string>();
      }
    }
    break;
  }
}

// An empty optional means the fault is already recorded and the caller only has to stop. An empty
// string is a valid result, so callers that drop empty text test for that separately.
std::optional<std::string> Reader::text_of(const Json& block, const std::string& param) {
  const Json* type = member(block, "type");
  const Json* text = member(block, "text");
  if (!type || *type != "text" || !text || !text->is_string()) {
    fail(param, param + ": must be a text block.");
    return std::nullopt;
  }
  note_cache_control(block);
  return text->get<std::string>();
}

void Reader::read_system(const Json& system) {
  std::string text;
  if (system.is_string()) {
    text = system.get<std::string>();
  } else if (system.is_array()) {
    for (std::size_t i = 0; i < system.size(); ++i) {
      auto piece = text_of(system[i], at("system", i));
      if (!piece) return;
      // Skipped before the separator is added, so the blocks "a", "" and "b" give "a\n\nb" with no
      // extra blank lines.
      if (piece->empty()) continue;
      if (!text.empty()) text += "\n\n";
      text += *piece;
    }
  } else {
    return fail("system", "system: must be a string or a list of text blocks.");
  }
  // A system prompt with no text adds no message.
  if (!text.empty()) messages().push_back({{"role", "system"}, {"content", text}});
}

void Reader::read_message(const Json& message, const std::string& param) {
  const Json* role = member(message, "role");
  const Json* content = member(message, "content");
  if (!role || (*role != "user" && *role != "assistant")) {
    return fail(param + ".role", param + ".role: must be \"user\" or \"assistant\".");
  }
  if (!content || (!content->is_string() && !content->is_array())) {
    return fail(param + ".content", param + ".content: must be a string or a list of blocks.");
  }
  if (content->is_string()) {
    // A turn whose content is an empty string is dropped, not refused.
    if (!content->get<std::string>().empty()) messages().push_back({{"role", *role}, {"content", *content}});
    return;
  }
  if (*role == "user") return read_user(*content, param + ".content");
  read_assistant(*content, param + ".content");
}

// Ends in one of three ways: a chat image part, an emulation fault for a source type other than
// base64 or url, or a malformed fault. An image/png source with data QUJD becomes the url
// "data:image/png;base64,QUJD".
std::optional<Json> Reader::image_part(const Json& block, const std::string& param) {
  note_cache_control(block);
  const Json* source = member(block, "source");
  const Json* kind = source ? member(*source, "type") : nullptr;
  if (kind && *kind == "base64") {
    const Json* media = member(*source, "media_type");
    const Json* data = member(*source, "data");
    if (media && media->is_string() && data && data->is_string()) {
      return Json{{"type", "image_url"},
                  {"image_url",
                   {{"url", "data:" + media->get<std::string>() + ";base64," + data->get<std::string>()}}}};
    }
  } else if (kind && *kind == "url") {
    const Json* url = member(*source, "url");
    if (url && url->is_string()) return Json{{"type", "image_url"}, {"image_url", {{"url", *url}}}};
  } else if (kind && kind->is_string()) {
    cannot(param + ".source", param + ".source: images of source type \"" + kind->get<std::string>() +
                                  "\" cannot be sent to this target.");
    return std::nullopt;
  }
  // Also reached from the base64 and url branches when their fields are missing or are not
  // strings.
  fail(param + ".source", param + ".source: an image needs a base64 or url source.");
  return std::nullopt;
}

// Each tool result is pushed as soon as it is read, while text and images wait in `parts` until
// the loop ends. That puts the results first even when text precedes them in the turn, as OpenAI's
// chat expects tool messages directly after the assistant message whose calls they answer.
void Reader::read_user(const Json& blocks, const std::string& param) {
  // Tool results come first, in order, as one run of tool messages; what
  // else the turn holds follows them as one user message.
  Json parts = Json::array();
  // Cleared by the first image, including one found inside a tool result; it decides between a
  // plain string and a list of parts at the end.
  bool only_text = true;
  for (std::size_t i = 0; i < blocks.size() && !malformed(); ++i) {
    const Json& block = blocks[i];
    const std::string where = at(param, i);
    const Json* type = member(block, "type");
    if (!type || !type->is_string()) {
      fail(where + ".type", where + ".type: every block needs a type.");
      return;
    }
    const std::string kind = type->get<std::string>();
    if (kind == "text") {
      auto text = text_of(block, where);
      if (text && !text->empty()) parts.push_back({{"type", "text"}, {"text", *text}});
    } else if (kind == "image") {
      // No part means a recorded fault. The loop condition stops on a malformed one and lets an
      // emulation fault pass to the next block.
      if (auto part = image_part(block, where)) {
        parts.push_back(std::move(*part));
        only_text = false;
      }
    } else if (kind == "tool_result") {
      note_cache_control(block);
      const Json* id = member(block, "tool_use_id");
      if (!id || !id->is_string()) {
        fail(where + ".tool_use_id", where + ".tool_use_id: a tool result names the call it answers.");
        return;
      }
      std::string text;
      const Json* content = member(block, "content");
      if (content && content->is_string()) {
        text = content->get<std::string>();
      } else if (content && content->is_array()) {
        for (std::size_t k = 0; k < content->size(); ++k) {
          const Json& inner = (*content)[k];
          const std::string inner_where = at(where + ".content", k);
          if (inner.value("type", "") == "image") {
            // A tool message holds text only: its images go to the user
            // message after the results.
            if (auto part = image_part(inner, inner_where)) {
              parts.push_back(std::move(*part));
              only_text = false;
            }
          } else if (auto piece = text_of(inner, inner_where)) {
            // A line break goes only between two non-empty texts: "a" and "b" give "a\nb", while
            // "a" and "" stay "a".
            if (!text.empty() && !piece->empty()) text += "\n";
            text += *piece;
          } else {
            return;
          }
        }
      } else if (content && !content->is_null()) {
        fail(where + ".content", where + ".content: must be a string or a list of blocks.");
        return;
      }
      const Json* is_error = member(block, "is_error");
      // A tool message has no error flag, so the failure is told in the text: "no such file"
      // becomes "Error: no such file".
      if (is_error && is_error->is_boolean() && is_error->get<bool>()) text = "Error: " + text;
      // Pushed even when the text is empty, as with absent or null content, so that the call still
      // gets its answer.
      messages().push_back({{"role", "tool"}, {"tool_call_id", *id}, {"content", text}});
    } else if (kind == "thinking" || kind == "redacted_thinking") {
      leave("thinking blocks");
    } else if (kind == "tool_use") {
      // A malformed fault, not an emulation one: the block is in the wrong role for any target.
      fail(where, where + ": a tool_use block belongs to an assistant message.");
    } else if (cannot_be_emulated(kind)) {
      cannot(where, where + ": " + kind + " blocks cannot be sent to this target.");
    } else {
      cannot(where, where + ": the block type \"" + kind + "\" cannot be sent to this target.");
    }
  }
  // Nothing but tool results, empty texts or dropped blocks: no user message is added.
  if (parts.empty()) return;
  if (only_text) {
    std::string text;
    // Joined with no separator, so "a" and "b" become "ab".
    for (const Json& part : parts) text += part["text"].get<std::string>();
    messages().push_back({{"role", "user"}, {"content", text}});
  } else {
    messages().push_back({{"role", "user"}, {"content", std::move(parts)}});
  }
}

// Folds the turn into a single message: the texts run together as its content and the calls gather
// in `tool_calls`. The calls keep their order among themselves, but where they stood between the
// texts is not kept.
void Reader::read_assistant(const Json& blocks, const std::string& param) {
  std::string text;
  Json calls = Json::array();
  for (std::size_t i = 0; i < blocks.size() && !malformed(); ++i) {
    const Json& block = blocks[i];
    const std::string where = at(param, i);
    const std::string kind = block.is_object() ? block.value("type", "") : "";
    if (kind == "text") {
      if (auto piece = text_of(block, where)) text += *piece;
    } else if (kind == "tool_use") {
      note_cache_control(block);
      const Json* id = member(block, "id");
      const Json* name = member(block, "name");
      const Json* input = member(block, "input");
      if (!id || !id->is_string() || !name || !name->is_string()) {
        return fail(where, where + ": a tool_use block needs an id and a name.");
      }
      // A call without an input object is sent with empty arguments, "{}".
      Json arguments = input && input->is_object() ? *input : Json::object();
      // The id is kept as it came, since a later tool result refers to it. OpenAI's chat carries
      // arguments as a string of JSON, so {"a":1} is dumped to text and not nested.
      calls.push_back({{"id", *id},
                       {"type", "function"},
                       {"function", {{"name", *name}, {"arguments", arguments.dump()}}}});
    } else if (kind == "thinking" || kind == "redacted_thinking") {
      // Signed by the provider that made it: never sent to another one.
      leave("thinking blocks");
    } else if (kind.empty()) {
      return fail(where + ".type", where + ".type: every block needs a type.");
    } else if (cannot_be_emulated(kind)) {
      cannot(where, where + ": " + kind + " blocks cannot be sent to this target.");
    } else {
      cannot(where, where + ": the block type \"" + kind + "\" cannot be sent to this target.");
    }
  }
  // A turn of thinking blocks alone leaves nothing to send and adds no message.
  if (text.empty() && calls.empty()) return;
  Json message = {{"role", "assistant"}, {"content", text}};
  if (!calls.empty()) message["tool_calls"] = std::move(calls);
  messages().push_back(std::move(message));
}

void Reader::read_tools(const Json& tools) {
  if (!tools.is_array()) return fail("tools", "tools: must be a list.");
  Json out = Json::array();
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const Json& tool = tools[i];
    const std::string where = at("tools", i);
    const Json* type = member(tool, "type");
    // A tool with no type counts as the client's own, the same as "custom". For a server tool the
    // loop continues, so that a malformed tool further on is still found.
    if (type && type->is_string() && *type != "custom") {
      cannot(where,
             where + ": the server tool \"" + type->get<std::string>() + "\" cannot be run by this target.");
      continue;
    }
    const Json* name = member(tool, "name");
    if (!name || !name->is_string() || name->get<std::string>().empty()) {
      return fail(where + ".name", where + ".name: every tool needs a name.");
    }
    note_cache_control(tool);
    const Json* schema = member(tool, "input_schema");
    Json function = {{"name", *name}};
    if (const Json* description = member(tool, "description"); description && description->is_string()) {
      function["description"] = *description;
    }
    // Without a usable schema the tool is declared as taking an object with no stated properties.
    function["parameters"] = schema && schema->is_object() ? *schema : Json{{"type", "object"}};
    out.push_back({{"type", "function"}, {"function", std::move(function)}});
  }
  // Left unset when the list was empty or held only server tools.
  if (!out.empty()) out_.chat["tools"] = std::move(out);
}

// Renames "any" to "required" and turns a named tool into OpenAI's function form; "auto" and
// "none" keep their names.
void Reader::read_tool_choice(const Json& choice) {
  const Json* type = member(choice, "type");
  if (!type || !type->is_string()) return fail("tool_choice", "tool_choice: must be an object with a type.");
  const std::string kind = type->get<std::string>();
  if (kind == "auto") {
    out_.chat["tool_choice"] = "auto";
  } else if (kind == "any") {
    out_.chat["tool_choice"] = "required";
  } else if (kind == "none") {
    out_.chat["tool_choice"] = "none";
  } else if (kind == "tool") {
    const Json* name = member(choice, "name");
    if (!name || !name->is_string())
      return fail("tool_choice.name", "tool_choice.name: names the tool to call.");
    out_.chat["tool_choice"] = {{"type", "function"}, {"function", {{"name", *name}}}};
  } else {
    return fail("tool_choice.type", "tool_choice.type: must be auto, any, tool or none.");
  }
  const Json* serial = member(choice, "disable_parallel_tool_use");
  // The sense flips: disable true becomes parallel_tool_calls false. Otherwise the field stays
  // unset and the target's default applies.
  if (serial && serial->is_boolean() && serial->get<bool>()) out_.chat["parallel_tool_calls"] = false;
}

void Reader::read_thinking(const Json& thinking) {
  const Json* type = member(thinking, "type");
  if (!type || !type->is_string()) return fail("thinking", "thinking: must be an object with a type.");
  // Leaves reasoning_effort unset; it does not ask for a low effort.
  if (*type == "disabled") return;
  if (*type == "enabled") {
    const Json* budget = member(thinking, "budget_tokens");
    if (!budget || !budget->is_number_integer()) {
      return fail("thinking.budget_tokens", "thinking.budget_tokens: must be an integer.");
    }
    out_.chat["reasoning_effort"] = reasoning_effort_of_budget(budget->get<long long>());
    return;
  }
  if (*type == "adaptive") {
    // Adaptive thinking is read without a budget, so a fixed middle effort is used.
    out_.chat["reasoning_effort"] = "medium";
    return;
  }
  fail("thinking.type", "thinking.type: must be enabled, adaptive or disabled.");
}

}  // namespace

// Each limit belongs to the band above it: 4095 gives "low", 4096 and 16383 give "medium", 16384
// gives "high". Zero and negative budgets fall into "low".
std::string reasoning_effort_of_budget(long long budget_tokens) {
  if (budget_tokens < 4096) return "low";
  if (budget_tokens < 16384) return "medium";
  return "high";
}

ChatFromMessages chat_from_messages(const Json& body) {
  // Returned even after a fault, when `chat` may be only partly filled, so callers look at `error`
  // before using it.
  ChatFromMessages out;
  Reader(out).read(body);
  return out;
}

}  // namespace qz::gateway::anthropic
