// Asynchronous HTTP/1.1 client for talking to upstream AI providers.
//
// Every call runs on its own strand of an event loop (the one of the thread
// that starts it, when the client serves several), reports exactly
// once through its done callback, and never throws: failures are values that
// say whether anything of the body had already been handed to the caller,
// because a caller may retry elsewhere only before that point.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace qz::gateway {

struct UpstreamUrl {
  bool tls = false;
  std::string host;    // without brackets for IPv6 literals
  std::string port;    // always set, defaulted from the scheme
  std::string target;  // origin-form path and query, at least "/"

  // What parse_http_url (url.h) accepts, as a call needs it; the fragment
  // is dropped.
  static std::optional<UpstreamUrl> parse(std::string_view url);
  std::string authority() const;  // host[:port] as sent in Host
};

struct UpstreamRequest {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // What the answer is (for messages, e.g. "model list") and the largest
  // one fetch() buffers; 0: the client's max_buffered_body.
  std::string answer_name = "answer";
  std::size_t max_body = 0;
  // The whole call; 0: the client's timeouts.total. A chat passes what is
  // left of its own deadline.
  std::chrono::milliseconds total_timeout{0};
};

// "8 MiB" for whole MiB, bytes otherwise: limits as people set them.
std::string size_text(std::size_t bytes);

enum class UpstreamFailureKind {
  bad_url,
  resolve_failed,
  refused,
  timed_out,
  tls_failed,
  http_status,
  broken,     // the connection or the message broke off
  too_large,  // a buffered body beyond the limit
  cancelled,
};

std::string_view to_string(UpstreamFailureKind kind);

struct UpstreamFailure {
  UpstreamFailureKind kind = UpstreamFailureKind::broken;
  // Streams: true once any byte of a 2xx body was handed to the caller.
  // Fetches: true once the response head had arrived.
  bool after_first_byte = false;
  int http_status = 0;      // for http_status
  std::string message;      // for people; never holds request headers
  std::string body;         // start of an error answer's body, for its message
  std::string retry_after;  // an error answer's Retry-After, for the client
};

struct UpstreamTimeouts {
  std::chrono::milliseconds connect{10'000};      // resolve, connect, TLS
  std::chrono::milliseconds first_byte{300'000};  // request sent until head
  std::chrono::milliseconds idle{120'000};        // between body reads
  // The whole call, however its bytes trickle in: an upstream dripping a
  // byte at a time would otherwise restart the idle timer forever.
  std::chrono::milliseconds total{600'000};
};

struct ProxySettings {
  std::string http_proxy;  // http://[user:pass@]host:port
  std::string https_proxy;
  std::string no_proxy;  // comma-separated hosts, domains, "*"
  // The variables they came from, to name in messages.
  std::string http_proxy_variable = "http_proxy";
  std::string https_proxy_variable = "https_proxy";

  // Reads https_proxy/HTTPS_PROXY, http_proxy/HTTP_PROXY, no_proxy/NO_PROXY.
  static ProxySettings from_environment();
  // The proxy URL to use for a target, or "" to connect directly. Loopback
  // targets always go direct.
  std::string proxy_for(const UpstreamUrl& target) const;
  // For each proxy variable that is set but cannot be used, a message that
  // names the variable and says why; never the value, which may hold a
  // password.
  std::vector<std::string> problems() const;
};

// Why a proxy URL cannot be used ("" when it can): only http:// proxies,
// with an optional user:password, are spoken to. Never quotes the URL.
std::string proxy_url_problem(std::string_view url);

struct UpstreamClientOptions {
  UpstreamTimeouts timeouts;
  ProxySettings proxy;
  std::string extra_ca_file;  // PEM, trusted besides the system store
  std::size_t max_buffered_body = 8 * 1024 * 1024;
  std::size_t max_idle_connections_per_host = 64;
};

struct UpstreamResponse {
  int status = 0;
  std::string body;
  std::string retry_after;  // Retry-After, when sent
};

// A fetched answer whose status is not 2xx, as the failure it is; its body
// and Retry-After go with it.
UpstreamFailure status_failure(UpstreamResponse response);

// Handle of a call in flight; cancel() may be called from any thread and at
// any time, also after the call has finished.
class UpstreamCall {
 public:
  virtual ~UpstreamCall() = default;
  virtual void cancel() = 0;
};

class UpstreamClient {
 public:
  // A body piece is valid until `next` is called; the client reads no more
  // until then, which keeps a slow consumer from piling up memory.
  using ChunkFn = std::function<void(std::string_view piece, std::function<void()> next)>;
  using DoneFn = std::function<void(std::optional<UpstreamFailure>)>;
  using FetchFn = std::function<void(std::optional<UpstreamFailure>, UpstreamResponse)>;

  UpstreamClient(boost::asio::any_io_executor executor, UpstreamClientOptions options);
  // One event loop per thread: a call started on a thread that runs one of
  // these loops stays on it, with that loop's own idle connections; a call
  // from any other thread runs on the first. Each loop must be run by
  // exactly one thread: a call's handlers are ordered by that alone.
  UpstreamClient(const std::vector<boost::asio::io_context*>& loops, UpstreamClientOptions options);
  ~UpstreamClient();
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  // Buffers the whole body (up to max_buffered_body). Any status is a
  // response, not a failure; the caller judges it.
  std::shared_ptr<UpstreamCall> fetch(UpstreamRequest request, FetchFn done);

  // Streams a 2xx body through on_chunk; a non-2xx status is an http_status
  // failure before the first byte.
  std::shared_ptr<UpstreamCall> stream(UpstreamRequest request, ChunkFn on_chunk, DoneFn done);

  const UpstreamClientOptions& options() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qz::gateway
