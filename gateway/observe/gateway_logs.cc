#include "observe/gateway_logs.h"

#include <fcntl.h>
#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "observe/log_text.h"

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

// Lines a batch takes at most, and how long the writer gathers lines after
// the first before it writes them: under load a burst of requests costs one
// wake-up of the writer and one write per file, not one per line.
constexpr std::size_t kMaxBatch = 1024;
constexpr std::chrono::milliseconds kLinger{10};
// Lines waiting at most; beyond, loggers wait for room rather than drop.
constexpr std::size_t kMaxQueued = 8192;

// One thread writes the lines of all four logs, each to its own file sink,
// which formats it there.
class LineBatcher {
 public:
  LineBatcher() : thread_([this] { run(); }) {}
  ~LineBatcher() { stop(); }
  LineBatcher(const LineBatcher&) = delete;
  LineBatcher& operator=(const LineBatcher&) = delete;

  void add(const std::shared_ptr<spdlog::sinks::sink>& file, const spdlog::details::log_msg& msg) {
    std::unique_lock lock(mutex_);
    if (stopped_) {
      // Late lines of a stopped batcher are written on the spot.
      file->log(msg);
      file->flush();
      return;
    }
    room_.wait(lock, [this] { return queued_.size() < kMaxQueued || stopped_; });
    queued_.push_back({file, spdlog::details::log_msg_buffer(msg)});
    // A lingering writer comes back by itself; wake only a waiting one.
    if (writer_waiting_ || queued_.size() >= kMaxBatch) wake_.notify_one();
  }

  // Waits until every line added so far is written.
  void flush() {
    std::unique_lock lock(mutex_);
    if (stopped_) return;
    ++flush_waiters_;
    wake_.notify_one();  // cut a linger short
    idle_.wait(lock, [this] { return (queued_.empty() && !busy_) || stopped_; });
    --flush_waiters_;
  }

  // Writes what is queued and ends the thread.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Line {
    std::shared_ptr<spdlog::sinks::sink> file;
    spdlog::details::log_msg_buffer msg;
  };

  void run() {
    std::vector<Line> batch;
    std::vector<spdlog::sinks::sink*> written;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        writer_waiting_ = true;
        wake_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
        writer_waiting_ = false;
        if (queued_.empty()) {  // stopping, and all written
          stopped_ = true;
          room_.notify_all();
          idle_.notify_all();
          return;
        }
        wake_.wait_for(lock, kLinger,
                       [this] { return stopping_ || flush_waiters_ > 0 || queued_.size() >= kMaxBatch; });
        batch.swap(queued_);
        busy_ = true;
      }
      room_.notify_all();
      for (auto& line : batch) {
        try {
          line.file->log(line.msg);
          if (std::find(written.begin(), written.end(), line.file.get()) == written.end())
            written.push_back(line.file.get());
        } catch (const std::exception&) {
          // A full disk loses lines, never the gateway.
        }
      }
      for (auto* file : written) {
        try {
          file->flush();
        } catch (const std::exception&) {
        }
      }
      batch.clear();
      written.clear();
      {
        std::lock_guard lock(mutex_);
        busy_ = false;
      }
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, idle_, room_;
  std::vector<Line> queued_;
  bool writer_waiting_ = false;
  bool busy_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
  int flush_waiters_ = 0;
  std::thread thread_;
};

// A logger's sink: hands each line to the batcher.
class BatchedSink final : public spdlog::sinks::sink {
 public:
  BatchedSink(std::shared_ptr<LineBatcher> batcher, std::shared_ptr<spdlog::sinks::sink> file)
      : batcher_(std::move(batcher)), file_(std::move(file)) {}
  void log(const spdlog::details::log_msg& msg) override { batcher_->add(file_, msg); }
  void flush() override { batcher_->flush(); }
  void set_pattern(const std::string& pattern) override { file_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    file_->set_formatter(std::move(formatter));
  }

 private:
  std::shared_ptr<LineBatcher> batcher_;
  std::shared_ptr<spdlog::sinks::sink> file_;
};

std::mutex batcher_mutex;
std::shared_ptr<LineBatcher> current_batcher;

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
  if (ec)
    return Fail(ErrorKind::unavailable,
                "cannot create the log directory " + dir.string() + ": " + ec.message());
  std::string error;
  // One queue and one thread serve all four (see LineBatcher).
  auto batcher = std::make_shared<LineBatcher>();
  auto make = [&](const std::string& name) -> std::shared_ptr<spdlog::logger> {
    auto file = (dir / (name + ".log")).string();
    try {
      // Log lines name models, peers and upstream errors: private to the
      // user, also when the directory existed already with a wider mode or
      // a rotation creates the file anew.
      spdlog::file_event_handlers private_files;
      private_files.before_open = [](const spdlog::filename_t& path) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
      };
      private_files.after_open = [](const spdlog::filename_t&, std::FILE* stream) {
        ::fchmod(::fileno(stream), 0600);
      };
      auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          file, options.max_file_bytes, options.max_files, false, private_files);
      auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<BatchedSink>(batcher, sink));
      // Outside text in a message cannot break the line: see log_text.h.
      logger->set_formatter(line_formatter());
      logger->set_level(spdlog::level::info);
      // Each batch is flushed as it is written; logger->flush() waits for that.
      logger->flush_on(spdlog::level::off);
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
  std::shared_ptr<LineBatcher> previous;
  {
    std::lock_guard lock(batcher_mutex);
    previous = std::exchange(current_batcher, std::move(batcher));
  }
  if (previous) previous->stop();
  return loggers;
}

void flush_gateway_logs() {
  std::shared_ptr<LineBatcher> batcher;
  {
    std::lock_guard lock(batcher_mutex);
    batcher = current_batcher;
  }
  if (batcher) batcher->flush();
}

void close_gateway_logs() {
  std::shared_ptr<LineBatcher> batcher;
  {
    std::lock_guard lock(batcher_mutex);
    batcher = std::move(current_batcher);
  }
  if (batcher) batcher->stop();
  spdlog::shutdown();
}

Result<std::vector<std::string>> tail_lines(const std::filesystem::path& file, std::size_t lines) {
  std::vector<std::string> out;
  if (lines == 0) return out;
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return out;
    return Fail(ErrorKind::unavailable,
                "cannot open " + file.filename().string() + ": " + std::strerror(errno));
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
