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

#include "observe/gateway_logs.h"

namespace qz::gateway {

class ApiSettingsStore;
class GatewayMetrics;
class AccessKeyStore;
class KeyLimiter;
class HealthMonitor;
class HistoryStore;
class ModelRegistry;
class ProviderStore;
class RoutingRulesStore;
class UpstreamClient;

struct ServiceContext {
  boost::asio::any_io_executor executor;  // the server's event loop
  std::filesystem::path data_dir;
  ProviderStore* providers = nullptr;
  RoutingRulesStore* rules = nullptr;
  ModelRegistry* registry = nullptr;
  HistoryStore* history = nullptr;
  UpstreamClient* upstream = nullptr;
  ApiSettingsStore* api_settings = nullptr;
  HealthMonitor* health = nullptr;
  GatewayMetrics* metrics = nullptr;      // null in tests that do not count
  AccessKeyStore* access_keys = nullptr;  // null: no key is ever asked for
  KeyLimiter* key_limits = nullptr;
  std::function<std::int64_t()> open_connections;  // read when /metrics is scraped
  GatewayLoggers logs;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  std::chrono::seconds chat_deadline{600};  // a whole chat, fallbacks included
  std::string listen_host;                  // as bound, e.g. "127.0.0.1" or "0.0.0.0"
  unsigned short listen_port = 0;
  std::string socket_unit;  // set when systemd passed the listening socket
};

}  // namespace qz::gateway
