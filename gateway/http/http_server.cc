#include "http/http_server.h"

#include <spdlog/spdlog.h>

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

namespace qz::gateway {
namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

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

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool is_own_loopback(net::ip::address address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  return address.is_v4() ? address.to_v4() == net::ip::address_v4::loopback()
                         : address.to_v6() == net::ip::address_v6::loopback();
}

std::string json_text(const Json& body) {
  // Replace, never throw, on text that is not UTF-8.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string hex(std::size_t n) {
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

}  // namespace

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
  void shutdown() {
    keep_alive_ = false;
    if (phase_ == Phase::reading || phase_ == Phase::draining) return close();
    if (phase_ == Phase::streaming && !stream_done_) {
      fire_cancel();
      close();
    }
    // Phase::answering: the connection closes once the answer is written.
  }

  void close() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    if (shared_ && !stream_done_) {
      log_request(status_text_.empty() ? "aborted" : status_text_ + " aborted");
      stream_done_ = true;
      fire_cancel();
    }
    fail_queue();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  // ----- the ResponseStream side; all of these run on the connection's executor -----

  void stream_respond(Response response) {
    if (stream_state_ != StreamState::pending || phase_ == Phase::closed) return;
    stream_state_ = StreamState::ended;
    stream_done_ = true;
    mark_closed();
    write_response(std::move(response));
  }

  void stream_begin(http::status status, const std::string& content_type) {
    if (stream_state_ != StreamState::pending || phase_ == Phase::closed) return;
    stream_state_ = StreamState::started;
    status_text_ = std::to_string(static_cast<unsigned>(status));
    std::string head = "HTTP/1.1 " + status_text_ + " " + std::string(http::obsolete_reason(status)) + "\r\n";
    head += "Content-Type: " + content_type + "\r\n";
    head += "Transfer-Encoding: chunked\r\n";
    head += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    for (const auto& [name, value] : cors_headers()) head += name + ": " + value + "\r\n";
    if (!keep_alive_) head += "Connection: close\r\n";
    head += "\r\n";
    enqueue(std::move(head), {}, 0, false);
  }

  void stream_write(std::string chunk, ResponseStream::WriteDone done) {
    const auto size = chunk.size();
    if (stream_state_ == StreamState::pending) stream_begin(http::status::ok, "text/plain; charset=utf-8");
    if (stream_state_ != StreamState::started || phase_ == Phase::closed || finishing_ || aborting_) {
      release(size);
      if (done) done(false);
      return;
    }
    std::string framed = hex(size) + "\r\n";
    framed += chunk;
    framed += "\r\n";
    enqueue(std::move(framed), std::move(done), size, false);
  }

  void stream_finish() {
    if (stream_state_ == StreamState::pending) stream_begin(http::status::ok, "text/plain; charset=utf-8");
    if (stream_state_ != StreamState::started || finishing_ || aborting_ || phase_ == Phase::closed) return;
    finishing_ = true;
    mark_closed();
    enqueue("0\r\n\r\n", {}, 0, true);
  }

  void stream_abort() {
    if (stream_done_ || phase_ == Phase::closed) return;
    mark_closed();
    aborting_ = true;
    // What was queued still goes out; then the connection closes without
    // the terminating chunk.
    if (!writing_) close();
  }

  void stream_on_cancel(std::function<void()> callback) {
    if (cancel_fired_) {
      callback();
    } else {
      cancel_callbacks_.push_back(std::move(callback));
    }
  }

  // The handler let go of its ResponseStream without ending it.
  void stream_dropped() {
    if (stream_done_ || phase_ == Phase::closed) return;
    if (stream_state_ == StreamState::pending) {
      if (core_->log) core_->log->error("{} {}: the handler ended without answering", method_, path_);
      stream_respond(Response::error(http::status::internal_server_error,
                                     "The gateway ended this request without an answer; see api.log."));
    } else if (!finishing_) {
      stream_abort();
    }
  }

  // Calls from a stream handler whose request has already ended are ignored.
  bool is_current(std::uint64_t generation) const { return generation == generation_; }
  // Whether this thread runs the connection's handlers, and only them: a
  // connection on a strand never is.
  bool on_own_thread() {
    const auto executor = stream_.get_executor();  // target() points into this copy
    const auto* loop = executor.target<net::io_context::executor_type>();
    return loop && loop->running_in_this_thread();
  }

 private:
  enum class Phase { reading, answering, streaming, draining, closed };
  enum class StreamState { none, pending, started, ended };
  struct Queued {
    std::string bytes;
    ResponseStream::WriteDone done;
    std::size_t counted = 0;  // body bytes counted against kMaxQueuedBytes
    bool last = false;
  };

  void read_request() {
    if (phase_ == Phase::closed) return;
    if (core_->stopping) return close();
    phase_ = Phase::reading;
    stream_state_ = StreamState::none;
    status_text_.clear();
    // One large body must not pin its buffer for the connection's lifetime.
    if (buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
    if (idle_since_.exchange(steady_now_ns()) == kEvicted) return close();
    parser_.emplace();
    parser_->header_limit(core_->options.header_limit);
    parser_->body_limit(core_->options.body_limit);
    stream_.expires_after(core_->options.header_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (phase_ == Phase::closed) return;
    // Closed to make room while its head arrived: it no longer holds a slot.
    if (idle_since_.exchange(kBusy) == kEvicted) return close();
    started_ = std::chrono::steady_clock::now();
    if (ec == http::error::header_limit) {
      method_ = "?";
      path_ = "?";
      return refuse(http::status::request_header_fields_too_large,
                    "The request head is larger than " + std::to_string(core_->options.header_limit / 1024) +
                        " KiB; send fewer or shorter headers.");
    }
    if (ec == http::error::body_limit) {
      // A Content-Length over the limit is refused before its body is read.
      read_meta();
      return refuse(http::status::payload_too_large, too_large_text());
    }
    if (ec) {
      if (ec.category() == beast::error_code(http::error::end_of_stream).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        method_ = "?";
        path_ = "?";
        return refuse(http::status::bad_request, "The request is not valid HTTP/1.1.");
      }
      return close();  // the client left, or sent nothing in time
    }
    read_meta();
    const auto& head = parser_->get();
    if (auto length = parser_->content_length(); length && *length > core_->options.body_limit) {
      return refuse(http::status::payload_too_large, too_large_text());
    }
    if (beast::iequals(head[http::field::expect], "100-continue")) {
      auto interim = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      stream_.expires_after(core_->options.write_timeout);
      net::async_write(stream_, net::buffer(*interim),
                       [self = shared_from_this(), interim](beast::error_code ec, std::size_t) {
                         if (ec) return self->close();
                         self->read_body();
                       });
      return;
    }
    read_body();
  }

  void read_body() {
    // A body that came with its head is parsed here and now: the read below
    // would only hand it over on the loop's next turn.
    parser_->eager(true);
    if (parser_->is_done()) return on_body({});
    if (buffer_.size() > 0) {
      beast::error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec != http::error::need_more && (ec || parser_->is_done())) return on_body(ec);
    }
    stream_.expires_after(core_->options.body_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
    if (phase_ == Phase::closed) return;
    if (ec == http::error::body_limit) return refuse(http::status::payload_too_large, too_large_text());
    if (ec) return close();
    handle();
  }

  std::string too_large_text() const {
    return "The request body is larger than the limit of " +
           std::to_string(core_->options.body_limit / 1024) + " KiB; send a smaller body.";
  }

  void read_meta() {
    const auto& head = parser_->get();
    method_ = std::string(head.method_string());
    key_ = "local";
    std::string_view target = head.target();
    path_ = std::string(target.substr(0, target.find('?')));
    auto origin = head.find(http::field::origin);
    has_origin_ = origin != head.end();
    origin_ = has_origin_ ? std::string(origin->value()) : "";
    origin_allowed_ = has_origin_ && core_->cors.allows(origin_);
    keep_alive_ = head.keep_alive() && !core_->stopping;
  }

  // An answer after which the connection closes, such as 413.
  void refuse(http::status status, std::string message) {
    keep_alive_ = false;
    write_response(Response::error(status, std::move(message)));
  }

  void handle() {
    phase_ = Phase::answering;
    auto& head = parser_->get();
    Request request;
    request.method = head.method();
    request.method_name = method_;
    std::string_view target = head.target();
    auto question = target.find('?');
    request.path = path_;
    if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
    for (const auto& field : head) {
      auto name = lower(field.name_string());
      auto [it, inserted] = request.headers.emplace(name, std::string(field.value()));
      if (!inserted) it->second += ", " + std::string(field.value());
    }
    request.body = std::move(head.body());
    request.remote_address = remote_;
    request.remote_ip = remote_ip_;

    RequestHead facts;
    if (auto host = head.find(http::field::host); host != head.end()) facts.host = std::string(host->value());
    facts.host_required = head.version() >= 11;
    facts.has_origin = has_origin_;
    facts.origin = origin_;
    facts.origin_allowed = origin_allowed_;
    auto admission = core_->admission->admit(request, facts);
    if (!request.access_key.empty()) key_ = request.access_key;
    if (admission.answer) return write_response(std::move(*admission.answer));
    const auto& match = admission.match;
    if (match.stream_handler) return start_stream(*match.stream_handler, std::move(request));

    Response response;
    try {
      response = (*match.handler)(request);
    } catch (const std::exception& e) {
      // Handlers return failures as values; this is a bug, not bad input.
      if (core_->log) core_->log->error("{} {} failed: {}", method_, path_, e.what());
      response = Response::error(http::status::internal_server_error,
                                 "The gateway failed on this request; see api.log.");
    }
    write_response(std::move(response));
  }

  std::vector<std::pair<std::string, std::string>> cors_headers() const {
    std::vector<std::pair<std::string, std::string>> out;
    if (origin_allowed_) out.emplace_back("Access-Control-Allow-Origin", origin_);
    out.emplace_back("Vary", "Origin");
    return out;
  }

  // The head is written out directly, as Beast's serializer would write it
  // (fields in the order set, a later one of the same name replacing the
  // earlier), without building a message and a serializer per answer.
  void write_response(Response response) {
    if (phase_ == Phase::closed) return;
    if (static_cast<unsigned>(response.status) >= 400) core_->rules.shape_error(path_, response);
    auto answer = std::make_shared<std::array<std::string, 2>>();
    auto& [head, body] = *answer;
    if (response.status != http::status::no_content) {
      body = response.body_text.empty() ? json_text(response.body) : std::move(response.body_text);
    }
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    const auto set = [&fields](std::string_view name, std::string_view value) {
      std::erase_if(fields, [name](const auto& field) { return beast::iequals(field.first, name); });
      fields.emplace_back(name, value);
    };
    if (response.status != http::status::no_content) set("Content-Type", "application/json; charset=utf-8");
    set("Cache-Control", "no-store");
    set("X-Content-Type-Options", "nosniff");
    const auto cors = cors_headers();
    for (const auto& [name, value] : cors) set(name, value);
    for (const auto& [name, value] : response.headers) set(name, value);
    status_text_ = std::to_string(static_cast<unsigned>(response.status));
    head.reserve(256);
    head += "HTTP/1.1 ";
    head += status_text_;
    head += ' ';
    head += http::obsolete_reason(response.status);
    head += "\r\n";
    for (const auto& [name, value] : fields) {
      head += name;
      head += ": ";
      head += value;
      head += "\r\n";
    }
    if (!keep_alive_) head += "Connection: close\r\n";
    head += "Content-Length: ";
    head += std::to_string(body.size());
    head += "\r\n\r\n";

    const std::array<net::const_buffer, 2> buffers{net::buffer(head), net::buffer(body)};
    beast::error_code ec;
    const std::size_t sent = net::write(stream_.socket(), buffers, ec);
    if (ec != net::error::would_block && ec != net::error::try_again) return on_answer_written(ec);
    // The rest goes when the client reads.
    beast::buffers_suffix<std::array<net::const_buffer, 2>> rest(buffers);
    rest.consume(sent);
    stream_.expires_after(core_->options.write_timeout);
    net::async_write(stream_, rest, [self = shared_from_this(), answer](beast::error_code ec, std::size_t) {
      self->on_answer_written(ec);
    });
  }

  void on_answer_written(beast::error_code ec) {
    log_request(status_text_);
    if (ec) return close();
    after_answer();
  }

  void after_answer() {
    if (phase_ == Phase::closed) return;
    if (!keep_alive_ || core_->stopping) {
      if (watching_) return close();
      return drain_and_close();
    }
    if (watching_) {
      // The disconnect watch holds the only read; stop it, then go on.
      resume_after_watch_ = true;
      beast::error_code ec;
      stream_.socket().cancel(ec);
      return;
    }
    read_request();
  }

  void drain_and_close() {
    phase_ = Phase::draining;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(kDrainTimeout);
    drain();
  }

  void drain() {
    stream_.async_read_some(buffer_.prepare(64 * 1024),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kMaxDrainBytes || self->phase_ == Phase::closed) {
                                return self->close();
                              }
                              self->drain();
                            });
  }

  // ----- streams -----

  void start_stream(const StreamHandler& handler, Request request);

  // Notices a client that goes away while its stream runs: the only read
  // while the handler works. Bytes pipelined meanwhile stay in the buffer.
  void watch() {
    if (watching_ || phase_ == Phase::closed) return;
    watching_ = true;
    stream_.socket().async_read_some(
        buffer_.prepare(4096),
        [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->on_watch(ec, n); });
  }

  void on_watch(beast::error_code ec, std::size_t n) {
    watching_ = false;
    if (!ec) buffer_.commit(n);
    if (resume_after_watch_) {
      resume_after_watch_ = false;
      if (phase_ == Phase::closed) return;
      return read_request();
    }
    if (phase_ == Phase::closed) return;
    if (!ec) {
      if (buffer_.size() < kMaxReadAheadDuringStream) watch();
      return;
    }
    if (!stream_done_) {
      fire_cancel();
      close();
    }
  }

  void mark_closed() {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
  }

  void release(std::size_t bytes) {
    if (!shared_ || bytes == 0) return;
    std::lock_guard lock(shared_->mutex);
    shared_->queued -= std::min(shared_->queued, bytes);
  }

  void fire_cancel() {
    if (cancel_fired_ || !shared_) return;
    cancel_fired_ = true;
    shared_->cancelled = true;
    mark_closed();
    auto callbacks = std::move(cancel_callbacks_);
    cancel_callbacks_.clear();
    for (auto& callback : callbacks) {
      if (callback) callback();
    }
  }

  void enqueue(std::string bytes, ResponseStream::WriteDone done, std::size_t counted, bool last) {
    queue_.push_back(Queued{std::move(bytes), std::move(done), counted, last});
    if (writing_) return;
    // The write starts on the loop's next turn, so that the pieces of calls
    // already waiting on this connection's executor (a stream's head and its
    // first chunk, say) go out with it.
    writing_ = true;
    net::post(executor(), [self = shared_from_this()] { self->write_next(); });
  }

  // Everything queued goes out in one write, not one write per piece. Items
  // queued meanwhile wait for the next (a deque keeps the written ones in
  // place).
  void write_next() {
    if (queue_.empty()) {  // failed and cleared by close() meanwhile
      writing_ = false;
      return;
    }
    writing_ = true;
    in_flight_.clear();
    for (std::size_t i = 0; i < queue_.size() && i < kMaxGatheredWrites; ++i) {
      in_flight_.push_back(net::buffer(queue_[i].bytes));
    }
    beast::error_code ec;
    const std::size_t sent = net::write(stream_.socket(), in_flight_, ec);
    if (ec != net::error::would_block && ec != net::error::try_again) return on_chunk_written(ec);
    // The rest goes when the client reads.
    auto rest = std::make_shared<beast::buffers_suffix<std::vector<net::const_buffer>>>(in_flight_);
    rest->consume(sent);
    stream_.expires_after(core_->options.write_timeout);
    net::async_write(stream_, *rest, [self = shared_from_this(), rest](beast::error_code ec, std::size_t) {
      self->on_chunk_written(ec);
    });
  }

  void on_chunk_written(beast::error_code ec) {
    bool last = false;
    for (std::size_t i = 0; i < in_flight_.size() && !queue_.empty(); ++i) {  // empty: closed meanwhile
      Queued item = std::move(queue_.front());
      queue_.pop_front();
      release(item.counted);
      if (item.done) item.done(!ec);
      last = last || item.last;
    }
    in_flight_.clear();
    if (ec) {
      writing_ = false;
      fire_cancel();
      return close();
    }
    if (last) {
      writing_ = false;
      stream_done_ = true;
      stream_state_ = StreamState::ended;
      log_request(status_text_);
      return after_answer();
    }
    if (!queue_.empty()) return write_next();
    writing_ = false;
    if (aborting_) close();
  }

  void fail_queue() {
    auto queue = std::move(queue_);
    queue_.clear();
    for (auto& item : queue) {
      release(item.counted);
      if (item.done) item.done(false);
    }
  }

  void log_request(const std::string& status) {
    if (!core_->log) return;
    auto ms =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started_)
            .count() /
        1000.0;
    std::string_view path = path_;
    if (path.size() > kMaxLoggedPath) path = path.substr(0, kMaxLoggedPath);
    std::string_view origin = has_origin_ ? std::string_view(origin_) : std::string_view("-");
    if (origin.size() > kMaxLoggedOrigin) origin = origin.substr(0, kMaxLoggedOrigin);
    core_->log->info("{} {} {} {:.1f}ms origin={} key={}", method_, path, status, ms, origin, key_);
  }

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
  void reset_stream_state() {
    shared_.reset();
    stream_done_ = finishing_ = aborting_ = cancel_fired_ = false;
    cancel_callbacks_.clear();
  }
  friend class StreamImpl;
};

// What a stream handler holds. Every call hops onto the connection's executor,
// in the order made, so writes never interleave.
class StreamImpl final : public ResponseStream {
 public:
  StreamImpl(std::shared_ptr<Session> session, std::shared_ptr<StreamShared> shared, std::uint64_t generation)
      : session_(std::move(session)), shared_(std::move(shared)), generation_(generation) {}
  ~StreamImpl() override {
    // Once the answer has ended there is nothing to do: no turn of the loop.
    if (may_call_here() && (!session_->is_current(generation_) || session_->stream_done_ ||
                            session_->phase_ == Session::Phase::closed)) {
      return;
    }
    on_strand([](Session& s) { s.stream_dropped(); });
  }

  void respond(Response response) override {
    close_for_writes();
    here_or_on_strand([r = std::move(response)](Session& s) mutable { s.stream_respond(std::move(r)); });
  }
  void begin(http::status status, std::string content_type) override {
    here_or_on_strand([status, ct = std::move(content_type)](Session& s) { s.stream_begin(status, ct); });
  }
  bool write(std::string chunk, WriteDone done) override {
    bool done_at_once = false;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->closed) return false;
      if (shared_->queued > 0 && shared_->queued + chunk.size() > kMaxQueuedBytes) return false;
      shared_->queued += chunk.size();
      done_at_once = done && shared_->queued <= kDoneWhenQueuedBytes;
    }
    WriteDone at_once;
    if (done_at_once) std::swap(at_once, done);
    if (!chunk.empty() && may_call_here()) {
      // Only queued here: `done` is still called after the write, never from within.
      if (session_->is_current(generation_)) {
        session_->stream_write(std::move(chunk), std::move(done));
      } else if (done) {
        done(false);
      }
      if (at_once) at_once(true);
      return true;
    }
    // An empty chunk would end the body; there is nothing to send then.
    ++shared_->posted;
    net::post(session_->executor(), [s = session_, sh = shared_, g = generation_, c = std::move(chunk),
                                     d = std::move(done)]() mutable {
      --sh->posted;
      if (!s->is_current(g)) {
        if (d) d(false);
      } else if (c.empty()) {
        if (d) d(true);
      } else {
        s->stream_write(std::move(c), std::move(d));
      }
    });
    // With little queued the writer may go on at once: what it sends next
    // (often the end of the answer) then leaves in the same write. A write
    // that fails later cancels the stream instead.
    if (at_once) at_once(true);
    return true;
  }
  void finish() override {
    here_or_on_strand([](Session& s) { s.stream_finish(); });
  }
  void abort() override {
    close_for_writes();
    on_strand([](Session& s) { s.stream_abort(); });
  }
  void on_cancel(std::function<void()> callback) override {
    on_strand([cb = std::move(callback)](Session& s) mutable { s.stream_on_cancel(std::move(cb)); });
  }
  bool cancelled() const override { return shared_->cancelled; }

 private:
  template <class F>
  void on_strand(F f) {
    ++shared_->posted;
    net::post(session_->executor(),
              [s = session_, sh = shared_, g = generation_, f = std::move(f)]() mutable {
                --sh->posted;
                if (s->is_current(g)) f(*s);
              });
  }
  // A call made on the connection's own thread, with none of this
  // stream's calls still on their way, may be done at once: in order, and
  // a turn of the loop sooner. Only calls that do no more than queue bytes
  // go this way; abort and on_cancel may call the handler back, so they
  // always wait for the loop.
  bool may_call_here() { return shared_->posted == 0 && session_->on_own_thread(); }
  template <class F>
  void here_or_on_strand(F f) {
    if (!may_call_here()) return on_strand(std::move(f));
    if (session_->is_current(generation_)) f(*session_);
  }
  void close_for_writes() {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
  }
  std::shared_ptr<Session> session_;
  std::shared_ptr<StreamShared> shared_;
  std::uint64_t generation_;
};

void Session::start_stream(const StreamHandler& handler, Request request) {
  reset_stream_state();
  phase_ = Phase::streaming;
  stream_state_ = StreamState::pending;
  shared_ = std::make_shared<StreamShared>();
  ++generation_;
  // The head has been read; the stream may take longer than any read timeout.
  stream_.expires_never();
  watch();
  auto out = std::make_shared<StreamImpl>(shared_from_this(), shared_, generation_);
  try {
    handler(std::move(request), out);
  } catch (const std::exception& e) {
    if (core_->log) core_->log->error("{} {} failed: {}", method_, path_, e.what());
    out->respond(Response::error(http::status::internal_server_error,
                                 "The gateway failed on this request; see api.log."));
  }
}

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

HttpServer::~HttpServer() {
  core_->stopping = true;
  beast::error_code ec;
  core_->acceptor.close(ec);
}

Result<void> HttpServer::listen(const std::string& host, unsigned short port) {
  std::string name = host;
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
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) {
      endpoint = entry.endpoint();
      break;
    }
  }
  auto& acceptor = core_->acceptor;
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
  core_->acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listening_socket, ec);
  if (ec) return Fail(ErrorKind::unavailable, "cannot use the inherited socket (" + ec.message() + ")");
  core_->arm(local_endpoint().address().to_string());
  return Ok();
}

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

bool HttpServer::stop(std::chrono::milliseconds timeout) {
  core_->stopping = true;
  net::post(core_->acceptor.get_executor(), [core = core_] {
    beast::error_code ec;
    core->acceptor.close(ec);
    core->retry_timer.cancel();
  });
  for (auto& session : core_->live_sessions()) {
    net::post(session->executor(), [session] { session->shutdown(); });
  }
  std::unique_lock lock(core_->mutex);
  if (core_->all_gone.wait_for(lock, timeout, [&] { return core_->sessions.empty(); })) return true;
  lock.unlock();
  // Stream handlers that did not let go in time: close their sockets.
  for (auto& session : core_->live_sessions()) {
    net::post(session->executor(), [session] { session->close(); });
  }
  return false;
}

}  // namespace qz::gateway
