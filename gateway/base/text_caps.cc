#include "base/text_caps.h"

namespace qz::gateway {

void append_capped(std::string& kept, std::string_view piece, std::size_t cap, std::size_t* dropped) {
  if (kept.size() >= cap) {
    *dropped += piece.size();
    return;
  }
  std::size_t room = cap - kept.size();
  if (piece.size() > room) {
    while (room > 0 && (static_cast<unsigned char>(piece[room]) & 0xC0) == 0x80) --room;
    *dropped += piece.size() - room;
    piece = piece.substr(0, room);
  }
  kept.append(piece);
}

std::string with_dropped_note(std::string kept, std::size_t dropped) {
  if (dropped == 0) return kept;
  return kept + "\n[" + std::to_string(dropped) + " more bytes of the reply were not stored]";
}

std::string first_characters(std::string text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Continuation bytes belong to the character before them.
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80 && at > 0) continue;
    if (chars == max_chars) {
      text.resize(at);
      break;
    }
    ++chars;
  }
  return text;
}

}  // namespace qz::gateway
