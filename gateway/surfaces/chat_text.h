// The text of a chat in the canonical shape that the routing rules look at
// and the history shows: the last user message's text, its text parts
// joined. Every surface takes it this one way.
#pragma once

#include <string>

#include "base/json/json.h"

namespace qz::gateway {

// A message's text: a string content, or its "text" parts joined; "" for
// other content. Parts that are not text (images) do not count.
std::string message_text(const Json& message);

// The last user message's text, or "" when there is none.
std::string last_user_text(const Json& chat);

}  // namespace qz::gateway
