// The line framing that streamed answers share: bytes in arbitrary pieces,
// one line at a time to line(), each line bounded. A protocol's decoder
// reads the lines and says when its stream is done or failed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "providers/provider.h"

namespace qz::gateway {

class LineStreamDecoder : public StreamDecoder {
 public:
  // One NDJSON line or SSE line; an upstream that never ends one is cut off.
  static constexpr std::size_t kMaxLine = 1024 * 1024;

  void feed(std::string_view bytes, std::vector<StreamEvent>& out) final;
  // Takes a last line without a newline; the stream is then done if the
  // protocol said so or a finish reason came, and failed otherwise.
  void finish(std::vector<StreamEvent>& out) final;
  bool done() const final { return done_; }
  const wire::Usage& usage() const final { return usage_; }

 protected:
  // A line without its "\n" or "\r\n"; never called after the end.
  virtual void line(std::string_view text, std::vector<StreamEvent>& out) = 0;
  // After the last line, before the verdict.
  virtual void end_of_body(std::vector<StreamEvent>&) {}
  void fail(std::vector<StreamEvent>& out, std::string message);
  void mark_done(std::vector<StreamEvent>& out);
  bool ended() const { return done_ || failed_; }

  bool finish_reason_seen_ = false;
  wire::Usage usage_;

 private:
  std::string pending_;
  bool failed_ = false;
  bool done_ = false;
};

}  // namespace qz::gateway
