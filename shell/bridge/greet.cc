#include "greet.h"

#include "command_args.h"

namespace qz::bridge {

Result<std::string> Greet(const Json& args) {
  Result<std::string> name = RequiredString(args, "greet", "name");
  if (!name) return Fail(name.error());
  // The name goes in exactly as passed: no trimming, no escaping.
  return "Hello, " + *name + "! This greeting comes from the native side of QZ Arvex!";
}

}  // namespace qz::bridge
