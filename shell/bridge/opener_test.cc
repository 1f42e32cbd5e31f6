#include "opener.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../glib_handles.h"

namespace qz::bridge {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/opener-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits (bounded) for the detached stub to finish writing its record.
std::string WaitForRecord(const fs::path& done_marker, const fs::path& record) {
  for (int i = 0; i < 500 && !fs::exists(done_marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fs::exists(done_marker) ? ReadFile(record) : "<stub never ran>";
}

TEST(OpenUrl, StartsTheOpenerWithTheUrlAsItsOnlyArgument) {
  TempDir tmp;
  const fs::path stub = tmp.path() / "opener";
  std::ofstream(stub) << "#!/bin/sh\n"
                         "printf '%s\\n' \"$#\" \"$1\" > \"$0.args\"\n"
                         "touch \"$0.done\"\n";
  fs::permissions(stub, fs::perms::owner_all);
  // Quotes, spaces and shell syntax must reach the opener untouched.
  const std::string url = "https://example.com/a b?q='x'&r=\"$(touch pwned)\";ls|cat";
  Result<void> opened = OpenUrl({{"url", url}}, stub.string());
  EXPECT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(WaitForRecord(tmp.path() / "opener.done", tmp.path() / "opener.args"), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST(OpenUrl, RefusalsAndFailures) {
  TempDir tmp;
  const fs::path stub = tmp.path() / "opener";
  std::ofstream(stub) << "#!/bin/sh\ntouch \"$0.ran\"\n";
  fs::permissions(stub, fs::perms::owner_all);
  struct Case {
    Json args;
    std::string opener;
    std::string error_prefix;
  };
  const Case cases[] = {
      {{{"url", "file:///etc/passwd"}}, stub, "Not allowed to open url file:///etc/passwd"},
      {{{"url", "https://x.org"}, {"with", "sh"}}, stub, "Not allowed to open url https://x.org with sh"},
      {Json::object(), stub,
       "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {{{"url", 7}}, stub, "invalid args `url` for command `open_url`: invalid type: integer `7`"},
      {{{"url", "https://x.org"}, {"with", false}}, stub, "invalid args `with` for command `open_url`"},
      // No opener can be started: the failed start's own text.
      {{{"url", "https://x.org"}}, (tmp.path() / "no-such-opener").string(), "Failed to execute child"},
  };
  for (const auto& c : cases) {
    Result<void> opened = OpenUrl(c.args, c.opener);
    ASSERT_FALSE(opened) << c.args;
    EXPECT_TRUE(opened.error().message.starts_with(c.error_prefix)) << opened.error().message;
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "opener.ran"));
}

// A private session bus with stand-ins for the file manager and the portal,
// served from the test's main context while the command runs on a thread,
// as it does on the worker pool.
class RevealOnBus : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = GRefPtr<GTestDBus>::Adopt(g_test_dbus_new(G_TEST_DBUS_NONE));
    g_test_dbus_up(bus_.get());
    GUniqueOutPtr<GError> error;
    conn_ = GRefPtr<GDBusConnection>::Adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    ASSERT_TRUE(conn_) << error.message();
    std::ofstream(dir_.path() / "report.txt") << "x";
  }
  void TearDown() override {
    for (guint id : registrations_) g_dbus_connection_unregister_object(conn_.get(), id);
    for (guint id : names_) g_bus_unown_name(id);
    conn_ = {};
    g_test_dbus_down(bus_.get());
  }

  void Serve(const char* service, const char* path, const char* xml) {
    GUniqueOutPtr<GError> error;
    auto node = GRefPtr<GDBusNodeInfo>::Adopt(g_dbus_node_info_new_for_xml(xml, error.out()));
    ASSERT_TRUE(node) << error.message();
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
          auto* test = static_cast<RevealOnBus*>(self);
          test->calls_.push_back(std::string(method) + " " + g_variant_get_type_string(params) +
                                 " " + GUniquePtr<char>(g_variant_print(params, FALSE)).get());
          GDBusMessage* msg = g_dbus_method_invocation_get_message(invocation);
          GUnixFDList* fds = g_dbus_message_get_unix_fd_list(msg);
          test->received_fds_ += fds ? g_unix_fd_list_get_length(fds) : 0;
          if (std::string(method) == "OpenDirectory") {
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(o)", "/org/freedesktop/portal/desktop/request/1"));
          } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
          }
        },
        nullptr, nullptr, {}};
    guint id = g_dbus_connection_register_object(conn_.get(), path, node.get()->interfaces[0], &vtable,
                                                 this, nullptr, error.out());
    ASSERT_NE(id, 0u) << error.message();
    registrations_.push_back(id);
    names_.push_back(g_bus_own_name_on_connection(conn_.get(), service, G_BUS_NAME_OWNER_FLAGS_NONE,
                                                  nullptr, nullptr, nullptr, nullptr));
    // Let the name be acquired before a call looks for it.
    for (int i = 0; i < 100; ++i) g_main_context_iteration(nullptr, FALSE);
  }

  Result<void> RevealWhileServing(const Json& args) {
    Result<void> out;
    bool done = false;
    std::thread worker([&] {
      out = RevealItemInDir(args);
      done = true;
      g_main_context_wakeup(nullptr);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    worker.join();
    return out;
  }

  GRefPtr<GTestDBus> bus_;
  GRefPtr<GDBusConnection> conn_;
  std::vector<guint> registrations_, names_;
  std::vector<std::string> calls_;
  int received_fds_ = 0;
  TempDir dir_;
};

constexpr const char* kFileManagerXml =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "</interface></node>";
constexpr const char* kPortalXml =
    "<node><interface name='org.freedesktop.portal.OpenURI'>"
    "<method name='OpenDirectory'><arg type='s' direction='in'/><arg type='h' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "</interface></node>";

TEST_F(RevealOnBus, AsksTheFileManagerToShowTheCanonicalItems) {
  Serve("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kFileManagerXml);
  Serve("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", kPortalXml);
  const std::string dir = dir_.path().string();
  Result<void> out = RevealWhileServing({{"paths", {dir + "/./report.txt", dir}}});
  EXPECT_TRUE(out) << out.error().message;
  EXPECT_EQ(calls_, std::vector<std::string>{"ShowItems (ass) (['file://" + dir + "/report.txt', 'file://" +
                                             dir + "'], '')"});
}

TEST_F(RevealOnBus, FallsBackToThePortalWithADescriptorOfTheFirstItem) {
  Serve("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", kPortalXml);
  Result<void> out = RevealWhileServing({{"paths", {dir_.path().string() + "/report.txt"}}});
  EXPECT_TRUE(out) << out.error().message;
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0], "OpenDirectory (sha{sv}) ('', 0, {})");
  EXPECT_EQ(received_fds_, 1);
}

TEST_F(RevealOnBus, RejectsWithTheIoOrBusErrorText) {
  Result<void> missing = RevealWhileServing({{"paths", {dir_.path().string() + "/gone.txt"}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "cannot resolve " + dir_.path().string() + "/gone.txt: No such file or directory");

  Result<void> nobody = RevealWhileServing({{"paths", {dir_.path().string()}}});
  ASSERT_FALSE(nobody);
  EXPECT_NE(nobody.error().message.find("org.freedesktop.portal.Desktop"), std::string::npos)
      << nobody.error().message;
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
}  // namespace qz::bridge
