#include "context_thread.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>
#include <string>

namespace qz {

namespace {

struct ThreadData {
  AssetTable assets;
  std::optional<AppContext> context;
  std::string failure;
};

void* BuildContext(void* raw) {
  auto* data = static_cast<ThreadData*>(raw);
  try {
    data->context.emplace(MakeAppContext(data->assets));
  } catch (const std::exception& e) {
    data->failure = e.what();
  } catch (...) {
    data->failure = "unknown failure";
  }
  return nullptr;
}

}  // namespace

Result<AppContext> BuildAppContextOnThread(AssetTable assets) {
  ThreadData data{.assets = assets};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStackSize);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, &BuildContext, &data);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return Fail(ErrorKind::unavailable,
                std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  }
  rc = pthread_join(thread, nullptr);
  if (rc != 0 || !data.context) {
    std::string reason = rc != 0 ? std::strerror(rc) : data.failure;
    return Fail(ErrorKind::internal, "the application context thread ended abnormally: " + reason +
                                         "\nfailed to create the generated application context");
  }
  return *data.context;
}

}  // namespace qz
