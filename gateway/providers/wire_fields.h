// Reading and refusing request fields, shared by the wire translations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/wire_translation.h"

namespace qz::gateway::wire {

inline qz::Failure<FieldError> refuse(std::string param, std::string message) {
  return qz::Failure<FieldError>{FieldError{std::move(param), std::move(message)}};
}

// The member `name` of an object, or nullptr when it is absent or null.
// Names are compared as views, length first: the library's own search
// measures the wanted name again against every member.
inline const Json* field(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  for (const auto& [key, value] : object.get_ref<const Json::object_t&>()) {
    if (key == name) return value.is_null() ? nullptr : &value;
  }
  return nullptr;
}

std::string type_name(const Json& value);
qz::Failure<FieldError> wrong_type(const std::string& param, const Json& value, const char* expected);
// Text of a message's content: a string, or the text parts of a list.
// Image parts that carry their data inline go to *images.
Checked<std::string> content_text(const Json& content, const std::string& param,
                                  std::vector<std::string>* images);
bool is_integer(const Json& v);
// Tool-call arguments travel as a JSON string in OpenAI's shape and as an
// object in Ollama's.
Json arguments_object(const Json& arguments);
std::string arguments_string(const Json& arguments);
Json openai_tool_call(const Json& call, int index, bool with_index);
std::optional<std::int64_t> count(const Json& object, const char* name);

}  // namespace qz::gateway::wire
