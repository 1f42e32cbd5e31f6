#include "dispatcher.h"

#include <gtest/gtest.h>

#include <optional>

namespace qz::bridge {
namespace {

// Answers every granted call with the command it received.
class EchoComponent final : public Component {
 public:
  void Handle(const ComponentCall& call, ReplyFn reply) override {
    reply(Outcome::Resolve(std::string(call.command)));
  }
};

Dispatcher MakeDispatcher() {
  Dispatcher d;
  for (const char* group : {"app", "event", "image", "menu", "opener", "path", "resources", "webview"}) {
    d.Register(group, std::make_unique<NothingOffered>());
  }
  d.Register("window", std::make_unique<EchoComponent>());
  return d;
}

struct Case {
  const char* command;
  Json args;
  CallSource source;
  bool rejected;
  Json value;
};

TEST(Dispatcher, RoutesAndRefusesWithTheExactTexts) {
  const CallSource page{"main", "arvex://localhost"};
  const CallSource data_frame{"main", "null"};
  const CallSource other_window{"second", "arvex://localhost"};
  const Case cases[] = {
      {"greet",
       {{"name", "Mira"}},
       page,
       false,
       "Hello, Mira! This greeting comes from the native side of QZ Arvex!"},
      {"greet", Json::object(), page, true,
       "invalid args `name` for command `greet`: command greet missing required key name"},
      {"shutdown", Json::object(), page, true, "Command shutdown not found"},
      {"", Json::object(), page, true, "Command  not found"},
      {"plugin:window|title", Json::object(), page, false, "title"},
      {"plugin:window|close", Json::object(), page, true, "Command plugin:window|close not allowed by ACL"},
      {"plugin:window|set_title",
       {{"value", "x"}},
       page,
       true,
       "Command plugin:window|set_title not allowed by ACL"},
      {"plugin:opener|open_path",
       {{"path", "/"}},
       page,
       true,
       "Command plugin:opener|open_path not allowed by ACL"},
      {"plugin:tray|new", Json::object(), page, true, "plugin tray not found"},
      {"plugin:tray|set_visible", Json::object(), page, true, "plugin tray not found"},
      {"plugin:menu|new", Json::object(), page, true,
       "Command plugin:menu|new is not offered by this program"},
      {"plugin:nope|x", Json::object(), page, true, "Command plugin:nope|x not allowed by ACL"},
      {"plugin:", Json::object(), page, true, "Command plugin: not allowed by ACL"},
      // Another origin or window finds no grant, for own commands too.
      {"plugin:window|title", Json::object(), data_frame, true,
       "Command plugin:window|title not allowed by ACL"},
      {"plugin:tray|new", Json::object(), data_frame, true, "Command plugin:tray|new not allowed by ACL"},
      {"plugin:window|title", Json::object(), other_window, true,
       "Command plugin:window|title not allowed by ACL"},
      {"greet", {{"name", "Mira"}}, data_frame, true, "Command greet not allowed by ACL"},
  };
  Dispatcher d = MakeDispatcher();
  for (const auto& c : cases) {
    std::optional<Outcome> got;
    int replies = 0;
    d.Dispatch(c.command, c.args, c.source, [&](Outcome o) {
      ++replies;
      got = std::move(o);
    });
    ASSERT_EQ(replies, 1) << c.command;
    EXPECT_EQ(got->rejected, c.rejected) << c.command << " from " << c.source.origin;
    EXPECT_EQ(got->value, c.value) << c.command << " from " << c.source.origin;
  }
}

}  // namespace
}  // namespace qz::bridge
