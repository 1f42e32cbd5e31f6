// Percent-decoding of request paths and query strings, and the UTF-8
// checks that follow it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/net/percent_decoding.h"
#include "common/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool plus_is_space : {false, true}) {
    auto decoded = qz::gateway::percent_decode(text, plus_is_space);
    // Decoding only ever shrinks the text.
    if (decoded && decoded->size() > text.size()) std::abort();
  }
  if (qz::is_valid_utf8(text) && qz::utf8_length(text) > text.size()) std::abort();
  return 0;
}
