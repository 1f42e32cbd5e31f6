/*
 * Escapes log messages and lays out the lines around them, through two spdlog formatters that
 * share one escaper. Both hand the payload to escaped_payload, which returns nothing when it is
 * all printable ASCII and otherwise calls escape_log_text. EscapingFormatter then passes the
 * changed message to spdlog's pattern formatter, while LineFormatter writes the line itself and
 * keeps the last second's prefix between calls. The line end is added after escaping, so it stays
 * a real line break while those in the message do not.
 */
#include "observe/log_text.h"

#include <spdlog/pattern_formatter.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>

namespace qz::gateway {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The byte has to be unsigned: a negative char would make the shift index outside kHex. 0x1b is
// written as \x1b.
void append_byte_escape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xf];
}

void append_code_point_escape(std::string& out, unsigned code_point) {
  out += "\\u{";
  bool started = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    unsigned digit = (code_point >> shift) & 0xf;
    if (digit != 0 || started || shift == 0) {
      out += kHex[digit];
      started = true;
    }
  }
  out += '}';
}

// Length of the well-formed UTF-8 sequence at text[at] and its code point,
// or 0 when it is not one (overlong, surrogate, cut short, out of range).
std::size_t utf8_sequence(std::string_view text, std::size_t at, unsigned* code_point) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length;
  unsigned value;
  unsigned minimum;
  // Leads 0x80 to 0xc1 match no branch: they are continuation bytes, or could only begin an
  // overlong pair. From 0xf5 on the value would pass 0x10ffff.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, value = lead & 0x1f, minimum = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, value = lead & 0x0f, minimum = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads text[at + i] without a check of its own.
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xc0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3f);
  }
  // Each continuation byte added six bits, so c2 85 gives 0x85. The minimum catches longer
  // overlong forms: e0 80 af gives 0x2f, below 0x800.
  if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  *code_point = value;
  return length;
}

// Where the run of printable ASCII bytes from text[at] ends: these go out
// as they are, in one piece.
std::size_t plain_run_end(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    // Bytes from 0x80 up end the run too, so even well-formed non-ASCII text goes through the
    // decoder.
    if (byte < 0x20 || byte >= 0x7f) break;
    ++at;
  }
  return at;
}

// The payload escaped, or nullopt when it holds nothing to escape: most
// lines do not, and they go out without a copy.
std::optional<std::string> escaped_payload(std::string_view payload) {
  // An empty payload counts as plain. One with valid accented letters does not, and is copied
  // although it comes out the same.
  if (plain_run_end(payload, 0) == payload.size()) return std::nullopt;
  return escape_log_text(payload);
}

// Swaps the payload before spdlog's formatter sees the message. The pattern and time type are kept
// for clone(), and are declared ahead of inner_ because its initialiser reads them.
class EscapingFormatter final : public spdlog::formatter {
 public:
  EscapingFormatter(std::string pattern, spdlog::pattern_time_type time_type)
      : pattern_(std::move(pattern)),
        time_type_(time_type),
        inner_(std::make_unique<spdlog::pattern_formatter>(pattern_, time_type_)) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const auto escaped = escaped_payload({msg.payload.data(), msg.payload.size()});
    if (!escaped) return inner_->format(msg, dest);
    // The message is const, so a copy carries the new payload. It only views the text in escaped,
    // which must therefore outlive the inner format call.
    spdlog::details::log_msg copy = msg;
    copy.payload = spdlog::string_view_t(escaped->data(), escaped->size());
    inner_->format(copy, dest);
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<EscapingFormatter>(pattern_, time_type_);
  }

 private:
  std::string pattern_;
  spdlog::pattern_time_type time_type_;
  std::unique_ptr<spdlog::formatter> inner_;
};

// The gateway's own layout, written directly: the pattern formatter spends
// several times as long on the same line. The date and time up to the
// second are written once for each second.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const auto second = std::chrono::time_point_cast<std::chrono::seconds>(msg.time);
    // The empty check forces the first write, since a default prefix_second_ is itself a valid
    // time, the epoch. Testing for a different second, not a later one, also renews the prefix
    // when a message's time goes back.
    if (prefix_.empty() || second != prefix_second_) {
      const std::time_t t = std::chrono::system_clock::to_time_t(msg.time);
      std::tm tm{};
      ::gmtime_r(&t, &tm);
      char text[48];
      const int n = std::snprintf(text, sizeof text, "%d-%02d-%02dT%02d:%02d:%02d.", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      prefix_.assign(text, static_cast<std::size_t>(n));
      prefix_second_ = second;
    }
    append(dest, prefix_);
    const auto ms = static_cast<unsigned>(
        std::chrono::duration_cast<std::chrono::milliseconds>(msg.time - second).count() % 1000);
    // Three digits with leading zeros, as the pattern's %e writes them: 7 ms gives 007 and 450 ms
    // gives 450.
    const char fraction[] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                             static_cast<char>('0' + ms % 10), 'Z', ' '};
    dest.append(std::begin(fraction), std::end(fraction));
    const auto level = spdlog::level::to_string_view(msg.level);
    dest.append(level.data(), level.data() + level.size());
    dest.push_back(' ');
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    const auto escaped = escaped_payload(payload);
    // Either way this is a view, into escaped or into the message, so a plain payload is not
    // copied before it reaches dest.
    append(dest, escaped ? *escaped : payload);
    append(dest, spdlog::details::os::default_eol);
  }

  // The clone starts with an empty prefix and writes its own at its first message.
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }

 private:
  static void append(spdlog::memory_buf_t& dest, std::string_view text) {
    dest.append(text.data(), text.data() + text.size());
  }

  // The second that prefix_ was written for; the two must change together. No lock guards them, so
  // calls to format on one object must not overlap.
  std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds> prefix_second_{};
  std::string prefix_;
};

}  // namespace

std::unique_ptr<spdlog::formatter> line_formatter() { return std::make_unique<LineFormatter>(); }

// Each pass takes a plain run, one control byte, one broken byte or one whole sequence and moves
// past it, so the loop ends on any input. Backslashes pass unchanged, so the result is for reading
// and cannot be turned back with certainty.
std::string escape_log_text(std::string_view text) {
  std::string out;
  // The output is never shorter than the input, so this is the least it will need.
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (const std::size_t end = plain_run_end(text, at); end > at) {
      out.append(text.substr(at, end - at));
      at = end;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      switch (byte) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          append_byte_escape(out, byte);  // the other controls and DEL
      }
      ++at;
      continue;
    }
    unsigned code_point = 0;
    const std::size_t length = utf8_sequence(text, at, &code_point);
    if (length == 0) {
      // Only this byte is consumed, so a valid character right after a broken lead is still read
      // as itself. A cut e2 9c takes two passes and becomes \xe2\x9c.
      append_byte_escape(out, byte);
      ++at;
      continue;
    }
    // C1 controls and the Unicode line and paragraph separators break lines
    // in some readers as well.
    if ((code_point >= 0x80 && code_point <= 0x9f) || code_point == 0x2028 || code_point == 0x2029) {
      append_code_point_escape(out, code_point);
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

std::unique_ptr<spdlog::formatter> escaping_formatter(std::string pattern,
                                                      spdlog::pattern_time_type time_type) {
  return std::make_unique<EscapingFormatter>(std::move(pattern), time_type);
}

}  // namespace qz::gateway
