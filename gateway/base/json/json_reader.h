// A simdjson reader bounded as the gateway bounds JSON. Each user keeps its
// own per thread: what one reads stays valid until its next read only.
#pragma once

#include <simdjson.h>

#include <cstddef>

#include "base/json/json_limits.h"

namespace qz::gateway {

// Buffers for texts up to `capacity` to start with (they grow with larger
// ones), and the gateway's nesting limit.
inline simdjson::dom::parser bounded_json_reader(std::size_t capacity) {
  simdjson::dom::parser reader;
  if (reader.allocate(capacity, kMaxJsonDepth) != simdjson::SUCCESS) reader = simdjson::dom::parser();
  return reader;
}

// This thread's reader for one kind of text (`Owner` names it): readers of
// different kinds never invalidate each other's documents.
template <class Owner>
simdjson::dom::parser& thread_json_reader() {
  thread_local simdjson::dom::parser reader = bounded_json_reader(64 * 1024);
  return reader;
}

}  // namespace qz::gateway
