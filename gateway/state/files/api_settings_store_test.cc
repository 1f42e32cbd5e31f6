/*
 * Checks the settings rules first through the free functions for hosts, base URLs and parsing,
 * then through a store working on a real file. The store test follows one file through first
 * start, an accepted change, a refused change, a restart and a damaged start, so its steps depend
 * on their order.
 */
#include "state/files/api_settings_store.h"

#include <gtest/gtest.h>

#include "base/test_temp_dir.h"

namespace qz::gateway {
namespace {

TEST(ApiSettings, HostValidation) {
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {"localhost", true},      {"0.0.0.0", true},         {"127.0.0.1", true},  {"::1", true},
      {"my-host.lan", true},    {"192.168.1.20", true},    {"", false},          {"http://localhost", false},
      {"localhost/api", false}, {"localhost:8000", false}, {"300.1.1.1", false}, {"-bad.example", false},
      {"spa ce", false},        {"under_score", false},    {"a..b", false},
  };
  for (const auto& c : cases) {
    auto checked = check_host(c.host);
    EXPECT_EQ(checked.has_value(), c.ok) << c.host;
    if (!checked) {
      EXPECT_EQ(checked.error().kind, ErrorKind::invalid) << c.host;
      EXPECT_FALSE(checked.error().message.empty()) << c.host;
    }
  }
}

TEST(ApiSettings, BaseUrlUsesLocalhostForWildcards) {
  EXPECT_EQ(base_url_for("localhost", 8000), "http://localhost:8000");
  // A wildcard address is one to listen on, not one to open, so the URL names localhost instead.
  EXPECT_EQ(base_url_for("0.0.0.0", 9000), "http://localhost:9000");
  EXPECT_EQ(base_url_for("::", 9000), "http://localhost:9000");
  // An IPv6 address needs brackets, or its colons would run into the one before the port.
  EXPECT_EQ(base_url_for("::1", 8000), "http://[::1]:8000");
  EXPECT_EQ(base_url_for("192.168.1.5", 80), "http://192.168.1.5:80");
}

TEST(ApiSettings, ParseNamesTheBadField) {
  struct Case {
    const char* body;
    const char* error_part;  // nullptr: valid
  } cases[] = {
      {R"({"host": "0.0.0.0", "port": 9000})", nullptr},
      {R"({"port": 1})", nullptr},
      {R"({"port": 65535, "allowed_origins": ["http://localhost:3000"]})", nullptr},
      {R"({"port": 0})", "\"port\""},
      {R"({"port": 70000})", "\"port\""},
      {R"({"port": 80.5})", "\"port\""},
      {R"({"port": "8000"})", "\"port\""},
      {R"({"host": ""})", "\"host\""},
      {R"({"host": "http://x"})", "\"host\""},
      {R"({"host": 5})", "\"host\""},
      {R"({"allowed_origins": "http://a"})", "\"allowed_origins\""},
      {R"({"allowed_origins": ["http://a/path"]})", "\"allowed_origins\""},
      {R"({"allowed_origins": ["null"]})", "\"allowed_origins\""},
      {R"({"history_retention": 0})", "\"history_retention\""},
      {R"({"health_interval_seconds": 1})", "\"health_interval_seconds\""},
      {R"({"max_connections": 1, "max_connections_per_peer": 1, "chat_deadline_seconds": 86400})", nullptr},
      {R"({"max_connections": 0})", "\"max_connections\""},
      {R"({"max_connections": 16385})", "\"max_connections\""},
      {R"({"max_connections": 2.5})", "\"max_connections\""},
      {R"({"max_connections_per_peer": 0})", "\"max_connections_per_peer\""},
      // Per peer above the overall limit, also against the default of 512.
      {R"({"max_connections": 8, "max_connections_per_peer": 9})", "\"max_connections_per_peer\" (9)"},
      {R"({"max_connections_per_peer": 513})", "\"max_connections_per_peer\" (513)"},
      {R"({"chat_deadline_seconds": 0})", "\"chat_deadline_seconds\""},
      {R"({"chat_deadline_seconds": "600"})", "\"chat_deadline_seconds\""},
  };
  // The port rows sit on the edges of the range: 1 and 65535 pass, 0 and 70000 do not. Fractions
  // and numbers written as strings are refused too.
  for (const auto& c : cases) {
    // The body is laid over the defaults, so a row needs only the fields it is about. That is why
    // 513 per peer fails with no overall limit given.
    auto parsed = parse_api_settings(Json::parse(c.body), ApiSettings{});
    if (c.error_part) {
      ASSERT_FALSE(parsed) << c.body;
      EXPECT_EQ(parsed.error().kind, ErrorKind::invalid) << c.body;
      // The wanted part includes the quotes around the field name, so "max_connections" cannot be
      // satisfied by a message about "max_connections_per_peer".
      EXPECT_NE(parsed.error().message.find(c.error_part), std::string::npos)
          << c.body << " -> " << parsed.error().message;
    } else {
      EXPECT_TRUE(parsed) << c.body << " -> " << parsed.error().message;
    }
  }
}

TEST(ApiSettingsStore, DefaultsSaveAndRefusals) {
  TempDir dir;
  auto file = dir / "api_settings.json";
  {
    ApiSettingsStore store(file);
    // No file exists yet; loading must succeed and give the defaults.
    auto loaded = store.load();
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(store.get().host, "localhost");
    EXPECT_EQ(store.get().port, 8000);

    auto saved = store.update(Json{{"host", "0.0.0.0"}, {"port", 9123}});
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(saved->settings.port, 9123);
    // The summary lists the fields whose values changed, here both of those sent.
    EXPECT_EQ(saved->change_summary, "host, port");
    const auto before = read_text(file);
    // The host is valid and only the port is not. The whole change must be refused, without the
    // good half reaching the file or the memory.
    auto refused = store.update(Json{{"host", "ok.example"}, {"port", 99999}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid);
    EXPECT_EQ(read_text(file), before) << "a refused save changes nothing";
    EXPECT_EQ(store.get().host, "0.0.0.0");
  }
  // A new store has nothing in memory, so these values can only have come from the file.
  ApiSettingsStore reloaded(file);
  auto loaded = reloaded.load();
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(reloaded.get().host, "0.0.0.0");
  EXPECT_EQ(reloaded.get().port, 9123);

  // Valid JSON with a wrong type: load() must fail and name the field, not fall back to the
  // default port.
  write_text(file, R"({"port": "eighty"})");
  ApiSettingsStore broken(file);
  auto refused = broken.load();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("port"), std::string::npos) << refused.error().message;
}

}  // namespace
}  // namespace qz::gateway
