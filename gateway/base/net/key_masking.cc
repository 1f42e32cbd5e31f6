#include "base/net/key_masking.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qz::gateway {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// kKeyTraceLength bytes as one number, for a set lookup per position.
std::uint64_t window_at(std::string_view text, std::size_t at) {
  static_assert(kKeyTraceLength == sizeof(std::uint64_t));
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < kKeyTraceLength; ++i) {
    value = (value << 8) | static_cast<unsigned char>(text[at + i]);
  }
  return value;
}

// Ranges [begin, end) of text, lowered, covered by key windows; touching
// or overlapping windows merge into one run.
std::vector<std::pair<std::size_t, std::size_t>> key_runs(std::string_view text, std::string_view key) {
  std::unordered_set<std::uint64_t> windows;
  for (std::size_t at = 0; at + kKeyTraceLength <= key.size(); ++at) windows.insert(window_at(key, at));
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t at = 0; at + kKeyTraceLength <= text.size(); ++at) {
    if (!windows.count(window_at(text, at))) continue;
    const std::size_t end = at + kKeyTraceLength;
    if (!runs.empty() && runs.back().second >= at) {
      runs.back().second = std::max(runs.back().second, end);
    } else {
      runs.emplace_back(at, end);
    }
  }
  return runs;
}

bool is_word_break(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '"':
    case '\'':
    case '`':
    case ',':
    case ';':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case '<':
    case '>':
    case '=':
    case ':':
      return true;
    default:
      return false;
  }
}

// Length in bytes of the mask character at word[at]: '*', '.', a bullet
// (U+2022) or an ellipsis (U+2026); 0 when there is none.
std::size_t mask_char_at(std::string_view word, std::size_t at) {
  if (word[at] == '*' || word[at] == '.') return 1;
  if (word.substr(at, 3) == "\u2022" || word.substr(at, 3) == "\u2026") return 3;
  return 0;
}

// A word such as "sk-ab****wxyz": at least one mask of three or more
// characters (or one ellipsis), the rest pieces of the key that together
// show four or more of its characters.
bool is_half_masked_key(std::string_view word, std::string_view key_lowered) {
  std::size_t shown = 0;
  bool masked = false;
  std::size_t at = 0;
  while (at < word.size()) {
    std::size_t mask_chars = 0;
    while (at < word.size()) {
      const std::size_t n = mask_char_at(word, at);
      if (n == 0) break;
      // An ellipsis stands for "..." on its own.
      mask_chars += word.substr(at, n) == "\u2026" ? 3 : 1;
      at += n;
    }
    if (mask_chars >= 3) masked = true;
    std::size_t piece_begin = at;
    while (at < word.size() && mask_char_at(word, at) == 0) ++at;
    if (at == piece_begin) continue;
    const std::string piece = ascii_lowered(word.substr(piece_begin, at - piece_begin));
    if (key_lowered.find(piece) == std::string_view::npos) return false;
    shown += piece.size();
  }
  return masked && shown >= 4;
}

}  // namespace

std::string mask_key_traces(std::string text, std::string_view key, std::string_view replacement) {
  if (key.size() < kKeyTraceLength || text.empty()) return text;
  const std::string key_lowered = ascii_lowered(key);
  const std::string text_lowered = ascii_lowered(text);

  // Mark what to replace first, then rebuild once: replacements never
  // create or hide a match of their own.
  std::vector<std::pair<std::size_t, std::size_t>> cuts = key_runs(text_lowered, key_lowered);
  for (std::size_t at = 0; at < text.size();) {
    if (is_word_break(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && !is_word_break(text[end])) ++end;
    // A sentence's full stop after the word is not part of the mask.
    std::size_t word_end = end;
    while (word_end > at && text[word_end - 1] == '.' && (word_end - at < 2 || text[word_end - 2] != '.'))
      --word_end;
    if (word_end > at && is_half_masked_key(std::string_view(text).substr(at, word_end - at), key_lowered)) {
      cuts.emplace_back(at, word_end);
    }
    at = end;
  }
  if (cuts.empty()) return text;
  std::sort(cuts.begin(), cuts.end());
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const auto& [begin, end] : cuts) {
    if (end <= copied) continue;
    if (begin >= copied) {
      out.append(text, copied, begin - copied);
      out.append(replacement);
    }
    copied = end;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

std::string mask_key(std::string_view key) {
  // No piece of the key, not even its end: a set key only shows that it is set.
  if (key.empty()) return "";
  std::string out;
  for (int i = 0; i < 8; ++i) out += "\u2022";
  return out;
}

std::string without_key(std::string text, std::string_view key) {
  if (key.empty()) return text;
  return mask_key_traces(std::move(text), key, mask_key(key));
}

}  // namespace qz::gateway
