#include "providers/upstream_client.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/container/small_vector.hpp>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "base/net/url.h"
#include "common/result.h"
#include "common/text.h"
#include "providers/request_head.h"

namespace qz::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

namespace {

// Nothing is rounded: 30000 ms gives "30 s", while 1500 ms stays "1500 ms".
std::string seconds_text(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " s";
  return std::to_string(wait.count()) + " ms";
}

// One read of a body fills at most this much, so it is also the largest piece a streaming consumer
// gets at once.
constexpr std::size_t kRelayBufferSize = 16 * 1024;
// A connection's reads take up to this much at once, so that a small answer
// arrives in one read rather than in pieces of beast's smallest read (512).
constexpr std::size_t kConnectionReadBytes = 4 * 1024;
// How much of a failed stream's body is kept for the report; reading stops when another piece
// would pass it.
constexpr std::size_t kErrorBodyLimit = 16 * 1024;
// The age at which an idle connection is no longer reused. It is checked when take_idle() looks
// for a connection; no timer closes them in between.
constexpr std::chrono::seconds kPoolIdleLimit{20};
// Interim answers allowed before the final one; a server sends one or two.
constexpr unsigned kMaxInterimAnswers = 8;

// With an error code, make_address() does not throw on bad text, so a plain host name just gives
// false.
bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

bool is_loopback_host(const std::string& host) {
  const std::string h = lower(host);
  // ".localhost" has 10 characters, so a name needs at least one more in front: "app.localhost"
  // passes, ".localhost" alone does not.
  if (h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"))) return true;
  error_code ec;
  const auto addr = asio::ip::make_address(h, ec);
  return !ec && addr.is_loopback();
}

// The value of the first of two variables that is set, and its name.
std::pair<std::string, std::string> env_first(const char* a, const char* b) {
  // An empty variable counts as unset, so the second is tried. With neither set, the value is
  // empty and the name is the first one's.
  if (const char* v = std::getenv(a); v && *v) return {v, a};
  if (const char* v = std::getenv(b); v && *v) return {v, b};
  return {{}, a};
}

std::string base64(std::string_view in) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock()
  // writes but does not count. Four bytes in need 4 * ((4 + 2) / 3) + 1 = 9; the call returns 8,
  // and the resize below drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A proxy URL: scheme http only (what every proxy variable in practice
// holds), optional user:password for Basic proxy authentication.
struct ProxyTarget {
  // authorization is the whole header value, starting with "Basic ", or empty when the URL holds
  // no credentials.
  std::string host, port, authorization;
};

// What a proxy URL's scheme is, for saying which kind was set; only
// letters, digits and "+-." (as a scheme may hold), so that nothing of the
// rest of the value can be quoted with it.
std::string proxy_scheme(std::string_view url) {
  const auto end = url.find("://");
  // An empty result means there is no scheme that may be quoted; parse_proxy() then words its
  // message without one.
  if (end == std::string_view::npos || end == 0 || end > 16) return {};
  for (const char c : url.substr(0, end)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return lower(url.substr(0, end));
}

Result<ProxyTarget> parse_proxy(std::string_view url) {
  const std::string full =
      url.find("://") == std::string_view::npos ? "http://" + std::string(url) : std::string(url);
  if (!lower(full.substr(0, 7)).starts_with("http://")) {
    const std::string scheme = proxy_scheme(full);
    return Fail(ErrorKind::invalid, (scheme.empty() ? std::string("it is not an http:// URL")
                                                    : "its scheme is " + scheme + "://") +
                                        ", and the gateway speaks only to http:// proxies");
  }
  std::string_view rest = std::string_view(full).substr(7);
  // A path has no meaning for a proxy and is cut off; the parse below gets a plain "/" in its
  // place.
  rest = rest.substr(0, rest.find('/'));
  ProxyTarget out;
  // The last '@' splits the two, so a password may hold one itself: "me:a@b@proxy:3128" gives the
  // credentials "me:a@b" and the host "proxy:3128".
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    out.authorization = "Basic " + base64(rest.substr(0, at));
    rest = rest.substr(at + 1);
  }
  auto parsed = UpstreamUrl::parse("http://" + std::string(rest) + "/");
  // The message does not quote the value, since that could hold a password.
  if (!parsed) return Fail(ErrorKind::invalid, "its host and port cannot be read (use http://host:port)");
  out.host = parsed->host;
  out.port = parsed->port;
  return out;
}

bool tls_verification_error(const error_code& ec) {
  // True for any error of OpenSSL or of asio's TLS stream, not just for a rejected certificate.
  return ec.category() == asio::error::get_ssl_category() ||
         ec.category() == asio::ssl::error::get_stream_category();
}

}  // namespace

// fetch() hands over any final HTTP status as a response without a failure. This turns such a
// response into the kind of failure that a stream gets from error_status().
UpstreamFailure status_failure(UpstreamResponse response) {
  UpstreamFailure f;
  f.kind = UpstreamFailureKind::http_status;
  f.http_status = response.status;
  f.message = "upstream answered HTTP " + std::to_string(response.status);
  f.body = std::move(response.body);
  f.retry_after = std::move(response.retry_after);
  return f;
}

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // Only exact multiples are shortened: 2097152 gives "2 MiB", 1500000 gives "1500000 bytes".
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string_view to_string(UpstreamFailureKind kind) {
  switch (kind) {
    case UpstreamFailureKind::bad_url:
      return "bad_url";
    case UpstreamFailureKind::resolve_failed:
      return "resolve_failed";
    case UpstreamFailureKind::refused:
      return "refused";
    case UpstreamFailureKind::timed_out:
      return "timed_out";
    case UpstreamFailureKind::tls_failed:
      return "tls_failed";
    case UpstreamFailureKind::http_status:
      return "http_status";
    case UpstreamFailureKind::broken:
      return "broken";
    case UpstreamFailureKind::too_large:
      return "too_large";
    case UpstreamFailureKind::cancelled:
      return "cancelled";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so that compilers
  // can warn when a new kind is not handled here.
  return "unknown";
}

std::optional<UpstreamUrl> UpstreamUrl::parse(std::string_view url) {
  auto parsed = parse_http_url(url);
  if (!parsed || !parsed->exact) return std::nullopt;
  // The port is kept as text, which is how the resolver and authority() take it.
  return UpstreamUrl{parsed->tls(), parsed->host, std::to_string(parsed->port), parsed->target()};
}

std::string UpstreamUrl::authority() const {
  // An IPv6 address holds colons itself and needs brackets before a port can follow: "::1" on port
  // 8080 gives "[::1]:8080". The scheme's default port is left out, so https on 443 gives the host
  // alone.
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const bool default_port = (tls && port == "443") || (!tls && port == "80");
  return default_port ? h : h + ":" + port;
}

ProxySettings ProxySettings::from_environment() {
  ProxySettings p;
  // The name of the variable is kept beside its value, so that problems() and start() can say
  // which one to correct.
  std::tie(p.http_proxy, p.http_proxy_variable) = env_first("http_proxy", "HTTP_PROXY");
  std::tie(p.https_proxy, p.https_proxy_variable) = env_first("https_proxy", "HTTPS_PROXY");
  p.no_proxy = env_first("no_proxy", "NO_PROXY").first;
  return p;
}

// An empty result means that the URL can be used.
std::string proxy_url_problem(std::string_view url) {
  auto parsed = parse_proxy(url);
  return parsed ? std::string() : parsed.error().message;
}

std::vector<std::string> ProxySettings::problems() const {
  std::vector<std::string> out;
  for (const auto* variable : {&http_proxy_variable, &https_proxy_variable}) {
    const std::string& url = variable == &http_proxy_variable ? http_proxy : https_proxy;
    // A proxy that is not set is no problem; calls then go direct.
    if (url.empty()) continue;
    if (auto why = proxy_url_problem(url); !why.empty())
      out.push_back("the proxy in " + *variable + " cannot be used: " + why);
  }
  return out;
}

// An empty result means a direct connection. The target's scheme picks the proxy, loopback hosts
// go direct whatever is set, and then the no_proxy entries are tried until one matches.
std::string ProxySettings::proxy_for(const UpstreamUrl& target) const {
  const std::string& proxy = target.tls ? https_proxy : http_proxy;
  if (proxy.empty() || is_loopback_host(target.host)) return {};
  const std::string host = lower(target.host);
  std::string_view list = no_proxy;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string entry = lower(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    // An entry of blanks alone ends up empty: this erase removes it whole, and in the next one
    // npos + 1 wraps to 0.
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry.empty()) continue;
    if (entry == "*") return {};
    // A single colon starts a port, which is dropped: "example.com:443" becomes "example.com".
    // Several colons mean a bare IPv6 address, which is kept whole.
    if (entry.front() != '[')
      entry = entry.substr(0, entry.find(':') == entry.rfind(':') ? entry.find(':') : std::string::npos);
    // "example.com", ".example.com" and "*.example.com" all come to the same entry.
    if (entry.front() == '.') entry.erase(0, 1);
    if (entry.front() == '*' && entry.size() > 1 && entry[1] == '.') entry.erase(0, 2);
    // The added dot keeps the match to whole labels: "example.com" covers "api.example.com" but
    // not "myexample.com".
    if (host == entry || (host.size() > entry.size() && host.ends_with("." + entry))) return {};
  }
  return proxy;
}

// --- connections and their pool ----------------------------------------------

namespace {

// A provider's calls use its URL over and over, and parsing it was a tenth
// of a call's own work: the last few parsed on this thread are kept.
std::optional<UpstreamUrl> parse_upstream_url(std::string_view text) {
  struct Parsed {
    std::string text;
    UpstreamUrl url;
  };
  // Being per thread, the slots need no lock. They are filled in a ring, so a ninth URL replaces
  // the one stored first; a hit does not change that order.
  thread_local std::array<Parsed, 8> recent;
  thread_local std::size_t next = 0;
  for (const auto& entry : recent) {
    // An unfilled slot has an empty text, which must not match an empty URL.
    if (!entry.text.empty() && entry.text == text) return entry.url;
  }
  auto url = UpstreamUrl::parse(text);
  // Failures are not stored, so a bad URL is parsed again on each call.
  if (url) {
    recent[next] = Parsed{std::string(text), *url};
    next = (next + 1) % recent.size();
  }
  return url;
}

// One TCP connection, plain or under TLS: exactly one of plain and secure is set, depending on
// whether a context is given. The buffer belongs to the connection because a read may take in more
// bytes than the parser uses, and the next read has to start with those.
struct Connection {
  Connection(asio::any_io_executor strand, ssl::context* ctx) {
    buffer.reserve(kConnectionReadBytes);
    if (ctx) {
      secure.emplace(strand, *ctx);
    } else {
      plain.emplace(strand);
    }
  }
  // Timeouts and the socket sit in the TCP stream in both cases, so connecting, expiry and closing
  // go through here and need not know about TLS.
  beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }
  asio::any_io_executor executor() { return lowest().get_executor(); }

  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer;
  std::chrono::steady_clock::time_point idle_since;
};

}  // namespace

// Held by the client and by each call through a shared_ptr, so that a running call can outlive the
// client. There must be at least one loop, as current_loop() falls back on the first.
struct UpstreamClient::State {
  // An event loop with its own pool of idle connections: a call runs on the
  // loop of the thread that starts it and reuses only that loop's
  // connections, so its completions never have to wake another thread.
  struct Loop {
    asio::any_io_executor executor;
    asio::io_context* context = nullptr;  // null: the only loop
    std::mutex pool_mutex;
    // The key is a call's pool_key_. Within a list, the connection given back last is at the end.
    std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> idle;
  };

  State(std::vector<std::pair<asio::any_io_executor, asio::io_context*>> loop_list,
        UpstreamClientOptions opts)
      : options(std::move(opts)), tls_context(ssl::context::tls_client) {
    for (auto& [executor, context] : loop_list) {
      // Loops are held by pointer because a mutex cannot be moved and calls keep a reference to
      // their loop.
      loops.push_back(std::make_unique<Loop>());
      loops.back()->executor = std::move(executor);
      loops.back()->context = context;
    }
    error_code ec;
    tls_context.set_default_verify_paths(ec);
    // The error is kept rather than thrown: start() fails https calls with it, while plain http
    // calls go on working.
    if (ec) tls_init_error = "cannot load the system certificate store: " + ec.message();
    if (!options.extra_ca_file.empty()) {
      // These certificates are added to the system's, not put in their place.
      tls_context.load_verify_file(options.extra_ca_file, ec);
      if (ec) tls_init_error = "cannot load CA file " + options.extra_ca_file + ": " + ec.message();
    }
    // Without this, a client handshake would go through even when the certificate cannot be
    // verified.
    tls_context.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tls_context.native_handle(), TLS1_2_VERSION);
  }

  // The loop this thread runs, else the first.
  Loop& current_loop() {
    for (auto& loop : loops) {
      // A loop given only as an executor has no context to ask, so it is reached through the
      // fallback below.
      if (loop->context && loop->context->get_executor().running_in_this_thread()) return *loop;
    }
    return *loops.front();
  }

  std::unique_ptr<Connection> take_idle(Loop& loop, const std::string& key) {
    std::lock_guard lock(loop.pool_mutex);
    auto it = loop.idle.find(key);
    if (it == loop.idle.end()) return nullptr;
    const auto now = std::chrono::steady_clock::now();
    while (!it->second.empty()) {
      // The newest is tried first. If even that one is too old, so are those before it in the
      // list, and the loop clears them out on its way to returning null.
      auto conn = std::move(it->second.back());
      it->second.pop_back();
      if (now - conn->idle_since < kPoolIdleLimit) return conn;
      // Too old: the peer has likely closed it. Close on its own strand.
      auto* raw = conn.release();
      asio::post(raw->executor(), [raw] {
        error_code ignored;
        raw->lowest().socket().close(ignored);
        delete raw;
      });
    }
    return nullptr;
  }

  void give_back(Loop& loop, const std::string& key, std::unique_ptr<Connection> conn) {
    conn->idle_since = std::chrono::steady_clock::now();
    // The finished call's expiry must not stay on the connection; the next call sets its own
    // before it writes.
    conn->lowest().expires_never();
    std::lock_guard lock(loop.pool_mutex);
    auto& list = loop.idle[key];
    if (list.size() >= options.max_idle_connections_per_host) return;  // closes it
    list.push_back(std::move(conn));
  }

  std::vector<std::unique_ptr<Loop>> loops;
  UpstreamClientOptions options;
  ssl::context tls_context;
  std::string tls_init_error;
};

// --- one call -----------------------------------------------------------------

namespace {

// One request, from start() to its done callback. The handlers hold shared_from_this(), which
// keeps the call alive while an operation is pending and means that a shared_ptr must own it
// before start() runs. What a pending operation refers to, such as request_head_, parser_ and
// buffer_, is a member for the same reason.
class Call final : public UpstreamCall, public std::enable_shared_from_this<Call> {
 public:
  Call(std::shared_ptr<UpstreamClient::State> state, UpstreamRequest request, bool streaming,
       UpstreamClient::ChunkFn on_chunk, UpstreamClient::DoneFn on_done, UpstreamClient::FetchFn on_fetch)
      : state_(std::move(state)),
        request_(std::move(request)),
        streaming_(streaming),
        on_chunk_(std::move(on_chunk)),
        on_done_(std::move(on_done)),
        on_fetch_(std::move(on_fetch)),
        loop_(state_->current_loop()),
        resolver_(loop_.executor),
        resolve_timer_(loop_.executor),
        total_(request_.total_timeout.count() > 0 ? request_.total_timeout : state_->options.timeouts.total),
        deadline_(std::chrono::steady_clock::now() + total_) {}

  // Settles the URL, the proxy, the pool key and the strand before any I/O. Each path that fails
  // here sets strand_ first, since fail_soon() posts to it.
  void start() {
    auto url = parse_upstream_url(request_.url);
    if (!url) {
      strand_ = call_executor();
      return fail_soon(UpstreamFailureKind::bad_url,
                       "not an http or https URL: " + without_user_info(request_.url));
    }
    url_ = std::move(*url);
    if (url_.tls && !state_->tls_init_error.empty()) {
      strand_ = call_executor();
      return fail_soon(UpstreamFailureKind::tls_failed, state_->tls_init_error);
    }
    const auto& proxy = state_->options.proxy;
    const std::string proxy_url = proxy.proxy_for(url_);
    if (!proxy_url.empty()) {
      auto parsed = parse_proxy(proxy_url);
      if (!parsed) {
        strand_ = call_executor();
        return fail_soon(UpstreamFailureKind::bad_url,
                         "the proxy in " +
                             (url_.tls ? proxy.https_proxy_variable : proxy.http_proxy_variable) +
                             " cannot be used: " + parsed.error().message);
      }
      proxy_ = std::move(*parsed);
    }
    pool_key_ = std::string(url_.tls ? "https://" : "http://") + url_.authority() + "|" + proxy_url;
    conn_ = state_->take_idle(loop_, pool_key_);
    reused_ = conn_ != nullptr;
    if (conn_) {
      // A pooled connection stays bound to the executor it was made with, so the call takes over
      // that one for its own handlers.
      strand_ = conn_->executor();
    } else {
      strand_ = call_executor();
      conn_ = new_connection();
    }
    // On the loop's own thread this may run begin() at once, sparing a turn of the loop.
    asio::dispatch(strand_, [self = shared_from_this()] { self->begin(); });
  }

  // A loop of its own is run by one thread, which orders the call's
  // handlers already; a loop given as an executor may have several.
  asio::any_io_executor call_executor() const {
    if (loop_.context) return loop_.context->get_executor();
    // A strand over the loop's own executor fits inside the executor
    // handle: no shared copy per call, whose fence-ordered count the
    // thread sanitizer cannot follow.
    if (const auto* inner = loop_.executor.target<asio::io_context::executor_type>()) {
      return asio::make_strand(*inner);
    }
    return asio::make_strand(loop_.executor);
  }

  // May be called from another thread, as the work is posted to the strand. It does not wait: the
  // done callback reports the cancellation later, and a call that has already finished is left
  // alone.
  void cancel() override {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->finished_) return;
      // Set before the socket is closed, so that the handler of the aborted operation finds it and
      // reports a cancellation rather than a broken connection.
      self->cancelled_ = true;
      self->resolver_.cancel();
      self->resolve_timer_.cancel();
      if (self->conn_) {
        error_code ignored;
        self->conn_->lowest().socket().cancel(ignored);
        self->conn_->lowest().socket().close(ignored);
      }
      // While the consumer holds a piece, no read is pending that could come back with an error,
      // so the call has to be ended here.
      if (self->waiting_for_consumer_) self->fail(UpstreamFailureKind::cancelled, "cancelled");
    });
  }

 private:
  // The stream's own executor must be the call's strand: its timeout
  // handlers touch the socket too.
  std::unique_ptr<Connection> new_connection() {
    return std::make_unique<Connection>(strand_, url_.tls ? &state_->tls_context : nullptr);
  }

  void fail_soon(UpstreamFailureKind kind, std::string message) {
    // Posted rather than called, so that the done callback does not run from inside start().
    asio::post(strand_, [self = shared_from_this(), kind, message = std::move(message)]() mutable {
      self->fail(kind, std::move(message));
    });
  }

  // The I/O handlers ask this before they look at their error code. A step that had succeeded just
  // before the cancellation is therefore dropped too.
  bool stop_if_cancelled() {
    if (!cancelled_) return false;
    fail(UpstreamFailureKind::cancelled, "cancelled");
    return true;
  }

  void begin() {
    if (stop_if_cancelled()) return;
    // A pooled connection is already connected and, for https, past its handshake.
    if (reused_) return send_request();
    // With a proxy only the proxy's name is resolved here; the upstream's name travels in the
    // request or the CONNECT.
    const std::string& host = proxy_ ? proxy_->host : url_.host;
    const std::string& port = proxy_ ? proxy_->port : url_.port;
    // The resolver has no timeout of its own, so this timer cancels it. Resolving, connecting and
    // the TLS handshake each get the full connect timeout: at 5 s, the three may take up to 15 s
    // together.
    resolve_timer_.expires_after(state_->options.timeouts.connect);
    resolve_timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](error_code ec) {
      // A cancelled timer arrives here with an error and must not touch the resolver.
      if (!ec) {
        self->resolve_timed_out_ = true;
        self->resolver_.cancel();
      }
    }));
    resolver_.async_resolve(
        host, port,
        asio::bind_executor(
            strand_, [self = shared_from_this(), host](error_code ec, tcp::resolver::results_type results) {
              self->resolve_timer_.cancel();
              if (self->stop_if_cancelled()) return;
              // A resolver cancelled by the timer reports an ordinary error, so the flag is tested
              // before ec to tell a timeout from a failed lookup.
              if (self->resolve_timed_out_)
                return self->fail(UpstreamFailureKind::timed_out, "timed out resolving " + host);
              if (ec)
                return self->fail(UpstreamFailureKind::resolve_failed,
                                  "cannot resolve " + host + ": " + ec.message());
              self->connect(results);
            }));
  }

  void connect(const tcp::resolver::results_type& results) {
    auto& stream = conn_->lowest();
    // One expiry covers all the resolved addresses, which are tried in turn. open_tunnel() sets no
    // new one, so the exchange with the proxy has to fit in the same time.
    stream.expires_after(state_->options.timeouts.connect);
    stream.async_connect(
        results,
        asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, const tcp::endpoint&) {
          if (self->stop_if_cancelled()) return;
          const std::string where = self->proxy_ ? "proxy " + self->proxy_->host + ":" + self->proxy_->port
                                                 : self->url_.host + ":" + self->url_.port;
          if (ec == beast::error::timeout)
            return self->fail(UpstreamFailureKind::timed_out, "timed out connecting to " + where);
          if (ec)
            return self->fail(UpstreamFailureKind::refused,
                              "cannot connect to " + where + ": " + ec.message());
          // Only https needs a tunnel; a plain request is addressed to the proxy itself, in
          // absolute form.
          if (self->proxy_ && self->url_.tls) return self->open_tunnel();
          self->after_connect();
        }));
  }

  // Asks the proxy for a raw connection to the upstream, over which the TLS handshake then runs.
  // CONNECT needs the port even when it is the default, as in "api.example.com:443", so
  // authority(), which would leave it out, cannot be used.
  void open_tunnel() {
    tunnel_request_ = {http::verb::connect,
                       url_.host.find(':') != std::string::npos ? "[" + url_.host + "]:" + url_.port
                                                                : url_.host + ":" + url_.port,
                       11};
    tunnel_request_.set(http::field::host, tunnel_request_.target());
    if (!proxy_->authorization.empty())
      tunnel_request_.set(http::field::proxy_authorization, proxy_->authorization);
    http::async_write(conn_->lowest(), tunnel_request_,
                      asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t) {
                        if (self->stop_if_cancelled()) return;
                        if (ec) return self->fail_io(ec, "proxy");
                        self->tunnel_parser_.emplace();
                        self->tunnel_parser_->skip(true);  // a CONNECT answer has no body
                        http::async_read_header(
                            self->conn_->lowest(), self->conn_->buffer, *self->tunnel_parser_,
                            asio::bind_executor(self->strand_, [self](error_code ec2, std::size_t) {
                              if (self->stop_if_cancelled()) return;
                              if (ec2) return self->fail_io(ec2, "proxy");
                              const unsigned status = self->tunnel_parser_->get().result_int();
                              // Any 2xx opens the tunnel. Other answers, such as 407 for missing
                              // credentials, end the call as refused.
                              if (status / 100 != 2) {
                                return self->fail(
                                    UpstreamFailureKind::refused,
                                    "proxy refused the tunnel with HTTP " + std::to_string(status));
                              }
                              self->after_connect();
                            }));
                      }));
  }

  void after_connect() {
    if (!url_.tls) {
      // Plain requests are first written at once (see send_request).
      error_code ignored;
      // The flag stays with the socket, so a later call on the pooled connection finds it set and
      // also writes at once.
      conn_->plain->socket().non_blocking(true, ignored);
      return send_request();
    }
    auto& tls = *conn_->secure;
    // The server name extension takes DNS names only, so it is left out for an address.
    if (!is_ip_literal(url_.host) && !SSL_set_tlsext_host_name(tls.native_handle(), url_.host.c_str())) {
      return fail(UpstreamFailureKind::tls_failed, "cannot set TLS server name");
    }
    // The certificate is checked against the upstream's name even behind a proxy, which only
    // carries the tunnel's bytes.
    tls.set_verify_callback(ssl::host_name_verification(url_.host));
    conn_->lowest().expires_after(state_->options.timeouts.connect);
    tls.async_handshake(ssl::stream_base::client,
                        asio::bind_executor(strand_, [self = shared_from_this()](error_code ec) {
                          if (self->stop_if_cancelled()) return;
                          if (ec == beast::error::timeout)
                            return self->fail(UpstreamFailureKind::timed_out,
                                              "timed out in the TLS handshake with " + self->url_.host);
                          if (ec) {
                            std::string why = ec.message();
                            const long verify = SSL_get_verify_result(self->conn_->secure->native_handle());
                            // OpenSSL's verify result says what is wrong with the certificate,
                            // such as its having expired, where the handshake error only says that
                            // verification failed.
                            if (verify != X509_V_OK) why = X509_verify_cert_error_string(verify);
                            return self->fail(UpstreamFailureKind::tls_failed,
                                              "TLS handshake with " + self->url_.host + " failed: " + why);
                          }
                          self->send_request();
                        }));
  }

  void send_request() {
    const bool absolute_form = proxy_ && !url_.tls;
    const std::string authority = url_.authority();
    const std::string target = absolute_form ? "http://" + authority + url_.target : url_.target;
    boost::container::small_vector<HeadField, 8> fields;
    fields.emplace_back("Host", authority);
    fields.emplace_back("User-Agent", "qz-arvex-gateway");
    // For https these credentials went with the CONNECT; adding them here would send them through
    // the tunnel to the upstream.
    if (absolute_form && !proxy_->authorization.empty()) {
      fields.emplace_back("Proxy-Authorization", proxy_->authorization);
    }
    for (const auto& [name, value] : request_.headers) fields.emplace_back(name, value);
    request_head_ = request_head(request_.method, target, fields, request_.body.size());

    // Covers both sending the request and waiting for the answer's header, as read_head() sets no
    // new expiry. A slow upload or an interim answer uses up part of the same wait.
    conn_->lowest().expires_after(within_deadline(state_->options.timeouts.first_byte));
    std::size_t sent = 0;
    if (conn_->plain && conn_->plain->socket().non_blocking()) {
      // As far as the socket takes it now: the answer's read then starts
      // without a turn of the loop in between.
      error_code ec;
      sent = asio::write(conn_->plain->socket(), request_buffers(), ec);
      // These two codes only mean that the socket is full for now. Success and real errors both go
      // on to on_request_sent().
      if (ec != asio::error::would_block && ec != asio::error::try_again) return on_request_sent(ec);
    }
    // Skips what was already written. With a head of 300 bytes, a body of 100000 and 65536 sent,
    // the head and 65236 bytes of the body are passed over and 34764 are left.
    beast::buffers_suffix<RequestBuffers> rest(request_buffers());
    rest.consume(sent);
    // rest may be a local: async_write() copies the buffer sequence, while the bytes stay in the
    // call's own members.
    with_stream([this, &rest](auto& s) {
      asio::async_write(s, rest,
                        asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t) {
                          self->on_request_sent(ec);
                        }));
    });
  }

  // The head and the body, which the call holds until the answer.
  using RequestBuffers = std::array<asio::const_buffer, 2>;
  // These are views, not copies, so request_head_ and the body must stay unchanged until the write
  // has ended.
  RequestBuffers request_buffers() const {
    return {asio::buffer(request_head_), asio::buffer(request_.body)};
  }

  void on_request_sent(error_code ec) {
    if (stop_if_cancelled()) return;
    if (ec) return retry_or_fail(ec);
    read_head();
  }

  void read_head() {
    // A beast parser reads a single message, so each interim answer and each retry needs a new
    // one.
    parser_.emplace();
    parser_->body_limit(boost::none);  // limits are enforced per mode below
    parser_->header_limit(64 * 1024);
    with_stream([this](auto& s) {
      http::async_read_header(
          s, conn_->buffer, *parser_,
          asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t) {
            if (self->stop_if_cancelled()) return;
            if (ec) return self->retry_or_fail(ec);
            self->status_ = self->parser_->get().result_int();
            if (self->status_ / 100 == 1) return self->after_interim();
            // Copied out, since the value is a view into the parser, and cut to 64 characters.
            if (const auto it = self->parser_->get().find(http::field::retry_after);
                it != self->parser_->get().end()) {
              self->retry_after_ = std::string(it->value().substr(0, 64));
            }
            self->success_status_ = self->status_ / 100 == 2;
            if (!self->streaming_) self->delivered_ = true;  // the answer has begun
            // An answer without a body, such as a 204, is finished with its header, and there is
            // nothing left to read.
            if (self->parser_->is_done()) return self->complete();
            self->read_body();
          }));
    });
  }

  // An interim answer (100 Continue, 103 Early Hints) comes before the real
  // one on the same connection: taken as final, it would leave the real
  // answer unread for whichever call used the connection next.
  void after_interim() {
    // A 101 is no interim answer: what follows it would no longer be HTTP.
    if (status_ == 101) {
      return fail(UpstreamFailureKind::broken, "the upstream switched protocols, which was not asked for");
    }
    // Counted before the test, so eight interim answers pass and the ninth ends the call.
    if (++interim_answers_ > kMaxInterimAnswers) {
      return fail(UpstreamFailureKind::broken, "the upstream sent more than " +
                                                   std::to_string(kMaxInterimAnswers) +
                                                   " interim answers before its answer");
    }
    reused_ = false;  // it answered: a break now is no stale connection
    read_head();
  }

  // A pooled connection that the peer closed while idle fails on first use;
  // that is no fault of the upstream, so try once more on a fresh one.
  void retry_or_fail(const error_code& ec) {
    const bool stale = reused_ && (ec == asio::error::eof || ec == http::error::end_of_stream ||
                                   ec == asio::error::connection_reset || ec == asio::error::broken_pipe);
    if (!stale) return fail_io(ec, "upstream");
    // With this cleared, a second break goes to fail_io(), so there is at most one retry. begin()
    // then resolves and connects anew, and the request, which the call still holds in full, is
    // written again from its first byte.
    reused_ = false;
    error_code ignored;
    conn_->lowest().socket().close(ignored);
    conn_ = new_connection();
    begin();
  }

  void read_body() {
    // Each read starts again at the front of buffer_, overwriting the piece before. The parser
    // lowers body.size to the room that is left.
    auto& body = parser_->get().body();
    body.data = buffer_.data();
    body.size = buffer_.size();
    // The idle wait is renewed for each read, so a long answer may go on as long as data keeps
    // coming and the overall time lasts.
    conn_->lowest().expires_after(within_deadline(state_->options.timeouts.idle));
    with_stream([this](auto& s) {
      http::async_read_some(
          s, conn_->buffer, *parser_,
          asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t) {
            // This error only says that buffer_ is full while more of the body follows; the next
            // read gives the parser room again.
            if (ec == http::error::need_buffer) ec = {};
            if (self->stop_if_cancelled()) return;
            if (ec) return self->fail_io(ec, "upstream");
            // With 12288 of the 16384 bytes still unused, 4096 have arrived.
            const std::size_t got = self->buffer_.size() - self->parser_->get().body().size;
            self->on_body(std::string_view(self->buffer_.data(), got));
          }));
    });
  }

  // Pieces of a successful stream go to the consumer one at a time; other bodies are collected up
  // to a limit. A piece points into buffer_, so the consumer may use it only until it calls
  // next().
  void on_body(std::string_view piece) {
    if (streaming_ && success_status_) {
      // A read may bring only chunk framing and no body bytes, and the consumer is not called for
      // that.
      if (piece.empty()) return continue_body();
      delivered_ = true;
      waiting_for_consumer_ = true;
      auto self = shared_from_this();
      // No read is pending while the consumer has the piece, so next() is what carries the call on
      // and keeps it alive. Calling it twice for one piece does nothing more, as the flag is then
      // cleared; two reads into the same buffer cannot run at once.
      auto next = [self] {
        asio::dispatch(self->strand_, [self] {
          if (self->finished_ || !self->waiting_for_consumer_) return;
          self->waiting_for_consumer_ = false;
          self->continue_body();
        });
      };
      // The consumer may call next() before it returns and so end the call
      // (finish() drops on_chunk_): it must not be destroyed while it runs.
      auto on_chunk = std::move(on_chunk_);
      on_chunk(piece, std::move(next));
      if (!finished_) on_chunk_ = std::move(on_chunk);
      return;
    }
    const std::size_t limit = streaming_              ? kErrorBodyLimit
                              : request_.max_body > 0 ? request_.max_body
                                                      : state_->options.max_buffered_body;
    // Tested before appending, so collected_ stays within the limit. If an error body of a stream
    // has 12000 bytes and 8000 more arrive, 20000 is over 16384 and the failure is reported with
    // the first 12000.
    if (collected_.size() + piece.size() > limit) {
      if (streaming_) return error_status();  // enough of the error text
      return fail(UpstreamFailureKind::too_large, "the upstream's " + request_.answer_name +
                                                      " is larger than the limit of " + size_text(limit));
    }
    collected_.append(piece);
    continue_body();
  }

  void continue_body() {
    if (parser_->is_done()) return complete();
    read_body();
  }

  void complete() {
    // A stream reports a status outside 2xx as a failure; fetch() passes it on in the response.
    if (streaming_ && !success_status_) return error_status();
    // Only a connection whose answer was read to its end, with nothing
    // after it, may serve another call.
    if (parser_->is_done() && parser_->get().keep_alive() && conn_->buffer.size() == 0) {
      // Given back before finish(), so that a call started from the done callback can already take
      // this connection.
      state_->give_back(loop_, pool_key_, std::move(conn_));
    }
    finish(std::nullopt);
  }

  // Ends a stream whose status was not 2xx, with as much of the body as was collected. Part of the
  // body may be unread, so finish() closes the connection instead of pooling it.
  void error_status() {
    UpstreamFailure f;
    f.kind = UpstreamFailureKind::http_status;
    f.http_status = static_cast<int>(status_);
    f.message = "upstream answered HTTP " + std::to_string(status_);
    f.body = std::move(collected_);
    f.retry_after = retry_after_;
    finish(std::move(f));
  }

  // A wait, shortened to what is left of the call's overall time.
  std::chrono::steady_clock::duration within_deadline(std::chrono::milliseconds wait) const {
    // With an idle wait of 60 s and 10 s left, the result is 10 s. When the time is used up it is
    // zero rather than negative, so the next operation times out at once and fail_io() names the
    // overall limit.
    const auto left = deadline_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
      return std::chrono::steady_clock::duration::zero();
    return std::min<std::chrono::steady_clock::duration>(wait, left);
  }

  void fail_io(const error_code& ec, const std::string& who) {
    // Tested before the general timeout below, because a wait shortened by within_deadline() ends
    // with the same error code.
    if (ec == beast::error::timeout && std::chrono::steady_clock::now() >= deadline_) {
      return fail(UpstreamFailureKind::timed_out,
                  who + " took longer than the overall limit of " + seconds_text(total_));
    }
    if (ec == beast::error::timeout) {
      return fail(UpstreamFailureKind::timed_out,
                  std::string(parser_ && parser_->is_header_done() ? "no data from " : "no answer from ") +
                      who + " within the time limit");
    }
    // Once the answer's header has arrived, a TLS error is reported as a broken connection, since
    // TLS had plainly been working by then.
    if (tls_verification_error(ec) && !(parser_ && parser_->is_header_done())) {
      return fail(UpstreamFailureKind::tls_failed, "TLS failure with " + who + ": " + ec.message());
    }
    fail(UpstreamFailureKind::broken, "connection to " + who + " broke: " + ec.message());
  }

  void fail(UpstreamFailureKind kind, std::string message) {
    UpstreamFailure f;
    f.kind = kind;
    f.message = std::move(message);
    finish(std::move(f));
  }

  // The single end of a call: the first result wins and later ones are ignored, so the done
  // callback runs at most once. A failure closes the socket; after a success the connection is
  // either back in the pool or goes away with the call.
  void finish(std::optional<UpstreamFailure> failure) {
    if (finished_) return;
    finished_ = true;
    waiting_for_consumer_ = false;
    if (failure) {
      // Tells the caller whether any of the answer had already been handed on or begun when the
      // failure came.
      failure->after_first_byte = delivered_;
      if (conn_) {
        error_code ignored;
        conn_->lowest().socket().close(ignored);
      }
    }
    if (streaming_) {
      // Moved out before it is called, so that the callback and what it captured are released on
      // return, even if that includes a handle to this call.
      auto done = std::move(on_done_);
      on_chunk_ = nullptr;
      if (done) done(std::move(failure));
    } else {
      auto done = std::move(on_fetch_);
      // The callback gets a response on failure too, holding whatever had arrived by then.
      UpstreamResponse response{static_cast<int>(status_), std::move(collected_), retry_after_};
      if (done) done(std::move(failure), std::move(response));
    }
  }

  // The two streams have different types, so f is a generic lambda that is compiled for both. One
  // of the two must be set, which Connection's constructor ensures.
  template <class F>
  void with_stream(F&& f) {
    if (conn_->secure) {
      f(*conn_->secure);
    } else {
      f(*conn_->plain);
    }
  }

  std::shared_ptr<UpstreamClient::State> state_;
  UpstreamRequest request_;
  bool streaming_;
  UpstreamClient::ChunkFn on_chunk_;
  UpstreamClient::DoneFn on_done_;
  UpstreamClient::FetchFn on_fetch_;

  // Members are initialised in the order they are declared: loop_ has to stay before resolver_ and
  // resolve_timer_, which take its executor, and total_ before deadline_.
  UpstreamClient::State::Loop& loop_;
  asio::any_io_executor strand_;
  tcp::resolver resolver_;
  asio::steady_timer resolve_timer_;
  std::chrono::milliseconds total_;
  std::chrono::steady_clock::time_point deadline_;
  UpstreamUrl url_;
  std::optional<ProxyTarget> proxy_;
  std::string pool_key_;
  std::unique_ptr<Connection> conn_;
  // Set when the connection came from the pool. A retry or an interim answer clears it, after
  // which a break is reported and not retried.
  bool reused_ = false;

  http::request<http::empty_body> tunnel_request_;
  std::optional<http::response_parser<http::empty_body>> tunnel_parser_;
  std::string request_head_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  // Only ever read where the parser wrote; left unzeroed, as zeroing it cost
  // every call a pass over it.
  std::array<char, kRelayBufferSize> buffer_;
  std::string collected_;
  unsigned status_ = 0;
  std::string retry_after_;
  bool success_status_ = false;

  unsigned interim_answers_ = 0;
  bool resolve_timed_out_ = false;
  bool cancelled_ = false;
  // For a stream, a piece has gone to the consumer; for a fetch, the final answer's header has
  // arrived.
  bool delivered_ = false;
  // True from handing over a piece until next() is called or the call ends.
  bool waiting_for_consumer_ = false;
  bool finished_ = false;
};

}  // namespace

// With no context given, several threads may run the executor, so each call gets a strand of its
// own.
UpstreamClient::UpstreamClient(asio::any_io_executor executor, UpstreamClientOptions options)
    : state_(std::make_shared<State>(
          std::vector<std::pair<asio::any_io_executor, asio::io_context*>>{{std::move(executor), nullptr}},
          std::move(options))) {}

// Each context must be run by one thread only, because calls on these loops use its executor
// without a strand. The list must not be empty.
UpstreamClient::UpstreamClient(const std::vector<asio::io_context*>& loops, UpstreamClientOptions options) {
  std::vector<std::pair<asio::any_io_executor, asio::io_context*>> list;
  for (auto* loop : loops) list.emplace_back(loop->get_executor(), loop);
  state_ = std::make_shared<State>(std::move(list), std::move(options));
}

// Running calls are not cancelled: they hold the state themselves and go on to their callbacks.
UpstreamClient::~UpstreamClient() = default;

const UpstreamClientOptions& UpstreamClient::options() const { return state_->options; }

// The returned handle is needed only for cancel(). Once started, the call is kept alive by its own
// handlers, so the caller may drop it.
std::shared_ptr<UpstreamCall> UpstreamClient::fetch(UpstreamRequest request, FetchFn done) {
  auto call = std::make_shared<Call>(state_, std::move(request), false, nullptr, nullptr, std::move(done));
  call->start();
  return call;
}

// on_chunk gets pieces only for a 2xx answer, and done is told of the end or the failure. The next
// piece is not read until the consumer calls next(), so a slow consumer slows the upstream down
// instead of filling memory.
std::shared_ptr<UpstreamCall> UpstreamClient::stream(UpstreamRequest request, ChunkFn on_chunk, DoneFn done) {
  auto call =
      std::make_shared<Call>(state_, std::move(request), true, std::move(on_chunk), std::move(done), nullptr);
  call->start();
  return call;
}

}  // namespace qz::gateway
