#include "command_args.h"

namespace qz::bridge {
namespace {

Failure<Error> MissingKey(std::string_view command, std::string_view key) {
  return Fail(ErrorKind::invalid,
              ArgError(command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
}

Failure<Error> WrongType(std::string_view command, std::string_view key, const Json& value,
                         std::string_view expected) {
  std::string reason = "invalid type: " + DescribeJsonValue(value) + ", expected " + std::string(expected);
  return Fail(ErrorKind::invalid, ArgError(command, key, reason));
}

// Arguments that are not an object carry no keys at all.
const Json* FindKey(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::string DescribeJsonValue(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::string: return "string " + value.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string ArgError(std::string_view command, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return text;
}

Result<std::string> RequiredString(const Json& args, std::string_view command, std::string_view key) {
  const Json* v = FindKey(args, key);
  if (!v) return MissingKey(command, key);
  if (!v->is_string()) return WrongType(command, key, *v, "a string");
  return v->get<std::string>();
}

Result<std::optional<std::string>> OptionalString(const Json& args, std::string_view command,
                                                  std::string_view key) {
  const Json* v = FindKey(args, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return WrongType(command, key, *v, "a string");
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::vector<std::string>> RequiredStringList(const Json& args, std::string_view command,
                                                    std::string_view key) {
  const Json* v = FindKey(args, key);
  if (!v) return MissingKey(command, key);
  if (!v->is_array()) return WrongType(command, key, *v, "a sequence");
  std::vector<std::string> items;
  for (const Json& item : *v) {
    if (!item.is_string()) return WrongType(command, key, item, "a string");
    items.push_back(item.get<std::string>());
  }
  return items;
}

}  // namespace qz::bridge
