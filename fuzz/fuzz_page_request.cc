// The page scheme's answer to any request path: never a crash, and never a
// path that leaves the asset table.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "page_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view uri(reinterpret_cast<const char*>(data), size);
  (void)qz::PageRequestPath(uri);
  static const qz::AssetTable kNoAssets;
  (void)qz::AnswerPageRequest(kNoAssets, uri);
  return 0;
}
