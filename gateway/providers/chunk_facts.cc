#include "providers/chunk_facts.h"

#include <simdjson.h>

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/json/json_reader.h"

namespace qz::gateway {

namespace {

namespace dom = simdjson::dom;

// One reader per thread: it keeps its buffers between events.
struct UpstreamEvents;
dom::parser& thread_parser() { return thread_json_reader<UpstreamEvents>(); }

// The names of one object so far; a chunk's objects are small, so they stay
// on the stack.
using Names = boost::container::small_vector<std::string_view, 8>;

// Counts a member name; false when it was seen before in the same object.
bool first_time(Names& seen, std::string_view name) {
  if (std::find(seen.begin(), seen.end(), name) != seen.end()) return false;
  seen.push_back(name);
  return true;
}

struct ChoiceFacts {
  bool finished = false;
  bool finish_reason_text = false;
  bool delta_without_role = false;
  std::optional<std::string_view> content;
};

// nullopt on a repeated name in the choice or its delta.
std::optional<ChoiceFacts> read_choice(dom::object choice) {
  ChoiceFacts out;
  Names names;
  for (auto [name, value] : choice) {
    if (!first_time(names, name)) return std::nullopt;
    if (name == "finish_reason") {
      out.finished = !value.is_null();
      out.finish_reason_text = value.is_string();
    } else if (name == "delta" && value.is_object()) {
      Names delta_names;
      bool role = false;
      for (auto [key, field] : dom::object(value)) {
        if (!first_time(delta_names, key)) return std::nullopt;
        if (key == "role") role = true;
        if (key == "content" && field.is_string()) out.content = std::string_view(field);
      }
      out.delta_without_role = !role;
    }
  }
  return out;
}

// An integer as the history counts it: any JSON integer, unsigned ones past
// the signed range wrapping as they do when read from a built value.
std::optional<std::int64_t> integer_of(dom::element value) {
  if (std::int64_t n = 0; value.get_int64().get(n) == simdjson::SUCCESS) return n;
  if (std::uint64_t n = 0; value.get_uint64().get(n) == simdjson::SUCCESS)
    return static_cast<std::int64_t>(n);
  return std::nullopt;
}

// Answers' objects have a few members: kept on the stack.
using Members = boost::container::small_vector<std::pair<std::string_view, dom::element>, 8>;

dom::element* find_member(Members& members, std::string_view name) {
  for (auto& [key, value] : members) {
    if (key == name) return &value;
  }
  return nullptr;
}

// The object's members into `members`; false when a name repeats.
bool distinct_members(dom::object object, Members& members) {
  members.reserve(object.size());  // the document knows the count: at most one allocation
  for (auto [name, value] : object) {
    if (find_member(members, name)) return false;
    members.emplace_back(name, value);
  }
  return true;
}

// Parses `text` as one JSON object into `object`, valid until this thread's
// next parse; false when it is anything else.
bool parse_object(std::string_view text, dom::object& object) {
  if (text.empty()) return false;  // not JSON; and no null pointer goes to the parser's copy
  dom::element root;
  if (thread_parser().parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) return false;
  return root.get_object().get(object) == simdjson::SUCCESS;
}

}  // namespace

std::optional<AnswerFacts> read_answer_facts(std::string_view text) {
  dom::object object;
  if (!parse_object(text, object)) return std::nullopt;
  Members members;
  if (!distinct_members(object, members) || find_member(members, "error")) return std::nullopt;
  AnswerFacts facts;
  facts.members = members.size();

  dom::element* choices = find_member(members, "choices");
  dom::array list;
  dom::object first;
  if (!choices || choices->get_array().get(list) != simdjson::SUCCESS) return std::nullopt;
  if (list.begin() == list.end() || (*list.begin()).get_object().get(first) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  Members choice;
  if (!distinct_members(first, choice)) return std::nullopt;
  dom::element* message = find_member(choice, "message");
  if (!message) return std::nullopt;
  if (message->is_object()) {
    Members fields;
    if (!distinct_members(dom::object(*message), fields)) return std::nullopt;
    if (dom::element* content = find_member(fields, "content"); content && content->is_string()) {
      facts.content = std::string(std::string_view(*content));
    }
  }

  if (dom::element* usage = find_member(members, "usage"); usage && usage->is_object()) {
    Members counts;
    if (!distinct_members(dom::object(*usage), counts)) return std::nullopt;
    if (dom::element* n = find_member(counts, "prompt_tokens")) facts.usage.prompt_tokens = integer_of(*n);
    if (dom::element* n = find_member(counts, "completion_tokens"))
      facts.usage.completion_tokens = integer_of(*n);
  }
  return facts;
}

std::optional<ChunkFacts> read_chunk_facts(std::string_view text) {
  dom::object object;
  if (!parse_object(text, object)) return std::nullopt;
  ChunkFacts facts;
  Names names;
  std::optional<dom::array> choices;
  for (auto [name, value] : object) {
    if (!first_time(names, name)) return std::nullopt;
    if (name == "error") return std::nullopt;
    if (name == "usage" && !value.is_null()) return std::nullopt;
    if (name == "choices") {
      if (!value.is_array()) return std::nullopt;
      choices = dom::array(value);
    }
  }
  if (!choices) return std::nullopt;
  facts.members = names.size();
  bool first = true;
  for (dom::element choice : *choices) {
    facts.has_choices = true;
    if (!choice.is_object()) {
      first = false;
      continue;
    }
    auto read = read_choice(dom::object(choice));
    if (!read) return std::nullopt;
    facts.finished = facts.finished || read->finished;
    facts.delta_without_role = facts.delta_without_role || read->delta_without_role;
    if (first) {
      facts.first_finish_reason = read->finish_reason_text;
      if (read->content) facts.content = std::string(*read->content);
    }
    first = false;
  }
  return facts;
}

ChunkFacts chunk_facts_of(const wire::Json& value) {
  ChunkFacts facts;
  facts.members = value.size();
  const auto choices = value.find("choices");
  if (!value.is_object() || choices == value.end() || !choices->is_array()) return facts;
  bool first = true;
  for (const auto& choice : *choices) {
    facts.has_choices = true;
    const bool is_first = std::exchange(first, false);
    if (!choice.is_object()) continue;
    const auto reason = choice.find("finish_reason");
    if (reason != choice.end() && !reason->is_null()) facts.finished = true;
    if (is_first && reason != choice.end() && reason->is_string()) facts.first_finish_reason = true;
    const auto delta = choice.find("delta");
    if (delta == choice.end() || !delta->is_object()) continue;
    if (!delta->contains("role")) facts.delta_without_role = true;
    const auto content = delta->find("content");
    if (is_first && content != delta->end() && content->is_string())
      facts.content = content->get<std::string>();
  }
  return facts;
}

}  // namespace qz::gateway
