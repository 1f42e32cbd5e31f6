// The two checks every request passes before it reaches a handler: the Host
// header (the management surface has no login, so a page on another site
// must not reach it through DNS rebinding) and the Origin header (only the
// panel's page origin and configured origins get cross-origin access).
#pragma once

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qz::gateway {

// The addresses of this machine's interfaces, as text ("192.168.1.20",
// "fe80::1"); from getifaddrs.
std::vector<std::string> local_interface_addresses();

// True for 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool is_loopback_address(const std::string& address);

// True when a connection from this peer address comes from this machine:
// loopback, or one of the machine's own interface addresses (a panel that
// reaches the gateway through the LAN address of its own machine).
// The peer is the socket's address as parsed, so nothing here reads text.
bool is_this_machine(
    const boost::asio::ip::address& peer,
    const std::function<std::vector<std::string>()>& local_addresses = local_interface_addresses);

// True for "0.0.0.0", "::" and "" (every interface).
bool is_wildcard_host(std::string_view host);

class HostAllowlist {
 public:
  using AddressSource = std::function<std::vector<std::string>()>;
  // configured_host: the host the server was asked to listen on. When it is
  // a wildcard, the machine's own addresses are allowed too.
  explicit HostAllowlist(std::string configured_host,
                         AddressSource local_addresses = local_interface_addresses);

  // host_header is the Host header as sent, with or without a port.
  bool allows(std::string_view host_header) const;

 private:
  bool is_local_address(const std::string& address) const;

  std::string configured_host_;
  std::optional<boost::asio::ip::address> configured_address_;  // when it is an IP literal
  bool wildcard_;
  AddressSource local_addresses_;
  mutable std::mutex mutex_;
  mutable std::set<std::string> known_local_;
};

// The host part of a Host header: lower case, without port, brackets or a
// trailing dot; "" when malformed.
std::string host_header_name(std::string_view host_header);

class CorsPolicy {
 public:
  // extra_origins come from the api settings; the page origin is always in.
  explicit CorsPolicy(const std::vector<std::string>& extra_origins);
  bool allows(std::string_view origin) const;

 private:
  std::set<std::string> origins_;
};

// "scheme://host[:port]" in lower case, or "" when text is no origin.
std::string normalize_origin(std::string_view text);

}  // namespace qz::gateway
