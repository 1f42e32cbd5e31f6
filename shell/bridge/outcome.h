// The answer to one bridge call: a JSON value that resolves the page's
// promise, or an error value (always a string here) that rejects it.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace qz::bridge {

using Json = nlohmann::json;

struct Outcome {
  Json value;
  bool rejected = false;

  static Outcome Resolve(Json v) { return {std::move(v), false}; }
  static Outcome Reject(std::string message) { return {Json(std::move(message)), true}; }
};

// Receives the outcome of a call exactly once, on the main context.
using ReplyFn = std::function<void(Outcome)>;

}  // namespace qz::bridge
