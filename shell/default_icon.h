// The default window icon: 32 x 32 pixels, RGBA with 8 bits per channel,
// rows top to bottom, compiled in uncompressed.
#pragma once

#include <cstdint>
#include <span>

namespace qz {

struct RgbaImage {
  int width;
  int height;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes
};

// Generated at build time from icons/32x32.png.
RgbaImage DefaultWindowIcon();

}  // namespace qz
