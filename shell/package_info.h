// Package information: what the program reports as its name and version.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qz {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string_view pre_release;
  std::string_view build;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; nothing for any other text.
std::optional<SemanticVersion> ParseSemanticVersion(std::string_view text);

struct PackageInfo {
  std::string_view name;
  SemanticVersion version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// Built from the manifest's constants; the version text is always valid.
PackageInfo MakePackageInfo();

}  // namespace qz
