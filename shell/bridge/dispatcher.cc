#include "dispatcher.h"

#include "common/page_origin.h"
#include "greet.h"
#include "permission_grant.h"

namespace qz::bridge {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

std::string NotAllowed(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

Outcome RunOwnCommand(std::string_view command, const Json& args) {
  if (command == "greet") return Outcome::From(Greet(args));
  return Outcome::Reject("Command " + std::string(command) + " not found");
}

}  // namespace

std::string NotOfferedText(std::string_view full_name) {
  return "Command " + std::string(full_name) + " is not offered by this program";
}

void NothingOffered::Handle(const ComponentCall& call, ReplyFn reply) {
  reply(Outcome::Reject(NotOfferedText(call.full_name)));
}

void Dispatcher::Register(std::string group, std::unique_ptr<Component> component) {
  components_[std::move(group)] = std::move(component);
}

void Dispatcher::Dispatch(std::string_view command, const Json& args, const CallSource& source,
                          ReplyFn reply) const {
  if (!command.starts_with(kPluginPrefix)) {
    // The program's own commands need no grant, but only the main window's
    // page may run them: documents of other origins get the grant's refusal.
    if (source.window_label != kMainWindowLabel || source.origin != kPageOrigin) {
      reply(Outcome::Reject(NotAllowed(command)));
      return;
    }
    reply(RunOwnCommand(command, args));
    return;
  }
  if (!IsGranted(command, source.window_label, source.origin)) {
    reply(Outcome::Reject(NotAllowed(command)));
    return;
  }
  // Every granted name has the form "plugin:<group>|<command>".
  std::string_view rest = command.substr(kPluginPrefix.size());
  size_t bar = rest.find('|');
  std::string_view group = rest.substr(0, bar);
  auto it = components_.find(group);
  if (it == components_.end()) {
    reply(Outcome::Reject("plugin " + std::string(group) + " not found"));
    return;
  }
  it->second->Handle(ComponentCall{command, rest.substr(bar + 1), args}, std::move(reply));
}

}  // namespace qz::bridge
