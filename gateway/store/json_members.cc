#include "store/json_members.h"

namespace qz::gateway {
namespace {

constexpr auto npos = std::string_view::npos;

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

}  // namespace

std::optional<std::vector<RawMember>> raw_members(std::string_view text, std::size_t count) {
  std::vector<RawMember> members;
  members.reserve(count);
  std::size_t at = skip_space(text, 0);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  at = skip_space(text, at + 1);
  if (at < text.size() && text[at] == '}') {
    if (count != 0 || skip_space(text, at + 1) != text.size()) return std::nullopt;
    return members;
  }
  for (;;) {
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    const std::size_t name_end = string_end(text, at);
    if (name_end == npos) return std::nullopt;
    const std::string_view name = text.substr(at + 1, name_end - at - 2);
    // An escaped name may spell one the caller replaces; a repeated one
    // (which makes one too many) means what the parser kept, its last value.
    if (name.find('\\') != npos || members.size() == count) return std::nullopt;
    at = skip_space(text, name_end);
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    at = skip_space(text, at + 1);
    const std::size_t end = value_end(text, at);
    if (end == npos) return std::nullopt;
    members.push_back(RawMember{name, text.substr(at, end - at)});
    at = skip_space(text, end);
    if (at >= text.size()) return std::nullopt;
    if (text[at] == '}') break;
    if (text[at] != ',') return std::nullopt;
    at = skip_space(text, at + 1);
  }
  if (members.size() != count || skip_space(text, at + 1) != text.size()) return std::nullopt;
  return members;
}

}  // namespace qz::gateway
