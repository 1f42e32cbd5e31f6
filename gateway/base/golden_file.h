// Golden files for translation tests: the expected output of a translation
// kept as a file beside the test, in testdata/. QZ_UPDATE_GOLDEN=1 writes
// the files anew from what the code gives, for a change meant to alter them;
// the diff is then reviewed like code.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace qz::gateway {

inline std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void expect_golden(const std::filesystem::path& path, const std::string& actual) {
  if (const char* update = std::getenv("QZ_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing; QZ_UPDATE_GOLDEN=1 writes it";
  EXPECT_EQ(read_text_file(path), actual) << "differs from " << path;
}

// The inputs of one kind in a testdata folder, sorted so that failures read
// in the same order each run.
inline std::vector<std::filesystem::path> golden_inputs(const std::filesystem::path& folder,
                                                        const std::string& suffix) {
  std::vector<std::filesystem::path> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > suffix.size() && name.ends_with(suffix)) inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

// Every input NAME+in_suffix of the folder, translated, against its golden
// file NAME+out_suffix.
inline void expect_goldens(const std::filesystem::path& folder, const std::string& in_suffix,
                           const std::string& out_suffix,
                           const std::function<std::string(const std::string&)>& translate) {
  auto inputs = golden_inputs(folder, in_suffix);
  ASSERT_FALSE(inputs.empty()) << "no " << in_suffix << " files in " << folder;
  for (const auto& input : inputs) {
    std::string name = input.filename().string();
    SCOPED_TRACE(name);
    name.resize(name.size() - in_suffix.size());
    expect_golden(folder / (name + out_suffix), translate(read_text_file(input)));
  }
}

}  // namespace qz::gateway
