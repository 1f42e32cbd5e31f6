// The answer to one bridge call: a JSON value that resolves the page's
// promise, or an error value (always a string here) that rejects it.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <type_traits>

#include "common/result.h"

namespace qz::bridge {

using Json = nlohmann::json;

struct Outcome {
  Json value;
  bool rejected = false;

  static Outcome Resolve(Json v) { return {std::move(v), false}; }
  static Outcome Reject(std::string message) { return {Json(std::move(message)), true}; }
  // The page sees the failure's message; its kind stays on this side.
  static Outcome Reject(const Error& error) { return Reject(error.message); }

  // Resolves with the value (null for Result<void>) or rejects with the error.
  template <typename T>
  static Outcome From(Result<T> result) {
    if (!result) return Reject(result.error());
    if constexpr (std::is_void_v<T>) {
      return Resolve(nullptr);
    } else {
      return Resolve(Json(std::move(*result)));
    }
  }
};

// Receives the outcome of a call exactly once, on the main context.
using ReplyFn = std::function<void(Outcome)>;

}  // namespace qz::bridge
