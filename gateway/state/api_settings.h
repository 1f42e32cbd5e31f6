// The api settings: where the gateway listens, who may call it and how,
// and its limits. Pure: reading, validating, writing and comparing them.
// Where they are kept is the settings store's (settings_store.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/model_alias.h"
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
  // Tokens a keyed request reserves of the key's daily budget (tpd) while
  // it runs, and the answer limit Anthropic-type targets need, when a chat
  // names no max_tokens of its own.
  std::int64_t default_max_tokens = 4096;
  std::string require_access_key = "auto";  // "auto", "always" or "never"; takes effect at once
  // Asked name -> served name, the first match winning; takes effect at once.
  std::vector<ModelAlias> model_aliases;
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

// One declaration per field: its name, how it is read from a settings
// object (the file, or a POST body on top of the current settings), how it
// is written, and how two settings compare on it. Parsing, the JSON, the
// change summary and validation all come from this table, in its order.
struct SettingsField {
  const char* name;
  // Where the process listens and how much it takes: never shared between
  // gateways of one store.
  bool per_process = false;
  // Called only when the object holds the member; an invalid error naming
  // the field otherwise.
  std::function<Result<void>(const Json& body, ApiSettings& out)> read;
  std::function<Json(const ApiSettings& settings)> write;
  std::function<bool(const ApiSettings& a, const ApiSettings& b)> same;
};
const std::vector<SettingsField>& settings_fields();

// "host, port": the fields that differ, in table order; "no changes".
std::string settings_change_summary(const ApiSettings& before, const ApiSettings& after);

}  // namespace qz::gateway
