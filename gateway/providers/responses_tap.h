// What the gateway reads of a Responses API answer it passes through
// untouched: the text for the history, the usage for metrics and limits,
// and whether it ended at all (a failed response is the upstream's own
// answer, relayed like any other). The bytes themselves go on as they came.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "providers/wire_translation.h"

namespace qz::gateway {

struct ResponsesFacts {
  std::string text;  // the output text, joined
  wire::Usage usage;
  std::optional<std::string> error;  // the answer could not be read, or broke off
};

// A whole response object.
ResponsesFacts responses_answer_facts(std::string_view body);

// A stream of its server-sent events, fed in arbitrary pieces.
class ResponsesStreamTap {
 public:
  void feed(std::string_view bytes);
  // The body ended: a stream without its terminal event is an error.
  const ResponsesFacts& finish();
  const ResponsesFacts& facts() const { return facts_; }

 private:
  void line(std::string_view line);

  std::string partial_;  // an unfinished line, bounded
  ResponsesFacts facts_;
  bool ended_ = false;
};

}  // namespace qz::gateway
