// Reading and refusing request fields, shared by the wire translations.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace qz::gateway::wire
