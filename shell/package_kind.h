// The package-kind marker: 24 fixed characters followed by three letters
// that the packaging step overwrites in the finished executable to name the
// kind of package it was installed from.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qz {

enum class PackageKind { kDeb, kRpm, kAppImage, kMsi, kNsis, kUnknown };

inline constexpr std::string_view kPackageKindPrefix = "__QZ_ARVEX_PACKAGE_KIND_";
inline constexpr std::size_t kPackageKindMarkerSize = kPackageKindPrefix.size() + 3;
static_assert(kPackageKindPrefix.size() == 24);

// Reads the letters of a whole marker; a marker of any other length, or
// letters outside the known set, give kUnknown.
PackageKind ParsePackageKindMarker(std::string_view marker);

// The kind recorded in this executable's own marker.
PackageKind CurrentPackageKind();

// The three letters of a kind ("DEB", ...); empty for kUnknown.
std::string_view PackageKindLetters(PackageKind kind);

}  // namespace qz
