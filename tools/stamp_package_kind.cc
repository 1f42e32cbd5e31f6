// Packaging-time tool: overwrites the three letters of the package-kind
// marker in a finished executable, in place, keeping its length.
//
// Usage: stamp_package_kind EXECUTABLE LETTERS
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "package_kind.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[2]).size() != 3) {
    std::cerr << "usage: stamp_package_kind EXECUTABLE LETTERS (three letters, e.g. RPM)\n";
    return 2;
  }
  std::string bytes;
  {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
      std::cerr << "stamp_package_kind: cannot read " << argv[1] << "\n";
      return 1;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string prefix(qz::kPackageKindPrefix);
  std::size_t at = bytes.find(prefix);
  if (at == std::string::npos || bytes.find(prefix, at + 1) != std::string::npos ||
      at + qz::kPackageKindMarkerSize > bytes.size()) {
    std::cerr << "stamp_package_kind: " << argv[1] << " does not hold exactly one marker\n";
    return 1;
  }
  std::fstream out(argv[1], std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(at + prefix.size()));
  out.write(argv[2], 3);
  if (!out) {
    std::cerr << "stamp_package_kind: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
