#include "opener.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "command_args.h"
#include "../glib_handles.h"
#include "reveal_paths.h"
#include "url_scope.h"
#include "worker_pool.h"

namespace qz::bridge {
namespace {

// Bounds every session-bus call so a hung file manager cannot pin a worker.
constexpr int kBusTimeoutMs = 10'000;

// A failed GLib call: its error's text for the page.
Failure<Error> Unavailable(const GUniqueOutPtr<GError>& error) {
  return Fail(ErrorKind::unavailable, error.message());
}

Result<void> ShowItems(GDBusConnection* bus, const std::vector<std::string>& uris) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& uri : uris) g_variant_builder_add(&list, "s", uri.c_str());
  GUniqueOutPtr<GError> error;
  // "(ass)" ends and clears the builder.
  auto reply = GRefPtr<GVariant>::Adopt(g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &list, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, error.out()));
  if (!reply) return Unavailable(error);
  return Ok();
}

Result<void> PortalOpenDirectory(GDBusConnection* bus, const std::string& uri) {
  GUniqueOutPtr<GError> error;
  GUniquePtr<char> path(g_filename_from_uri(uri.c_str(), nullptr, error.out()));
  if (!path) return Fail(ErrorKind::internal, error.message());
  int fd = open(path.get(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return Fail(ErrorKind::unavailable, "cannot open " + std::string(path.get()) + ": " + g_strerror(err));
  }
  auto fds = GRefPtr<GUnixFDList>::Adopt(g_unix_fd_list_new());
  int index = g_unix_fd_list_append(fds.get(), fd, error.out());  // dups the descriptor
  close(fd);
  if (index < 0) return Unavailable(error);
  auto reply = GRefPtr<GVariant>::Adopt(g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.OpenURI", "OpenDirectory",
      g_variant_new("(sh@a{sv})", "", index, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
      nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, fds.get(), nullptr, nullptr,
      error.out()));
  if (!reply) return Unavailable(error);
  return Ok();
}

}  // namespace

Result<void> OpenUrl(const Json& args, const std::string& opener) {
  Result<std::string> url = RequiredString(args, "open_url", "url");
  if (!url) return Fail(url.error());
  Result<std::optional<std::string>> with = OptionalString(args, "open_url", "with");
  if (!with) return Fail(with.error());
  if (Result<void> allowed = CheckOpenUrl(*url, *with); !allowed) return allowed;

  // One argv entry for the URL and no shell: nothing in it is interpreted.
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib double-forks, so the opener is
  // detached and never becomes our zombie.
  std::string program = opener;
  gchar* argv[] = {program.data(), url->data(), nullptr};
  GUniqueOutPtr<GError> error;
  if (!g_spawn_async(nullptr, argv, nullptr,
                     GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL), nullptr,
                     nullptr, nullptr, error.out())) {
    return Unavailable(error);
  }
  return Ok();
}

Result<void> RevealItemInDir(const Json& args) {
  Result<std::vector<std::string>> paths = RequiredStringList(args, "reveal_item_in_dir", "paths");
  if (!paths) return Fail(paths.error());
  Result<std::vector<std::string>> uris = CanonicalFileUris(*paths);
  if (!uris) return Fail(uris.error());

  GUniqueOutPtr<GError> error;
  auto bus = GRefPtr<GDBusConnection>::Adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus) return Unavailable(error);
  // The portal is asked only when no file manager showed the items.
  if (ShowItems(bus.get(), *uris)) return Ok();
  return PortalOpenDirectory(bus.get(), uris->front());
}

Opener::Opener() {
  const char* hook = g_getenv(kTestUrlOpenerEnv);
  url_opener_ = hook && *hook ? hook : kDefaultUrlOpener;
}

void Opener::Handle(const ComponentCall& call, ReplyFn reply) {
  if (call.command == "open_url") {
    RunOnWorker([args = call.args, opener = url_opener_] { return Outcome::From(OpenUrl(args, opener)); },
                std::move(reply));
  } else if (call.command == "reveal_item_in_dir") {
    RunOnWorker([args = call.args] { return Outcome::From(RevealItemInDir(args)); }, std::move(reply));
  } else {
    reply(Outcome::Reject(NotOfferedText(call.full_name)));
  }
}

}  // namespace qz::bridge
