// The gateway's HTTP/1.1 server: asynchronous, keep-alive, one strand per
// connection, so many slow clients cost memory, not threads. Accepted
// connections are handed, once, to one of the event loops in turn and stay
// there. Every read is bounded in size and time.
// Every request passes the admission chain (admission.h) before a handler
// runs; the server turns handler results into JSON answers.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "http/admission.h"

namespace spdlog {
class logger;
}

namespace qz::gateway {

class Router;

struct HttpServerOptions {
  std::size_t body_limit = 1 << 20;                  // larger bodies get 413
  std::uint32_t header_limit = 16 * 1024;            // larger heads get 431
  std::chrono::milliseconds header_timeout{30'000};  // the request head, and keep-alive idle
  std::chrono::milliseconds body_timeout{60'000};
  std::chrono::milliseconds write_timeout{60'000};  // each write to a slow reader
  std::vector<std::string> allowed_origins;         // besides the panel's page origin
  // Open connections at once, and from one peer address. Beyond either a
  // new connection is closed at once, before anything is read from it.
  std::size_t max_connections = 512;
  std::size_t max_connections_per_peer = 64;
};

class HttpServer {
 public:
  // api_log gets one line per request (method, path, status, duration,
  // origin); it may be null. rules are the service's part of the admission
  // chain, which listen() and adopt() alike build from them.
  HttpServer(boost::asio::io_context& io, const Router& router, HttpServerOptions options,
             AdmissionRules rules, std::shared_ptr<spdlog::logger> api_log);
  // Accepts on the first loop and spreads connections over all of them.
  // Each loop must be run by exactly one thread; a single `io` above may
  // be run by several.
  HttpServer(std::vector<boost::asio::io_context*> loops, const Router& router, HttpServerOptions options,
             AdmissionRules rules, std::shared_ptr<spdlog::logger> api_log);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Resolves host and binds (port 0: an ephemeral port). The error says
  // what to fix. Does not accept yet.
  Result<void> listen(const std::string& host, unsigned short port);
  // Takes over a socket that is already bound and listening (one that
  // systemd passed) instead of binding; the server owns it from then on.
  Result<void> adopt(int listening_socket);
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  void start();  // accepts connections on the io_context

  // Stops accepting, cancels streams and closes idle connections; requests
  // being answered finish and their connections close. Waits until every
  // connection is gone or the timeout passes (then they are closed hard).
  // Call from a thread that is not running the io_context. Returns true
  // when all connections ended in time.
  bool stop(std::chrono::milliseconds timeout);

  std::size_t connection_count() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace qz::gateway
