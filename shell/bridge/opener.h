// The opener component: opens URLs and reveals files with the desktop's own
// applications. Its commands block (process start, session-bus calls), so
// they run on the worker pool, never on the main thread.
#pragma once

#include <string>

#include "dispatcher.h"

namespace qz::bridge {

// Test hook: when the test run's environment names a program here, URLs go
// to it instead of the desktop's default opener. Products never set it.
inline constexpr const char* kTestUrlOpenerEnv = "QZ_ARVEX_TEST_URL_OPENER";
inline constexpr const char* kDefaultUrlOpener = "xdg-open";

// `plugin:opener|open_url`, synchronously: scope check, then `opener` is
// started detached with the URL as its one argument (no shell involved).
// Success resolves the call with null.
Result<void> OpenUrl(const Json& args, const std::string& opener);

// `plugin:opener|reveal_item_in_dir`, synchronously: canonical paths, then
// FileManager1.ShowItems on the session bus, then the portal's
// OpenURI.OpenDirectory for the first path. Success resolves with null.
Result<void> RevealItemInDir(const Json& args);

class Opener final : public Component {
 public:
  // Reads the test hook once, on the main thread.
  Opener();
  void Handle(const ComponentCall& call, ReplyFn reply) override;

 private:
  std::string url_opener_;
};

}  // namespace qz::bridge
