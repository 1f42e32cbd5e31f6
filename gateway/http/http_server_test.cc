#include "http/http_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "http/router.h"

namespace qz::gateway {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

// The server on its own loops and threads, and a client beside it that
// writes blocking and reads within a deadline: one loop run by two threads,
// or two loops run by one thread each.
class HttpServerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    router.add(http::verb::get, "/plain", [](const Request&) { return Response::json({{"ok", true}}); });
    router.add(http::verb::get, "/headed", [](const Request&) {
      Response response = Response::json({{"ok", true}}, http::status::too_many_requests);
      response.headers = {{"Retry-After", "7"}, {"cache-control", "max-age=5"}, {"Retry-After", "9"}};
      return response;
    });
    router.add(http::verb::get, "/large", [](const Request&) {
      Response response;
      response.body_text = large_text();
      return response;
    });
    router.add_stream(
        http::verb::post, "/stream", [this](Request request, std::shared_ptr<ResponseStream> out) {
          mode = request.body;
          if (request.body == "pieces") {
            out->begin(http::status::ok, "text/plain; charset=utf-8");
            for (const char* piece : {"one ", "two ", "\xE2\x9C", "\x93"}) EXPECT_TRUE(out->write(piece));
            out->finish();
          } else if (request.body == "eager") {
            // A write is done at once while little is queued, and only once sent when much is.
            out->begin(http::status::ok, "text/plain; charset=utf-8");
            auto small_done = std::make_shared<std::atomic<bool>>(false);
            EXPECT_TRUE(out->write("small ", [small_done](bool ok) { small_done->store(ok); }));
            EXPECT_TRUE(small_done->load());
            // The value: sent, and not from within write().
            auto big_done = std::make_shared<std::promise<bool>>();
            eager_big_done = big_done->get_future();
            auto writing = std::make_shared<std::atomic<bool>>(true);
            EXPECT_TRUE(
                out->write(std::string(ResponseStream::kDoneWhenQueuedBytes, 'x'),
                           [big_done, writing](bool ok) { big_done->set_value(ok && !writing->load()); }));
            writing->store(false);
            out->finish();
          } else if (request.body == "large") {
            // Piece after piece, each once the one before is sent.
            out->begin(http::status::ok, "text/plain; charset=utf-8");
            auto next = std::make_shared<std::function<void(std::size_t)>>();
            *next = [out, next, text = std::make_shared<std::string>(large_text())](std::size_t at) {
              if (at >= text->size()) {
                out->finish();
                *next = nullptr;  // lets go of the cycle
                return;
              }
              const std::size_t size = std::min<std::size_t>(256 * 1024, text->size() - at);
              out->write(text->substr(at, size), [next, at, size](bool ok) {
                if (ok && *next) (*next)(at + size);
              });
            };
            (*next)(0);
          } else if (request.body == "respond") {
            out->respond(Response::error(http::status::bad_gateway, "upstream down"));
          } else if (request.body == "abort") {
            out->begin(http::status::ok, "text/plain; charset=utf-8");
            out->write("partial");
            out->abort();
          } else if (request.body == "drop") {
            // lets go without answering
          } else {  // "hold": answers only when cancelled
            out->on_cancel([this, out] {
              cancelled.set_value();
              out->abort();
            });
            held = out;
            hold_started.set_value();
          }
        });
    const bool loop_per_thread = GetParam();
    server = loop_per_thread ? std::make_unique<HttpServer>(std::vector<net::io_context*>{&io, &second_io},
                                                            router, HttpServerOptions{},
                                                            AdmissionRules::machine_peers_only(), nullptr)
                             : std::make_unique<HttpServer>(io, router, HttpServerOptions{},
                                                            AdmissionRules::machine_peers_only(), nullptr);
    auto listening = server->listen("127.0.0.1", 0);
    ASSERT_TRUE(listening) << listening.error().message;
    server->start();
    threads.emplace_back([this] { io.run(); });
    threads.emplace_back([this, loop_per_thread] { loop_per_thread ? second_io.run() : io.run(); });
  }

  // Stops the server while the loops still run, since closing connections needs them, and from a
  // thread that runs neither loop. Only then are the loops stopped and joined; a thread still
  // joinable at destruction would end the program. After the stop test this is a second stop()
  // call, which must be harmless.
  void TearDown() override {
    held.reset();
    server->stop(std::chrono::seconds(3));
    work.reset();
    second_work.reset();
    io.stop();
    second_io.stop();
    for (auto& t : threads) t.join();
  }

  // More than the sockets on both sides hold, so that the server's writes
  // stop part way and go on as the client reads.
  static std::string large_text() {
    std::string text(16 << 20, ' ');
    // The letters repeat every 23 bytes, which does not divide the 256 KiB piece size: 262144 % 23
    // is 13, so the second piece starts with 'n', not 'a'. A lost, doubled or swapped piece
    // therefore shows in a comparison.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
    return text;
  }

  // A positive receive_buffer makes the client take little at a time. It is set before connecting,
  // because TCP agrees its window scaling in the handshake, and an option needs an open socket.
  beast::tcp_stream connect(int receive_buffer = 0) {
    beast::tcp_stream stream(client_io);
    if (receive_buffer > 0) {
      stream.socket().open(tcp::v4());
      stream.socket().set_option(net::socket_base::receive_buffer_size(receive_buffer));
    }
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server->local_endpoint().port()));
    return stream;
  }

  static void send(beast::tcp_stream& stream, http::verb method, const char* target, std::string body = "") {
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, "127.0.0.1");
    request.body() = std::move(body);
    // Sets Content-Length from the body, so it must follow the body assignment.
    request.prepare_payload();
    http::write(stream, request);
  }

  // Asio's blocking reads wait forever, whatever the socket's receive
  // timeout, so a server that left an answer unsent would hang the test until
  // ctest ends it. Each read runs on client_io instead, for at most this long:
  // a bound far above what an answer takes here, sanitized builds included.
  static constexpr std::chrono::seconds kAnswerDeadline{30};

  // Where a read was asked for, taken at the call as a default argument, so
  // that a missing answer is reported at the read that went unanswered.
  struct ReadSite {
    const char* file;
    int line;
  };

  // Runs the read that `start` begins with the handler it is given. Past the
  // deadline the test fails at `where` and the read is cancelled, so `ec` is
  // set and the caller's checks stop there.
  template <class Start>
  std::size_t within_deadline(beast::tcp_stream& stream, beast::error_code& ec, ReadSite where, Start start) {
    bool done = false;
    std::size_t bytes = 0;
    start([&done, &bytes, &ec](beast::error_code result, std::size_t n) {
      done = true;
      ec = result;
      bytes = n;
    });
    client_io.restart();
    client_io.run_for(kAnswerDeadline);  // back as soon as the read is done
    if (!done) {
      ADD_FAILURE_AT(where.file, where.line) << "no answer within " << kAnswerDeadline.count() << " s";
      // The handler refers to this frame: let it run, aborted, before leaving.
      stream.socket().cancel();
      client_io.restart();
      client_io.run();
    }
    return bytes;
  }

  // Whether the server signalled `event` within the same deadline; the test
  // fails at `where` when it did not.
  static bool arrived(std::promise<void>& event, ReadSite where = {__builtin_FILE(), __builtin_LINE()}) {
    if (event.get_future().wait_for(kAnswerDeadline) == std::future_status::ready) return true;
    ADD_FAILURE_AT(where.file, where.line)
        << "the server did not get there within " << kAnswerDeadline.count() << " s";
    return false;
  }

  // One whole message into a response or a response parser.
  template <class Message>
  void read_message(beast::tcp_stream& stream, beast::flat_buffer& buffer, Message& message,
                    beast::error_code& ec, ReadSite where = {__builtin_FILE(), __builtin_LINE()}) {
    within_deadline(stream, ec, where,
                    [&](auto handler) { http::async_read(stream, buffer, message, std::move(handler)); });
  }

  // Whatever bytes have arrived, as they are on the wire.
  std::size_t read_some(beast::tcp_stream& stream, net::mutable_buffer into, beast::error_code& ec,
                        ReadSite where = {__builtin_FILE(), __builtin_LINE()}) {
    return within_deadline(stream, ec, where,
                           [&](auto handler) { stream.socket().async_read_some(into, std::move(handler)); });
  }

  http::response<http::string_body> receive(beast::tcp_stream& stream, beast::error_code& ec,
                                            ReadSite where = {__builtin_FILE(), __builtin_LINE()}) {
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    read_message(stream, buffer, response, ec, where);
    return response;
  }

  // POST /stream in the given mode, and its answer.
  http::response<http::string_body> stream_in_mode(beast::tcp_stream& stream, const char* mode,
                                                   ReadSite where = {__builtin_FILE(), __builtin_LINE()}) {
    send(stream, http::verb::post, "/stream", mode);
    beast::error_code ec;
    auto response = receive(stream, ec, where);
    EXPECT_FALSE(ec) << ec.message();
    return response;
  }

  // Gone after `io`: the accept waiting on `io` holds a socket of this loop.
  net::io_context second_io;
  // Keeps run() from returning while the loop has nothing to do. In the shared layout nothing runs
  // this loop, and the guard is simply released.
  net::executor_work_guard<net::io_context::executor_type> second_work = net::make_work_guard(second_io);
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
  // Never run: the client's calls are all synchronous, so it only provides the sockets.
  net::io_context client_io;
  Router router;
  std::unique_ptr<HttpServer> server;
  std::vector<std::thread> threads;
  std::string mode;
  std::shared_ptr<ResponseStream> held;
  std::future<bool> eager_big_done;
  std::promise<void> hold_started, cancelled;
};

TEST_P(HttpServerTest, StreamsChunksThenKeepsTheConnection) {
  auto stream = connect();
  auto response = stream_in_mode(stream, "pieces");
  EXPECT_EQ(response.result(), http::status::ok);
  EXPECT_TRUE(response.chunked());
  EXPECT_EQ(response.body(), "one two \xE2\x9C\x93");
  EXPECT_EQ(response[http::field::content_type], "text/plain; charset=utf-8");

  // A second request on the same socket works only if the chunked answer was ended properly and
  // the server went on reading.
  send(stream, http::verb::get, "/plain");
  beast::error_code ec;
  response = receive(stream, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(response.body(), R"({"ok":true})");
}

// The head as written on the wire: a handler's header replaces an earlier
// one of the same name, wherever it stood, and goes where it is set.
TEST_P(HttpServerTest, AnAnswersHeadIsWrittenFieldByFieldInTheOrderSet) {
  auto stream = connect();
  send(stream, http::verb::get, "/headed");
  std::string received;
  const std::string body = R"({"ok":true})";
  char piece[4096];
  while (received.find("\r\n\r\n") == std::string::npos || !received.ends_with(body)) {
    beast::error_code ec;
    const std::size_t n = read_some(stream, net::buffer(piece), ec);
    ASSERT_FALSE(ec) << ec.message();
    received.append(piece, n);
  }
  EXPECT_EQ(received,
            "HTTP/1.1 429 Too Many Requests\r\n"
            "Content-Type: application/json; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Vary: Origin\r\n"
            "cache-control: max-age=5\r\n"
            "Retry-After: 9\r\n"
            "Content-Length: 11\r\n\r\n" +
                body);
}

TEST_P(HttpServerTest, WritesAreDoneAtOnceOnlyWhileLittleIsQueued) {
  auto stream = connect();
  const auto response = stream_in_mode(stream, "eager");
  EXPECT_EQ(response.body(), "small " + std::string(ResponseStream::kDoneWhenQueuedBytes, 'x'));
  ASSERT_TRUE(eager_big_done.valid());
  // The client can have the whole body before the server's callback runs, hence the wait. Its
  // limit turns a callback that never comes into a failure, not a hang.
  ASSERT_EQ(eager_big_done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(eager_big_done.get());
}

TEST_P(HttpServerTest, AStreamHandlerMayAnswerWithOneJsonResponse) {
  auto stream = connect();
  send(stream, http::verb::post, "/stream", "respond");
  beast::error_code ec;
  auto response = receive(stream, ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(response.result(), http::status::bad_gateway);
  EXPECT_EQ(response[http::field::content_type], "application/json; charset=utf-8");
  EXPECT_NE(response.body().find("upstream down"), std::string::npos);
}

TEST_P(HttpServerTest, AbortBreaksTheBodyWithoutTheLastChunk) {
  auto stream = connect();
  send(stream, http::verb::post, "/stream", "abort");
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  beast::error_code ec;
  read_message(stream, buffer, parser, ec);
  EXPECT_EQ(ec, http::error::partial_message) << ec.message();
  EXPECT_EQ(parser.get().body(), "partial");
}

TEST_P(HttpServerTest, AHandlerThatDropsItsStreamGets500) {
  auto stream = connect();
  send(stream, http::verb::post, "/stream", "drop");
  beast::error_code ec;
  auto response = receive(stream, ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(response.result(), http::status::internal_server_error);
}

TEST_P(HttpServerTest, AClientThatLeavesCancelsItsStream) {
  {
    auto stream = connect();
    send(stream, http::verb::post, "/stream", "hold");
    ASSERT_TRUE(arrived(hold_started));
  }  // the client closes its socket
  ASSERT_TRUE(arrived(cancelled));
  EXPECT_TRUE(held->cancelled());
  EXPECT_FALSE(held->write("too late"));
}

TEST_P(HttpServerTest, StopCancelsOpenStreamsAndClosesIdleConnections) {
  auto idle = connect();
  send(idle, http::verb::get, "/plain");
  beast::error_code ec;
  receive(idle, ec);
  auto streaming = connect();
  send(streaming, http::verb::post, "/stream", "hold");
  ASSERT_TRUE(arrived(hold_started));

  held.reset();  // the handler's on_cancel keeps its own reference
  EXPECT_TRUE(server->stop(std::chrono::seconds(3)));
  ASSERT_TRUE(arrived(cancelled));
  EXPECT_EQ(server->connection_count(), 0u);
  // Both clients see their connection end.
  receive(idle, ec);
  EXPECT_TRUE(ec);
}

TEST_P(HttpServerTest, AnswersLargerThanTheSocketTakesArriveWholeAndKeepTheConnection) {
  const std::string expected = large_text();
  for (const char* mode : {"whole", "stream"}) {
    SCOPED_TRACE(mode);
    auto stream = connect(4096);
    if (std::string(mode) == "whole") {
      send(stream, http::verb::get, "/large");
    } else {
      send(stream, http::verb::post, "/stream", "large");
    }
    beast::error_code ec;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    beast::flat_buffer buffer;
    read_message(stream, buffer, parser, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(parser.get().result(), http::status::ok);
    EXPECT_TRUE(parser.get().body() == expected) << "body of " << parser.get().body().size() << " bytes";
    send(stream, http::verb::get, "/plain");
    EXPECT_EQ(receive(stream, ec).result(), http::status::ok);
    EXPECT_FALSE(ec) << ec.message();
  }
}

TEST_P(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  auto stream = connect();
  std::string two =
      "GET /plain HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "GET /missing HTTP/1.1\r\nHost: localhost\r\n\r\n";
  net::write(stream, net::buffer(two));
  beast::flat_buffer buffer;  // both answers may arrive in one read
  for (auto expected : {http::status::ok, http::status::not_found}) {
    http::response<http::string_body> response;
    beast::error_code ec;
    read_message(stream, buffer, response, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(response.result(), expected);
  }
}

TEST_P(HttpServerTest, MalformedRequestsGet400AndChunkedBodiesAreBounded) {
  auto stream = connect();
  net::write(stream, net::buffer(std::string("NOT HTTP AT ALL\r\n\r\n")));
  beast::error_code ec;
  EXPECT_EQ(receive(stream, ec).result(), http::status::bad_request);

  auto chunked = connect();
  std::string head = "POST /plain HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Hex 100000 is 1048576 bytes, exactly the default body_limit. The first chunk fills it and the
  // second goes past it; no final chunk is sent, so the 413 has to come from counting as the body
  // arrives.
  std::string chunk = "100000\r\n" + std::string(0x100000, 'x') + "\r\n";
  net::write(chunked, net::buffer(head));
  // The server may answer and close before it has taken everything, so a failed write is put in
  // ec, not thrown, and the answer is still read.
  net::write(chunked, net::buffer(chunk), ec);
  net::write(chunked, net::buffer(chunk), ec);
  EXPECT_EQ(receive(chunked, ec).result(), http::status::payload_too_large);
}

// Bool() gives false and then true, and the names make a failing layout readable in the test
// output.
INSTANTIATE_TEST_SUITE_P(Loops, HttpServerTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "LoopPerThread" : "SharedLoop";
                         });

}  // namespace
}  // namespace qz::gateway
