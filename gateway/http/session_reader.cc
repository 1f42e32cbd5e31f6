// A connection reading its requests: the head and body, bounded in size
// and time; the drain after a refusal; the watch for a client leaving.
#include "http/server_parts.h"

namespace qz::gateway {

void Session::shutdown() {
  keep_alive_ = false;
  if (phase_ == Phase::reading || phase_ == Phase::draining) return close();
  if (phase_ == Phase::streaming && !stream_done_) {
    fire_cancel();
    close();
  }
  // Phase::answering: the connection closes once the answer is written.
}

void Session::close() {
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

void Session::read_request() {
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

void Session::on_header(beast::error_code ec) {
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
    if (is_malformed(ec)) {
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

void Session::read_body() {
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

void Session::on_body(beast::error_code ec) {
  if (phase_ == Phase::closed) return;
  if (ec == http::error::body_limit) return refuse(http::status::payload_too_large, too_large_text());
  // A body the parser cannot read (a chunk size that is no hex number, or
  // too long for one) is told, not dropped; a client that left hears nothing.
  if (ec && is_malformed(ec)) {
    return refuse(http::status::bad_request, "The request body is not valid HTTP/1.1: " + ec.message() + ".");
  }
  if (ec) return close();
  handle();
}

bool Session::is_malformed(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::end_of_stream).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

std::string Session::too_large_text() const {
  return "The request body is larger than the limit of " + std::to_string(core_->options.body_limit / 1024) +
         " KiB; send a smaller body.";
}

void Session::read_meta() {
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

void Session::refuse(http::status status, std::string message) {
  keep_alive_ = false;
  write_response(Response::error(status, std::move(message)));
}

void Session::handle() {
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

  // A head that names its host twice, or not as a host and port, is
  // malformed: no rule below can tell which host was meant.
  if (head.count(http::field::host) > 1) {
    return refuse(http::status::bad_request, "The request has more than one Host header; send one.");
  }
  RequestHead facts;
  if (auto host = head.find(http::field::host); host != head.end()) {
    facts.host = std::string(host->value());
    if (!facts.host->empty() && host_header_name(*facts.host).empty()) {
      return refuse(http::status::bad_request,
                    "The Host header is not a host name or address with an optional port.");
    }
  }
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

void Session::after_answer() {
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

void Session::drain_and_close() {
  phase_ = Phase::draining;
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.expires_after(kDrainTimeout);
  drain();
}

void Session::drain() {
  stream_.async_read_some(buffer_.prepare(64 * 1024),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->drained_ += n;
                            if (ec || self->drained_ > kMaxDrainBytes || self->phase_ == Phase::closed) {
                              return self->close();
                            }
                            self->drain();
                          });
}

void Session::watch() {
  if (watching_ || phase_ == Phase::closed) return;
  watching_ = true;
  stream_.socket().async_read_some(
      buffer_.prepare(4096),
      [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->on_watch(ec, n); });
}

void Session::on_watch(beast::error_code ec, std::size_t n) {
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

void Session::log_request(const std::string& status) {
  if (!core_->log) return;
  auto ms = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started_)
                .count() /
            1000.0;
  std::string_view path = path_;
  if (path.size() > kMaxLoggedPath) path = path.substr(0, kMaxLoggedPath);
  std::string_view origin = has_origin_ ? std::string_view(origin_) : std::string_view("-");
  if (origin.size() > kMaxLoggedOrigin) origin = origin.substr(0, kMaxLoggedOrigin);
  core_->log->info("{} {} {} {:.1f}ms origin={} key={}", method_, path, status, ms, origin, key_);
}

}  // namespace qz::gateway
