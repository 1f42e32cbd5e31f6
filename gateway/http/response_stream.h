// The connection side of a streaming (or late) answer. A stream handler gets
// one of these and may use it from any thread; every call is forwarded to
// the connection's strand, so writes never interleave.
#pragma once

#include <boost/beast/http/status.hpp>
#include <cstddef>
#include <functional>
#include <string>

#include "http/http_message.h"

namespace qz::gateway {

class ResponseStream {
 public:
  // Called once with true when a chunk has gone to the socket, or with false
  // when the connection has failed or the client has gone away. While no
  // more than kDoneWhenQueuedBytes wait, it is called with true at once,
  // from within write(); a write that fails after that cancels the stream
  // (on_cancel) and later writes return false.
  using WriteDone = std::function<void(bool ok)>;

  // Bytes a stream may have queued and not yet written. A relay that waits
  // for WriteDone before reading on never gets near it.
  static constexpr std::size_t kMaxQueuedBytes = 1 << 20;
  static constexpr std::size_t kDoneWhenQueuedBytes = 64 * 1024;

  virtual ~ResponseStream() = default;

  // Answers with one complete (non-streamed) response instead, for errors
  // found before the first byte or for answers computed asynchronously.
  // Only valid before begin().
  virtual void respond(Response response) = 0;

  // Sends the status line and headers; the body follows in chunks.
  virtual void begin(http::status status, std::string content_type) = 0;

  // Queues one body chunk. Returns false, queueing nothing, when the stream
  // is closed or more than kMaxQueuedBytes are already waiting.
  virtual bool write(std::string chunk, WriteDone done = {}) = 0;

  // Ends the body cleanly with the terminating chunk.
  virtual void finish() = 0;

  // Closes the connection without the terminating chunk, so the client sees
  // a broken body rather than a clean end.
  virtual void abort() = 0;

  // The callback runs once (on the connection's strand) when the client goes
  // away, the server shuts down or a write fails; set it before starting
  // upstream work. Runs at once when that already happened.
  virtual void on_cancel(std::function<void()> callback) = 0;
  virtual bool cancelled() const = 0;
};

}  // namespace qz::gateway
