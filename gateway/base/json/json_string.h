// A string written as JSON text, the same bytes as Json(text).dump() with
// invalid UTF-8 replaced: ids, model and member names on the chat path are
// plain ASCII almost always, and go out without a value built for them.
#pragma once

#include <string>
#include <string_view>

#include "base/json/json.h"

namespace qz::gateway {

// Appends `text` as a JSON string, quoted and escaped, to `out`.
inline void append_json_string(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

}  // namespace qz::gateway
