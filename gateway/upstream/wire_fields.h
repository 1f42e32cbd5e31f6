// Reading and refusing request fields, shared by the wire translations.
#pragma once

#include <string>

#include "upstream/wire_translation.h"

namespace qz::gateway::wire {

inline qz::Failure<FieldError> refuse(std::string param, std::string message) {
  return qz::Failure<FieldError>{FieldError{std::move(param), std::move(message)}};
}

// The member `name` of an object, or nullptr when it is absent or null.
inline const Json* field(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace qz::gateway::wire
