/*
 * Picks the text, token usage and any error out of an answer, either from one whole JSON body or
 * from a stream of events. For a stream, feed() cuts the bytes into lines, joining split ones in
 * partial_, and line() adds what each event says to facts_. finish() belongs after the last
 * feed(): it reads a last line that had no newline and decides whether the stream broke off.
 */
#include "providers/responses_tap.h"

#include <nlohmann/json.hpp>

namespace qz::gateway {
namespace {

using Json = wire::Json;

// An event line longer than this is not read for facts (it still goes to
// the client): a bound on what one line may hold in memory here.
constexpr std::size_t kMaxTapLine = 4 * 1024 * 1024;

// A count that is absent or not an integer leaves its field as it was.
void take_usage(const Json& response, ResponsesFacts& facts) {
  auto usage = response.find("usage");
  if (usage == response.end() || !usage->is_object()) return;
  if (auto in = usage->find("input_tokens"); in != usage->end() && in->is_number_integer()) {
    facts.usage.prompt_tokens = in->get<std::int64_t>();
  }
  if (auto out = usage->find("output_tokens"); out != usage->end() && out->is_number_integer()) {
    facts.usage.completion_tokens = out->get<std::int64_t>();
  }
}

}  // namespace

ResponsesFacts responses_answer_facts(std::string_view body) {
  ResponsesFacts facts;
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
  // ends as an error below.
  Json response = Json::parse(body, nullptr, false);
  if (!response.is_object()) {
    facts.error = "the upstream's response is not a JSON object";
    return facts;
  }
  take_usage(response, facts);
  if (auto output = response.find("output"); output != response.end() && output->is_array()) {
    for (const auto& item : *output) {
      if (!item.is_object() || item.value("type", "") != "message" || !item.contains("content")) continue;
      for (const auto& part : item["content"]) {
        if (part.is_object() && part.value("type", "") == "output_text") facts.text += part.value("text", "");
      }
    }
  }
  return facts;
}

void ResponsesStreamTap::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto end = bytes.find('\n');
    if (end == std::string_view::npos) {
      if (partial_.size() + bytes.size() <= kMaxTapLine) partial_.append(bytes);
      return;
    }
    // A line that lies whole within this piece is read in place, without a copy.
    if (partial_.empty()) {
      line(bytes.substr(0, end));
    } else {
      if (partial_.size() + end <= kMaxTapLine) partial_.append(bytes.substr(0, end));
      line(partial_);
      partial_.clear();
    }
    bytes.remove_prefix(end + 1);
  }
}

void ResponsesStreamTap::line(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  // Lines such as "event:" and blank ones are passed over, as the event's type is read from the
  // JSON itself.
  if (!text.starts_with("data:")) return;
  text.remove_prefix(5);
  Json event = Json::parse(text, nullptr, false);
  if (!event.is_object()) return;
  const std::string type = event.value("type", "");
  if (type == "response.output_text.delta") {
    facts_.text += event.value("delta", "");
  } else if (type == "response.completed" || type == "response.incomplete" || type == "response.failed") {
    // Failed and incomplete responses count as proper ends too, so finish() adds no error for
    // them.
    ended_ = true;
    if (auto r = event.find("response"); r != event.end() && r->is_object()) {
      take_usage(*r, facts_);
    }
  } else if (type == "error") {
    ended_ = true;
    facts_.error = event.value("message", std::string("the upstream reported an error in its stream"));
  }
}

const ResponsesFacts& ResponsesStreamTap::finish() {
  if (!partial_.empty()) {
    line(partial_);
    partial_.clear();
  }
  // An error event's own message is kept.
  if (!ended_ && !facts_.error) facts_.error = "the upstream's stream ended without its terminal event";
  return facts_;
}

}  // namespace qz::gateway
