// Bounds on text the gateway keeps, so that what a peer sends cannot grow
// the history without limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qz::gateway {

// A refused chat keeps this much of its prompt: enough to recognise it.
inline constexpr std::size_t kRefusedPromptChars = 1000;

// A chat's reply text kept for the history; the rest is counted, not kept,
// so that an endless stream neither grows memory nor the database.
inline constexpr std::size_t kHistoryTextBytes = 1024 * 1024;

// Appends piece to kept as far as kept stays within cap bytes (never
// splitting a UTF-8 character) and adds what did not fit to *dropped.
void append_capped(std::string& kept, std::string_view piece, std::size_t cap, std::size_t* dropped);

// kept, followed by a note of how many bytes were left out when any were.
std::string with_dropped_note(std::string kept, std::size_t dropped);

// The first max_chars characters (UTF-8 code points) of text; a character
// is never split. Bytes that are not UTF-8 count one each.
std::string first_characters(std::string text, std::size_t max_chars);

}  // namespace qz::gateway
