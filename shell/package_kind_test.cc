#include "package_kind.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace qz {
namespace {

std::string Marker(std::string_view letters) {
  return std::string(kPackageKindPrefix) + std::string(letters);
}

TEST(PackageKindTest, ParsesTheLettersOfAWholeMarker) {
  struct Case {
    std::string marker;
    PackageKind kind;
  } cases[] = {
      {Marker("DEB"), PackageKind::kDeb},      {Marker("RPM"), PackageKind::kRpm},
      {Marker("APP"), PackageKind::kAppImage}, {Marker("MSI"), PackageKind::kMsi},
      {Marker("NSS"), PackageKind::kNsis},     {Marker("deb"), PackageKind::kUnknown},
      {Marker("XYZ"), PackageKind::kUnknown},  {Marker("DEBX"), PackageKind::kUnknown},
      {Marker("DE"), PackageKind::kUnknown},   {"", PackageKind::kUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(ParsePackageKindMarker(c.marker), c.kind) << c.marker;
}

TEST(PackageKindTest, ThisBuildReadsAsDebianPackage) { EXPECT_EQ(CurrentPackageKind(), PackageKind::kDeb); }

// The packaging step patches the finished executable, so the marker must be
// there exactly once, contiguous, with its letters; a patched copy reads
// accordingly.
TEST(PackageKindTest, ExecutableCarriesOnePatchableMarker) {
  std::ifstream in(QZ_ARVEX_EXECUTABLE, std::ios::binary);
  ASSERT_TRUE(in) << QZ_ARVEX_EXECUTABLE;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = bytes.find(kPackageKindPrefix);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(bytes.find(kPackageKindPrefix, at + 1), std::string::npos);
  EXPECT_EQ(ParsePackageKindMarker(std::string_view(bytes).substr(at, kPackageKindMarkerSize)),
            PackageKind::kDeb);

  for (auto [letters, kind] :
       {std::pair{"RPM", PackageKind::kRpm}, std::pair{"ZZZ", PackageKind::kUnknown}}) {
    std::string copy = bytes;
    copy.replace(at + kPackageKindPrefix.size(), 3, letters);
    EXPECT_EQ(ParsePackageKindMarker(std::string_view(copy).substr(at, kPackageKindMarkerSize)), kind)
        << letters;
  }
}

}  // namespace
}  // namespace qz
