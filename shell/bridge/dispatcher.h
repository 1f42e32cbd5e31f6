// Routes one call from the page: "plugin:" commands through the permission
// grant to the component registered under their group, every other name to
// the program's own commands.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "outcome.h"

namespace qz::bridge {

// Who is calling: the label of the calling window and the origin of the
// calling document, both as established by the transport.
struct CallSource {
  std::string_view window_label;
  std::string_view origin;
};

struct ComponentCall {
  std::string_view full_name;  // "plugin:window|title"
  std::string_view command;    // "title"
  const Json& args;
};

// A group of "plugin:" commands. Only granted calls reach it.
class Component {
 public:
  virtual ~Component() = default;
  // Must call `reply` exactly once, on the main context, now or later.
  virtual void Handle(const ComponentCall& call, ReplyFn reply) = 0;
};

// Text for a granted command that this program does not implement.
std::string NotOfferedText(std::string_view full_name);

// A registered group none of whose commands this program implements.
class NothingOffered final : public Component {
 public:
  void Handle(const ComponentCall& call, ReplyFn reply) override;
};

class Dispatcher {
 public:
  void Register(std::string group, std::unique_ptr<Component> component);

  // Calls `reply` exactly once: before returning for everything refused here
  // and for synchronous commands, later for the opener's.
  void Dispatch(std::string_view command, const Json& args, const CallSource& source, ReplyFn reply) const;

 private:
  std::map<std::string, std::unique_ptr<Component>, std::less<>> components_;
};

}  // namespace qz::bridge
