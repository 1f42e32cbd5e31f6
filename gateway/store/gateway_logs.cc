#include "store/gateway_logs.h"

#include <fcntl.h>
#include <spdlog/async.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qz::gateway {
namespace {

constexpr std::size_t kBlock = 64 * 1024;
// A file of a few huge lines must not be read whole either.
constexpr std::size_t kMaxTailBytes = 32 * 1024 * 1024;

// Closes the descriptor however the read ends.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

const std::vector<std::string>& log_names() {
  static const std::vector<std::string> kNames = {"api", "provider", "routing", "service"};
  return kNames;
}

bool is_log_name(std::string_view name) {
  const auto& names = log_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

Result<GatewayLoggers> open_gateway_logs(const std::filesystem::path& dir, const LogOptions& options) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(ErrorKind::unavailable, "cannot create the log directory " + dir.string() + ": " + ec.message());
  std::string error;
  // One queue and one thread serve all four; a full queue blocks rather
  // than dropping lines.
  spdlog::init_thread_pool(8192, 1);
  auto make = [&](const std::string& name) -> std::shared_ptr<spdlog::logger> {
    auto file = (dir / (name + ".log")).string();
    try {
      auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file, options.max_file_bytes,
                                                                         options.max_files);
      auto logger = std::make_shared<spdlog::async_logger>(name, sink, spdlog::thread_pool(),
                                                           spdlog::async_overflow_policy::block);
      logger->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %l %v", spdlog::pattern_time_type::utc);
      logger->set_level(spdlog::level::info);
      logger->flush_on(spdlog::level::info);
      return logger;
    } catch (const spdlog::spdlog_ex& e) {
      error = "cannot open the log file " + file + ": " + e.what();
      return nullptr;
    }
  };
  GatewayLoggers loggers;
  if (!(loggers.api = make("api")) || !(loggers.provider = make("provider")) ||
      !(loggers.routing = make("routing")) || !(loggers.service = make("service"))) {
    return Fail(ErrorKind::unavailable, error);
  }
  return loggers;
}

void close_gateway_logs() { spdlog::shutdown(); }

Result<std::vector<std::string>> tail_lines(const std::filesystem::path& file, std::size_t lines) {
  std::vector<std::string> out;
  if (lines == 0) return out;
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return out;
    return Fail(ErrorKind::unavailable, "cannot open " + file.filename().string() + ": " + std::strerror(errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return Fail(ErrorKind::unavailable, file.filename().string() + " is not a readable file");
  }
  // Read blocks backwards until the text holds more line breaks than lines
  // asked for (the last line may lack its break).
  off_t end = info.st_size;
  std::string text;
  std::size_t breaks = 0;
  while (end > 0 && breaks <= lines && text.size() < kMaxTailBytes) {
    off_t start = end > static_cast<off_t>(kBlock) ? end - static_cast<off_t>(kBlock) : 0;
    std::string block(static_cast<std::size_t>(end - start), '\0');
    std::size_t got = 0;
    while (got < block.size()) {
      ssize_t n = ::pread(fd.get(), block.data() + got, block.size() - got, start + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < block.size()) return Fail(ErrorKind::unavailable, "cannot read " + file.filename().string());
    breaks += static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n'));
    text.insert(0, block);
    end = start;
  }
  std::size_t stop = text.size();
  if (stop > 0 && text[stop - 1] == '\n') --stop;
  while (out.size() < lines) {
    auto nl = stop == 0 ? std::string::npos : text.rfind('\n', stop - 1);
    std::size_t begin = nl == std::string::npos ? 0 : nl + 1;
    // The first line of a file that was cut mid-line by the read is whole
    // only when we reached the file's start.
    if (nl == std::string::npos && end > 0) break;
    out.emplace_back(text.substr(begin, stop - begin));
    if (nl == std::string::npos) break;
    stop = nl;
  }
  std::reverse(out.begin(), out.end());
  // Empty file, or a file that is just "\n".
  if (text.empty()) out.clear();
  return out;
}

}  // namespace qz::gateway
