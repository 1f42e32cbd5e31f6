#include "base/net/request_guard.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <optional>

#include "common/page_origin.h"
#include "common/text.h"

namespace qz::gateway {
namespace {

// A v4-mapped address as plain v4 and without a zone (the Host header never
// carries one), so that one address compares equal in each of its forms.
boost::asio::ip::address canonical(const boost::asio::ip::address& address) {
  if (!address.is_v6()) return address;
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  v6.scope_id(0);
  return v6;
}

// The canonical address a text names; nullopt when text is no IP literal.
std::optional<boost::asio::ip::address> canonical_ip(const std::string& text) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return canonical(address);
}

// The address in one canonical text form, or "" when text is no IP literal.
std::string canonical_address(const std::string& text) {
  const auto address = canonical_ip(text);
  return address ? address->to_string() : "";
}

}  // namespace

bool is_loopback_address(const std::string& text) {
  const auto address = canonical_ip(text);
  return address && address->is_loopback();
}

bool is_this_machine(const boost::asio::ip::address& peer,
                     const std::function<std::vector<std::string>()>& local_addresses) {
  const auto address = canonical(peer);
  if (address.is_loopback()) return true;
  for (const auto& own : local_addresses()) {
    if (canonical_ip(own) == address) return true;
  }
  return false;
}

std::vector<std::string> local_interface_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr) continue;
    int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char text[NI_MAXHOST];
    socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::getnameinfo(it->ifa_addr, len, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
      std::string address = text;
      if (auto percent = address.find('%'); percent != std::string::npos) address.resize(percent);
      out.push_back(address);
    }
  }
  ::freeifaddrs(list);
  return out;
}

bool is_wildcard_host(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]";
}

namespace {

// What may follow the host: nothing, or ':' and a port of up to five digits
// ("localhost:evil.example" names no port).
bool is_port_part(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest.front() != ':' || rest.size() > 6) return false;
  return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A registered name or IPv4 address: unreserved characters, percent
// escapes and sub-delimiters, as a URI's host may hold.
bool is_reg_name(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
  });
}

}  // namespace

std::string host_header_name(std::string_view header) {
  std::string host;
  if (!header.empty() && header.front() == '[') {
    auto close = header.find(']');
    if (close == std::string_view::npos || !is_port_part(header.substr(close + 1))) return "";
    host = std::string(header.substr(1, close - 1));
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return "";
  } else {
    auto colon = header.find(':');
    host = std::string(header.substr(0, colon));
    // An IPv6 literal must be in brackets; a second ':' is no port.
    if (colon != std::string_view::npos && !is_port_part(header.substr(colon))) return "";
    if (!is_reg_name(host)) return "";
  }
  host = lower(host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

namespace {
// A bare IPv6 literal gets the brackets a Host header would carry.
std::string configured_name(const std::string& host) {
  if (host.empty()) return "";
  if (host.find(':') != std::string::npos && host.front() != '[') return host_header_name("[" + host + "]");
  return host_header_name(host);
}
}  // namespace

HostAllowlist::HostAllowlist(std::string configured_host, AddressSource local_addresses)
    : configured_host_(configured_name(configured_host)),
      configured_address_(canonical_ip(configured_host_)),
      wildcard_(is_wildcard_host(configured_host)),
      local_addresses_(std::move(local_addresses)) {}

bool HostAllowlist::allows(std::string_view header) const {
  const std::string host = host_header_name(header);
  if (host.empty()) return false;
  if (host == "localhost") return true;
  // Most clients name the host as it was configured: no parse for them.
  const bool named_host = !configured_host_.empty() && !wildcard_;
  if (named_host && host == configured_host_) return true;
  // One parse otherwise: every check below works on the parsed address.
  const auto address = canonical_ip(host);
  if (address && address->is_loopback()) return true;
  // "http://0.0.0.0:port" reaches this machine only; the panel uses it
  // after the operator saves 0.0.0.0 as the host.
  if (address && address->is_unspecified()) return true;
  if (named_host && address && configured_address_ && *address == *configured_address_) return true;
  return wildcard_ && address && is_local_address(address->to_string());
}

bool HostAllowlist::is_local_address(const std::string& address) const {
  std::lock_guard lock(mutex_);
  if (known_local_.count(address)) return true;
  // Interfaces come and go (Wi-Fi, VPN); look again before refusing.
  known_local_.clear();
  for (const auto& a : local_addresses_()) {
    auto canonical = canonical_address(a);
    if (!canonical.empty()) known_local_.insert(canonical);
  }
  return known_local_.count(address) > 0;
}

std::string normalize_origin(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return "";
  auto scheme = lower(text.substr(0, sep));
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return "";
  for (char c : scheme) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return "";
  }
  auto authority = text.substr(sep + 3);
  if (authority.empty()) return "";
  for (unsigned char c : authority) {
    bool ok = std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
    if (!ok) return "";  // a path, query, user info or white space: not an origin
  }
  return scheme + "://" + lower(authority);
}

CorsPolicy::CorsPolicy(const std::vector<std::string>& extra_origins) {
  origins_.insert(std::string(kPageOrigin));
  for (const auto& origin : extra_origins) {
    auto normalized = normalize_origin(origin);
    if (!normalized.empty()) origins_.insert(normalized);
  }
}

bool CorsPolicy::allows(std::string_view origin) const {
  auto normalized = normalize_origin(origin);
  return !normalized.empty() && origins_.count(normalized) > 0;
}

}  // namespace qz::gateway
