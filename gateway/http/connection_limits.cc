// Which connections may open: the overall limit, the limit per peer, room
// made by closing the idlest, and the reserve for this machine.
#include "http/server_parts.h"

namespace qz::gateway {

std::string HttpServer::Core::admit(Session* session, const std::shared_ptr<Session>& owner,
                                    const std::string& peer, bool own_loopback,
                                    std::shared_ptr<Session>& evicted) {
  std::lock_guard lock(mutex);
  std::size_t& from_peer = per_peer[peer];
  std::string reason;
  if (!own_loopback && from_peer >= options.max_connections_per_peer) {
    reason = std::to_string(from_peer) + " connections open from this address (limit " +
             std::to_string(options.max_connections_per_peer) + ")";
  } else if (sessions.size() >= options.max_connections + (own_loopback ? kLoopbackReserve : 0) &&
             !(evicted = evict_idlest_locked())) {
    reason = std::to_string(sessions.size()) + " connections open, each with a request (limit " +
             std::to_string(options.max_connections) + ")";
  }
  if (!reason.empty()) {
    if (from_peer == 0) per_peer.erase(peer);
    return reason;
  }
  ++per_peer[peer];  // looked up again: the eviction may have dropped this entry
  sessions.emplace(session, owner);
  return reason;
}

std::shared_ptr<Session> HttpServer::Core::evict_idlest_locked() {
  // A request may arrive on any candidate meanwhile: the claim below
  // decides, and a lost claim tries the next one.
  for (int attempt = 0; attempt < 4; ++attempt) {
    Session* idlest = nullptr;
    std::int64_t since = 0;
    for (const auto& [raw, weak] : sessions) {
      const auto at = raw->idle_since();
      if (at >= 0 && (!idlest || at < since) && !weak.expired()) {
        idlest = raw;
        since = at;
      }
    }
    if (!idlest) return nullptr;
    auto victim = sessions.at(idlest).lock();
    if (!victim || !victim->claim_for_eviction(since)) continue;
    sessions.erase(idlest);
    forget_peer_locked(victim->peer());
    return victim;
  }
  return nullptr;
}

void HttpServer::Core::do_accept() {
  net::io_context& loop = *loops[next_loop++ % loops.size()];
  acceptor.async_accept(
      connection_executor(loop), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        if (self->stopping || !self->acceptor.is_open()) return;
        if (ec) {
          // Out of file descriptors, say: wait a little instead of spinning.
          if (self->log) self->log->warn("accept failed: {}", ec.message());
          self->retry_timer.expires_after(std::chrono::milliseconds(100));
          self->retry_timer.async_wait([self](beast::error_code wait_ec) {
            if (!wait_ec) self->do_accept();
          });
          return;
        }
        beast::error_code peer_ec;
        const auto peer = socket.remote_endpoint(peer_ec);
        if (peer_ec) {  // gone already
          socket.close(peer_ec);
          return self->do_accept();
        }
        beast::error_code nodelay_ec;
        socket.set_option(tcp::no_delay(true), nodelay_ec);
        auto session = std::make_shared<Session>(std::move(socket), self);
        std::shared_ptr<Session> evicted;
        const std::string refusal =
            self->admit(session.get(), session, session->peer(), is_own_loopback(peer.address()), evicted);
        if (evicted) net::post(evicted->executor(), [evicted] { evicted->close(); });
        if (!refusal.empty()) {
          // Closed before anything is read: a flood costs one descriptor for a
          // moment, and the log a line per 1000 refusals.
          if (self->log && self->refused++ % 1000 == 0) {
            self->log->warn("connection from {} closed at once: {} ({} refused so far)", session->peer(),
                            refusal, self->refused);
          }
          session->close();
          return self->do_accept();
        }
        net::dispatch(session->executor(), [session] { session->start(); });
        self->do_accept();
      });
}

}  // namespace qz::gateway
