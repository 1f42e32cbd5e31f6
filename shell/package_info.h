// Package information: what the program reports as its name and version.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"

namespace qz {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string_view pre_release;
  std::string_view build;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; invalid for any other text.
Result<SemanticVersion> ParseSemanticVersion(std::string_view text);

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
