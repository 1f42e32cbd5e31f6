#include "url_scope.h"

#include <gtest/gtest.h>

namespace qz::bridge {
namespace {

TEST(UrlScope, GlobStarCrossesSlashesAndIsCaseSensitive) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"https://*", "https://example.com/a/b?c#d", true},
      {"https://*", "https://", true},
      {"https://*", "HTTPS://example.com", false},
      {"https://*", "http://example.com", false},
      {"https://*", " https://example.com", false},
      {"a*b*c", "a-b-x-c", true},
      {"a*b*c", "a-b-x-cd", false},
      {"*", "", true},
      {"", "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GlobMatches(c.pattern, c.text), c.matches) << c.pattern << " vs " << c.text;
  }
}

TEST(UrlScope, OpenUrlChecks) {
  struct Case {
    const char* url;
    std::optional<std::string> with;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"https://example.com/docs", std::nullopt, std::nullopt},
      {"http://localhost:8000/", std::nullopt, std::nullopt},
      {"mailto:ops@example.com", std::nullopt, std::nullopt},
      {"tel:+441234", std::nullopt, std::nullopt},
      {"HTTPS://example.com", std::nullopt, "Not allowed to open url HTTPS://example.com"},
      {"Mailto:x@example.com", std::nullopt, "Not allowed to open url Mailto:x@example.com"},
      {"file:///etc/passwd", std::nullopt, "Not allowed to open url file:///etc/passwd"},
      {"javascript:alert(1)", std::nullopt, "Not allowed to open url javascript:alert(1)"},
      {"ftp://example.com", std::nullopt, "Not allowed to open url ftp://example.com"},
      {"", std::nullopt, "Not allowed to open url "},
      {"https://example.com", "firefox", "Not allowed to open url https://example.com with firefox"},
      {"file:///x", "sh", "Not allowed to open url file:///x with sh"},
  };
  for (const auto& c : cases) {
    Result<void> checked = CheckOpenUrl(c.url, c.with);
    EXPECT_EQ(checked ? std::nullopt : std::optional(checked.error().message), c.refusal) << c.url;
    if (!checked) EXPECT_EQ(checked.error().kind, ErrorKind::invalid) << c.url;
  }
}

}  // namespace
}  // namespace qz::bridge
