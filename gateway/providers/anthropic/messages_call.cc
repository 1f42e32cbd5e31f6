/*
 * Turns a chat in OpenAI's shape into the body of an Anthropic Messages request, or into the name
 * of the field that has no counterpart there and a reason. messages_from_chat leads: it sets the
 * model and the token limit, has Builder write the system text, turns, tools and tool choice, then
 * copies the sampling fields and works out the thinking budget. Builder gathers turns and system
 * text over the whole message list before it writes them. The body grows in a local and reaches
 * the result only at the very end, so a refusal at any step leaves it null.
 */
#include "providers/anthropic/messages_call.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace qz::gateway::anthropic_provider {
namespace {

// The pointer leads into `value`, so it holds only while that value lives unchanged. A missing key
// and a non-object both give nullptr, but a key set to JSON null gives a real pointer, which is
// why callers check the type as well.
const Json* member(const Json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

// Builds the paths that refusals name: at("messages", 0) + ".tool_calls" with index 1 becomes
// "messages[0].tool_calls[1]".
std::string at(const std::string& base, std::size_t i) { return base + "[" + std::to_string(i) + "]"; }

// The smallest thinking budget Messages takes.
constexpr std::int64_t kMinThinkingBudget = 1024;

// Holds references to the chat and the result, so both must outlive it.
class Builder {
 public:
  Builder(const Json& chat, MessagesCall& out) : chat_(chat), out_(out) {}

  // Only the first refusal is kept. The false it returns lets the bool methods write `return
  // refuse(...)`; the methods that return an optional call it and then return nullopt.
  bool refuse(std::string param, std::string message) {
    if (out_.error.empty()) {
      out_.param = std::move(param);
      out_.error = std::move(message);
    }
    return false;
  }

  bool messages(Json& body);
  bool tools(Json& body);

 private:
  // Messages takes turns that alternate: a block joins the open turn when
  // it has the same role.
  void add(const std::string& role, Json block) {
    // An assistant message with tool calls, two tool messages and a user message thus give two
    // turns: the assistant's, and one user turn with both results and the text. A message without
    // blocks opens no turn, so the ones around it can merge.
    if (turns_.empty() || turns_.back()["role"] != role) {
      turns_.push_back({{"role", role}, {"content", Json::array()}});
    }
    turns_.back()["content"].push_back(std::move(block));
  }
  std::optional<Json> user_blocks(const Json& content, const std::string& param);
  std::optional<Json> image_block(const Json& part, const std::string& param);

  const Json& chat_;
  MessagesCall& out_;
  Json turns_ = Json::array();
  std::string system_;
};

std::optional<Json> Builder::image_block(const Json& part, const std::string& param) {
  const Json* image = member(part, "image_url");
  const Json* url = image ? member(*image, "url") : nullptr;
  if (!url || !url->is_string()) {
    refuse(param, param + ": an image part needs image_url.url.");
    return std::nullopt;
  }
  const std::string& text = url->get_ref<const std::string&>();
  if (text.starts_with("data:")) {
    // For "data:image/png;base64,QUJD" the comma is at 21 and the marker at 14, so the media type
    // is the 9 characters from 5, "image/png", and the data is "QUJD". Searching backwards from
    // the comma keeps the marker out of the data. The data itself is passed on undecoded.
    auto comma = text.find(',');
    auto marker = text.rfind(";base64", comma);
    if (comma == std::string::npos || marker == std::string::npos) {
      refuse(param, param + ": an image's data URL must be base64.");
      return std::nullopt;
    }
    return Json{
        {"type", "image"},
        {"source",
         {{"type", "base64"}, {"media_type", text.substr(5, marker - 5)}, {"data", text.substr(comma + 1)}}}};
  }
  return Json{{"type", "image"}, {"source", {{"type", "url"}, {"url", text}}}};
}

// Serves system, user and assistant messages alike. An empty list means there is nothing to say,
// while nullopt means refuse() has already recorded why, so callers must stop on nullopt without a
// message of their own.
std::optional<Json> Builder::user_blocks(const Json& content, const std::string& param) {
  Json blocks = Json::array();
  if (content.is_string()) {
    // Messages rejects empty text blocks, so an empty string makes no block, here or among the
    // parts below.
    if (!content.get_ref<const std::string&>().empty())
      blocks.push_back({{"type", "text"}, {"text", content}});
    return blocks;
  }
  if (!content.is_array()) {
    // Null is normal for an assistant message that only calls tools; it yields no blocks rather
    // than a refusal.
    if (!content.is_null()) refuse(param, param + ": must be a string or a list of parts.");
    return content.is_null() ? std::optional<Json>(blocks) : std::nullopt;
  }
  for (std::size_t i = 0; i < content.size(); ++i) {
    const Json& part = content[i];
    // A part that is not an object gets the type "" and ends in the refusal below.
    const std::string type = part.is_object() ? part.value("type", "") : "";
    if (type == "text") {
      const Json* text = member(part, "text");
      if (text && text->is_string() && !text->get_ref<const std::string&>().empty()) {
        blocks.push_back({{"type", "text"}, {"text", *text}});
      }
    } else if (type == "image_url") {
      auto block = image_block(part, at(param, i));
      if (!block) return std::nullopt;
      blocks.push_back(std::move(*block));
    } else {
      refuse(at(param, i), at(param, i) + ": parts of type \"" + type + "\" have no Anthropic form.");
      return std::nullopt;
    }
  }
  return blocks;
}

// Walks the list in order and writes to the body only once every message has passed. System text
// is collected from wherever it stands in the list, since Messages takes it as one field outside
// the turns.
bool Builder::messages(Json& body) {
  const Json* list = member(chat_, "messages");
  if (!list || !list->is_array()) return refuse("messages", "messages: a list of messages is required.");
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& message = (*list)[i];
    const std::string param = at("messages", i);
    const std::string role = message.is_object() ? message.value("role", "") : "";
    // Absent content is read as null, which user_blocks takes as no blocks.
    const Json content = message.is_object() ? message.value("content", Json()) : Json();
    if (role == "system" || role == "developer") {
      auto blocks = user_blocks(content, param + ".content");
      if (!blocks) return false;
      for (const Json& block : *blocks) {
        // user_blocks lets images through, so they have to be turned away here.
        if (block["type"] != "text") return refuse(param, param + ": a system message holds text only.");
        // The blank line goes between blocks, so two text parts of one system message are parted
        // just like two messages.
        if (!system_.empty()) system_ += "\n\n";
        system_ += block["text"].get<std::string>();
      }
    } else if (role == "user") {
      auto blocks = user_blocks(content, param + ".content");
      if (!blocks) return false;
      for (Json& block : *blocks) add("user", std::move(block));
    } else if (role == "assistant") {
      auto blocks = user_blocks(content, param + ".content");
      if (!blocks) return false;
      for (Json& block : *blocks) add("assistant", std::move(block));
      if (const Json* calls = member(message, "tool_calls"); calls && calls->is_array()) {
        for (std::size_t k = 0; k < calls->size(); ++k) {
          const Json& call = (*calls)[k];
          const std::string where = at(param + ".tool_calls", k);
          const Json* function = member(call, "function");
          const Json* name = function ? member(*function, "name") : nullptr;
          const Json* id = member(call, "id");
          // Past this check `function` cannot be null, because `name` was found in it; reading the
          // arguments below relies on that.
          if (!name || !name->is_string() || !id || !id->is_string()) {
            return refuse(where, where + ": a tool call needs an id and a function name.");
          }
          const Json* arguments = member(*function, "arguments");
          // Chat arguments are a string of JSON, Messages wants the object itself. Missing or
          // empty arguments become {}. With exceptions off, a failed parse gives a discarded
          // value, which is no object, so broken text and "[1]" meet the same refusal below.
          Json input = Json::object();
          if (arguments && arguments->is_string() && !arguments->get_ref<const std::string&>().empty()) {
            input = Json::parse(arguments->get_ref<const std::string&>(), nullptr, false);
          } else if (arguments && arguments->is_object()) {
            input = *arguments;
          }
          if (!input.is_object()) {
            return refuse(where + ".function.arguments",
                          where + ".function.arguments: must be a JSON object.");
          }
          // Calls follow the message's own text in the same assistant turn, because the role has
          // not changed.
          add("assistant", {{"type", "tool_use"}, {"id", *id}, {"name", *name}, {"input", std::move(input)}});
        }
      }
    } else if (role == "tool") {
      // Messages has no tool role: a result is a block in a user turn, tied to its call by id.
      // Text parts are run together without a separator.
      const Json* id = member(message, "tool_call_id");
      if (!id || !id->is_string())
        return refuse(param + ".tool_call_id", param + ".tool_call_id: is required.");
      std::string text;
      if (content.is_string()) {
        text = content.get<std::string>();
      } else if (content.is_array()) {
        for (const Json& part : content) {
          if (part.is_object() && part.value("type", "") == "text") text += part.value("text", "");
        }
      }
      add("user", {{"type", "tool_result"}, {"tool_use_id", *id}, {"content", text}});
    } else {
      return refuse(param + ".role", param + ".role: \"" + role + "\" has no Anthropic form.");
    }
  }
  if (!system_.empty()) body["system"] = system_;
  // This empties turns_, so messages() works once per Builder.
  body["messages"] = std::move(turns_);
  return true;
}

// The tools must be written before the choice, because the parallel-call step asks whether the
// body has any.
bool Builder::tools(Json& body) {
  const Json* list = member(chat_, "tools");
  if (list && list->is_array() && !list->empty()) {
    Json tools = Json::array();
    for (std::size_t i = 0; i < list->size(); ++i) {
      const Json& tool = (*list)[i];
      const Json* function = member(tool, "function");
      const Json* name = function ? member(*function, "name") : nullptr;
      if (!name || !name->is_string())
        return refuse(at("tools", i), at("tools", i) + ": only function tools have an Anthropic form.");
      Json out = {{"name", *name}};
      if (const Json* description = member(*function, "description");
          description && description->is_string()) {
        out["description"] = *description;
      }
      const Json* parameters = member(*function, "parameters");
      // Messages requires a schema for each tool, so a function without parameters gets the one of
      // an object with no named members.
      out["input_schema"] = parameters && parameters->is_object() ? *parameters : Json{{"type", "object"}};
      tools.push_back(std::move(out));
    }
    body["tools"] = std::move(tools);
  }
  // Stays null when the chat names no choice, and then no tool_choice is written unless parallel
  // calls are turned off.
  Json choice;
  if (const Json* asked = member(chat_, "tool_choice")) {
    if (*asked == "auto") {
      choice = {{"type", "auto"}};
    } else if (*asked == "required") {
      choice = {{"type", "any"}};
    } else if (*asked == "none") {
      choice = {{"type", "none"}};
    } else if (const Json* function = member(*asked, "function"); function && member(*function, "name")) {
      choice = {{"type", "tool"}, {"name", (*function)["name"]}};
    } else {
      return refuse("tool_choice", "tool_choice: must be auto, required, none or a named function.");
    }
  }
  // Messages keeps this switch inside tool_choice, so without a choice an "auto" one is made to
  // carry it: {"type":"auto","disable_parallel_tool_use":true}. A "none" choice allows no calls
  // and goes without it.
  if (const Json* parallel = member(chat_, "parallel_tool_calls");
      parallel && *parallel == false && body.contains("tools")) {
    if (choice.is_null()) choice = {{"type", "auto"}};
    if (choice["type"] != "none") choice["disable_parallel_tool_use"] = true;
  }
  if (!choice.is_null()) body["tool_choice"] = std::move(choice);
  return true;
}

}  // namespace

// Any other effort, "medium" included, gets 4096. No result falls below the smallest budget
// Messages takes.
std::int64_t thinking_budget_of_effort(const std::string& effort) {
  if (effort == "minimal" || effort == "low") return kMinThinkingBudget;
  if (effort == "high") return 16384;
  return 4096;
}

MessagesCall messages_from_chat(const Json& chat, const std::string& model, bool stream,
                                std::int64_t default_max_tokens) {
  MessagesCall out;
  Builder builder(chat, out);
  Json body = {{"model", model}};
  std::int64_t max_tokens = default_max_tokens;
  bool limit_named = false;
  // The newer name wins when both are usable. A value that is zero, negative or no integer is
  // passed over: max_completion_tokens 0 with max_tokens 50 gives 50.
  for (const char* name : {"max_completion_tokens", "max_tokens"}) {
    const Json* limit = member(chat, name);
    if (limit && limit->is_number_integer() && limit->get<std::int64_t>() > 0) {
      max_tokens = limit->get<std::int64_t>();
      limit_named = true;
      break;
    }
  }
  body["max_tokens"] = max_tokens;
  if (!builder.messages(body) || !builder.tools(body)) return out;

  if (const Json* stop = member(chat, "stop")) {
    if (stop->is_string()) body["stop_sequences"] = Json::array({*stop});
    if (stop->is_array() && !stop->empty()) body["stop_sequences"] = *stop;
  }
  // Messages takes a temperature up to 1; OpenAI's scale goes to 2.
  if (const Json* temperature = member(chat, "temperature"); temperature && temperature->is_number()) {
    body["temperature"] = std::min(1.0, temperature->get<double>());
  }
  for (const char* name : {"top_p", "top_k"}) {
    if (const Json* value = member(chat, name); value && value->is_number()) body[name] = *value;
  }
  if (const Json* user = member(chat, "user"); user && user->is_string())
    body["metadata"] = {{"user_id", *user}};
  if (const Json* effort = member(chat, "reasoning_effort");
      effort && effort->is_string() && *effort != "none") {
    // The budget counts within the answer's limit: a default limit grows to
    // leave room for the answer beside it, a named one caps the budget, and
    // one too small for any thinking asks for none.
    std::int64_t budget = thinking_budget_of_effort(effort->get<std::string>());
    // With a default of 4096 and high effort the limit becomes 4096 + 16384 = 20480 and the budget
    // stays 16384. A named limit of 2000 stays, and the budget drops to 1999.
    if (!limit_named) {
      max_tokens += budget;
      body["max_tokens"] = max_tokens;
    }
    // Messages wants the budget strictly below max_tokens. A named limit of 1024 leaves 1023,
    // under the minimum, so no thinking is asked for and the temperature stays.
    budget = std::min(budget, max_tokens - 1);
    if (budget >= kMinThinkingBudget) {
      body["thinking"] = {{"type", "enabled"}, {"budget_tokens", budget}};
      // Messages does not take these two together with thinking. The erasing has to come after the
      // copying above, or they would be put back.
      body.erase("temperature");
      body.erase("top_k");
    }
  }
  const Json* n = member(chat, "n");
  // One choice is what Messages gives anyway, so n of 1 passes without a trace.
  if (n && n->is_number_integer() && n->get<std::int64_t>() > 1) {
    builder.refuse("n", "n: Anthropic providers give one choice.");
    return out;
  }
  if (const Json* logprobs = member(chat, "logprobs"); logprobs && *logprobs == true) {
    builder.refuse("logprobs", "logprobs: Anthropic providers do not give them.");
    return out;
  }
  // "text" is the default form and needs no field; an object without a type is refused like the
  // JSON forms.
  if (const Json* format = member(chat, "response_format");
      format && format->is_object() && format->value("type", "") != "text") {
    builder.refuse("response_format", "response_format: Anthropic providers do not take it.");
    return out;
  }
  if (stream) body["stream"] = true;
  out.body = std::move(body);
  return out;
}

}  // namespace qz::gateway::anthropic_provider
