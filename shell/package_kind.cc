#include "package_kind.h"

#include <array>

namespace qz {

namespace {

constexpr std::array<char, kPackageKindMarkerSize + 1> MakeMarker() {
  std::array<char, kPackageKindMarkerSize + 1> marker{};
  std::size_t i = 0;
  for (char c : kPackageKindPrefix) marker[i++] = c;
  for (char c : std::string_view("DEB")) marker[i++] = c;
  marker[i] = '\0';
  return marker;
}

}  // namespace

// Kept in the data section exactly once; the packaging step patches the
// letters after linking, so reads must never be folded at compile time.
extern const std::array<char, kPackageKindMarkerSize + 1> kPackageKindMarker;
[[gnu::used]] const std::array<char, kPackageKindMarkerSize + 1> kPackageKindMarker = MakeMarker();

PackageKind ParsePackageKindMarker(std::string_view marker) {
  if (marker.size() != kPackageKindMarkerSize) return PackageKind::kUnknown;
  std::string_view letters = marker.substr(kPackageKindPrefix.size());
  for (PackageKind kind : {PackageKind::kDeb, PackageKind::kRpm, PackageKind::kAppImage, PackageKind::kMsi,
                           PackageKind::kNsis}) {
    if (letters == PackageKindLetters(kind)) return kind;
  }
  return PackageKind::kUnknown;
}

PackageKind CurrentPackageKind() {
  std::string marker(kPackageKindMarkerSize, '\0');
  const volatile char* source = kPackageKindMarker.data();
  for (std::size_t i = 0; i < kPackageKindMarkerSize; ++i) marker[i] = source[i];
  return ParsePackageKindMarker(marker);
}

std::string_view PackageKindLetters(PackageKind kind) {
  switch (kind) {
    case PackageKind::kDeb:
      return "DEB";
    case PackageKind::kRpm:
      return "RPM";
    case PackageKind::kAppImage:
      return "APP";
    case PackageKind::kMsi:
      return "MSI";
    case PackageKind::kNsis:
      return "NSS";
    case PackageKind::kUnknown:
      break;
  }
  return {};
}

}  // namespace qz
