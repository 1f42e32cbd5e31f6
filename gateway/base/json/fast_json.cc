#include "base/json/fast_json.h"

#include <cstdint>
#include <string>

#include "base/json/json_reader.h"

namespace qz::gateway {
namespace {

namespace dom = simdjson::dom;

struct RequestBodies;  // names this file's reader

struct Builder {
  std::size_t max_depth;
  bool zero_integer = false;  // an integer 0 was read: it may have been "-0"

  // false: the full parser must decide.
  bool build(dom::element element, Json& out, std::size_t depth) {
    switch (element.type()) {
      case dom::element_type::OBJECT: {
        // Containers count as the library's bounded reader counts them.
        if (depth + 1 > max_depth) return false;
        out = Json::object();
        const dom::object object(element);
        // Sized once from the document's count (capped by it at 2^24 - 1).
        out.get_ref<Json::object_t&>().reserve(object.size());
        for (auto [name, value] : object) {
          Json member;
          if (!build(value, member, depth + 1)) return false;
          // A repeated name keeps its first place and its last value.
          out[std::string(name)] = std::move(member);
        }
        return true;
      }
      case dom::element_type::ARRAY: {
        if (depth + 1 > max_depth) return false;
        out = Json::array();
        const dom::array array(element);
        out.get_ref<Json::array_t&>().reserve(array.size());
        for (dom::element item : array) {
          Json value;
          if (!build(item, value, depth + 1)) return false;
          out.push_back(std::move(value));
        }
        return true;
      }
      case dom::element_type::STRING:
        out = std::string(std::string_view(element));
        return true;
      case dom::element_type::INT64: {
        // Digits without a sign are an unsigned number to the library.
        const std::int64_t value = std::int64_t(element);
        if (value == 0) zero_integer = true;
        if (value >= 0) {
          out = static_cast<std::uint64_t>(value);
        } else {
          out = value;
        }
        return true;
      }
      case dom::element_type::UINT64:
        out = std::uint64_t(element);
        return true;
      case dom::element_type::DOUBLE:
        out = double(element);
        return true;
      case dom::element_type::BOOL:
        out = bool(element);
        return true;
      case dom::element_type::NULL_VALUE:
        out = nullptr;
        return true;
    }
    return false;
  }
};

}  // namespace

std::optional<Json> fast_json_value(std::string_view text, std::size_t max_depth) {
  if (text.size() > kFastJsonMaxText) return std::nullopt;
  dom::element root;
  if (thread_json_reader<RequestBodies>().parse(text.data(), text.size()).get(root) != simdjson::SUCCESS)
    return std::nullopt;
  Builder builder{max_depth};
  Json value;
  if (!builder.build(root, value, 0)) return std::nullopt;
  // The library reads "-0" as a signed integer; the document does not say
  // which zero it was.
  if (builder.zero_integer && text.find("-0") != std::string_view::npos) return std::nullopt;
  return value;
}

bool same_json(const Json& a, const Json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    auto it = b.begin();
    for (auto at = a.begin(); at != a.end(); ++at, ++it) {
      if (at.key() != it.key() || !same_json(at.value(), it.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  return a.dump() == b.dump();
}

}  // namespace qz::gateway
