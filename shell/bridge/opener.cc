#include "opener.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "command_args.h"
#include "../glib_handles.h"
#include "reveal_paths.h"
#include "url_scope.h"
#include "worker_pool.h"

namespace qz::bridge {
namespace {

// Bounds every session-bus call so a hung file manager cannot pin a worker.
constexpr int kBusTimeoutMs = 10'000;

std::optional<std::string> ShowItems(GDBusConnection* bus, const std::vector<std::string>& uris) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& uri : uris) g_variant_builder_add(&list, "s", uri.c_str());
  GErrorOut error;
  GVariantPtr reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &list, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, error.out()));
  if (!reply) return std::string(error.message());
  return std::nullopt;
}

std::optional<std::string> PortalOpenDirectory(GDBusConnection* bus, const std::string& uri) {
  GErrorOut error;
  GUniquePtr<char> path(g_filename_from_uri(uri.c_str(), nullptr, error.out()));
  if (!path) return std::string(error.message());
  int fd = open(path.get(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return "cannot open " + std::string(path.get()) + ": " + g_strerror(err);
  }
  auto fds = GRefPtr<GUnixFDList>::Adopt(g_unix_fd_list_new());
  int index = g_unix_fd_list_append(fds.get(), fd, error.out());  // dups the descriptor
  close(fd);
  if (index < 0) return std::string(error.message());
  GVariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.OpenURI", "OpenDirectory",
      g_variant_new("(sh@a{sv})", "", index, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
      nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, fds.get(), nullptr, nullptr,
      error.out()));
  if (!reply) return std::string(error.message());
  return std::nullopt;
}

}  // namespace

Outcome OpenUrl(const Json& args, const std::string& opener) {
  auto url = RequiredString(args, "open_url", "url");
  if (!url.value) return Outcome::Reject(std::move(url.error));
  auto with = OptionalString(args, "open_url", "with");
  if (!with.value) return Outcome::Reject(std::move(with.error));
  if (auto refusal = CheckOpenUrl(*url.value, *with.value)) return Outcome::Reject(*refusal);

  // One argv entry for the URL and no shell: nothing in it is interpreted.
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib double-forks, so the opener is
  // detached and never becomes our zombie.
  std::string program = opener;
  gchar* argv[] = {program.data(), url.value->data(), nullptr};
  GErrorOut error;
  if (!g_spawn_async(nullptr, argv, nullptr,
                     GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL), nullptr,
                     nullptr, nullptr, error.out())) {
    return Outcome::Reject(error.message());
  }
  return Outcome::Resolve(nullptr);
}

Outcome RevealItemInDir(const Json& args) {
  auto paths = RequiredStringList(args, "reveal_item_in_dir", "paths");
  if (!paths.value) return Outcome::Reject(std::move(paths.error));
  auto uris = CanonicalFileUris(*paths.value);
  if (!uris.value) return Outcome::Reject(std::move(uris.error));

  GErrorOut error;
  auto bus = GRefPtr<GDBusConnection>::Adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus) return Outcome::Reject(error.message());
  if (!ShowItems(bus.get(), *uris.value)) return Outcome::Resolve(nullptr);
  if (auto failure = PortalOpenDirectory(bus.get(), uris.value->front())) {
    return Outcome::Reject(*failure);
  }
  return Outcome::Resolve(nullptr);
}

Opener::Opener() {
  const char* hook = g_getenv(kTestUrlOpenerEnv);
  url_opener_ = hook && *hook ? hook : kDefaultUrlOpener;
}

void Opener::Handle(const ComponentCall& call, ReplyFn reply) {
  if (call.command == "open_url") {
    RunOnWorker([args = call.args, opener = url_opener_] { return OpenUrl(args, opener); },
                std::move(reply));
  } else if (call.command == "reveal_item_in_dir") {
    RunOnWorker([args = call.args] { return RevealItemInDir(args); }, std::move(reply));
  } else {
    reply(Outcome::Reject(NotOfferedText(call.full_name)));
  }
}

}  // namespace qz::bridge
