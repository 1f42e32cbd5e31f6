/*
 * Reads request input leniently when it is blank and strictly when it is malformed: blank text can
 * yield a default, but text that does not parse as a whole is refused.
 */
#include "http/request_fields.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/json/json_fields.h"

namespace qz::gateway {

Result<Json> json_body(const Request& request, bool allow_empty) {
  if (allow_empty && request.body.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  return parse_json_object(request.body);
}

std::optional<long long> count_param(const std::optional<std::string>& value, long long fallback,
                                     long long low, long long high) {
  if (!value) return fallback;
  std::string text = *value;
  auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return fallback;
  text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  double number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Parsing stops at the first character that does not fit, so "10abc" ends early. "nan" and "inf"
  // do parse, and must not reach the integer cast.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(number)) return std::nullopt;
  if (number < static_cast<double>(low)) return low;
  if (number > static_cast<double>(high)) return high;
  return std::max(low, static_cast<long long>(std::floor(number)));
}

}  // namespace qz::gateway
