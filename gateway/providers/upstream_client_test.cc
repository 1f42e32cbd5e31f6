#include "providers/upstream_client.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <list>
#include <mutex>
#include <thread>

namespace qz::gateway {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// --- a scriptable loopback server, plain or TLS, one thread per connection --

class Conn {
 public:
  virtual ~Conn() = default;
  // The request head and body, or "" when the peer closed first.
  std::string read_request() {
    std::string data;
    char buf[4096];
    for (;;) {
      const auto head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        const auto cl = data.find("Content-Length: ");
        if (cl != std::string::npos && cl < head_end) length = std::stoul(data.substr(cl + 16, 20));
        if (data.size() >= head_end + 4 + length) {
          std::string request = data.substr(0, head_end + 4 + length);
          data.erase(0, request.size());
          leftover_ = data;
          return request;
        }
      }
      const std::size_t n = read_some(buf, sizeof buf);
      if (n == 0) return {};
      data.append(buf, n);
    }
  }
  // Blocks until the peer closes the connection.
  bool wait_for_close() {
    char buf[256];
    while (read_some(buf, sizeof buf) > 0) {
    }
    return true;
  }
  virtual bool write(std::string_view data) = 0;
  virtual void close() = 0;

 protected:
  virtual std::size_t read_some(char* buf, std::size_t size) = 0;
  std::string leftover_;
};

// The same blocking connection over a plain socket or a TLS stream.
template <class Stream>
class StreamConn : public Conn {
 public:
  template <class... Args>
  explicit StreamConn(Args&&... args) : stream_(std::forward<Args>(args)...) {}
  bool write(std::string_view data) override {
    boost::system::error_code ec;
    asio::write(stream_, asio::buffer(data), ec);
    return !ec;
  }
  void close() override {
    boost::system::error_code ec;
    lowest().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close(ec);
  }
  Stream& stream() { return stream_; }

 protected:
  std::size_t read_some(char* buf, std::size_t size) override {
    boost::system::error_code ec;
    return stream_.read_some(asio::buffer(buf, size), ec);
  }

 private:
  tcp::socket& lowest() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return stream_;
    } else {
      return stream_.next_layer();
    }
  }
  Stream stream_;
};
using PlainConn = StreamConn<tcp::socket>;
using TlsConn = StreamConn<ssl::stream<tcp::socket>>;

class FakeServer {
 public:
  using Script = std::function<void(Conn&)>;

  explicit FakeServer(Script script, ssl::context* tls = nullptr)
      : script_(std::move(script)),
        tls_(tls),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~FakeServer() {
    stopping_ = true;
    boost::system::error_code ec;
    {
      // Wake the accept loop with a throwaway connection. The acceptor is
      // closed only once that thread is gone: closing it while the thread
      // waits in accept() is a data race on the socket.
      tcp::socket s(io_);
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    }
    thread_.join();
    acceptor_.close(ec);
    for (auto& t : workers_) t.join();
  }
  unsigned short port() const { return port_; }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
  }
  int accepted() const { return accepted_; }

 private:
  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (stopping_ || ec) return;
      ++accepted_;
      workers_.emplace_back([this, s = std::move(s)]() mutable {
        if (tls_) {
          TlsConn c(std::move(s), *tls_);
          boost::system::error_code ec;
          c.stream().handshake(ssl::stream_base::server, ec);
          if (!ec) script_(c);
        } else {
          PlainConn c(std::move(s));
          script_(c);
        }
      });
    }
  }

  Script script_;
  ssl::context* tls_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::list<std::thread> workers_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
};

std::string chunk(std::string_view data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

const std::string kChunkedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";

std::string ok_response(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// --- the client under test -----------------------------------------------------

struct StreamResult {
  std::vector<std::string> pieces;
  std::optional<UpstreamFailure> failure;
};

class UpstreamClientTest : public ::testing::Test {
 protected:
  UpstreamClientTest() : guard_(asio::make_work_guard(io_)) {
    runner_ = std::thread([this] { io_.run(); });
  }
  ~UpstreamClientTest() override {
    guard_.reset();
    io_.stop();
    runner_.join();
  }

  UpstreamClientOptions quick_options() {
    UpstreamClientOptions o;
    o.timeouts.connect = 5s;
    o.timeouts.first_byte = 5s;
    o.timeouts.idle = 5s;
    return o;
  }

  StreamResult stream(UpstreamClient& client, UpstreamRequest request,
                      std::function<void(const std::string&, UpstreamCall&)> on_piece = {}) {
    auto result = std::make_shared<StreamResult>();
    auto done = std::make_shared<std::promise<void>>();
    auto call_slot = std::make_shared<std::shared_ptr<UpstreamCall>>();
    auto ready = std::make_shared<std::promise<void>>();
    auto ready_f = ready->get_future().share();
    *call_slot = client.stream(
        std::move(request),
        [result, on_piece, call_slot, ready_f](std::string_view piece, std::function<void()> next) {
          result->pieces.emplace_back(piece);
          ready_f.wait();
          if (on_piece) on_piece(result->pieces.back(), **call_slot);
          next();
        },
        [result, done](std::optional<UpstreamFailure> f) {
          result->failure = std::move(f);
          done->set_value();
        });
    ready->set_value();
    EXPECT_EQ(done->get_future().wait_for(20s), std::future_status::ready);
    return *result;
  }

  std::pair<std::optional<UpstreamFailure>, UpstreamResponse> fetch(UpstreamClient& client,
                                                                    UpstreamRequest request) {
    std::promise<std::pair<std::optional<UpstreamFailure>, UpstreamResponse>> p;
    auto f = p.get_future();
    client.fetch(std::move(request), [&p](std::optional<UpstreamFailure> failure, UpstreamResponse r) {
      p.set_value({std::move(failure), std::move(r)});
    });
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    return f.get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread runner_;
};

TEST(UpstreamUrl, Parsing) {
  struct Case {
    std::string url;
    bool ok;
    bool tls;
    std::string host, port, target, authority;
  };
  const Case cases[] = {
      {"http://localhost:11434", true, false, "localhost", "11434", "/", "localhost:11434"},
      {"https://api.openai.com/v1/models", true, true, "api.openai.com", "443", "/v1/models",
       "api.openai.com"},
      {"HTTP://[::1]:8080/a?b=1#frag", true, false, "::1", "8080", "/a?b=1", "[::1]:8080"},
      {"http://h?x=1", true, false, "h", "80", "/?x=1", "h"},
      {"https://user:pw@host/", false, false, "", "", "", ""},
      {"ftp://host/", false, false, "", "", "", ""},
      {"http://:80/", false, false, "", "", "", ""},
      {"http://host:99999/", false, false, "", "", "", ""},
      {"http://host:8a/", false, false, "", "", "", ""},
      {"http://host/a b", false, false, "", "", "", ""},
      {"localhost:11434", false, false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    const auto u = UpstreamUrl::parse(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    if (!u) continue;
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
    EXPECT_EQ(u->authority(), c.authority) << c.url;
  }
}

TEST(ProxySettings, ChoosesTheProxyPerTarget) {
  ProxySettings p{"http://proxy:3128", "http://sproxy:3128", "internal.example, .corp.example,10.1.2.3:8080"};
  struct Case {
    std::string url, proxy;
  };
  const Case cases[] = {
      {"http://api.example/", "http://proxy:3128"},
      {"https://api.example/", "http://sproxy:3128"},
      {"https://internal.example/", ""},
      {"https://a.internal.example/", ""},
      {"https://notinternal.example/", "http://sproxy:3128"},
      {"https://x.corp.example/", ""},
      {"http://10.1.2.3/", ""},
      {"http://localhost:11434/", ""},
      {"http://127.0.0.5/", ""},
      {"http://[::1]:80/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(p.proxy_for(*UpstreamUrl::parse(c.url)), c.proxy) << c.url;
  p.no_proxy = "*";
  EXPECT_EQ(p.proxy_for(*UpstreamUrl::parse("https://api.example/")), "");
}

TEST(ProxySettings, AnUnusableProxyIsNamedByItsVariableAndNeverQuoted) {
  ProxySettings p;
  p.http_proxy = "http://user:PASSWORD@proxy:3128";
  p.https_proxy = "socks5://user:PASSWORD@proxy:1080";
  p.https_proxy_variable = "HTTPS_PROXY";
  const auto problems = p.problems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(
      problems[0],
      "the proxy in HTTPS_PROXY cannot be used: its scheme is socks5://, and the gateway speaks only to "
      "http:// proxies");
  for (const std::string url :
       {"https://u:PASSWORD@p:1", "s:PASSWORD@:x", "http://u:PASSWORD@/", "\x01://x"}) {
    const auto why = proxy_url_problem(url);
    EXPECT_FALSE(why.empty()) << url;
    EXPECT_EQ(why.find("PASSWORD"), std::string::npos) << why;
  }
}

TEST_F(UpstreamClientTest, FetchSendsTheRequestAndReusesTheConnection) {
  std::mutex mu;
  std::vector<std::string> requests;
  FakeServer server([&](Conn& c) {
    for (;;) {
      const auto req = c.read_request();
      if (req.empty()) return;
      {
        std::lock_guard lock(mu);
        requests.push_back(req);
      }
      c.write(ok_response("{\"n\":" + std::to_string(requests.size()) + "}"));
    }
  });
  UpstreamClient client(io_.get_executor(), quick_options());
  for (int i = 1; i <= 3; ++i) {
    auto [failure, response] = fetch(client, {boost::beast::http::verb::post,
                                              server.url("/v1/chat"),
                                              {{"Authorization", "Bearer k"}},
                                              "{\"q\":1}"});
    ASSERT_FALSE(failure) << failure->message;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"n\":" + std::to_string(i) + "}");
  }
  EXPECT_EQ(server.accepted(), 1);
  std::lock_guard lock(mu);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[0].starts_with("POST /v1/chat HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("Authorization: Bearer k\r\n"), std::string::npos);
  EXPECT_TRUE(requests[0].ends_with("\r\n\r\n{\"q\":1}"));
}

TEST_F(UpstreamClientTest, ARequestLargerThanTheSocketTakesGoesOutWhole) {
  std::promise<std::string> received;
  FakeServer server([&](Conn& c) {
    received.set_value(c.read_request());
    c.write(ok_response("{}"));
  });
  UpstreamClient client(io_.get_executor(), quick_options());
  const std::string body(8 << 20, 'q');
  auto [failure, response] =
      fetch(client, {boost::beast::http::verb::post, server.url("/v1/chat"), {}, body});
  ASSERT_FALSE(failure) << failure->message;
  EXPECT_EQ(response.body, "{}");
  const std::string request = received.get_future().get();
  EXPECT_TRUE(request.ends_with("\r\n\r\n" + body)) << request.size() << " bytes received";
}

TEST_F(UpstreamClientTest, APooledConnectionClosedByThePeerIsReplacedQuietly) {
  FakeServer server([](Conn& c) {
    if (c.read_request().empty()) return;
    c.write(ok_response("fine"));
    c.close();  // no "Connection: close": the client learns only on reuse
  });
  UpstreamClient client(io_.get_executor(), quick_options());
  for (int i = 0; i < 3; ++i) {
    auto [failure, response] = fetch(client, {boost::beast::http::verb::get, server.url("/"), {}, ""});
    ASSERT_FALSE(failure) << failure->message;
    EXPECT_EQ(response.body, "fine");
  }
  EXPECT_EQ(server.accepted(), 3);
}

TEST_F(UpstreamClientTest, InterimAnswersAreSkippedAndEachCallGetsItsOwnAnswer) {
  FakeServer server([](Conn& c) {
    for (int n = 1;; ++n) {
      if (c.read_request().empty()) return;
      c.write("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" +
              ok_response("answer " + std::to_string(n)));
    }
  });
  UpstreamClient client(io_.get_executor(), quick_options());
  for (int i = 1; i <= 3; ++i) {
    auto [failure, response] = fetch(client, {boost::beast::http::verb::post, server.url("/"), {}, "{}"});
    ASSERT_FALSE(failure) << failure->message;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "answer " + std::to_string(i));
  }
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(UpstreamClientTest, AConnectionWhoseAnswerWasCutShortIsNotReused) {
  FakeServer server([](Conn& c) {
    if (c.read_request().empty()) return;
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n" + std::string(20000, 'x'));
    c.wait_for_close();
  });
  UpstreamClient client(io_.get_executor(), quick_options());
  for (int i = 0; i < 2; ++i) {
    UpstreamRequest request{boost::beast::http::verb::get, server.url("/"), {}, ""};
    request.max_body = 1000;
    auto [failure, response] = fetch(client, std::move(request));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, UpstreamFailureKind::too_large);
  }
  EXPECT_EQ(server.accepted(), 2);
}

// With one event loop per thread, a call runs on the loop that starts it
// and reuses only that loop's idle connections.
TEST(UpstreamClientLoops, ACallStaysOnTheLoopOfItsThread) {
  FakeServer server([](Conn& c) {
    while (!c.read_request().empty()) c.write(ok_response("fine"));
  });
  asio::io_context first, second;
  auto guard_a = asio::make_work_guard(first);
  auto guard_b = asio::make_work_guard(second);
  std::thread run_a([&] { first.run(); });
  std::thread run_b([&] { second.run(); });
  UpstreamClientOptions options;
  options.timeouts.connect = options.timeouts.first_byte = options.timeouts.idle = 5s;
  UpstreamClient client(std::vector<asio::io_context*>{&first, &second}, options);
  // Starts a fetch on `loop`; true when it succeeded and its callback ran there.
  auto fetch_on = [&](asio::io_context& loop) {
    std::promise<bool> done;
    asio::post(loop, [&] {
      client.fetch(
          {boost::beast::http::verb::get, server.url("/"), {}, ""},
          [&](std::optional<UpstreamFailure> failure, UpstreamResponse r) {
            done.set_value(!failure && r.body == "fine" && loop.get_executor().running_in_this_thread());
          });
    });
    auto f = done.get_future();
    return f.wait_for(20s) == std::future_status::ready && f.get();
  };
  const struct {
    asio::io_context* loop;
    int accepted;  // connections the server has seen after the fetch
  } steps[] = {{&first, 1}, {&second, 2}, {&first, 2}, {&second, 2}};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_TRUE(fetch_on(*steps[i].loop)) << "step " << i;
    EXPECT_EQ(server.accepted(), steps[i].accepted) << "step " << i;
  }
  guard_a.reset();
  guard_b.reset();
  first.stop();
  second.stop();
  run_a.join();
  run_b.join();
}

TEST_F(UpstreamClientTest, StreamRelaysEachPieceBeforeTheNextIsSent) {
  std::promise<void> first_seen;
  auto first_seen_f = first_seen.get_future();
  FakeServer server([&](Conn& c) {
    c.read_request();
    c.write(kChunkedHead + chunk("Gr\xc3"));
    // The second piece is sent only once the client has the first: a client
    // that waited for more would never finish.
    if (first_seen_f.wait_for(10s) != std::future_status::ready) return c.close();
    c.write(chunk("\xbc\xc3\x9f") + "0\r\n\r\n");
    c.wait_for_close();
  });
  UpstreamClient client(io_.get_executor(), quick_options());
  bool signalled = false;
  const auto r = stream(client, {boost::beast::http::verb::post, server.url("/s"), {}, "x"},
                        [&](const std::string&, UpstreamCall&) {
                          if (!std::exchange(signalled, true)) first_seen.set_value();
                        });
  ASSERT_FALSE(r.failure) << r.failure->message;
  ASSERT_EQ(r.pieces.size(), 2u);
  EXPECT_EQ(r.pieces[0], "Gr\xc3");
  EXPECT_EQ(r.pieces[1], "\xbc\xc3\x9f");
}

TEST_F(UpstreamClientTest, FailuresSayWhatAndWhen) {
  tcp::acceptor closed(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto closed_port = closed.local_endpoint().port();
  closed.close();

  struct Case {
    std::string name;
    FakeServer::Script script;
    UpstreamFailureKind kind;
    bool after_first_byte;
    int status = 0;
  };
  const std::vector<Case> cases = {
      {"http 429",
       [](Conn& c) {
         c.read_request();
         c.write(
             "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 26\r\n\r\n{\"error\":\"slow down\"}     ");
         c.wait_for_close();
       },
       UpstreamFailureKind::http_status, false, 429},
      {"no head in time",
       [](Conn& c) {
         c.read_request();
         c.wait_for_close();
       },
       UpstreamFailureKind::timed_out, false},
      {"silent mid-stream",
       [](Conn& c) {
         c.read_request();
         c.write(kChunkedHead + chunk("a"));
         c.wait_for_close();
       },
       UpstreamFailureKind::timed_out, true},
      {"broken mid-stream",
       [](Conn& c) {
         c.read_request();
         c.write(kChunkedHead + chunk("a"));
         c.close();
       },
       UpstreamFailureKind::broken, true},
      {"closed before head",
       [](Conn& c) {
         c.read_request();
         c.close();
       },
       UpstreamFailureKind::broken, false},
      {"garbage head",
       [](Conn& c) {
         c.read_request();
         c.write("SSH-2.0-OpenSSH\r\n\r\n");
         c.wait_for_close();
       },
       UpstreamFailureKind::broken, false},
  };
  auto options = quick_options();
  options.timeouts.first_byte = 300ms;
  options.timeouts.idle = 300ms;
  for (const auto& c : cases) {
    FakeServer server(c.script);
    UpstreamClient client(io_.get_executor(), options);
    const auto r = stream(client, {boost::beast::http::verb::post, server.url("/"), {}, ""});
    ASSERT_TRUE(r.failure) << c.name;
    EXPECT_EQ(to_string(r.failure->kind), to_string(c.kind)) << c.name << ": " << r.failure->message;
    EXPECT_EQ(r.failure->after_first_byte, c.after_first_byte) << c.name;
    EXPECT_EQ(r.failure->http_status, c.status) << c.name;
    if (c.status) {
      EXPECT_NE(r.failure->body.find("slow down"), std::string::npos);
    }
  }

  UpstreamClient client(io_.get_executor(), options);
  auto r = stream(
      client,
      {boost::beast::http::verb::get, "http://127.0.0.1:" + std::to_string(closed_port) + "/", {}, ""});
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->kind, UpstreamFailureKind::refused);
  EXPECT_FALSE(r.failure->after_first_byte);
  r = stream(client, {boost::beast::http::verb::get, "gopher://x/", {}, ""});
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->kind, UpstreamFailureKind::bad_url);
}

TEST_F(UpstreamClientTest, ABufferedBodyHasALimit) {
  FakeServer server([](Conn& c) {
    c.read_request();
    c.write(ok_response(std::string(5000, 'x')));
    c.wait_for_close();
  });
  auto options = quick_options();
  options.max_buffered_body = 1000;
  UpstreamClient client(io_.get_executor(), options);
  auto [failure, response] = fetch(client, {boost::beast::http::verb::get, server.url("/"), {}, ""});
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, UpstreamFailureKind::too_large);
}

TEST_F(UpstreamClientTest, CancellingClosesTheUpstreamConnection) {
  std::promise<void> closed;
  auto closed_f = closed.get_future();
  FakeServer server([&](Conn& c) {
    c.read_request();
    c.write(kChunkedHead + chunk("first"));
    c.wait_for_close();
    closed.set_value();
  });
  UpstreamClient client(io_.get_executor(), quick_options());
  const auto r = stream(client, {boost::beast::http::verb::post, server.url("/"), {}, ""},
                        [](const std::string&, UpstreamCall& call) { call.cancel(); });
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->kind, UpstreamFailureKind::cancelled);
  EXPECT_TRUE(r.failure->after_first_byte);
  EXPECT_EQ(closed_f.wait_for(10s), std::future_status::ready);
}

TEST_F(UpstreamClientTest, PlainHttpThroughAProxyUsesTheAbsoluteForm) {
  std::promise<std::string> seen;
  FakeServer proxy([&](Conn& c) {
    seen.set_value(c.read_request());
    c.write(ok_response("via proxy"));
    c.wait_for_close();
  });
  auto options = quick_options();
  options.proxy.http_proxy = "http://user:secret@127.0.0.1:" + std::to_string(proxy.port());
  UpstreamClient client(io_.get_executor(), options);
  auto [failure, response] =
      fetch(client, {boost::beast::http::verb::get, "http://models.example:8080/v1/models", {}, ""});
  ASSERT_FALSE(failure) << failure->message;
  EXPECT_EQ(response.body, "via proxy");
  const auto request = seen.get_future().get();
  EXPECT_TRUE(request.starts_with("GET http://models.example:8080/v1/models HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos);
}

TEST_F(UpstreamClientTest, HttpsThroughAProxyAsksForATunnel) {
  std::promise<std::string> seen;
  FakeServer proxy([&](Conn& c) {
    seen.set_value(c.read_request());
    c.write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    c.wait_for_close();
  });
  auto options = quick_options();
  options.proxy.https_proxy = "127.0.0.1:" + std::to_string(proxy.port());
  UpstreamClient client(io_.get_executor(), options);
  auto [failure, response] =
      fetch(client, {boost::beast::http::verb::get, "https://api.example/v1/models", {}, ""});
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, UpstreamFailureKind::refused);
  EXPECT_NE(failure->message.find("403"), std::string::npos);
  EXPECT_TRUE(seen.get_future().get().starts_with("CONNECT api.example:443 HTTP/1.1\r\n"));
}

// A throwaway certificate for "localhost", made at run time.
struct TestCertificate {
  std::string cert_pem, key_pem;
  TestCertificate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                               -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(x, key, EVP_sha256());
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    cert_pem = drain(b);
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    key_pem = drain(b);
    BIO_free(b);
    X509_free(x);
    EVP_PKEY_free(key);
  }
  static std::string drain(BIO* b) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<std::size_t>(n));
    (void)BIO_reset(b);
    return out;
  }
};

TEST_F(UpstreamClientTest, TlsChecksTheCertificateAndTheHostName) {
  TestCertificate cert;
  ssl::context server_ctx(ssl::context::tls_server);
  server_ctx.use_certificate(asio::buffer(cert.cert_pem), ssl::context::pem);
  server_ctx.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
  FakeServer server(
      [](Conn& c) {
        c.read_request();
        c.write(ok_response("secret"));
        c.wait_for_close();
      },
      &server_ctx);
  const auto ca =
      std::filesystem::temp_directory_path() / ("upstream-test-ca-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(ca) << cert.cert_pem;

  struct Case {
    std::string name, host;
    bool trust;
    bool ok;
  };
  const Case cases[] = {
      {"trusted, matching name", "localhost", true, true},
      {"untrusted certificate", "localhost", false, false},
      {"trusted, other name", "127.0.0.1", true, false},
  };
  for (const auto& c : cases) {
    auto options = quick_options();
    if (c.trust) options.extra_ca_file = ca.string();
    UpstreamClient client(io_.get_executor(), options);
    auto [failure, response] =
        fetch(client, {boost::beast::http::verb::get, server.url("/", c.host), {}, ""});
    EXPECT_EQ(!failure, c.ok) << c.name << (failure ? ": " + failure->message : "");
    if (failure) {
      EXPECT_EQ(failure->kind, UpstreamFailureKind::tls_failed) << c.name << ": " << failure->message;
    } else {
      EXPECT_EQ(response.body, "secret");
    }
  }
  std::filesystem::remove(ca);
}

}  // namespace
}  // namespace qz::gateway
