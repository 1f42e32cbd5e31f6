// A request head and body through the parser with the server's limits, in
// pieces split where the input says, as they arrive from a socket.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/http_server.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const qz::gateway::HttpServerOptions limits;
  // The first byte sets the piece size, the rest is the stream.
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  http::request_parser<http::string_body> parser;
  parser.header_limit(limits.header_limit);
  parser.body_limit(limits.body_limit);
  parser.eager(true);
  std::string pending;
  boost::beast::error_code ec;
  while (!stream.empty() && !parser.is_done()) {
    const std::size_t n = std::min(piece, stream.size());
    pending.append(stream.substr(0, n));
    stream.remove_prefix(n);
    const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
    if (ec == http::error::need_more) {
      ec = {};
      pending.erase(0, used);
      continue;
    }
    if (ec) return 0;
    pending.erase(0, used);
  }
  if (parser.is_done() && parser.get().body().size() > limits.body_limit) std::abort();
  return 0;
}
