// Log lines carry text from outside (model names, paths, upstream errors).
// Escaping it keeps every entry on one line of its own: a name holding a
// line break cannot forge a line, and terminal control sequences cannot
// reach whoever reads the file.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/formatter.h>

namespace qz::gateway {

// text with C0 controls, DEL, C1 controls, U+2028/U+2029 and bytes that are
// not UTF-8 written as \n, \r, \t, \xHH or \u{HHHH}. Printable text,
// including other non-ASCII characters and backslashes, is kept as it is
// (lines already holding JSON-quoted names read the same as before).
std::string escape_log_text(std::string_view text);

// A formatter for the gateway's loggers: escapes each message before the
// given pattern lays out the line, so no call site can forget to.
std::unique_ptr<spdlog::formatter> escaping_formatter(std::string pattern,
                                                      spdlog::pattern_time_type time_type);

// The gateway's log lines, "2026-01-02T03:04:05.678Z info message": the
// same bytes as escaping_formatter(kLinePattern, UTC), written directly.
inline constexpr const char* kLinePattern = "%Y-%m-%dT%H:%M:%S.%eZ %l %v";
std::unique_ptr<spdlog::formatter> line_formatter();

}  // namespace qz::gateway
