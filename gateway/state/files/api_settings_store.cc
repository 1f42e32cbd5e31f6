#include "state/files/api_settings_store.h"

#include "base/net/local_networks.h"

#include <boost/asio/ip/address.hpp>
#include <cctype>

#include "base/atomic_file.h"
#include "base/json/json_fields.h"
#include "base/net/request_guard.h"

namespace qz::gateway {
namespace {

constexpr long long kMaxRetention = 100'000'000;
constexpr long long kMinHealthInterval = 5;
constexpr long long kMaxHealthInterval = 24 * 3600;
// Well under the descriptors a process may open, with room for upstream
// connections, logs and the database.
constexpr long long kMaxConnections = 16'384;
constexpr long long kMaxChatDeadline = 24 * 3600;

// An optional whole-number field within [min, max]; an invalid error
// naming the field otherwise.
template <typename T>
Result<void> read_whole_number(const std::optional<long long>& value, const char* name, long long min,
                               long long max, T& out) {
  if (!value) return Ok();
  if (*value < min || *value > max) {
    return Fail(ErrorKind::invalid, std::string("Field \"") + name + "\" must be a whole number from " +
                                        std::to_string(min) + " to " + std::to_string(max) + ".");
  }
  out = static_cast<T>(*value);
  return Ok();
}

bool is_ip_literal(std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  bool all_numeric = true;
  std::size_t start = 0;
  while (start <= host.size()) {
    auto dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    auto label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label) {
      if (!(std::isalnum(c) || c == '-')) return false;
      if (!std::isdigit(c)) all_numeric = false;
    }
    start = dot + 1;
  }
  // "300.1.1.1" looks like an address, so it must be one.
  return !all_numeric;
}

}  // namespace

Result<void> check_host(std::string_view host) {
  auto bad = [](const char* what) -> Result<void> { return Fail(ErrorKind::invalid, what); };
  if (host.empty()) return bad("must not be empty: use localhost, 0.0.0.0 (every interface) or an address");
  if (host.find("://") != std::string_view::npos)
    return bad("must be a host only, without a scheme such as http://");
  if (host.find('/') != std::string_view::npos) return bad("must be a host only, without a path");
  if (is_ip_literal(host) || is_host_name(host)) return Ok();
  if (host.find(':') != std::string_view::npos && !is_ip_literal(host)) {
    return bad("must not carry a port; set the port in \"port\"");
  }
  return bad("must be a host name (letters, digits, '-' and '.') or an IP address");
}

std::string base_url_for(const std::string& host, unsigned short port) {
  std::string shown = is_wildcard_host(host) ? "localhost" : host;
  if (shown.find(':') != std::string::npos) shown = "[" + shown + "]";
  return "http://" + shown + ":" + std::to_string(port);
}

Result<ApiSettings> parse_api_settings(const Json& body, const ApiSettings& current) {
  auto bad = [](std::string message) -> Result<ApiSettings> {
    return Fail(ErrorKind::invalid, std::move(message));
  };
  FieldReader fields(body);
  ApiSettings out = current;
  auto host = fields.string("host");
  auto port = fields.integer("port");
  auto retention = fields.integer("history_retention");
  auto interval = fields.integer("health_interval_seconds");
  auto max_connections = fields.integer("max_connections");
  auto max_per_peer = fields.integer("max_connections_per_peer");
  auto chat_deadline = fields.integer("chat_deadline_seconds");
  auto metrics_public = fields.boolean("metrics_public");
  auto require_key = fields.string("require_access_key");
  if (!fields.ok()) return bad(fields.error());
  if (host) {
    if (auto checked = check_host(*host); !checked) {
      return bad("Field \"host\" " + checked.error().message + ", got \"" + *host + "\".");
    }
    out.host = *host;
  }
  if (port) {
    if (*port < 1 || *port > 65535) {
      return bad("Field \"port\" must be a whole number from 1 to 65535, got " + std::to_string(*port) + ".");
    }
    out.port = static_cast<unsigned short>(*port);
  }
  for (const auto& read : {
           read_whole_number(retention, "history_retention", 1, kMaxRetention, out.history_retention),
           read_whole_number(interval, "health_interval_seconds", kMinHealthInterval, kMaxHealthInterval,
                             out.health_interval_seconds),
           read_whole_number(max_connections, "max_connections", 1, kMaxConnections, out.max_connections),
           read_whole_number(max_per_peer, "max_connections_per_peer", 1, kMaxConnections,
                             out.max_connections_per_peer),
           read_whole_number(chat_deadline, "chat_deadline_seconds", 1, kMaxChatDeadline,
                             out.chat_deadline_seconds),
       }) {
    if (!read) return Fail(read.error());
  }
  if (out.max_connections_per_peer > out.max_connections) {
    return bad("Field \"max_connections_per_peer\" (" + std::to_string(out.max_connections_per_peer) +
               ") must not be more than \"max_connections\" (" + std::to_string(out.max_connections) + ").");
  }
  if (metrics_public) out.metrics_public = *metrics_public;
  if (require_key) {
    if (*require_key != "auto" && *require_key != "always" && *require_key != "never") {
      return bad("Field \"require_access_key\" must be \"auto\", \"always\" or \"never\".");
    }
    out.require_access_key = *require_key;
  }
  if (body.contains("local_networks")) {
    const Json& list = body.at("local_networks");
    if (list.is_null()) {
      out.local_networks.reset();
    } else {
      std::vector<std::string> entries;
      bool strings = list.is_array();
      if (strings) {
        for (const auto& item : list) {
          if (!item.is_string())
            strings = false;
          else
            entries.push_back(item.get<std::string>());
        }
      }
      auto problem = strings ? local_networks_problem(entries) : "it must be a list";
      if (!problem.empty()) {
        return bad(
            "Field \"local_networks\" must be null (this machine) or a list of addresses and CIDR ranges "
            "such as [\"127.0.0.0/8\", \"192.168.1.0/24\"]: " +
            problem + ".");
      }
      out.local_networks = std::move(entries);
    }
  }
  if (body.contains("allowed_origins") && !body.at("allowed_origins").is_null()) {
    const Json& list = body.at("allowed_origins");
    if (!list.is_array()) {
      return bad("Field \"allowed_origins\" must be an array of origins such as \"http://localhost:3000\".");
    }
    out.allowed_origins.clear();
    for (const auto& item : list) {
      std::string origin = item.is_string() ? normalize_origin(item.get<std::string>()) : "";
      if (origin.empty()) {
        return bad("Field \"allowed_origins\" holds " +
                   item.dump(-1, ' ', false, Json::error_handler_t::replace) +
                   ", which is not an origin: use scheme://host[:port] without a path, e.g. "
                   "\"http://localhost:3000\".");
      }
      out.allowed_origins.push_back(origin);
    }
  }
  return out;
}

Json api_settings_json(const ApiSettings& s) {
  return Json{{"host", s.host},
              {"port", s.port},
              {"allowed_origins", s.allowed_origins},
              {"history_retention", s.history_retention},
              {"health_interval_seconds", s.health_interval_seconds},
              {"max_connections", s.max_connections},
              {"max_connections_per_peer", s.max_connections_per_peer},
              {"chat_deadline_seconds", s.chat_deadline_seconds},
              {"metrics_public", s.metrics_public},
              {"require_access_key", s.require_access_key},
              {"local_networks", s.local_networks ? Json(*s.local_networks) : Json(nullptr)}};
}

ApiSettingsStore::ApiSettingsStore(std::filesystem::path file) : file_(std::move(file)) {}

Result<void> ApiSettingsStore::load() {
  auto root = read_json_config(file_, "{\"host\", \"port\", \"allowed_origins\"}");
  if (!root) return Fail(root.error());
  auto parsed = parse_api_settings(*root, ApiSettings{});
  if (!parsed) return Fail(ErrorKind::invalid, file_.string() + ": " + parsed.error().message);
  std::lock_guard lock(mutex_);
  if (auto saved = write_file_atomically(file_, api_settings_json(*parsed).dump(2) + "\n", 0600); !saved)
    return saved;
  settings_ = *parsed;
  return Ok();
}

ApiSettings ApiSettingsStore::get() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

Result<ApiSettingsStore::Updated> ApiSettingsStore::update(const Json& body) {
  Updated result;
  std::lock_guard lock(mutex_);
  auto parsed = parse_api_settings(body, settings_);
  if (!parsed) return Fail(parsed.error());
  if (auto saved = write_file_atomically(file_, api_settings_json(*parsed).dump(2) + "\n", 0600); !saved) {
    return Fail(ErrorKind::internal, "Could not save the settings (" + saved.error().message +
                                         "); check that the data directory is writable.");
  }
  auto changed = [&](const char* name, auto a, auto b) {
    if (a != b) result.change_summary += std::string(result.change_summary.empty() ? "" : ", ") + name;
  };
  changed("host", settings_.host, parsed->host);
  changed("port", settings_.port, parsed->port);
  changed("allowed_origins", settings_.allowed_origins, parsed->allowed_origins);
  changed("history_retention", settings_.history_retention, parsed->history_retention);
  changed("health_interval_seconds", settings_.health_interval_seconds, parsed->health_interval_seconds);
  changed("max_connections", settings_.max_connections, parsed->max_connections);
  changed("max_connections_per_peer", settings_.max_connections_per_peer, parsed->max_connections_per_peer);
  changed("chat_deadline_seconds", settings_.chat_deadline_seconds, parsed->chat_deadline_seconds);
  changed("metrics_public", settings_.metrics_public, parsed->metrics_public);
  changed("require_access_key", settings_.require_access_key, parsed->require_access_key);
  changed("local_networks", settings_.local_networks, parsed->local_networks);
  if (result.change_summary.empty()) result.change_summary = "no changes";
  settings_ = *parsed;
  result.settings = settings_;
  return result;
}

}  // namespace qz::gateway
