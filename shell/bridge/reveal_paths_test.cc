#include "reveal_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qz::bridge {
namespace {

namespace fs = std::filesystem;

class RevealPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/reveal-paths-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "sub dir");
    std::ofstream(dir_ / "sub dir" / "report #1.txt") << "x";
    fs::create_symlink(dir_ / "sub dir", dir_ / "link");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(RevealPaths, ResolvesLinksAndDotSegmentsIntoFileUris) {
  auto got = CanonicalFileUris({(dir_ / "link" / ".." / "link" / "report #1.txt").string(),
                                (dir_ / "sub dir").string() + "/"});
  ASSERT_TRUE(got) << got.error().message;
  const std::string base = "file://" + dir_.string();
  EXPECT_EQ(*got, (std::vector<std::string>{base + "/sub%20dir/report%20%231.txt",
                                                  base + "/sub%20dir"}));
}

TEST_F(RevealPaths, TheFirstUnresolvablePathEndsIt) {
  struct Case {
    std::vector<std::string> paths;
    std::string error;
  };
  const std::string missing = (dir_ / "missing.txt").string();
  const std::string through_file = (dir_ / "sub dir" / "report #1.txt" / "x").string();
  const Case cases[] = {
      {{missing}, "cannot resolve " + missing + ": No such file or directory"},
      {{dir_.string(), missing, through_file},
       "cannot resolve " + missing + ": No such file or directory"},
      {{through_file}, "cannot resolve " + through_file + ": Not a directory"},
      {{""}, "cannot resolve : No such file or directory"},
      {{dir_.string() + std::string("\0/x", 3)}, "cannot resolve path: it contains a NUL character"},
      {{}, "reveal_item_in_dir needs at least one path"},
  };
  for (const auto& c : cases) {
    auto got = CanonicalFileUris(c.paths);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().message, c.error);
  }
}

}  // namespace
}  // namespace qz::bridge
