// Running under systemd: the listening socket a socket unit hands over
// (LISTEN_FDS), and the readiness and stop notices of a Type=notify service
// (NOTIFY_SOCKET). Outside systemd every call here is a harmless no-op.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>

#include "common/result.h"

namespace qz::gateway::systemd {

struct InheritedSocket {
  int fd = -1;       // a listening TCP stream socket, owned by the caller
  std::string name;  // LISTEN_FDNAMES entry, usually the socket unit's name
  int ignored = 0;   // further sockets passed along, closed here
};

// The socket systemd passed to this process, or nullopt when it passed none
// (then the gateway binds itself). A failure says why a passed descriptor is
// unusable. Clears the LISTEN_* variables so that no child inherits them.
Result<std::optional<InheritedSocket>> listen_fds();

// The host to report for an inherited socket: the configured host when it
// names the socket's address and port, so that settings already in force do
// not read as waiting for a restart; otherwise the socket's own address.
std::string listen_host_for(const std::string& configured_host, unsigned short configured_port,
                            const boost::asio::ip::tcp::endpoint& socket);

// READY=1 with a one-line status for `systemctl status`.
void notify_ready(const std::string& status);

// STOPPING=1: the stop has begun.
void notify_stopping();

}  // namespace qz::gateway::systemd
