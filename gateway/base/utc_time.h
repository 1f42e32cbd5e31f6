// Times as the gateway writes them: UTC, milliseconds, a trailing Z.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qz::gateway {

// "2024-05-01T12:00:00.123Z" for `when`, and for now.
std::string iso8601_utc(std::chrono::system_clock::time_point when);
std::string iso8601_utc_now();

// Milliseconds since the epoch of "YYYY-MM-DDTHH:MM:SS[.fff]Z"; nullopt for
// anything else.
std::optional<std::int64_t> iso8601_utc_ms(std::string_view text);

// Milliseconds since the epoch: the clock key limits and usage days run on.
std::int64_t epoch_ms_now();

}  // namespace qz::gateway
