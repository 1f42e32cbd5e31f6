/*
 * Translates embedding calls between the OpenAI and Ollama forms by way of two neutral types. A
 * client's body becomes an EmbedAsk after shared checks, and the ask becomes the body sent
 * upstream. The upstream's answer, in either form, becomes Embeddings, whose vector count must
 * equal the number of inputs. From there it is written out in the form the client expects. Bad
 * input comes back as a refusal naming the field or a failure with its reason.
 */
#include "providers/embedding_wire.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "base/json/json_limits.h"
#include "providers/wire_fields.h"

namespace qz::gateway::wire {
namespace {

using qz::Failure;

// Checks model, input and dimensions in that order and stops at the first bad one. A single string
// becomes a list of one, so later code handles lists only.
Checked<EmbedAsk> common_ask(const Json& body) {
  EmbedAsk ask;
  const Json* model = field(body, "model");
  // The type test must come first: get_ref throws on a value that is not a string.
  if (!model || !model->is_string() || model->get_ref<const std::string&>().empty())
    return refuse("model", "Field \"model\" must name a model.");
  ask.model = model->get<std::string>();
  const Json* input = field(body, "input");
  if (!input) return refuse("input", "Field \"input\" is required: a string or a list of strings.");
  if (input->is_string()) {
    ask.inputs.push_back(input->get<std::string>());
  } else if (input->is_array()) {
    if (input->empty()) return refuse("input", "Field \"input\" must not be an empty list.");
    // Checked before the loop, so an oversized list is refused without copying its texts.
    if (input->size() > kMaxEmbedInputs)
      return refuse("input",
                    "Field \"input\" may hold at most " + std::to_string(kMaxEmbedInputs) + " texts.");
    for (const auto& item : *input) {
      // Token arrays have no form on every upstream, so only texts pass.
      if (!item.is_string()) return refuse("input", "Field \"input\" must be a string or a list of strings.");
      ask.inputs.push_back(item.get<std::string>());
    }
  } else {
    return refuse("input", "Field \"input\" must be a string or a list of strings.");
  }
  if (const Json* dims = field(body, "dimensions")) {
    // 3.0 is refused as well, being a float in JSON terms. An unsigned value past the signed range
    // wraps to a negative one and fails the lower bound.
    if (!dims->is_number_integer() || dims->get<std::int64_t>() < 1 || dims->get<std::int64_t>() > 65536)
      return refuse("dimensions", "Field \"dimensions\" must be a whole number from 1 to 65536.");
    ask.dimensions = dims->get<std::int64_t>();
  }
  return ask;
}

Json floats_json(const std::vector<double>& values) {
  // Starting from an explicit array makes an empty vector come out as [] and not null.
  Json out = Json::array();
  for (double v : values) out.push_back(v);
  return out;
}

// A list of numbers as doubles, or nothing when it is not one.
std::optional<std::vector<double>> number_list(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<double> out;
  out.reserve(value.size());
  for (const auto& v : value) {
    if (!v.is_number()) return std::nullopt;
    out.push_back(v.get<double>());
  }
  return out;
}

// A count that is absent or not an integer is just unknown, so poor usage data does not cost the
// caller the vectors.
std::optional<std::int64_t> count_field(const Json& object, const char* name) {
  const Json* value = field(object, name);
  if (!value || !value->is_number_integer()) return std::nullopt;
  return value->get<std::int64_t>();
}

}  // namespace

Checked<EmbedAsk> embed_ask_from_openai(const Json& body) {
  auto ask = common_ask(body);
  if (!ask) return ask;
  if (const Json* format = field(body, "encoding_format")) {
    // A value that is not a string equals neither name and is refused too.
    if (*format == "base64") {
      ask->base64 = true;
    } else if (*format != "float") {
      return refuse("encoding_format", "Field \"encoding_format\" must be \"float\" or \"base64\".");
    }
  }
  return ask;
}

Checked<EmbedAsk> embed_ask_from_ollama(const Json& body) { return common_ask(body); }

// The model is the one passed in, not ask.model. The base64 wish is not sent on: the upstream is
// asked for plain numbers, and openai_embed_answer does the encoding.
Json upstream_embed_body(const EmbedAsk& ask, const std::string& model) {
  Json body = {{"model", model}, {"input", ask.inputs}};
  if (ask.dimensions) body["dimensions"] = *ask.dimensions;
  return body;
}

namespace {

qz::Result<Json, std::string> embed_answer_object(std::string_view body) {
  Json answer = parse_json_or_discarded<Json>(body);
  if (answer.is_discarded() || !answer.is_object())
    return Failure<std::string>{"embeddings answer is not a JSON object"};
  return answer;
}

// Vectors are matched to inputs by position alone, so an answer with too few or too many is
// refused whole.
qz::Result<Embeddings, std::string> with_count(Embeddings out, std::size_t inputs) {
  if (out.vectors.size() != inputs) {
    return Failure<std::string>{"embeddings answer has " + std::to_string(out.vectors.size()) +
                                " vectors for " + std::to_string(inputs) + " inputs"};
  }
  return out;
}

}  // namespace

qz::Result<Embeddings, std::string> embeddings_from_ollama(std::string_view body, std::size_t inputs) {
  auto answer = embed_answer_object(body);
  if (!answer) return Failure<std::string>{answer.error()};
  Embeddings out;
  const Json* list = field(*answer, "embeddings");
  if (!list || !list->is_array())
    return Failure<std::string>{"embeddings answer lacks the array \"embeddings\""};
  // This form has no index, so the order of the list is taken as the order of the inputs.
  for (const auto& item : *list) {
    auto vector = number_list(item);
    if (!vector)
      return Failure<std::string>{"embeddings answer holds a vector that is not a list of numbers"};
    out.vectors.push_back(std::move(*vector));
  }
  out.prompt_tokens = count_field(*answer, "prompt_eval_count");
  return with_count(std::move(out), inputs);
}

qz::Result<Embeddings, std::string> embeddings_from_openai(std::string_view body, std::size_t inputs) {
  auto answer = embed_answer_object(body);
  if (!answer) return Failure<std::string>{answer.error()};
  Embeddings out;
  const Json* data = field(*answer, "data");
  if (!data || !data->is_array()) return Failure<std::string>{"embeddings answer lacks the array \"data\""};
  // One slot for each item, filled by index. As an index must be in range and unused, n accepted
  // items fill all n slots. Items with indexes 1 and 0 end up swapped into input order.
  out.vectors.resize(data->size());
  std::vector<bool> seen(data->size(), false);
  for (std::size_t i = 0; i < data->size(); ++i) {
    const Json& item = (*data)[i];
    if (!item.is_object())
      return Failure<std::string>{"embeddings answer holds an item that is not an object"};
    // Items carry their input's index; they need not come in order.
    std::size_t index = i;
    // Without an unsigned index the item's own position stands in. If item 0 says 1 and item 1
    // says nothing, both claim slot 1 and the answer is refused.
    if (const Json* at = field(item, "index"); at && at->is_number_unsigned()) index = at->get<std::size_t>();
    const Json* embedding = field(item, "embedding");
    auto vector = embedding ? number_list(*embedding) : std::nullopt;
    if (!vector)
      return Failure<std::string>{"embeddings answer holds an embedding that is not a list of numbers"};
    // The range test has to come before seen is read at that index.
    if (index >= data->size() || seen[index])
      return Failure<std::string>{"embeddings answer has a wrong or repeated index"};
    seen[index] = true;
    out.vectors[index] = std::move(*vector);
  }
  if (const Json* usage = field(*answer, "usage"); usage && usage->is_object())
    out.prompt_tokens = count_field(*usage, "prompt_tokens");
  return with_count(std::move(out), inputs);
}

// Narrows each value to a 32-bit float, lays out its bytes lowest first and encodes them all as
// one base64 text. For example 1.0 has the bits 0x3f800000, the bytes 00 00 80 3f and the text
// "AACAPw==".
std::string base64_floats(const std::vector<double>& values) {
  std::string bytes(values.size() * 4, '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto f = static_cast<float>(values[i]);
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    // Shifting the bits, instead of copying the float's memory, gives the same byte order on any
    // host.
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xff);
  }
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock writes.
  // One float is 4 bytes, so 9 are reserved; the call returns 8, and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Json openai_embed_answer(const Embeddings& embeddings, const std::string& model, bool base64) {
  Json data = Json::array();
  for (std::size_t i = 0; i < embeddings.vectors.size(); ++i) {
    const auto& v = embeddings.vectors[i];
    data.push_back(Json{{"object", "embedding"},
                        {"index", i},
                        {"embedding", base64 ? Json(base64_floats(v)) : floats_json(v)}});
  }
  // An unknown count is reported as 0 here, and the total equals the prompt's count because
  // embeddings produce no completion tokens.
  const std::int64_t tokens = embeddings.prompt_tokens.value_or(0);
  return Json{{"object", "list"},
              {"data", std::move(data)},
              {"model", model},
              {"usage", Json{{"prompt_tokens", tokens}, {"total_tokens", tokens}}}};
}

Json ollama_embed_answer(const Embeddings& embeddings, const std::string& model,
                         std::int64_t total_duration_ns) {
  Json vectors = Json::array();
  for (const auto& v : embeddings.vectors) vectors.push_back(floats_json(v));
  Json out = {{"model", model},
              {"embeddings", std::move(vectors)},
              {"total_duration", total_duration_ns},
              {"load_duration", 0}};
  // Unlike the OpenAI form, an unknown count is left out and not shown as 0.
  if (embeddings.prompt_tokens) out["prompt_eval_count"] = *embeddings.prompt_tokens;
  return out;
}

std::string embeddings_summary(const Embeddings& embeddings) {
  // The size is taken from the first vector alone. Two vectors of three numbers give "[2 vectors
  // of 3 dimensions]".
  const std::size_t dims = embeddings.vectors.empty() ? 0 : embeddings.vectors.front().size();
  return "[" + std::to_string(embeddings.vectors.size()) + " vectors of " + std::to_string(dims) +
         " dimensions]";
}

}  // namespace qz::gateway::wire
