// The compiled-in web documents, each kept as its own Brotli stream and
// expanded on every lookup.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qz {

struct AssetEntry {
  std::string_view key;  // absolute path below the page root, e.g. "/index.html"
  std::span<const std::uint8_t> brotli_data;
};

class AssetTable {
 public:
  constexpr AssetTable() = default;
  constexpr explicit AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {}

  // The expanded document; not_found when the key is absent (exact,
  // case-sensitive match), internal when its data is not one valid Brotli
  // stream.
  Result<std::string> Find(std::string_view key) const;

  std::span<const AssetEntry> entries() const { return entries_; }

 private:
  std::span<const AssetEntry> entries_;
};

// The table generated from the panel's documents at build time.
AssetTable EmbeddedAssets();

}  // namespace qz
