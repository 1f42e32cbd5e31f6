// Change notices between the gateways of one store. A write publishes the
// name of what changed (publish_change, in the writing transaction, so the
// notice goes out only if the change commits); every gateway listens on
// one connection of its own and reloads that part of its snapshot.
//
// Notices sent while a listener is disconnected are lost, so after every
// (re)connection the listener asks for a full reload before anything else.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.h"
#include "state/postgresql/pg_connection.h"

namespace qz::gateway {

// The parts of the shared state a notice names.
inline constexpr std::string_view kChangeChannel = "qz_arvex_changes";

Result<void> publish_change(PgConnection& conn, std::string_view what);

class ChangeListener {
 public:
  struct Callbacks {
    std::function<void(const std::string& what)> changed;
    // After each connection, first one included: reload everything.
    std::function<void()> reload_all;
    // The connection failed (the reason has no password in it).
    std::function<void(const std::string& reason)> lost;
  };
  ChangeListener(std::string url, Callbacks callbacks);
  ~ChangeListener();  // stops within a poll interval
  ChangeListener(const ChangeListener&) = delete;
  ChangeListener& operator=(const ChangeListener&) = delete;

  bool connected() const { return connected_.load(); }

 private:
  void run();

  std::string url_;
  Callbacks callbacks_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> connected_{false};
  std::thread thread_;
};

}  // namespace qz::gateway
