// Everything a route handler or background task of the gateway may reach.
// Built once by the service at start-up; outlives the server and every
// connection, so handlers may keep references to its parts.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "chat/chat_observer.h"
#include "observe/gateway_logs.h"

namespace qz::gateway {

class SettingsStore;
class GatewayMetrics;
class KeyStore;
class KeyUsage;
class HealthMonitor;
class HistoryLog;
class ModelRegistry;
class ProviderCatalog;
class RuleCatalog;
class UpstreamClient;

struct ServiceContext {
  boost::asio::any_io_executor executor;  // the server's event loop
  // A few threads of their own for store writes and disk reads, which no
  // event loop may wait for.
  boost::asio::any_io_executor store_executor;
  std::filesystem::path data_dir;
  // Every part is set by the service before the server starts and outlives
  // it: none is ever null, so no caller checks. A part that is off is an
  // object that does nothing.
  ProviderCatalog* providers = nullptr;
  RuleCatalog* rules = nullptr;
  ModelRegistry* registry = nullptr;
  HistoryLog* history = nullptr;
  UpstreamClient* upstream = nullptr;
  SettingsStore* api_settings = nullptr;
  HealthMonitor* health = nullptr;
  GatewayMetrics* metrics = nullptr;
  KeyStore* access_keys = nullptr;
  KeyUsage* key_limits = nullptr;
  std::function<std::int64_t()> open_connections;  // read when /metrics is scraped
  GatewayLoggers logs;
  // Told of every finished chat: history, metrics, key usage, routing log.
  ChatObservers chat_observers;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  std::chrono::seconds chat_deadline{600};  // a whole chat, fallbacks included
  std::string listen_host;                  // as bound, e.g. "127.0.0.1" or "0.0.0.0"
  unsigned short listen_port = 0;
  std::string socket_unit;  // set when systemd passed the listening socket
  // The shared store the state is in ("" for the data directory), and why
  // it cannot be reached now ("" while it can; unset without a store).
  std::string store_name;
  std::function<std::string()> store_problem;
};

}  // namespace qz::gateway
