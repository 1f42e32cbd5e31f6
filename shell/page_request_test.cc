#include "page_request.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "common/page_origin.h"

namespace qz {
namespace {

std::vector<std::uint8_t> Compress(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A small table shaped like the panel's, with entries for the fallback steps.
class PageRequestTest : public ::testing::Test {
 protected:
  void Add(std::string key, std::string_view text) { AddRaw(std::move(key), Compress(text)); }
  void AddRaw(std::string key, std::vector<std::uint8_t> data) {
    keys_.push_back(std::move(key));
    data_.push_back(std::move(data));
  }
  AssetTable Table() {
    entries_.clear();
    for (std::size_t i = 0; i < keys_.size(); ++i) entries_.push_back({keys_[i], data_[i]});
    return AssetTable(entries_);
  }

  static constexpr std::string_view kFrame = "<!DOCTYPE html>\n<html lang=\"en\"><body>frame</body></html>\n";
  static constexpr std::string_view kScript = "const API_BASE = 1;\n";
  static constexpr std::string_view kStyle = "body { color: red; }\n";

  void AddPanel() {
    Add("/index.html", kFrame);
    Add("/main.js", kScript);
    Add("/style.css", kStyle);
  }

  std::vector<std::string> keys_;
  std::vector<std::vector<std::uint8_t>> data_;
  std::vector<AssetEntry> entries_;
};

std::string Uri(std::string_view path) { return std::string(kPageOrigin) + std::string(path); }

// The answer for a request that the table can serve.
SchemeResponse Served(const AssetTable& table, std::string_view uri) {
  Result<SchemeResponse> answer = AnswerPageRequest(table, uri);
  EXPECT_TRUE(answer) << uri << ": " << answer.error().message;
  return answer ? std::move(*answer) : SchemeResponse{};
}

TEST(PageRequestPathTest, FollowsTheCuttingAndDecodingSteps) {
  struct Case {
    std::string uri;
    std::string path;
  } cases[] = {
      {Uri(""), "index.html"},
      {Uri("/"), "index.html"},
      {Uri("/main.js?v=2#top"), "main.js"},
      {Uri("/style.css#x?y"), "style.css"},
      {Uri("/style.css/"), "style.css"},
      {Uri("/style.css//"), "style.css/"},
      {Uri("/%73tyle.css"), "style.css"},
      {Uri("/a%2Fb"), "a/b"},
      {Uri("//main.js"), "/main.js"},
      {Uri("/./main.js"), "./main.js"},
      {Uri("/assets/../main.js"), "assets/../main.js"},
      {Uri("/%FF.js"), "\xEF\xBF\xBD.js"},
      {Uri("/100%"), "100%"},
      {Uri("/%zz"), "%zz"},
      {"arvex://otherhost/main.js", "index.html"},
      {"https://localhost/main.js", "index.html"},
  };
  for (const Case& c : cases) EXPECT_EQ(PageRequestPath(c.uri), c.path) << c.uri;
}

TEST_F(PageRequestTest, AnswersPathsThroughTheFallbackChain) {
  AddPanel();
  Add("/docs.html", "<p>docs</p>");
  Add("/guide/index.html", "<p>guide</p>");
  AssetTable table = Table();
  struct Case {
    std::string path;
    std::string_view body;
    std::string_view type;
  } cases[] = {
      {"", kFrame, "text/html"},
      {"/", kFrame, "text/html"},
      {"/index.html", kFrame, "text/html"},
      {"/main.js?v=2#top", kScript, "text/javascript"},
      {"/style.css/", kStyle, "text/css"},
      {"/%73tyle.css", kStyle, "text/css"},
      {"/docs", "<p>docs</p>", "text/html"},
      {"/guide", "<p>guide</p>", "text/html"},
      {"/guide/", "<p>guide</p>", "text/html"},
      {"/dashboard", kFrame, "text/html"},
      // Falls back to the frame, and sniffing finds HTML before the extension.
      {"/missing.js", kFrame, "text/html"},
      {"/MAIN.JS", kFrame, "text/html"},
      {"/./main.js", kFrame, "text/html"},
      {"/assets/../main.js", kFrame, "text/html"},
  };
  for (const Case& c : cases) {
    SchemeResponse response = Served(table, Uri(c.path));
    EXPECT_EQ(response.status, 200) << c.path;
    EXPECT_EQ(response.body, c.body) << c.path;
    EXPECT_EQ(response.content_type, c.type) << c.path;
  }
  EXPECT_EQ(Served(table, "arvex://example.com/main.js").body, kFrame);
}

TEST_F(PageRequestTest, SendsExactlyTheOriginAndTypeHeaders) {
  AddPanel();
  AssetTable table = Table();
  for (std::string_view path : {"/main.js", "/nothing"}) {
    SchemeResponse response = Served(table, Uri(path));
    std::map<std::string, std::string> headers(response.headers.begin(), response.headers.end());
    EXPECT_EQ(response.headers.size(), 2u);
    EXPECT_EQ(headers["Access-Control-Allow-Origin"], kPageOrigin);
    EXPECT_EQ(headers["Content-Type"], response.content_type);
  }
}

TEST_F(PageRequestTest, MendsInvalidUtf8OnlyInHtmlDocuments) {
  Add("/index.html", "<html>\xC3(</html>");
  Add("/data.bin", "\xC3(");
  AssetTable table = Table();
  EXPECT_EQ(Served(table, Uri("/")).body, "<html>\xEF\xBF\xBD(</html>");
  EXPECT_EQ(Served(table, Uri("/data.bin")).body, "\xC3(");
}

TEST_F(PageRequestTest, CorruptFrameTurnsUnknownPathsInto500) {
  AddRaw("/index.html", {0x1b, 0xff, 0x00, 0x42, 0x13});  // not a Brotli stream
  Add("/main.js", kScript);
  AssetTable table = Table();
  struct Case {
    std::string path;
    std::string body;
  } cases[] = {
      {"/", "asset not found: index.html"},
      {"/index.html", "asset not found: index.html"},
      {"/dashboard", "asset not found: dashboard"},
      {"/%73x?q", "asset not found: sx"},
  };
  for (const Case& c : cases) {
    Result<SchemeResponse> answer = AnswerPageRequest(table, Uri(c.path));
    ASSERT_FALSE(answer) << c.path;
    EXPECT_EQ(answer.error().kind, ErrorKind::not_found) << c.path;
    SchemeResponse response = PageFailureResponse(answer.error());
    EXPECT_EQ(response.status, 500) << c.path;
    EXPECT_EQ(response.content_type, "text/plain") << c.path;
    EXPECT_EQ(response.body, c.body) << c.path;
    ASSERT_EQ(response.headers.size(), 2u);
    EXPECT_EQ(response.headers[0],
              std::make_pair(std::string("Access-Control-Allow-Origin"), std::string(kPageOrigin)));
  }
  // Entries that still expand are served as before.
  EXPECT_EQ(Served(table, Uri("/main.js")).status, 200);
}

TEST_F(PageRequestTest, TruncatedOrPaddedStreamsCountAsAbsent) {
  std::vector<std::uint8_t> good = Compress("<p>x</p>");
  std::vector<std::uint8_t> truncated(good.begin(), good.end() - 1);
  std::vector<std::uint8_t> padded = good;
  padded.push_back(0);
  AddRaw("/truncated.html", truncated);
  AddRaw("/padded.html", padded);
  Add("/index.html", kFrame);
  AssetTable table = Table();
  const std::pair<std::string_view, ErrorKind> failures[] = {
      {"/truncated.html", ErrorKind::internal},
      {"/padded.html", ErrorKind::internal},
      {"/absent.html", ErrorKind::not_found},
  };
  for (const auto& [key, kind] : failures) {
    Result<std::string> found = table.Find(key);
    ASSERT_FALSE(found) << key;
    EXPECT_EQ(found.error().kind, kind) << key;
  }
  EXPECT_EQ(Served(table, Uri("/truncated.html")).body, kFrame);
}

TEST(EmbeddedAssetsTest, HoldsThePanelDocuments) {
  AssetTable table = EmbeddedAssets();
  // The three entry documents, the five shared modules, one module per page
  // and the API page's client examples.
  ASSERT_EQ(table.entries().size(), 3u + 5u + 11u + 1u);
  struct Case {
    std::string path;
    std::string_view type;
    std::string_view contains;
  } cases[] = {
      {"", "text/html", "id=\"page-content\""},  {"/main.js", "text/javascript", "API_BASE"},
      {"/style.css", "text/css", "{"},           {"/pages/history.js", "text/javascript", "export"},
      {"/charts.js", "text/javascript", "<svg"},
  };
  for (const Case& c : cases) {
    SchemeResponse response = Served(table, Uri(c.path));
    EXPECT_EQ(response.status, 200) << c.path;
    EXPECT_EQ(response.content_type, c.type) << c.path;
    EXPECT_NE(response.body.find(c.contains), std::string::npos) << c.path;
  }
}

}  // namespace
}  // namespace qz
