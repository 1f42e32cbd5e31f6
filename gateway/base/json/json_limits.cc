/*
 * Words the depth refusal, which parse_json_object also compares to recognise it.
 */
#include "base/json/json_limits.h"

namespace qz::gateway {

std::string json_too_deep_message(std::size_t max_depth) {
  return "JSON nested deeper than " + std::to_string(max_depth) + " levels";
}

}  // namespace qz::gateway
