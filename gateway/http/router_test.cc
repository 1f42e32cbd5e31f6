#include "http/router.h"

#include <gtest/gtest.h>

namespace qz::gateway {
namespace {

TEST(Router, MatchesMethodsPatternsAndDecodesParametersOnce) {
  Router router;
  auto tagged = [](std::string tag) {
    return [tag](const Request&) { return Response::json({{"tag", tag}}); };
  };
  router.add(http::verb::get, "/routing", tagged("list"));
  router.add(http::verb::post, "/routing/evaluate", tagged("evaluate"));
  router.add(http::verb::delete_, "/routing/{rule}", tagged("delete"));
  router.add(http::verb::post, "/routing/{rule}/toggle", tagged("toggle"));
  router.add(http::verb::post, "/routing/{rule}", tagged("param-post"));

  using Kind = Router::Match::Kind;
  struct Case {
    http::verb method;
    std::string path;
    Kind kind;
    std::string tag;
    std::string rule;
    std::string allowed;
  } cases[] = {
      {http::verb::get, "/routing", Kind::found, "list", "", ""},
      {http::verb::get, "/routing/", Kind::found, "list", "", ""},
      {http::verb::post, "/routing/evaluate", Kind::found, "evaluate", "", ""},  // literal wins
      {http::verb::post, "/routing/other", Kind::found, "param-post", "other", ""},
      {http::verb::delete_, "/routing/a%20b%2Fc", Kind::found, "delete", "a b/c", ""},
      {http::verb::delete_, "/routing/%25252F", Kind::found, "delete", "%252F", ""},
      {http::verb::post, "/routing/%E2%9C%93/toggle", Kind::found, "toggle", "\u2713", ""},
      {http::verb::put, "/routing", Kind::method_not_allowed, "", "", "GET"},
      {http::verb::get, "/routing/x", Kind::method_not_allowed, "", "", "DELETE, POST"},
      {http::verb::get, "/nothing", Kind::not_found, "", "", ""},
      {http::verb::delete_, "/routing/%FF", Kind::bad_path, "", "", ""},
  };
  for (const auto& c : cases) {
    Request request;
    request.method = c.method;
    request.path = c.path;
    auto match = router.match(request);
    ASSERT_EQ(match.kind, c.kind) << c.path;
    if (c.kind == Kind::found) {
      ASSERT_TRUE(match.handler);
      EXPECT_EQ((*match.handler)(request).body["tag"], c.tag) << c.path;
      EXPECT_EQ(request.param("rule"), c.rule) << c.path;
    }
    if (c.kind == Kind::method_not_allowed) EXPECT_EQ(match.allowed_methods, c.allowed) << c.path;
  }
}

TEST(Request, QueryParametersAreDecoded) {
  Request request;
  request.query = "lines=&limit=25&name=a%20b+c&flag";
  EXPECT_EQ(request.query_param("lines"), "");
  EXPECT_EQ(request.query_param("limit"), "25");
  EXPECT_EQ(request.query_param("name"), "a b c");
  EXPECT_EQ(request.query_param("flag"), "");
  EXPECT_EQ(request.query_param("missing"), std::nullopt);
}

}  // namespace
}  // namespace qz::gateway
