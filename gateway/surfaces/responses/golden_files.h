// Golden files of the translation tests: each case is a file under
// testdata/ beside this header, its input and its expected output. With
// QZ_UPDATE_GOLDEN=1 in the environment the tests write what the code now
// gives instead of comparing, for a reviewer to read in the diff.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "surfaces/answer_blocks.h"
#include "surfaces/responses/response_object.h"

namespace qz::gateway::responses::golden {

inline std::filesystem::path testdata(const char* folder) {
  return std::filesystem::path(__FILE__).parent_path() / "testdata" / folder;
}

// The folder's files with this ending, in name order.
inline std::vector<std::filesystem::path> cases(const char* folder, const std::string& ending) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(testdata(folder))) {
    const std::string name = entry.path().filename().string();
    if (name.size() > ending.size() && name.ends_with(ending)) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline bool updating() {
  const char* v = std::getenv("QZ_UPDATE_GOLDEN");
  return v && std::string(v) == "1";
}

// The answer's parts as the cases write them.
inline AnswerBlockKind kind_of(const std::string& s) {
  return s == "reasoning"   ? AnswerBlockKind::reasoning
         : s == "tool_call" ? AnswerBlockKind::tool_call
                            : AnswerBlockKind::text;
}

inline AnswerStop stop_of(const std::string& s) {
  if (s == "length") return AnswerStop::length;
  if (s == "tool_calls") return AnswerStop::tool_calls;
  if (s == "content_filter") return AnswerStop::content_filter;
  if (s == "stop_sequence") return AnswerStop::stop_sequence;
  if (s == "unknown") return AnswerStop::unknown;
  return AnswerStop::end;
}

inline AnswerBlock block_of(const Json& j) {
  AnswerBlock b;
  b.kind = kind_of(j.value("kind", std::string("text")));
  b.text = j.value("text", std::string());
  b.signature = j.value("signature", std::string());
  b.call_id = j.value("call_id", std::string());
  b.name = j.value("name", std::string());
  return b;
}

inline AnswerUsage usage_of(const Json& j) {
  AnswerUsage u;
  if (!j.is_object()) return u;
  u.input_tokens = j.value("input_tokens", 0);
  u.cached_tokens = j.value("cached_tokens", 0);
  u.output_tokens = j.value("output_tokens", 0);
  u.reasoning_tokens = j.value("reasoning_tokens", 0);
  u.reported = true;
  return u;
}

// The head every case shares: a fixed id and time, and the case's
// custom tools and echoed request fields.
inline ResponseHead head_of(const Json& j) {
  ResponseHead h;
  h.id = "resp_0123abcd";
  h.created_at = 1767225600;
  h.model = j.value("model", std::string("ollama/qwen3"));
  h.store = j.value("store", true);
  if (j.contains("echo")) h.echo = j["echo"];
  if (j.contains("namespaced")) {
    for (auto it = j["namespaced"].begin(); it != j["namespaced"].end(); ++it) {
      h.namespaced[it.key()] =
          NamespacedName{it.value()[0].get<std::string>(), it.value()[1].get<std::string>()};
    }
  }
  if (j.contains("custom_tools")) {
    for (const auto& name : j["custom_tools"]) h.custom_tools.insert(name.get<std::string>());
  }
  return h;
}

}  // namespace qz::gateway::responses::golden
