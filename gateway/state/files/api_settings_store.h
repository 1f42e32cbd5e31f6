// Where the gateway listens and who may call it from a browser, kept in
// configs/api_settings.json. Changes take effect at the next start; the
// running server keeps what it started with. Thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "common/result.h"

namespace qz::gateway {

struct ApiSettings {
  std::string host = "localhost";
  unsigned short port = 8000;
  std::vector<std::string> allowed_origins;   // besides the panel's page origin
  std::size_t history_retention = 100'000;    // newest history entries kept
  unsigned health_interval_seconds = 30;      // between provider probes
  std::size_t max_connections = 512;          // open client connections at once
  std::size_t max_connections_per_peer = 64;  // from one address; at most max_connections
  unsigned chat_deadline_seconds = 600;       // a whole chat, fallbacks included
  bool metrics_public = false;                // GET /metrics for any peer, not only this machine
  std::string require_access_key = "auto";    // "auto", "always" or "never"; takes effect at once
  // Addresses and CIDR ranges that count as this machine; unset: loopback
  // and the machine's own addresses. Takes effect at once.
  std::optional<std::vector<std::string>> local_networks;
};

// Success when host is a host name or an IP literal without scheme, port
// or path; otherwise an invalid error saying what is wrong with it, worded
// to follow the name of what holds the host ("--host must not be empty").
Result<void> check_host(std::string_view host);

// "http://host:port", with localhost for a wildcard host and brackets
// around an IPv6 literal.
std::string base_url_for(const std::string& host, unsigned short port);

// Reads a settings object (the file, or a POST body on top of current);
// an invalid error naming the field otherwise.
Result<ApiSettings> parse_api_settings(const Json& body, const ApiSettings& current);
Json api_settings_json(const ApiSettings& settings);

class ApiSettingsStore {
 public:
  explicit ApiSettingsStore(std::filesystem::path file);

  Result<void> load();  // start-up: a bad file is fatal
  ApiSettings get() const;
  // What `view` gives of the settings, under the lock: the request path
  // reads one field without copying them all.
  template <typename View>
  auto read(View view) const {
    std::lock_guard lock(mutex_);
    return view(static_cast<const ApiSettings&>(settings_));
  }

  struct Updated {
    ApiSettings settings;
    std::string change_summary;
  };
  // Validates and stores a POST body; nothing changes unless it succeeds.
  // Failures: invalid (a field), internal (the file cannot be written).
  Result<Updated> update(const Json& body);

 private:
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  ApiSettings settings_;
};

}  // namespace qz::gateway
