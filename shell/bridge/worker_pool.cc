#include "worker_pool.h"

#include <gio/gio.h>

#include <memory>

#include "../glib_handles.h"

namespace qz::bridge {
namespace {

// Owned by the task; only plain data, so it may die on either thread.
struct Job {
  std::function<Outcome()> work;
  Outcome result;
};

void RunJob(GTask* task, gpointer, gpointer task_data, GCancellable*) {
  auto* job = static_cast<Job*>(task_data);
  job->result = job->work();
  g_task_return_boolean(task, TRUE);
}

// GTask invokes this in the thread-default context of the thread that made
// the task: the main context, which is where the reply must be delivered.
void DeliverReply(GObject*, GAsyncResult* result, gpointer user_data) {
  std::unique_ptr<ReplyFn> reply(static_cast<ReplyFn*>(user_data));
  auto* job = static_cast<Job*>(g_task_get_task_data(G_TASK(result)));
  (*reply)(std::move(job->result));
}

}  // namespace

void RunOnWorker(std::function<Outcome()> work, ReplyFn reply) {
  // The reply travels as callback data, never as task data: the task may be
  // finalised on the worker, and the reply holds the page's pending request.
  auto* reply_data = new ReplyFn(std::move(reply));
  auto task = GRefPtr<GTask>::Adopt(g_task_new(nullptr, nullptr, DeliverReply, reply_data));
  g_task_set_task_data(task.get(), new Job{std::move(work), {}},
                       [](gpointer data) { delete static_cast<Job*>(data); });
  g_task_run_in_thread(task.get(), RunJob);
}

}  // namespace qz::bridge
