/*
 * Sets up the listening socket, starts accepting and shuts the server down, all on a shared Core
 * that holds the acceptor and the sessions. Call listen() or adopt() first, then start(); stop()
 * ends the accept loop and waits for the sessions. Work on the acceptor or a session is posted to
 * its own executor, and the callbacks hold a reference to what they use.
 */
#include "http/http_server.h"

#include "http/server_parts.h"

namespace qz::gateway {

HttpServer::HttpServer(net::io_context& io, const Router& router, HttpServerOptions options,
                       AdmissionRules rules, std::shared_ptr<spdlog::logger> api_log)
    : core_(std::make_shared<Core>(std::vector<net::io_context*>{&io}, router, std::move(options),
                                   std::move(rules), std::move(api_log))) {}

HttpServer::HttpServer(std::vector<net::io_context*> loops, const Router& router, HttpServerOptions options,
                       AdmissionRules rules, std::shared_ptr<spdlog::logger> api_log)
    : core_(std::make_shared<Core>(std::move(loops), router, std::move(options), std::move(rules),
                                   std::move(api_log))) {
  core_->one_thread_per_loop = true;
}

// Pending callbacks may keep the core alive after the server is gone; with stopping set, an accept
// that completes late returns without starting another.
HttpServer::~HttpServer() {
  core_->stopping = true;
  beast::error_code ec;
  core_->acceptor.close(ec);
}

Result<void> HttpServer::listen(const std::string& host, unsigned short port) {
  std::string name = host;
  // Brackets around an IPv6 literal are dropped before resolving: "[::1]" becomes "::1".
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty()) name = "0.0.0.0";
  tcp::resolver resolver(core_->io);
  beast::error_code ec;
  auto results = resolver.resolve(name, std::to_string(port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return Fail(ErrorKind::invalid, "cannot resolve host \"" + host + "\" (" + ec.message() +
                                        "); use a name of this machine or an IP address such as 127.0.0.1");
  }
  // localhost resolves to 127.0.0.1 and ::1; clients try IPv4 as well.
  tcp::endpoint endpoint = results.begin()->endpoint();
  // The first IPv4 result wins; without one, the first result of any family stays.
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) {
      endpoint = entry.endpoint();
      break;
    }
  }
  auto& acceptor = core_->acceptor;
  // Closes through its own error code, so that ec still holds the failure for the message. The
  // closed acceptor can be opened again by a later listen().
  auto fail = [&](const char* what) -> Result<void> {
    beast::error_code close_ec;
    acceptor.close(close_ec);
    std::string where = endpoint.address().is_v6() ? "[" + endpoint.address().to_string() + "]"
                                                   : endpoint.address().to_string();
    return Fail(ErrorKind::unavailable,
                std::string("cannot ") + what + " " + where + ":" + std::to_string(port) + " (" +
                    ec.message() + "); choose another --port or --host, or stop the program that uses it");
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("open a socket for");
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  // Lets an IPv6 socket take IPv4 clients too, where the system allows it; a failure is not fatal,
  // as bind overwrites ec.
  if (endpoint.address().is_v6()) acceptor.set_option(net::ip::v6_only(false), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("listen on");
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen on");
  core_->arm(host);
  return Ok();
}

Result<void> HttpServer::adopt(int listening_socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getsockname(listening_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Fail(ErrorKind::unavailable,
                std::string("cannot read the address of the inherited socket: ") + std::strerror(errno));
  }
  beast::error_code ec;
  // The acceptor needs the protocol of the inherited socket, which is read from its bound address.
  core_->acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listening_socket, ec);
  if (ec) return Fail(ErrorKind::unavailable, "cannot use the inherited socket (" + ec.message() + ")");
  core_->arm(local_endpoint().address().to_string());
  return Ok();
}

// Without an open socket the error is dropped and a default endpoint, with port 0, comes back.
tcp::endpoint HttpServer::local_endpoint() const {
  beast::error_code ec;
  return core_->acceptor.local_endpoint(ec);
}

void HttpServer::start() {
  net::dispatch(core_->acceptor.get_executor(), [core = core_] { core->do_accept(); });
}

std::size_t HttpServer::connection_count() const {
  std::lock_guard lock(core_->mutex);
  return core_->sessions.size();
}

// Works in two passes: ask every session to shut down and wait, then close those still there.
bool HttpServer::stop(std::chrono::milliseconds timeout) {
  core_->stopping = true;
  net::post(core_->acceptor.get_executor(), [core = core_] {
    beast::error_code ec;
    core->acceptor.close(ec);
    // A retry waiting after a failed accept ends here too, as its handler does nothing when
    // cancelled.
    core->retry_timer.cancel();
  });
  for (auto& session : core_->live_sessions()) {
    net::post(session->executor(), [session] { session->shutdown(); });
  }
  std::unique_lock lock(core_->mutex);
  // The wait releases the mutex while it sleeps, and an already empty map returns at once.
  if (core_->all_gone.wait_for(lock, timeout, [&] { return core_->sessions.empty(); })) return true;
  lock.unlock();
  // Stream handlers that did not let go in time: close their sockets.
  for (auto& session : core_->live_sessions()) {
    net::post(session->executor(), [session] { session->close(); });
  }
  // The closes are only posted, so the loops must keep running for them to take effect.
  return false;
}

}  // namespace qz::gateway
