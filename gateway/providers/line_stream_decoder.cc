/*
 * Cuts arbitrary pieces of a stream into lines and decides how the stream ended. feed() keeps an
 * unfinished line in pending_ until its newline comes; finish() hands over what is left and then
 * gives the verdict. Once done_ or failed_ is set, line() gets nothing more.
 */
#include "providers/line_stream_decoder.h"

namespace qz::gateway {

void LineStreamDecoder::feed(std::string_view bytes, std::vector<StreamEvent>& out) {
  while (!bytes.empty() && !failed_) {
    const auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      if (pending_.size() + bytes.size() > kMaxLine)
        return fail(out, "upstream sent a line longer than 1 MiB");
      pending_.append(bytes);
      return;
    }
    std::string_view text = bytes.substr(0, nl);
    std::string whole;
    if (!pending_.empty()) {
      pending_.append(text);
      // text is only a view, so whole must own the joined line while line() reads it.
      whole = std::move(pending_);
      pending_.clear();
      text = whole;
    }
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (!ended()) line(text, out);  // nothing after the end counts
    bytes.remove_prefix(nl + 1);
  }
}

void LineStreamDecoder::finish(std::vector<StreamEvent>& out) {
  if (failed_) return;
  if (!pending_.empty()) {
    std::string last = std::move(pending_);
    pending_.clear();
    std::string_view text = last;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (!ended()) line(text, out);
  }
  if (!ended()) end_of_body(out);
  // end_of_body() may itself have ended the stream, so this is asked again to avoid a second
  // verdict.
  if (ended()) return;
  if (finish_reason_seen_) return mark_done(out);
  fail(out, "upstream stream ended before it was complete");
}

void LineStreamDecoder::fail(std::vector<StreamEvent>& out, std::string message) {
  failed_ = true;
  out.push_back({StreamEvent::Type::error, std::move(message), nullptr});
}

void LineStreamDecoder::mark_done(std::vector<StreamEvent>& out) {
  done_ = true;
  out.push_back({StreamEvent::Type::done, {}, nullptr});
}

}  // namespace qz::gateway
