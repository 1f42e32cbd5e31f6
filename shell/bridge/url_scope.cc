#include "url_scope.h"

#include <array>

namespace qz::bridge {
namespace {

struct ScopeEntry {
  std::string_view url_glob;
  // Program the entry permits; empty means only the default application.
  std::string_view program;
};

constexpr std::array<ScopeEntry, 4> kAllow = {{
    {"mailto:*", {}},
    {"tel:*", {}},
    {"http://*", {}},
    {"https://*", {}},
}};
constexpr std::array<ScopeEntry, 0> kDeny = {};

bool EntryHolds(const ScopeEntry& entry, std::string_view url,
                const std::optional<std::string>& with) {
  if (!GlobMatches(entry.url_glob, url)) return false;
  if (entry.program.empty()) return !with.has_value();
  return with.has_value() && *with == entry.program;
}

}  // namespace

bool GlobMatches(std::string_view pattern, std::string_view text) {
  // Iterative matcher with single-star backtracking: linear in practice and
  // never recursive, whatever the page sends.
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<void> CheckOpenUrl(std::string_view url, const std::optional<std::string>& with) {
  bool denied = false;
  for (const auto& entry : kDeny) denied = denied || GlobMatches(entry.url_glob, url);
  bool allowed = false;
  if (!denied) {
    for (const auto& entry : kAllow) allowed = allowed || EntryHolds(entry, url, with);
  }
  if (allowed) return Ok();
  std::string refusal = "Not allowed to open url ";
  refusal += url;
  if (with) refusal += " with " + *with;
  return Fail(ErrorKind::invalid, std::move(refusal));
}

}  // namespace qz::bridge
