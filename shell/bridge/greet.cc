#include "greet.h"

#include "command_args.h"

namespace qz::bridge {

Outcome Greet(const Json& args) {
  auto name = RequiredString(args, "greet", "name");
  if (!name.value) return Outcome::Reject(std::move(name.error));
  // The name goes in exactly as passed: no trimming, no escaping.
  return Outcome::Resolve("Hello, " + *name.value +
                          "! This greeting comes from the native side of QZ Arvex!");
}

}  // namespace qz::bridge
