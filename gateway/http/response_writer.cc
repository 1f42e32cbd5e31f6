// A connection writing its answers: whole ones, and streams as chunks from
// a queue whose pieces go out in gathered writes.
#include "http/server_parts.h"

namespace qz::gateway {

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

void Session::stream_respond(Response response) {
  if (stream_state_ != StreamState::pending || phase_ == Phase::closed) return;
  stream_state_ = StreamState::ended;
  stream_done_ = true;
  mark_closed();
  write_response(std::move(response));
}

void Session::stream_begin(http::status status, const std::string& content_type) {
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

void Session::stream_write(std::string chunk, ResponseStream::WriteDone done) {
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

void Session::stream_finish() {
  if (stream_state_ == StreamState::pending) stream_begin(http::status::ok, "text/plain; charset=utf-8");
  if (stream_state_ != StreamState::started || finishing_ || aborting_ || phase_ == Phase::closed) return;
  finishing_ = true;
  mark_closed();
  enqueue("0\r\n\r\n", {}, 0, true);
}

void Session::stream_abort() {
  if (stream_done_ || phase_ == Phase::closed) return;
  mark_closed();
  aborting_ = true;
  // What was queued still goes out; then the connection closes without
  // the terminating chunk.
  if (!writing_) close();
}

void Session::stream_on_cancel(std::function<void()> callback) {
  if (cancel_fired_) {
    callback();
  } else {
    cancel_callbacks_.push_back(std::move(callback));
  }
}

void Session::stream_dropped() {
  if (stream_done_ || phase_ == Phase::closed) return;
  if (stream_state_ == StreamState::pending) {
    if (core_->log) core_->log->error("{} {}: the handler ended without answering", method_, path_);
    stream_respond(Response::error(http::status::internal_server_error,
                                   "The gateway ended this request without an answer; see api.log."));
  } else if (!finishing_) {
    stream_abort();
  }
}

bool Session::on_own_thread() {
  const auto executor = stream_.get_executor();  // target() points into this copy
  const auto* loop = executor.target<net::io_context::executor_type>();
  return loop && loop->running_in_this_thread();
}

std::vector<std::pair<std::string, std::string>> Session::cors_headers() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (origin_allowed_) out.emplace_back("Access-Control-Allow-Origin", origin_);
  out.emplace_back("Vary", "Origin");
  return out;
}

void Session::write_response(Response response) {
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

void Session::on_answer_written(beast::error_code ec) {
  log_request(status_text_);
  if (ec) return close();
  after_answer();
}

void Session::mark_closed() {
  std::lock_guard lock(shared_->mutex);
  shared_->closed = true;
}

void Session::release(std::size_t bytes) {
  if (!shared_ || bytes == 0) return;
  std::lock_guard lock(shared_->mutex);
  shared_->queued -= std::min(shared_->queued, bytes);
}

void Session::fire_cancel() {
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

void Session::enqueue(std::string bytes, ResponseStream::WriteDone done, std::size_t counted, bool last) {
  queue_.push_back(Queued{std::move(bytes), std::move(done), counted, last});
  if (writing_) return;
  // The write starts on the loop's next turn, so that the pieces of calls
  // already waiting on this connection's executor (a stream's head and its
  // first chunk, say) go out with it.
  writing_ = true;
  net::post(executor(), [self = shared_from_this()] { self->write_next(); });
}

void Session::write_next() {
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

void Session::on_chunk_written(beast::error_code ec) {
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

void Session::fail_queue() {
  auto queue = std::move(queue_);
  queue_.clear();
  for (auto& item : queue) {
    release(item.counted);
    if (item.done) item.done(false);
  }
}

void Session::reset_stream_state() {
  shared_.reset();
  stream_done_ = finishing_ = aborting_ = cancel_fired_ = false;
  cancel_callbacks_.clear();
}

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

}  // namespace qz::gateway
