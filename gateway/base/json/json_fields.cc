/*
 * Turns request bodies and configuration files into JSON objects and reads typed fields from them.
 * Bodies go through the quick reader first and fall back to the bounded parser, which also
 * supplies the reason for a refusal. FieldReader then looks up each field through field() and
 * keeps the first failure, so a caller can read several fields and check ok() once at the end.
 */
#include "base/json/json_fields.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include "base/json/fast_json.h"
#include "base/json/json_limits.h"

namespace qz::gateway {
namespace {

// The phrases carry their article because they follow "got" in the messages.
std::string type_name(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "a boolean";
  if (value.is_number()) return "a number";
  if (value.is_string()) return "a string";
  if (value.is_array()) return "an array";
  return "an object";
}

}  // namespace

Result<Json> parse_json_object(std::string_view body) {
  // A quick value that is not an object falls through, so that its refusal is worded in one place
  // below.
  if (auto quick = fast_json_value(body); quick && quick->is_object()) return std::move(*quick);
  auto parsed = parse_json_bounded<Json>(body);
  if (!parsed) {
    // Depth and syntax errors share ErrorKind::invalid, so the message text tells them apart; both
    // sides must use the same depth limit.
    return Fail(
        ErrorKind::invalid,
        parsed.error().message == json_too_deep_message()
            ? "The request body is " + json_too_deep_message() + "; send a flatter JSON object."
            : "The request body is not valid JSON; send a JSON object with Content-Type: application/json.");
  }
  Json value = std::move(*parsed);
  if (!value.is_object()) {
    return Fail(ErrorKind::invalid, "The request body must be a JSON object, got " + type_name(value) + ".");
  }
  return value;
}

Result<Json> read_json_config(const std::filesystem::path& file, std::string_view expected) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return Json::object();
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // A stream that failed to open has neither good() nor eof() set and is refused here.
  if (!in.good() && !in.eof()) return Fail(ErrorKind::unavailable, "cannot read " + file.string());
  // An empty file is not JSON, so it ends in the error below, unlike a missing file, which gives
  // {}.
  Json root = parse_json_or_discarded<Json>(text.str());
  if (root.is_discarded() || !root.is_object()) {
    return Fail(ErrorKind::invalid, file.string() + " is not valid: expected " + std::string(expected) +
                                        ". Fix or remove the file.");
  }
  return root;
}

std::string json_quoted(std::string_view text) {
  // Invalid UTF-8 becomes the replacement character; the default handler would throw instead.
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A null value counts as absent. The pointer leads into object_, so it is valid only while that
// object lives unchanged.
const Json* FieldReader::field(const char* name, bool required, const char* expected) {
  auto it = object_.find(name);
  if (it == object_.end() || it->is_null()) {
    if (required) fail(std::string("Field \"") + name + "\" is required: " + expected + ".");
    return nullptr;
  }
  return &*it;
}

// nullopt means either absent or wrong; ok() tells the two apart, provided no earlier read failed.
std::optional<std::string> FieldReader::string(const char* name, bool required) {
  const Json* v = field(name, required, "a string");
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    fail(std::string("Field \"") + name + "\" must be a string, got " + type_name(*v) + ".");
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::optional<bool> FieldReader::boolean(const char* name, bool required) {
  const Json* v = field(name, required, "true or false");
  if (!v) return std::nullopt;
  if (!v->is_boolean()) {
    fail(std::string("Field \"") + name + "\" must be a boolean (true or false), got " + type_name(*v) + ".");
    return std::nullopt;
  }
  return v->get<bool>();
}

std::optional<double> FieldReader::number(const char* name, bool required) {
  const Json* v = field(name, required, "a number");
  if (!v) return std::nullopt;
  if (!v->is_number()) {
    fail(std::string("Field \"") + name + "\" must be a number, got " + type_name(*v) + ".");
    return std::nullopt;
  }
  return v->get<double>();
}

std::optional<long long> FieldReader::integer(const char* name, bool required) {
  const Json* v = field(name, required, "a whole number");
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<long long>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Accepts 3.0 as 3 but refuses 2.5. The bound lies below 2^53 (about 9.007e15), where doubles
    // still hold every whole number exactly and the cast cannot overflow.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9e15) return static_cast<long long>(d);
  }
  fail(std::string("Field \"") + name + "\" must be a whole number, got " +
       (v->is_number() ? std::string("a fraction") : type_name(*v)) + ".");
  return std::nullopt;
}

}  // namespace qz::gateway
