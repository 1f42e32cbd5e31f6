// The parts of the HTTP server its files share, for those files only: the
// server's core (its loops, the admission chain and the open connections)
// and the connection (Session). A connection's life, as a table:
//
//   phase      what it waits for                 next
//   ---------  --------------------------------  -------------------------
//   reading    a request head, then its body     answering, streaming,
//              (bounded in size and time)        draining (413, 431), closed
//   answering  its answer to be written          reading (keep-alive), closed
//   streaming  the handler's pieces, written as  reading, closed
//              chunks; the socket is watched
//              for the client leaving
//   draining   the rest of a refused upload,     closed
//              read and dropped for a while
//   closed     nothing; cancels a running stream
//
//   stream     none -> pending (the handler runs) -> started (head sent)
//              -> ended; or pending -> ended (one whole answer).
//
// session_reader.cc reads requests (head, body, drain, the disconnect
// watch), response_writer.cc writes answers (the queue, gathered writes,
// chunk framing, the ResponseStream side), connection_limits.cc admits and
// evicts connections, and http_server.cc is the server itself.
#pragma once

#include <spdlog/spdlog.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "base/net/request_guard.h"
#include "common/text.h"
#include "http/admission.h"
#include "http/response_stream.h"
#include "http/router.h"

#include "http/http_server.h"

namespace qz::gateway {
namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

constexpr std::size_t kMaxLoggedPath = 512;
constexpr std::size_t kMaxLoggedOrigin = 200;
constexpr std::size_t kKeptBufferBytes = 64 * 1024;
// After a refused request (413, 431) the rest of the client's upload is read
// and dropped for a while, so that closing does not reset the connection
// before the client has read the answer.
constexpr std::size_t kMaxDrainBytes = 16 << 20;
constexpr std::chrono::seconds kDrainTimeout{5};
// Bytes a client may pipeline while its stream is running.
constexpr std::size_t kMaxReadAheadDuringStream = 64 * 1024;
// Queued pieces one write sends at most.
constexpr std::size_t kMaxGatheredWrites = 64;
// Connections from this machine's own loopback address (127.0.0.1, ::1)
// may go this far past the overall limit, so that the panel still reaches
// /status while other peers hold every slot. They are not held to the
// per-peer limit: a reverse proxy or several local clients share them.
constexpr std::size_t kLoopbackReserve = 8;

// A connection's idle mark: since when (steady nanoseconds) it has waited
// for a request head, or one of these.
constexpr std::int64_t kBusy = -1;     // a request is being read or answered
constexpr std::int64_t kEvicted = -2;  // closed to make room; it must not take a request

inline std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline bool is_own_loopback(net::ip::address address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  return address.is_v4() ? address.to_v4() == net::ip::address_v4::loopback()
                         : address.to_v6() == net::ip::address_v6::loopback();
}

inline std::string json_text(const Json& body) {
  // Replace, never throw, on text that is not UTF-8.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

inline std::string hex(std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[n % 16]);
    n /= 16;
  } while (n);
  return out;
}

// Shared between a connection and the ResponseStream a handler holds: what
// write() must know synchronously, from any thread.
struct StreamShared {
  std::mutex mutex;
  std::size_t queued = 0;
  bool closed = false;
  std::atomic<bool> cancelled{false};
  std::atomic<std::size_t> posted{0};  // calls on their way to the connection
};

class Session;

struct HttpServer::Core : std::enable_shared_from_this<HttpServer::Core> {
  Core(std::vector<net::io_context*> loops, const Router& router, HttpServerOptions options,
       AdmissionRules rules, std::shared_ptr<spdlog::logger> log)
      : io(*loops.front()),
        loops(std::move(loops)),
        router(router),
        options(std::move(options)),
        rules(std::move(rules)),
        log(std::move(log)),
        cors(this->options.allowed_origins),
        acceptor(net::make_strand(io)),
        retry_timer(acceptor.get_executor()) {}

  net::io_context& io;  // the acceptor's
  // Connections are spread over these, each staying on its loop to the end.
  std::vector<net::io_context*> loops;
  std::size_t next_loop = 0;  // on the acceptor's strand
  bool one_thread_per_loop = false;
  const Router& router;
  HttpServerOptions options;
  AdmissionRules rules;
  std::shared_ptr<spdlog::logger> log;
  CorsPolicy cors;
  std::unique_ptr<HostAllowlist> hosts;
  std::unique_ptr<AdmissionChain> admission;  // both made by arm() once the address is known

  // The one place the chain is built, for a bound socket and a passed one alike.
  void arm(const std::string& host) {
    hosts = std::make_unique<HostAllowlist>(host);
    admission = std::make_unique<AdmissionChain>(router, *hosts, rules);
  }
  tcp::acceptor acceptor;
  net::steady_timer retry_timer;
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;
  std::condition_variable all_gone;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::unordered_map<std::string, std::size_t> per_peer;  // open connections by address
  std::size_t refused = 0;                                // for thinning the log

  void do_accept();
  // A loop run by one thread orders a connection's handlers by itself; a
  // strand does that where several threads may run the loop.
  net::any_io_executor connection_executor(net::io_context& loop) const {
    if (one_thread_per_loop) return loop.get_executor();
    return net::make_strand(loop);
  }
  // Why a new connection from peer may not be opened now, or "" when it
  // may; when it may, it is counted until remove().
  // At the overall limit the connection that has waited longest for a
  // request is closed to make room (evicted is set to it); only when none
  // waits is the new one refused. An idle connection costs its client a
  // reconnect, while a refusal would let a flood of idle ones keep out
  // everyone, the panel included.
  std::string admit(Session* session, const std::shared_ptr<Session>& owner, const std::string& peer,
                    bool own_loopback, std::shared_ptr<Session>& evicted);
  void remove(Session* session, const std::string& peer) {
    std::lock_guard lock(mutex);
    if (!sessions.erase(session)) return;  // never admitted, or evicted
    forget_peer_locked(peer);
    if (sessions.empty()) all_gone.notify_all();
  }
  void forget_peer_locked(const std::string& peer) {
    if (auto it = per_peer.find(peer); it != per_peer.end() && --it->second == 0) per_peer.erase(it);
  }
  // The idle connection to close for room, claimed (marked evicted) and
  // no longer counted; null when every connection has a request.
  std::shared_ptr<Session> evict_idlest_locked();
  std::vector<std::shared_ptr<Session>> live_sessions() {
    std::vector<std::shared_ptr<Session>> out;
    std::lock_guard lock(mutex);
    for (auto& [_, weak] : sessions) {
      if (auto s = weak.lock()) out.push_back(std::move(s));
    }
    return out;
  }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<HttpServer::Core> core)
      : stream_(std::move(socket)), core_(std::move(core)) {
    boost::system::error_code ec;
    auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      remote_ip_ = remote.address();
      remote_ = remote_ip_->to_string();
    }
    // Writes are first tried at once and go on asynchronously only for what
    // the socket does not take (see send_now).
    stream_.socket().non_blocking(true, ec);
  }
  ~Session() { core_->remove(this, remote_); }

  auto executor() { return stream_.get_executor(); }
  const std::string& peer() const { return remote_; }
  // Since when it has waited for a request head, or kBusy / kEvicted.
  std::int64_t idle_since() const { return idle_since_.load(); }
  // Marks it evicted if it is still idle since `since`; false when a
  // request came first.
  bool claim_for_eviction(std::int64_t since) { return idle_since_.compare_exchange_strong(since, kEvicted); }

  void start() { read_request(); }

  // Server stop: no new requests; streams are cancelled and end.
  void shutdown();

  void close();

  // ----- the ResponseStream side; all of these run on the connection's executor -----

  void stream_respond(Response response);

  void stream_begin(http::status status, const std::string& content_type);

  void stream_write(std::string chunk, ResponseStream::WriteDone done);

  void stream_finish();

  void stream_abort();

  void stream_on_cancel(std::function<void()> callback);

  // The handler let go of its ResponseStream without ending it.
  void stream_dropped();

  // Calls from a stream handler whose request has already ended are ignored.
  bool is_current(std::uint64_t generation) const { return generation == generation_; }
  // Whether this thread runs the connection's handlers, and only them: a
  // connection on a strand never is.
  bool on_own_thread();

 private:
  enum class Phase { reading, answering, streaming, draining, closed };
  enum class StreamState { none, pending, started, ended };
  struct Queued {
    std::string bytes;
    ResponseStream::WriteDone done;
    std::size_t counted = 0;  // body bytes counted against kMaxQueuedBytes
    bool last = false;
  };

  void read_request();

  void on_header(beast::error_code ec);

  void read_body();

  void on_body(beast::error_code ec);

  // The parser's own verdict on what it read, as against the client having
  // left or sent nothing more.
  static bool is_malformed(const beast::error_code& ec);

  std::string too_large_text() const;

  void read_meta();

  // An answer after which the connection closes, such as 413.
  void refuse(http::status status, std::string message);

  void handle();

  std::vector<std::pair<std::string, std::string>> cors_headers() const;

  // The head is written out directly, as Beast's serializer would write it
  // (fields in the order set, a later one of the same name replacing the
  // earlier), without building a message and a serializer per answer.
  void write_response(Response response);

  void on_answer_written(beast::error_code ec);

  void after_answer();

  void drain_and_close();

  void drain();

  // ----- streams -----

  void start_stream(const StreamHandler& handler, Request request);

  // Notices a client that goes away while its stream runs: the only read
  // while the handler works. Bytes pipelined meanwhile stay in the buffer.
  void watch();

  void on_watch(beast::error_code ec, std::size_t n);

  void mark_closed();

  void release(std::size_t bytes);

  void fire_cancel();

  void enqueue(std::string bytes, ResponseStream::WriteDone done, std::size_t counted, bool last);

  // Everything queued goes out in one write, not one write per piece. Items
  // queued meanwhile wait for the next (a deque keeps the written ones in
  // place).
  void write_next();

  void on_chunk_written(beast::error_code ec);

  void fail_queue();

  void log_request(const std::string& status);

  beast::tcp_stream stream_;
  std::shared_ptr<HttpServer::Core> core_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_;
  std::optional<boost::asio::ip::address> remote_ip_;

  Phase phase_ = Phase::reading;
  bool keep_alive_ = true;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::string method_, path_, origin_, status_text_;
  std::string key_ = "local";  // the access key's name for api.log, never the key
  bool has_origin_ = false;
  bool origin_allowed_ = false;
  std::size_t drained_ = 0;

  // The stream of the current request, if its handler streams.
  std::shared_ptr<StreamShared> shared_;
  std::uint64_t generation_ = 0;
  StreamState stream_state_ = StreamState::none;
  bool stream_done_ = false;
  bool finishing_ = false;
  bool aborting_ = false;
  bool writing_ = false;
  bool watching_ = false;
  bool resume_after_watch_ = false;
  bool cancel_fired_ = false;
  std::deque<Queued> queue_;
  std::atomic<std::int64_t> idle_since_{steady_now_ns()};  // read by the acceptor
  std::vector<net::const_buffer> in_flight_;               // the bytes of the write under way
  std::vector<std::function<void()>> cancel_callbacks_;

 public:
  // Resets the per-stream state for the next request on this connection.
  void reset_stream_state();
  friend class StreamImpl;
};

}  // namespace qz::gateway
