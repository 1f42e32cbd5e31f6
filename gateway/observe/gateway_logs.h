// The gateway's four logs in logs/: api.log, provider.log, routing.log and
// service.log, each a spdlog logger over a size-rotated file, written by one
// thread of their own in batches (the thread is woken once per batch, not
// once per line), and reading the last lines of one without reading all of
// it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <memory>
#include "common/result.h"

namespace spdlog {
class logger;
}

namespace qz::gateway {

// The four log files of logs/: api.log, provider.log, routing.log and
// service.log. Never log a request body or an API key.
struct GatewayLoggers {
  std::shared_ptr<spdlog::logger> api;
  std::shared_ptr<spdlog::logger> provider;
  std::shared_ptr<spdlog::logger> routing;
  std::shared_ptr<spdlog::logger> service;
};

struct LogOptions {
  std::size_t max_file_bytes = 5 * 1024 * 1024;
  std::size_t max_files = 3;  // rotated files kept besides the current one
};

// The names GET /logs/{log} accepts, in order: api, provider, routing, service.
const std::vector<std::string>& log_names();
bool is_log_name(std::string_view name);

// Creates dir and the four loggers; unavailable when the directory or a
// file cannot be opened.
Result<GatewayLoggers> open_gateway_logs(const std::filesystem::path& dir, const LogOptions& options);

// Waits until every line logged so far is in its file.
void flush_gateway_logs();

// Writes out everything queued and stops the loggers' thread.
void close_gateway_logs();

// The last `lines` lines of the file, oldest first, read backwards in
// blocks from the end. A missing file is no lines; unavailable when it
// exists but cannot be read.
Result<std::vector<std::string>> tail_lines(const std::filesystem::path& file, std::size_t lines);

}  // namespace qz::gateway
