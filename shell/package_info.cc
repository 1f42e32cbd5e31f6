#include "package_info.h"

#include <charconv>
#include <optional>
#include <string>

#include "manifest.h"

namespace qz {

namespace {

// A numeric identifier: digits only, no leading zero unless it is "0".
std::optional<std::uint64_t> ParseNumber(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool IsIdentifierList(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

Result<SemanticVersion> ParseSemanticVersion(std::string_view text) {
  const auto invalid = [whole = std::string(text)] {
    return Fail(ErrorKind::invalid, "not a semantic version: \"" + whole + "\"");
  };
  SemanticVersion version;
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    version.build = text.substr(plus + 1);
    if (!IsIdentifierList(version.build)) return invalid();
    text = text.substr(0, plus);
  }
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = text.substr(dash + 1);
    if (!IsIdentifierList(version.pre_release)) return invalid();
    text = text.substr(0, dash);
  }
  std::size_t first = text.find('.');
  std::size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return invalid();
  auto major = ParseNumber(text.substr(0, first));
  auto minor = ParseNumber(text.substr(first + 1, second - first - 1));
  auto patch = ParseNumber(text.substr(second + 1));
  if (!major || !minor || !patch) return invalid();
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

PackageInfo MakePackageInfo() {
  return PackageInfo{
      .name = kManifest.product_name,
      .version = ParseSemanticVersion(kManifest.version).value_or(SemanticVersion{}),
      .authors = "Morwen",
      .description = "QZ Arvex AI Control Layer",
      .package_name = "qz_arvex",
  };
}

}  // namespace qz
