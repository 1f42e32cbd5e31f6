/*
 * Checks that a file is replaced as a whole or not at all. New content is staged in a temporary
 * file in the target's directory and takes the target's name on commit. The tests count directory
 * entries to see whether a temporary file is left after success, a crash or an abandoned stage.
 */
#include "store/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_temp_dir.h"

namespace qz::gateway {
namespace {

// Keeps the permission bits only; st_mode also holds the file type, which would spoil a comparison
// with 0600.
unsigned mode_of(const std::filesystem::path& file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0);
  return info.st_mode & 0777;
}

std::size_t entries_in(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(AtomicFile, ReplacesContentWithTheGivenMode) {
  TempDir dir;
  auto file = dir / "providers.json";
  std::string error;
  ASSERT_TRUE(write_file_atomically(file, "old", 0600, &error)) << error;
  ASSERT_TRUE(write_file_atomically(file, "new", 0600, &error)) << error;
  EXPECT_EQ(read_text(file), "new");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(entries_in(dir.path()), 1u) << "no temporary file left behind";
}

TEST(AtomicFile, ACrashBetweenWriteAndRenameLeavesTheOldFile) {
  TempDir dir;
  auto file = dir / "routing.json";
  std::string error;
  ASSERT_TRUE(write_file_atomically(file, "old content", 0600, &error)) << error;

  // The child stages the new content and dies before the rename, without
  // running any destructor.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status alone, because a test failure recorded in its copy
  // of the process would not reach the parent.
  if (child == 0) {
    std::string child_error;
    auto staged = StagedFile::stage(file, "new content", 0600, &child_error);
    ::_exit(staged ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Status 0 proves the new content was really staged; without that, finding the old content would
  // prove nothing.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(read_text(file), "old content");
  EXPECT_EQ(entries_in(dir.path()), 2u) << "the crash left its temporary file";
  remove_stale_temporaries(dir.path());
  EXPECT_EQ(entries_in(dir.path()), 1u);
  EXPECT_EQ(read_text(file), "old content");
}

TEST(AtomicFile, AnUncommittedStageIsRemovedAndACommitReplaces) {
  TempDir dir;
  auto file = dir / "api_settings.json";
  std::string error;
  {
    // staged owns the temporary file, and leaving this block without a commit destroys it together
    // with that file.
    auto staged = StagedFile::stage(file, "abandoned", 0600, &error);
    ASSERT_TRUE(staged) << error;
    EXPECT_TRUE(std::filesystem::exists(staged->temp_path()));
  }
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(entries_in(dir.path()), 0u);

  auto staged = StagedFile::stage(file, "committed", 0600, &error);
  ASSERT_TRUE(staged) << error;
  ASSERT_TRUE(staged->commit(&error)) << error;
  EXPECT_EQ(read_text(file), "committed");
}

TEST(AtomicFile, FailsWithAMessageWhenTheDirectoryIsMissing) {
  TempDir dir;
  std::string error;
  // The missing parent directory is not created on the way; the write fails and says so.
  EXPECT_FALSE(write_file_atomically(dir / "missing/file.json", "x", 0600, &error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

}  // namespace
}  // namespace qz::gateway
