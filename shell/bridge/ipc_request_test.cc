#include "ipc_request.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qz::bridge {
namespace {

std::string Header(const SchemeResponse& r, std::string_view name) {
  auto it = std::ranges::find_if(r.headers, [&](const auto& h) { return h.first == name; });
  return it == r.headers.end() ? "" : it->second;
}

TEST(IpcRequest, EffectiveOriginNeedsHeaderAndWebKitToAgree) {
  struct Case {
    const char* header;
    const char* main_frame;
    const char* origin;
  };
  const Case cases[] = {
      {"arvex://localhost", "arvex://localhost", "arvex://localhost"},
      {"arvex://localhost", "arvex://localhost/", "arvex://localhost"},
      {"arvex://localhost", "arvex://localhost/index.html?x#y", "arvex://localhost"},
      {"null", "arvex://localhost", "null"},
      {"", "arvex://localhost", "null"},
      {"https://example.com", "arvex://localhost", "https://example.com"},
      // The header claims the page origin but the window shows something else.
      {"arvex://localhost", "https://example.com/", "null"},
      {"arvex://localhost", "arvex://localhost.example.com/", "null"},
      {"arvex://localhost", "arvex://localhost:81/", "null"},
      {"arvex://localhost", "", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EffectiveOrigin(c.header, c.main_frame), c.origin) << c.header << " in " << c.main_frame;
  }
}

TEST(IpcRequest, CallsAreDecodedWithTheirSource) {
  auto prepared = PrepareIpcRequest({.method = "POST",
                                     .uri = "ipc://localhost/plugin%3Aopener%7Copen_url?x=1",
                                     .origin_header = "arvex://localhost",
                                     .main_frame_uri = "arvex://localhost",
                                     .from_main_view = true});
  ASSERT_TRUE(std::holds_alternative<IpcCall>(prepared));
  const auto& call = std::get<IpcCall>(prepared);
  EXPECT_EQ(call.command, "plugin:opener|open_url");
  EXPECT_EQ(call.window_label, "main");
  EXPECT_EQ(call.origin, "arvex://localhost");

  auto other_view = PrepareIpcRequest({.method = "POST",
                                       .uri = "ipc://localhost/greet",
                                       .origin_header = "arvex://localhost",
                                       .main_frame_uri = "arvex://localhost",
                                       .from_main_view = false});
  ASSERT_TRUE(std::holds_alternative<IpcCall>(other_view));
  EXPECT_EQ(std::get<IpcCall>(other_view).window_label, "");
}

TEST(IpcRequest, TransportAnswers) {
  struct Case {
    const char* method;
    const char* uri;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"OPTIONS", "ipc://localhost/greet", 204, ""},
      {"GET", "ipc://localhost/greet", 405, "\"the command bridge accepts POST requests only, not GET\""},
      {"POST", "ipc://elsewhere/greet", 404,
       "\"command calls go to ipc://localhost/<command>, not ipc://elsewhere/greet\""},
      {"POST", "ipc://localhost/gr%zzeet", 400, "\"the command name in the request URI is malformed\""},
      {"POST", "ipc://localhost/greet%00x", 400, "\"the command name in the request URI is malformed\""},
  };
  for (const auto& c : cases) {
    auto prepared = PrepareIpcRequest({.method = c.method,
                                       .uri = c.uri,
                                       .origin_header = "arvex://localhost",
                                       .main_frame_uri = "arvex://localhost",
                                       .from_main_view = true});
    ASSERT_TRUE(std::holds_alternative<SchemeResponse>(prepared)) << c.method << " " << c.uri;
    const auto& r = std::get<SchemeResponse>(prepared);
    EXPECT_EQ(r.status, c.status) << c.uri;
    EXPECT_EQ(r.content_type, "application/json") << c.uri;
    EXPECT_EQ(r.body, c.body) << c.uri;
    EXPECT_EQ(Header(r, "Access-Control-Allow-Origin"), "arvex://localhost") << c.uri;
  }
}

TEST(IpcRequest, ArgumentsAndReplies) {
  EXPECT_EQ(*ParseIpcArgs(""), Json::object());
  EXPECT_EQ(*ParseIpcArgs(R"({"name":"Mira"})"), (Json{{"name", "Mira"}}));
  for (std::string_view bad : {"{\"name\":", "{\"name\":\"\xff\"}"}) {
    Result<Json> args = ParseIpcArgs(bad);
    ASSERT_FALSE(args) << bad;
    EXPECT_EQ(args.error().message, "the command arguments are not valid JSON");
  }

  SchemeResponse ok = ResponseFor(Outcome::Resolve({{"width", 1400}}));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"width":1400})");
  SchemeResponse refused = ResponseFor(Outcome::Reject("Command x not found"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"("Command x not found")");
  // A path that is not UTF-8 still gives a well-formed answer.
  EXPECT_EQ(ResponseFor(Outcome::Reject("cannot resolve /tmp/\xff")).body, "\"cannot resolve /tmp/\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace qz::bridge
