// Writes a file so that a crash at any moment leaves either the old or the
// new content: a temporary file beside the target, fsync, rename, and an
// fsync of the directory so the rename itself is durable.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qz::gateway {

// The first half of a write: the new content sits, synced, in a temporary
// file. commit() renames it over the target; destroying an uncommitted
// write removes the temporary file.
class StagedFile {
 public:
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  // Creates and syncs the temporary file.
  static Result<StagedFile> stage(const std::filesystem::path& target, std::string_view content,
                                  unsigned mode);
  Result<void> commit();
  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  StagedFile(std::filesystem::path target, std::filesystem::path temp);
  std::filesystem::path target_;
  std::filesystem::path temp_;
  bool done_ = false;
};

// Both halves. mode is the new file's permission bits (0600 for key files).
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view content,
                                   unsigned mode);

// Removes temporaries that a crash left behind in dir.
void remove_stale_temporaries(const std::filesystem::path& dir);

}  // namespace qz::gateway
