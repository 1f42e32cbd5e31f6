/*
 * Checks the rules for the API's own settings, from single values up to the file they are kept in.
 * The host check, the base URL and the body parser are tested as plain functions first. The store
 * test then follows one file through defaults, a save, a refused save, a reload by a second store
 * and a load of bad content.
 */
#include "store/api_settings_store.h"

#include <gtest/gtest.h>

#include "test_temp_dir.h"

namespace qz::gateway {
namespace {

TEST(ApiSettings, HostValidation) {
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {"localhost", true},      {"0.0.0.0", true},       {"127.0.0.1", true},
      {"::1", true},            {"my-host.lan", true},   {"192.168.1.20", true},
      {"", false},              {"http://localhost", false}, {"localhost/api", false},
      {"localhost:8000", false}, {"300.1.1.1", false},   {"-bad.example", false},
      {"spa ce", false},        {"under_score", false},  {"a..b", false},
  };
  // host_problem returns the complaint as text, so an empty result means the host is accepted.
  for (const auto& c : cases) EXPECT_EQ(host_problem(c.host).empty(), c.ok) << c.host;
}

TEST(ApiSettings, BaseUrlUsesLocalhostForWildcards) {
  EXPECT_EQ(base_url_for("localhost", 8000), "http://localhost:8000");
  // A wildcard address says where to listen, not where to connect, so a URL meant for clients
  // needs a real host name in its place.
  EXPECT_EQ(base_url_for("0.0.0.0", 9000), "http://localhost:9000");
  EXPECT_EQ(base_url_for("::", 9000), "http://localhost:9000");
  // An IPv6 address needs brackets in a URL, or its colons could not be told from the one before
  // the port.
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
  };
  for (const auto& c : cases) {
    std::string error;
    // Parsing starts from default settings, and a body may name a single field: {"port": 1} is
    // valid without a host.
    auto parsed = parse_api_settings(Json::parse(c.body), ApiSettings{}, &error);
    if (c.error_part) {
      EXPECT_FALSE(parsed) << c.body;
      // The quoted field name has to appear in the message, so a refusal for some other reason
      // does not pass.
      EXPECT_NE(error.find(c.error_part), std::string::npos) << c.body << " -> " << error;
    } else {
      EXPECT_TRUE(parsed) << c.body << " -> " << error;
    }
  }
}

TEST(ApiSettingsStore, DefaultsSaveAndRefusals) {
  TempDir dir;
  auto file = dir / "api_settings.json";
  {
    // The file does not exist yet; that counts as a first start with defaults, not as an error.
    ApiSettingsStore store(file);
    std::string error;
    ASSERT_TRUE(store.load(&error)) << error;
    EXPECT_EQ(store.get().host, "localhost");
    EXPECT_EQ(store.get().port, 8000);

    auto saved = store.update(Json{{"host", "0.0.0.0"}, {"port", 9123}});
    ASSERT_EQ(saved.status, http::status::ok) << saved.error;
    const auto before = read_text(file);
    // The host is valid and only the port is out of range. The whole body must still be refused,
    // so neither the file nor the settings in memory may pick up "ok.example".
    auto refused = store.update(Json{{"host", "ok.example"}, {"port", 99999}});
    EXPECT_EQ(refused.status, http::status::bad_request);
    EXPECT_EQ(read_text(file), before) << "a refused save changes nothing";
    EXPECT_EQ(store.get().host, "0.0.0.0");
  }
  // A new store shares nothing with the first but the file, so these values must have been written
  // to disk.
  ApiSettingsStore reloaded(file);
  std::string error;
  ASSERT_TRUE(reloaded.load(&error)) << error;
  EXPECT_EQ(reloaded.get().host, "0.0.0.0");
  EXPECT_EQ(reloaded.get().port, 9123);

  // A bad value in the file makes load fail and name the field, instead of quietly falling back to
  // the default port.
  write_text(file, R"({"port": "eighty"})");
  ApiSettingsStore broken(file);
  EXPECT_FALSE(broken.load(&error));
  EXPECT_NE(error.find("port"), std::string::npos) << error;
}

}  // namespace
}  // namespace qz::gateway
