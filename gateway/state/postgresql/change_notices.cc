/*
 * Sends change notices through PostgreSQL's NOTIFY and receives them on a background thread. That
 * thread connects, issues LISTEN, asks for a full reload, then passes on notices until the
 * connection fails or the destructor sets stopping_. After a failure it reports the loss and
 * starts over, so the callbacks all run on this one thread.
 */
#include "state/postgresql/change_notices.h"

#include <libpq-fe.h>
#include <poll.h>

#include <chrono>
#include <memory>

namespace qz::gateway {
namespace {

// How often a quiet listener looks at its stop flag, and the longest wait
// between two connection attempts.
constexpr int kPollMs = 200;
constexpr int kMaxRetryMs = 1000;

}  // namespace

Result<void> publish_change(PgConnection& conn, std::string_view what) {
  auto sent = conn.exec("SELECT pg_notify($1, $2)", PgParams().add(kChangeChannel).add(what));
  if (!sent) return Fail(sent.error());
  return Ok();
}

// thread_ is the last member declared, so the flags run() reads are initialised before the thread
// starts.
ChangeListener::ChangeListener(std::string url, Callbacks callbacks)
    : url_(std::move(url)), callbacks_(std::move(callbacks)), thread_([this] { run(); }) {}

ChangeListener::~ChangeListener() {
  stopping_ = true;
  thread_.join();
}

void ChangeListener::run() {
  int retry_ms = 50;
  while (!stopping_) {
    auto made = PgConnection::connect(url_);
    Result<PgResult> listening = made ? (*made)->exec(std::string("LISTEN ") + std::string(kChangeChannel))
                                      : Result<PgResult>(Fail(made.error()));
    if (!listening) {
      connected_ = false;
      if (callbacks_.lost) callbacks_.lost(listening.error().message);
      // Slept in 50 ms steps so that stopping_ is noticed early; the delay doubles per failure:
      // 50, 100, 200, 400, 800, then 1000 ms.
      for (int waited = 0; waited < retry_ms && !stopping_; waited += kPollMs / 4) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs / 4));
      }
      retry_ms = std::min(kMaxRetryMs, retry_ms * 2);
      continue;
    }
    retry_ms = 50;
    PgConnection& conn = **made;
    connected_ = true;
    // LISTEN is already in force, so a change committed during the reload still arrives as a
    // notice.
    if (callbacks_.reload_all) callbacks_.reload_all();
    while (!stopping_) {
      pollfd pfd{conn.socket(), POLLIN, 0};
      const int ready = ::poll(&pfd, 1, kPollMs);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      if (PQconsumeInput(conn.raw()) == 0) break;  // the server went away
      // One read can bring several notices, and those left in libpq's buffer would not wake
      // poll().
      while (PGnotify* notice = PQnotifies(conn.raw())) {
        std::string what = notice->extra;
        PQfreemem(notice);
        if (callbacks_.changed) callbacks_.changed(what);
      }
    }
    if (!stopping_) {
      connected_ = false;
      if (callbacks_.lost) callbacks_.lost("the store's change notices stopped: the connection was lost");
    }
  }
}

}  // namespace qz::gateway
