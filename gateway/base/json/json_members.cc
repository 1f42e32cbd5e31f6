#include "base/json/json_members.h"

#include <limits>

namespace qz::gateway {
namespace {

constexpr auto npos = std::string_view::npos;
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
// Room made at first when the count is not known: a chunk's choices and
// deltas hold a few.
constexpr std::size_t kFewItems = 4;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

// Just past the string whose opening quote is at `open`; npos when it is
// not closed. A quote ends it when an even run of backslashes precedes it.
std::size_t string_end(std::string_view text, std::size_t open) {
  for (std::size_t from = open + 1;;) {
    const std::size_t quote = text.find('"', from);
    if (quote == npos) return npos;
    std::size_t slashes = 0;
    while (quote - slashes > open + 1 && text[quote - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) return quote + 1;
    from = quote + 1;
  }
}

// Just past the value that starts at `at`; npos when the text ends first.
std::size_t value_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) return npos;
  const char first = text[at];
  if (first == '"') return string_end(text, at);
  if (first == '{' || first == '[') {
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        const std::size_t end = string_end(text, i);
        if (end == npos) return npos;
        i = end - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return npos;
  }
  std::size_t end = at;
  while (end < text.size() && !is_space(text[end]) && text[end] != ',' && text[end] != '}' &&
         text[end] != ']') {
    ++end;
  }
  return end == at ? npos : end;
}

// The members (names and values) or elements (values only) of the object or
// array that is all of `text`, stopping with nullopt past `limit` of them;
// room for `expected` of them is made at once.
std::optional<std::vector<RawMember>> scan(std::string_view text, bool object, std::size_t limit,
                                           std::size_t expected) {
  const char open = object ? '{' : '[';
  const char close = object ? '}' : ']';
  std::vector<RawMember> items;
  items.reserve(expected);
  std::size_t at = skip_space(text, 0);
  if (at >= text.size() || text[at] != open) return std::nullopt;
  at = skip_space(text, at + 1);
  if (at < text.size() && text[at] == close) {
    if (skip_space(text, at + 1) != text.size()) return std::nullopt;
    return items;
  }
  for (;;) {
    if (items.size() == limit) return std::nullopt;
    std::string_view name;
    if (object) {
      if (at >= text.size() || text[at] != '"') return std::nullopt;
      const std::size_t name_end = string_end(text, at);
      if (name_end == npos) return std::nullopt;
      name = text.substr(at + 1, name_end - at - 2);
      // An escaped name may spell one the caller looks for.
      if (name.find('\\') != npos) return std::nullopt;
      at = skip_space(text, name_end);
      if (at >= text.size() || text[at] != ':') return std::nullopt;
      at = skip_space(text, at + 1);
    }
    const std::size_t end = value_end(text, at);
    if (end == npos) return std::nullopt;
    items.push_back(RawMember{name, text.substr(at, end - at)});
    at = skip_space(text, end);
    if (at >= text.size()) return std::nullopt;
    if (text[at] == close) break;
    if (text[at] != ',') return std::nullopt;
    at = skip_space(text, at + 1);
  }
  if (skip_space(text, at + 1) != text.size()) return std::nullopt;
  return items;
}

}  // namespace

std::optional<std::vector<RawMember>> raw_members(std::string_view text, std::size_t count) {
  // A repeated name, which the parser keeps once with its last value, makes
  // one member too many.
  auto members = scan(text, true, count, count);
  if (!members || members->size() != count) return std::nullopt;
  return members;
}

std::optional<std::vector<RawMember>> all_raw_members(std::string_view text) {
  return scan(text, true, kNoLimit, kFewItems);
}

std::optional<std::vector<std::string_view>> raw_elements(std::string_view text) {
  auto items = scan(text, false, kNoLimit, kFewItems);
  if (!items) return std::nullopt;
  std::vector<std::string_view> elements;
  elements.reserve(items->size());
  for (const auto& item : *items) elements.push_back(item.value);
  return elements;
}

}  // namespace qz::gateway
