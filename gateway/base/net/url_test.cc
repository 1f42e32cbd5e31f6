#include "base/net/url.h"

#include <gtest/gtest.h>

namespace qz::gateway {
namespace {

TEST(HttpUrl, OneParserForBaseUrlsAndCalls) {
  struct Case {
    std::string text;
    bool parses;
    bool base_url;  // also a provider base URL
    bool callable;  // a call may go to it
    std::string host, target;
    unsigned short port;
  } cases[] = {
      {"http://localhost:11434", true, true, true, "localhost", "/", 11434},
      {"https://api.openai.com/v1", true, true, true, "api.openai.com", "/v1", 443},
      {"HTTP://[::1]:8080/a?b=1#frag", true, false, true, "::1", "/a?b=1",
       8080},  // a call drops the fragment
      {"http://h?x=1", true, true, true, "h", "/?x=1", 80},
      {"http://h/v1/", true, true, true, "h", "/v1/", 80},
      {"https://user:pw@host/", false, false, false, "", "", 0},
      {"ftp://host/", false, false, false, "", "", 0},
      {"http://:80/", false, false, false, "", "", 0},
      {"http://host:0/", false, false, false, "", "", 0},
      {"http://host:99999/", true, true, false, "host", "/", 0},
      {"http://host:/", false, false, false, "", "", 0},
      {"http://host:8a/", true, true, false, "host", "a/", 0},  // read as port 8, path "a/"
      {"http://host:0080/x", true, true, true, "host", "/x", 80},
      {"http://host/a b", false, false, false, "", "", 0},
      {"http://host/\x7f", false, false, false, "", "", 0},
      {"localhost:11434", false, false, false, "", "", 0},
  };
  for (const auto& c : cases) {
    auto url = parse_http_url(c.text);
    ASSERT_EQ(url.has_value(), c.parses) << c.text;
    EXPECT_EQ(is_base_url(c.text), c.base_url) << c.text;
    if (!url) continue;
    EXPECT_EQ(url->exact, c.callable) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->target(), c.target) << c.text;
    if (url->exact) {
      EXPECT_EQ(url->port, c.port) << c.text;
    }
  }
}

TEST(HttpUrl, BaseUrlsLoseTheirTrailingSlash) {
  EXPECT_EQ(normalize_base_url("http://h/v1/"), "http://h/v1");
  EXPECT_EQ(normalize_base_url("http://h//"), "http://h");
  EXPECT_EQ(normalize_base_url("http://h"), "http://h");
}

TEST(HttpUrl, UserInfoIsTakenOutOfQuotedText) {
  const std::pair<std::string, std::string> cases[] = {
      {"socks5://user:PASSWORD@proxy:1080", "socks5://proxy:1080"},
      {"https://u:p@ss@h/x@y", "https://h/x@y"},  // '@' in the password, and in the path
      {"user:PASSWORD@proxy:3128", "proxy:3128"},
      {"http://h/path?q=a@b", "http://h/path?q=a@b"},
      {"http://h:80", "http://h:80"},
      {"", ""},
  };
  for (const auto& [text, quoted] : cases) {
    EXPECT_EQ(without_user_info(text), quoted) << text;
    EXPECT_EQ(has_user_info(text), text != quoted) << text;
  }
}

}  // namespace
}  // namespace qz::gateway
