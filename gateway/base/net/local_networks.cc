/*
 * Decides whether a peer address lies within a list of addresses and CIDR ranges. Text becomes
 * network-order bytes first, and every comparison works on those, so different spellings of an
 * address compare equal. The list check and the membership test share one parser, so they agree on
 * what counts as an entry. With no list set, the verdict is left open, and a list for this machine
 * can be built from its interface addresses.
 */
#include "base/net/local_networks.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace qz::gateway {
namespace {

// Yields 4 or 16 bytes, or nullopt. Brackets around an address are dropped, and the copy gives
// inet_pton the terminated string it needs.
std::optional<std::vector<unsigned char>> address_bytes(std::string_view text) {
  std::string s(text);
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  unsigned char buffer[16];
  if (::inet_pton(AF_INET, s.c_str(), buffer) == 1) return std::vector<unsigned char>(buffer, buffer + 4);
  if (::inet_pton(AF_INET6, s.c_str(), buffer) == 1) {
    // ::ffff:a.b.c.d is the IPv4 peer a dual-stack socket reports.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped, mapped + 12, buffer)) return std::vector<unsigned char>(buffer + 12, buffer + 16);
    return std::vector<unsigned char>(buffer, buffer + 16);
  }
  return std::nullopt;
}

bool contains(const NetworkRange& range, const std::vector<unsigned char>& address) {
  // Different lengths mean different families, which never match, not even under a zero prefix.
  if (range.bytes.size() != address.size()) return false;
  unsigned bits = range.prefix;
  for (std::size_t i = 0; i < address.size() && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    const unsigned char mask = static_cast<unsigned char>(0xff << (8 - take));
    if ((range.bytes[i] & mask) != (address[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

}  // namespace

std::optional<NetworkRange> parse_network_range(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  const auto slash = text.find('/');
  auto bytes = address_bytes(text.substr(0, slash));
  if (!bytes) return std::nullopt;
  // Without a slash the prefix is the full width, 32 or 128, a single address; it also bounds a
  // written prefix.
  NetworkRange range{*bytes, static_cast<unsigned>(bytes->size() * 8)};
  if (slash != std::string_view::npos) {
    const auto digits = text.substr(slash + 1);
    unsigned prefix = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    // from_chars stops at the first non-digit, so the end must be checked too, or "8x" would pass
    // as 8.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        prefix > range.prefix) {
      return std::nullopt;
    }
    range.prefix = prefix;
  }
  return range;
}

std::string local_networks_problem(const std::vector<std::string>& entries) {
  if (entries.size() > 256) return "at most 256 entries";
  for (const auto& entry : entries) {
    if (!parse_network_range(entry)) {
      return "\"" + entry.substr(0, 64) +
             "\" is neither an address nor a CIDR range such as \"192.168.1.0/24\"";
    }
  }
  return "";
}

bool in_networks(const std::string& peer, const std::vector<std::string>& entries) {
  const auto address = address_bytes(peer);
  if (!address) return false;
  for (const auto& entry : entries) {
    if (auto range = parse_network_range(entry); range && contains(*range, *address)) return true;
  }
  return false;
}

std::optional<bool> local_networks_verdict(const std::string& peer,
                                           const std::optional<std::vector<std::string>>& entries) {
  // A list that is set but empty is still a rule: it gives false for every peer, not nullopt.
  if (!entries) return std::nullopt;
  return in_networks(peer, *entries);
}

std::vector<std::string> this_machine_networks(const std::vector<std::string>& own_addresses) {
  std::vector<std::string> out = {"127.0.0.0/8", "::1"};
  for (const auto& address : own_addresses) {
    const auto bytes = address_bytes(address);
    if (!bytes) continue;
    static const unsigned char v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const bool loopback =
        bytes->size() == 4 ? (*bytes)[0] == 127 : std::equal(bytes->begin(), bytes->end(), v6_loopback);
    if (loopback) continue;
    // Repeats are found by their text, and the order given is kept.
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  return out;
}

}  // namespace qz::gateway
