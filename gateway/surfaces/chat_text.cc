/*
 * Pulls plain text out of chat JSON: last_user_text() finds the message and leaves its content to
 * message_text().
 */
#include "surfaces/chat_text.h"

namespace qz::gateway {

std::string message_text(const Json& message) {
  const auto content = message.find("content");
  if (content == message.end()) return {};
  if (content->is_string()) return content->get<std::string>();
  std::string text;
  if (!content->is_array()) return text;
  for (const auto& part : *content) {
    if (!part.is_object()) continue;
    const auto type = part.find("type");
    const auto value = part.find("text");
    // Parts are joined without a separator: "ab" and "cd" give "abcd".
    if (type == part.end() || *type != "text" || value == part.end() || !value->is_string()) continue;
    text += value->get<std::string>();
  }
  return text;
}

std::string last_user_text(const Json& chat) {
  const auto messages = chat.find("messages");
  if (messages == chat.end() || !messages->is_array()) return {};
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    if (!it->is_object()) continue;
    const auto role = it->find("role");
    // The newest user message decides even when it has no text: an image alone gives "", not the
    // text of an earlier turn.
    if (role != it->end() && *role == "user") return message_text(*it);
  }
  return {};
}

}  // namespace qz::gateway
