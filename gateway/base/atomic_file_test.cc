/*
 * Checks the atomic write on a real directory, from both sides of the rename. Counting directory
 * entries shows whether a temporary was left or removed, and reading the target shows which
 * content won. The crash is played by a forked child that exits between staging and committing.
 */
#include "base/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/test_temp_dir.h"

namespace qz::gateway {
namespace {

// The mask drops the file type bits of st_mode, leaving the permissions to compare with 0600.
unsigned mode_of(const std::filesystem::path& file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0);
  return info.st_mode & 0777;
}

// Counts hidden names as well, so a temporary, whose name starts with a dot, shows up here.
std::size_t entries_in(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(AtomicFile, ReplacesContentWithTheGivenMode) {
  TempDir dir;
  auto file = dir / "providers.json";
  auto first = write_file_atomically(file, "old", 0600);
  ASSERT_TRUE(first) << first.error().message;
  auto second = write_file_atomically(file, "new", 0600);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(read_text(file), "new");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(entries_in(dir.path()), 1u) << "no temporary file left behind";
}

TEST(AtomicFile, ACrashBetweenWriteAndRenameLeavesTheOldFile) {
  TempDir dir;
  auto file = dir / "routing.json";
  auto written = write_file_atomically(file, "old content", 0600);
  ASSERT_TRUE(written) << written.error().message;

  // The child stages the new content and dies before the rename, without
  // running any destructor.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto staged = StagedFile::stage(file, "new content", 0600);
    ::_exit(staged ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit code 0 means the child did stage its file; without this check, the old content below
  // would prove nothing about a crash.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(read_text(file), "old content");
  // The two entries are routing.json and the child's temporary, which no destructor removed.
  EXPECT_EQ(entries_in(dir.path()), 2u) << "the crash left its temporary file";
  remove_stale_temporaries(dir.path());
  EXPECT_EQ(entries_in(dir.path()), 1u);
  EXPECT_EQ(read_text(file), "old content");
}

TEST(AtomicFile, AnUncommittedStageIsRemovedAndACommitReplaces) {
  TempDir dir;
  auto file = dir / "api_settings.json";
  {
    auto staged = StagedFile::stage(file, "abandoned", 0600);
    ASSERT_TRUE(staged) << staged.error().message;
    EXPECT_TRUE(std::filesystem::exists(staged->temp_path()));
  }
  // The scope above ended without commit(), so the destructor unlinked the temporary and the
  // target was never created.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(entries_in(dir.path()), 0u);

  auto staged = StagedFile::stage(file, "committed", 0600);
  ASSERT_TRUE(staged) << staged.error().message;
  auto committed = staged->commit();
  ASSERT_TRUE(committed) << committed.error().message;
  EXPECT_EQ(read_text(file), "committed");
}

TEST(AtomicFile, FailsWithAMessageWhenTheDirectoryIsMissing) {
  TempDir dir;
  // stage() cannot open its temporary in a directory that does not exist, so the error comes from
  // the create step, before anything is written.
  auto written = write_file_atomically(dir / "missing/file.json", "x", 0600);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ErrorKind::internal);
  EXPECT_NE(written.error().message.find("cannot create"), std::string::npos) << written.error().message;
}

}  // namespace
}  // namespace qz::gateway
