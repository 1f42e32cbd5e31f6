// Who counts as this machine: a list of addresses and CIDR ranges
// ("127.0.0.0/8", "::1", "192.168.1.20/32"). Unset, it is loopback and the
// machine's own interface addresses. It decides which peers reach the
// local-only management paths and which need no access key under "auto".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::gateway {

struct NetworkRange {
  std::vector<unsigned char> bytes;  // 4 or 16
  unsigned prefix = 0;
};

// nullopt for text that is neither an address nor a CIDR range.
std::optional<NetworkRange> parse_network_range(std::string_view text);

// "" when every entry parses, otherwise what is wrong with the first bad one.
std::string local_networks_problem(const std::vector<std::string>& entries);

// Whether peer (as text, IPv4-mapped IPv6 included) is within entries.
bool in_networks(const std::string& peer, const std::vector<std::string>& entries);

// What counts as this machine while local_networks is unset, written as
// that setting: the loopback ranges and each of own_addresses (the
// machine's interface addresses) that is not loopback.
std::vector<std::string> this_machine_networks(const std::vector<std::string>& own_addresses);

// The configured rule's word on peer: whether it is within entries when
// they are set; nullopt when unset, which leaves it to the machine's own
// addresses.
std::optional<bool> local_networks_verdict(const std::string& peer,
                                           const std::optional<std::vector<std::string>>& entries);

}  // namespace qz::gateway
