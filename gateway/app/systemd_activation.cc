#include "app/systemd_activation.h"

#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <cstring>

namespace qz::gateway::systemd {

Result<std::optional<InheritedSocket>> listen_fds() {
  char** names = nullptr;
  // unset_environment=1: children (none today) must not think the sockets are theirs.
  const int count = sd_listen_fds_with_names(1, &names);
  if (count < 0) {
    return Fail(ErrorKind::unavailable,
                std::string("cannot read the sockets systemd passed: ") + std::strerror(-count));
  }
  if (count == 0) return std::optional<InheritedSocket>{};
  InheritedSocket socket;
  socket.fd = SD_LISTEN_FDS_START;
  if (names && names[0]) socket.name = names[0];
  // One server, one address: a socket unit with several ListenStream= lines
  // would leave the others unanswered, so say so instead of keeping them.
  for (int i = 1; i < count; ++i) ::close(SD_LISTEN_FDS_START + i);
  socket.ignored = count - 1;
  if (names) {
    for (char** n = names; *n; ++n) std::free(*n);
    std::free(names);
  }
  // AF_UNSPEC here means IPv4 or IPv6; port 0 means any port.
  if (sd_is_socket_inet(socket.fd, AF_UNSPEC, SOCK_STREAM, 1, 0) <= 0) {
    ::close(socket.fd);
    return Fail(ErrorKind::invalid,
                "the socket systemd passed is not a listening TCP socket; use ListenStream=HOST:PORT");
  }
  return std::optional<InheritedSocket>(std::move(socket));
}

std::string listen_host_for(const std::string& configured_host, unsigned short configured_port,
                            const boost::asio::ip::tcp::endpoint& socket) {
  const std::string own = socket.address().to_string();
  if (configured_port != socket.port()) return own;
  std::string name = configured_host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(name, std::to_string(configured_port),
                                  boost::asio::ip::tcp::resolver::numeric_service, ec);
  if (ec) return own;
  for (const auto& entry : results) {
    if (entry.endpoint().address() == socket.address()) return configured_host;
  }
  return own;
}

void notify_ready(const std::string& status) { sd_notifyf(0, "READY=1\nSTATUS=%s", status.c_str()); }

void notify_stopping() { sd_notify(0, "STOPPING=1\nSTATUS=stopping"); }

}  // namespace qz::gateway::systemd
