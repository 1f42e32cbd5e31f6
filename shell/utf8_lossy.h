// Turns bytes into valid UTF-8, replacing every maximal invalid subpart
// with U+FFFD (as the WHATWG decoder does).
#pragma once

#include <string>
#include <string_view>

namespace qz {

std::string Utf8Lossy(std::string_view bytes);

}  // namespace qz
