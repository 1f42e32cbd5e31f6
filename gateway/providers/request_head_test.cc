/*
 * Holds request_head to the output of Boost.Beast's own serialiser. Each row is built both ways
 * and the bytes are compared, so the expected text is never written by hand.
 */
#include "providers/request_head.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include <boost/beast/http.hpp>

namespace qz::gateway {
namespace {

namespace http = boost::beast::http;

// What the same request comes to when built as a message and serialised.
std::string serialised(http::verb method, std::string_view target, const std::vector<HeadField>& fields,
                       const std::string& body) {
  // 11 is Beast's number for HTTP/1.1.
  http::request<http::string_body> message{method, target, 11};
  for (const auto& [name, value] : fields) message.set(name, value);
  message.body() = body;
  message.keep_alive(true);
  // Has to follow the body, because it derives Content-Length from it. Keep-alive is the default
  // in HTTP/1.1, so the call above adds no Connection field.
  message.prepare_payload();
  std::ostringstream out;
  out << message;
  return out.str();
}

TEST(RequestHead, IsWhatTheMessageSerialiserWrites) {
  struct Row {
    const char* what;
    http::verb method;
    const char* target;
    std::vector<HeadField> fields;
    std::string body;
  };
  // The empty bodies show which methods still send Content-Length: 0, namely POST, PUT and
  // OPTIONS, while GET and DELETE send none. In the row with Accept set twice, only the later
  // "accept" remains, after Host. The value of two spaces becomes empty, but its field is still
  // written.
  const std::vector<Row> rows = {
      {"a chat",
       http::verb::post,
       "/v1/chat/completions",
       {{"Host", "127.0.0.1:11434"},
        {"User-Agent", "qz-arvex-gateway"},
        {"Accept", "application/json"},
        {"Authorization", "Bearer sk-test"},
        {"Content-Type", "application/json"}},
       R"({"model":"m","messages":[]})"},
      {"a model list",
       http::verb::get,
       "/api/tags",
       {{"Host", "localhost"}, {"Accept", "application/json"}},
       ""},
      {"a GET with a body", http::verb::get, "/x", {{"Host", "h"}}, "abc"},
      {"an empty POST", http::verb::post, "/x", {{"Host", "h"}}, ""},
      {"an empty PUT", http::verb::put, "/x", {}, ""},
      {"an empty OPTIONS", http::verb::options, "*", {}, ""},
      {"an empty DELETE", http::verb::delete_, "/x", {}, ""},
      {"through a proxy",
       http::verb::post,
       "http://example.test:8080/v1/chat/completions",
       {{"Host", "example.test:8080"}, {"Proxy-Authorization", "Basic dTpw"}},
       "{}"},
      {"a name set twice, in another case",
       http::verb::post,
       "/x",
       {{"Accept", "text/plain"}, {"Host", "h"}, {"accept", "application/json"}},
       "1"},
      {"values with spaces and tabs around", http::verb::post, "/x", {{"A", " \tv w\t "}, {"B", "  "}}, "1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // request_head writes no body, so it is appended here to match the whole serialised message.
    EXPECT_EQ(request_head(row.method, row.target, row.fields, row.body.size()) + row.body,
              serialised(row.method, row.target, row.fields, row.body));
  }
}

}  // namespace
}  // namespace qz::gateway
