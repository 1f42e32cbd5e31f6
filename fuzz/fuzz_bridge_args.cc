// The command bridge's argument readers over any JSON the page can send.
#include <cstddef>
#include <cstdint>
#include <string>

#include "command_args.h"
#include "greet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The bridge receives the page's arguments already parsed by the web
  // engine, whose depth is bounded there; refuse deeper input here alike.
  nlohmann::json args = nlohmann::json::parse(text, nullptr, false);
  if (args.is_discarded()) return 0;
  (void)qz::bridge::DescribeJsonValue(args);
  for (const char* key : {"name", "path", "paths", "url", ""}) {
    (void)qz::bridge::RequiredString(args, "cmd", key);
    (void)qz::bridge::OptionalString(args, "cmd", key);
    (void)qz::bridge::RequiredStringList(args, "cmd", key);
  }
  (void)qz::bridge::Greet(args);
  return 0;
}
