// Reads typed fields from a request body. Every failure becomes one message
// that names the field and says what was expected, for a 400 answer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "common/result.h"

namespace qz::gateway {

// Parses a body that must be one JSON object.
Result<Json> parse_json_object(std::string_view body);

// A configuration file's JSON object; {} when the file does not exist. The
// error names the file and the expected shape when it cannot be read or
// holds no JSON object.
Result<Json> read_json_config(const std::filesystem::path& file, std::string_view expected);

// text as a JSON string literal, for log lines: a name holding a line break
// cannot forge a line of its own.
std::string json_quoted(std::string_view text);

class FieldReader {
 public:
  explicit FieldReader(const Json& object) : object_(object) {}

  bool has(const char* name) const { return object_.contains(name); }
  bool is_null(const char* name) const { return has(name) && object_.at(name).is_null(); }

  // Absent (or, where allowed, null) gives nullopt without an error.
  std::optional<std::string> string(const char* name, bool required = false);
  std::optional<bool> boolean(const char* name, bool required = false);
  std::optional<double> number(const char* name, bool required = false);
  std::optional<long long> integer(const char* name, bool required = false);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }

 private:
  const Json* field(const char* name, bool required, const char* expected);
  const Json& object_;
  std::string error_;
};

}  // namespace qz::gateway
