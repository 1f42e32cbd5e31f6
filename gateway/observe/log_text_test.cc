/*
 * Checks the escaper on its own and then the two formatters that use it. The first test compares
 * strings, the second sends messages through a logger into a string stream, and the third formats
 * the same messages both ways, with the pattern formatter as the reference for the directly
 * written layout.
 */
#include "observe/log_text.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace qz::gateway {
namespace {

TEST(LogText, ControlCharactersAndBrokenUtf8AreEscaped) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The control characters next to letters are written in octal where a hex escape would swallow
  // the "a" that follows. The NUL case passes its length, 8, because the literal would otherwise
  // end at the NUL.
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"\001at both ends\002", "\\x01at both ends\\x02"},
      {"model\n2026-01-01T00:00:00.000Z info forged", "model\\n2026-01-01T00:00:00.000Z info forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash \"quoted\"", "back\\slash \"quoted\""},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"},
      {"c1 \xc2\x85 next", "c1 \\u{85} next"},
      {"sep \xe2\x80\xa8 para \xe2\x80\xa9", "sep \\u{2028} para \\u{2029}"},
      {"bad \xff byte", "bad \\xff byte"},
      {"cut \xe2\x9c", "cut \\xe2\\x9c"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_log_text(c.in), c.out) << c.in;
}

// The break inside the first message comes out as two characters; the only real line breaks are
// the two the formatter adds.
TEST(LogText, FormatterEscapesTheMessageButEndsTheLineItself) {
  std::ostringstream written;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(written);
  spdlog::logger logger("test", sink);
  logger.set_formatter(escaping_formatter("%l %v", spdlog::pattern_time_type::utc));
  logger.info("chat for {}", "evil\ninfo forged line");
  logger.info("chat for {}", "a plain name");
  logger.flush();
  EXPECT_EQ(written.str(), "info chat for evil\\ninfo forged line\ninfo chat for a plain name\n");
}

TEST(LogText, TheLineFormatterWritesWhatItsPatternWould) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // A whole second, so adding 999 ms stays within it and adding 1000 ms begins the next.
  const std::chrono::system_clock::time_point noon{seconds(1'797'000'000)};
  struct Case {
    std::chrono::system_clock::time_point time;
    spdlog::level::level_enum level;
    std::string text;
  };
  // In this order: the same second twice, the next, and back again.
  const Case cases[] = {
      {noon, spdlog::level::info, "GET /status 200 0.1ms origin=- key=local"},
      {noon + milliseconds(7), spdlog::level::warn, "a\nb"},
      {noon + milliseconds(999), spdlog::level::err, "evil\ninfo forged line"},
      {noon + milliseconds(1000), spdlog::level::critical, ""},
      {noon + milliseconds(1050), spdlog::level::debug, "caf\xc3\xa9 \x1b[31m"},
      {noon + milliseconds(20), spdlog::level::trace, "back"},
      {std::chrono::system_clock::time_point{seconds(951'782'400)} + milliseconds(450), spdlog::level::info,
       "29 February"},
  };
  // One pair of formatters serves all the cases: a fresh one for each would never reuse or replace
  // a kept prefix.
  auto direct = line_formatter();
  auto patterned = escaping_formatter(kLinePattern, spdlog::pattern_time_type::utc);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Built by hand to fix the time; a logger would stamp the current one.
    const spdlog::details::log_msg msg(c.time, spdlog::source_loc{}, "test", c.level, c.text);
    spdlog::memory_buf_t a, b;
    direct->format(msg, a);
    patterned->format(msg, b);
    EXPECT_EQ(fmt::to_string(a), fmt::to_string(b));
  }
}

}  // namespace
}  // namespace qz::gateway
