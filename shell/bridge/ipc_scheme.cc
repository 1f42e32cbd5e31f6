#include "ipc_scheme.h"

#include <libsoup/soup.h>

#include <string>

#include "../glib_handles.h"
#include "../scheme_response.h"
#include "ipc_request.h"

namespace qz::bridge {
namespace {

constexpr gsize kReadChunk = 64 * 1024;
// A body that has not arrived by then is abandoned with an error answer.
constexpr guint kBodyTimeoutSeconds = 10;

struct SchemeState {
  std::shared_ptr<const Dispatcher> dispatcher;
  WebKitWebView* main_view = nullptr;  // weak: cleared when the view dies
};

// Owns one request until it is finished. The last owner finishes it if
// nobody did, so no request is ever left hanging; all owners live on the
// main thread.
class PendingRequest {
 public:
  explicit PendingRequest(WebKitURISchemeRequest* request)
      : request_(GRefPtr<WebKitURISchemeRequest>::Ref(request)) {}
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;
  ~PendingRequest() {
    if (!finished_) Finish(TransportError(500, "the command ended without an answer"));
  }

  void Finish(SchemeResponse response) {
    if (finished_) return;
    finished_ = true;
    FinishSchemeRequest(request_.get(), std::move(response));
  }

 private:
  GRefPtr<WebKitURISchemeRequest> request_;
  bool finished_ = false;
};

// State of one body being read; freed when reading ends.
struct BodyRead {
  std::shared_ptr<PendingRequest> pending;
  std::shared_ptr<const Dispatcher> dispatcher;
  IpcCall call;
  GRefPtr<GInputStream> stream;
  GRefPtr<GCancellable> cancellable = GRefPtr<GCancellable>::Adopt(g_cancellable_new());
  guint timeout_id = 0;
  bool timed_out = false;
  std::string body;

  ~BodyRead() {
    if (timeout_id) g_source_remove(timeout_id);
  }
};

void Dispatch(std::shared_ptr<PendingRequest> pending, const Dispatcher& dispatcher, const IpcCall& call,
              std::string_view body) {
  Result<Json> args = ParseIpcArgs(body);
  if (!args) {
    pending->Finish(TransportError(400, args.error().message));
    return;
  }
  dispatcher.Dispatch(call.command, *args, CallSource{call.window_label, call.origin},
                      [pending](Outcome outcome) { pending->Finish(ResponseFor(outcome)); });
}

void ReadMore(std::unique_ptr<BodyRead> read);

void OnChunk(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<BodyRead> read(static_cast<BodyRead*>(data));
  GUniqueOutPtr<GError> error;
  auto chunk = GRefPtr<GBytes>::Adopt(g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, error.out()));
  if (!chunk) {
    read->pending->Finish(TransportError(
        read->timed_out ? 408 : 400,
        read->timed_out ? "the command arguments did not arrive in time"
                             : std::string("could not read the command arguments: ") + error.message()));
    return;
  }
  gsize size = 0;
  const auto* bytes = static_cast<const char*>(g_bytes_get_data(chunk.get(), &size));
  if (size == 0) {
    Dispatch(read->pending, *read->dispatcher, read->call, read->body);
    return;
  }
  if (read->body.size() + size > kMaxIpcBodyBytes) {
    read->pending->Finish(TransportError(
        413, "the command arguments exceed " + std::to_string(kMaxIpcBodyBytes) + " bytes"));
    return;
  }
  read->body.append(bytes, size);
  ReadMore(std::move(read));
}

void ReadMore(std::unique_ptr<BodyRead> read) {
  GInputStream* stream = read->stream.get();
  GCancellable* cancellable = read->cancellable.get();
  g_input_stream_read_bytes_async(stream, kReadChunk, G_PRIORITY_DEFAULT, cancellable, OnChunk, read.release());
}

void OnIpcRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<SchemeState*>(data);
  auto pending = std::make_shared<PendingRequest>(request);

  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const bool from_main = view && view == state->main_view;
  const char* main_frame_uri = from_main ? webkit_web_view_get_uri(view) : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;

  auto prepared = PrepareIpcRequest(IpcRequestHead{
      .method = method ? method : "",
      .uri = uri ? uri : "",
      .origin_header = origin ? origin : "",
      .main_frame_uri = main_frame_uri ? main_frame_uri : "",
      .from_main_view = from_main,
  });
  if (auto* answer = std::get_if<SchemeResponse>(&prepared)) {
    pending->Finish(std::move(*answer));
    return;
  }
  IpcCall call = std::move(std::get<IpcCall>(prepared));

  auto body = GRefPtr<GInputStream>::Adopt(webkit_uri_scheme_request_get_http_body(request));
  if (!body) {
    Dispatch(pending, *state->dispatcher, call, {});
    return;
  }
  auto read = std::make_unique<BodyRead>();
  read->pending = std::move(pending);
  read->dispatcher = state->dispatcher;
  read->call = std::move(call);
  read->stream = std::move(body);
  BodyRead* raw = read.get();
  // The read owns the timeout; cancelling makes the pending chunk finish
  // with an error, which answers the request.
  raw->timeout_id = g_timeout_add_seconds(
      kBodyTimeoutSeconds,
      [](gpointer p) -> gboolean {
        auto* r = static_cast<BodyRead*>(p);
        r->timeout_id = 0;
        r->timed_out = true;
        g_cancellable_cancel(r->cancellable.get());
        return G_SOURCE_REMOVE;
      },
      raw);
  ReadMore(std::move(read));
}

}  // namespace

void RegisterIpcScheme(WebKitWebContext* context, WebKitWebView* main_view,
                       std::shared_ptr<const Dispatcher> dispatcher) {
  auto* state = new SchemeState{std::move(dispatcher), main_view};
  g_object_add_weak_pointer(G_OBJECT(main_view), reinterpret_cast<gpointer*>(&state->main_view));
  const std::string scheme(kIpcScheme);
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(), OnIpcRequest, state, [](gpointer p) {
        auto* s = static_cast<SchemeState*>(p);
        if (s->main_view) {
          g_object_remove_weak_pointer(G_OBJECT(s->main_view), reinterpret_cast<gpointer*>(&s->main_view));
        }
        delete s;
      });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

}  // namespace qz::bridge
