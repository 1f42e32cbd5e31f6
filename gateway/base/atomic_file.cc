/*
 * Replaces a file by staging the new content beside it and renaming it into place. stage()
 * creates, writes and syncs a uniquely named temporary, and the StagedFile it returns owns that
 * file until commit() renames it over the target and syncs the directory. The done_ flag carries
 * this ownership: while it is false, the destructor unlinks the temporary. Failures carry the
 * errno text, so each message is built before another system call can change errno.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

namespace qz::gateway {
namespace {

// Shared by temp_path_for and remove_stale_temporaries: a change here leaves temporaries with the
// former marker uncollected.
constexpr std::string_view kTempMarker = ".tmp-";

std::string errno_text(const std::string& what, const std::filesystem::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

// Unique among threads and processes sharing the directory.
std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  static std::atomic<unsigned long> counter{0};
  // For routing.json in process 812 the first name is ".routing.json.tmp-812-0". It stays in the
  // target's directory because rename cannot cross file systems.
  auto name = "." + target.filename().string() + std::string(kTempMarker) + std::to_string(::getpid()) + "-" +
              std::to_string(counter++);
  return target.parent_path() / name;
}

Failure<Error> disk_failure(const std::string& what, const std::filesystem::path& path) {
  return Fail(ErrorKind::internal, errno_text(what, path));
}

Result<void> sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return disk_failure("cannot open directory", dir);
  if (::fsync(fd) != 0) {
    // Built before close, which may overwrite errno.
    auto failure = disk_failure("cannot sync directory", dir);
    ::close(fd);
    return failure;
  }
  ::close(fd);
  return Ok();
}

}  // namespace

StagedFile::StagedFile(std::filesystem::path target, std::filesystem::path temp)
    : target_(std::move(target)), temp_(std::move(temp)) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::move(other.temp_)), done_(other.done_) {
  // The moved-from object must not unlink the file, which now belongs to the new one; stage()
  // relies on this when it returns its local object.
  other.done_ = true;
}

StagedFile::~StagedFile() {
  if (!done_) ::unlink(temp_.c_str());
}

Result<StagedFile> StagedFile::stage(const std::filesystem::path& target, std::string_view content,
                                     unsigned mode) {
  auto temp = temp_path_for(target);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return disk_failure("cannot create", temp);
  // Owns the file from here on, so each failure return below also removes it.
  StagedFile staged(target, temp);
  // The umask may have narrowed the mode; a key file must not be wider either.
  bool ok = ::fchmod(fd, mode) == 0;
  const char* data = content.data();
  std::size_t left = content.size();
  while (ok && left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written counts as a failure too, so the loop cannot spin without progress.
    if (n <= 0) {
      ok = false;
      break;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (ok) ok = ::fsync(fd) == 0;
  std::optional<Failure<Error>> failure;
  if (!ok) failure = disk_failure("cannot write", temp);
  if (::close(fd) != 0 && ok) failure = disk_failure("cannot close", temp);
  if (failure) return std::move(*failure);
  return staged;
}

Result<void> StagedFile::commit() {
  // If the rename fails, done_ stays false and the destructor still removes the temporary.
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return disk_failure("cannot replace", target_);
  // Set before the directory sync: the temporary name is gone by now, and a failed sync is
  // reported although the target already holds the new content.
  done_ = true;
  auto dir = target_.parent_path();
  return sync_directory(dir.empty() ? "." : dir);
}

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view content,
                                   unsigned mode) {
  auto staged = StagedFile::stage(target, content, mode);
  if (!staged) return Fail(staged.error());
  return staged->commit();
}

void remove_stale_temporaries(const std::filesystem::path& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const auto name = entry.path().filename().string();
    // Matches by name alone, so a write still staged in dir would lose its file; run this while
    // none is in progress.
    if (name.size() > 1 && name.front() == '.' && name.find(kTempMarker) != std::string::npos) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

}  // namespace qz::gateway
