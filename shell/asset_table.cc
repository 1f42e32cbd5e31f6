#include "asset_table.h"

#include <brotli/decode.h>

#include <memory>

namespace qz {

namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

Result<std::string> Expand(std::string_view key, std::span<const std::uint8_t> data) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return Fail(ErrorKind::internal, "cannot create a Brotli decoder for the asset " + std::string(key));
  const auto corrupt = [key](std::string_view how) {
    return Fail(ErrorKind::internal, "the asset " + std::string(key) + " is " + std::string(how));
  };
  std::string out;
  const std::uint8_t* next_in = data.data();
  std::size_t available_in = data.size();
  std::uint8_t buffer[16384];
  while (true) {
    std::uint8_t* next_out = buffer;
    std::size_t available_out = sizeof buffer;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Trailing bytes after the stream mean the entry is not one stream.
        if (available_in != 0) return corrupt("followed by bytes after its Brotli stream");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return corrupt("a truncated Brotli stream");
      case BROTLI_DECODER_RESULT_ERROR:
        return corrupt("not a valid Brotli stream");
    }
  }
}

}  // namespace

Result<std::string> AssetTable::Find(std::string_view key) const {
  for (const AssetEntry& entry : entries_) {
    if (entry.key == key) return Expand(key, entry.brotli_data);
  }
  return Fail(ErrorKind::not_found, "no asset " + std::string(key));
}

}  // namespace qz
