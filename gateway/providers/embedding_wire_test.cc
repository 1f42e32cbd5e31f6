/*
 * Checks the embeddings path in memory, from a client's body to the rendered answer. A body
 * becomes an EmbedAsk, a protocol found through provider_for() turns that into a request, literal
 * upstream answers are read into Embeddings, and these are rendered for each surface. Upstream
 * traffic goes through embed_call and read_embeddings, so the URLs and body changes of each
 * protocol are covered along with the wire functions. The tests share no state.
 */
#include "providers/embedding_wire.h"

#include <gtest/gtest.h>

#include "providers/line_stream_decoder.h"
#include "providers/provider.h"

namespace qz::gateway::wire {
namespace {

TEST(EmbeddingWire, AsksFromBothSurfacesAndTheirRefusals) {
  struct Case {
    const char* body;
    bool openai;
    const char* param;  // "" when accepted
  };
  const Case cases[] = {
      {R"({"model":"m","input":"one"})", true, ""},
      {R"({"model":"m","input":["a","b"],"encoding_format":"base64","dimensions":8})", true, ""},
      {R"({"model":"m","input":["a"]})", false, ""},
      {R"({"input":"x"})", true, "model"},
      {R"({"model":"","input":"x"})", false, "model"},
      {R"({"model":"m"})", false, "input"},
      {R"({"model":"m","input":[]})", true, "input"},
      {R"({"model":"m","input":[[1,2,3]]})", true, "input"},  // token arrays
      {R"({"model":"m","input":7})", false, "input"},
      {R"({"model":"m","input":"x","encoding_format":"hex"})", true, "encoding_format"},
      {R"({"model":"m","input":"x","dimensions":0})", false, "dimensions"},
      {R"({"model":"m","input":"x","dimensions":1.5})", true, "dimensions"},
  };
  // An ASSERT leaves the whole test, so the first wrong verdict also hides the cases after it;
  // SCOPED_TRACE names the body at fault.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto body = Json::parse(c.body);
    const auto ask = c.openai ? embed_ask_from_openai(body) : embed_ask_from_ollama(body);
    if (*c.param == '\0') {
      ASSERT_TRUE(ask) << ask.error().message;
    } else {
      ASSERT_FALSE(ask);
      EXPECT_EQ(ask.error().param, c.param);
    }
  }
  Json many = {{"model", "m"}, {"input", Json::array()}};
  // The inclusive bound pushes 2049 texts, one over kMaxEmbedInputs, which is the smallest count
  // that must be refused.
  for (std::size_t i = 0; i <= kMaxEmbedInputs; ++i) many["input"].push_back("t");
  EXPECT_FALSE(embed_ask_from_openai(many));
}

TEST(EmbeddingWire, UpstreamBodiesAskForFloats) {
  // The client asks for base64, yet neither expected body below passes that on. The model
  // "openai/e" likewise gives way to the "e" handed to embed_call.
  auto ask = embed_ask_from_openai(
      Json::parse(R"({"model":"openai/e","input":"x","encoding_format":"base64","dimensions":3})"));
  ASSERT_TRUE(ask);
  const struct {
    const char* type;
    const char* url;
    const char* body;
  } cases[] = {
      {"openai", "http://u/v1/embeddings",
       R"({"model":"e","input":["x"],"dimensions":3,"encoding_format":"float"})"},
      {"ollama", "http://u/v1/api/embed", R"({"model":"e","input":["x"],"dimensions":3})"},
  };
  for (const auto& c : cases) {
    // Both protocols get the same base, so the "/v1" stays in front of Ollama's "/api/embed" as
    // well.
    const ProviderEndpoint endpoint{provider_for(c.type), "http://u/v1", ""};
    auto call = endpoint.protocol().embed_call(endpoint, *ask, "e");
    ASSERT_TRUE(call) << c.type;
    EXPECT_EQ(call->url, c.url);
    EXPECT_EQ(Json::parse(call->body), Json::parse(c.body)) << c.type;
  }
}

TEST(EmbeddingWire, AnswersOfBothKindsAndBrokenOnes) {
  const auto ollama =
      provider_for("ollama")->read_embeddings(R"({"embeddings":[[0.5,1],[2,-1]],"prompt_eval_count":6})", 2);
  ASSERT_TRUE(ollama) << ollama.error();
  // These values have exact binary forms, so comparing doubles with == holds.
  EXPECT_EQ(ollama->vectors, (std::vector<std::vector<double>>{{0.5, 1}, {2, -1}}));
  EXPECT_EQ(ollama->prompt_tokens, 6);
  // OpenAI's items carry their index and may come in any order.
  const auto openai = provider_for("openai")->read_embeddings(
      R"({"data":[{"index":1,"embedding":[2]},{"index":0,"embedding":[1]}],"usage":{"prompt_tokens":3}})", 2);
  ASSERT_TRUE(openai) << openai.error();
  // The item with index 1 came first, so this fails if vectors are taken in order of arrival.
  EXPECT_EQ(openai->vectors, (std::vector<std::vector<double>>{{1}, {2}}));
  EXPECT_EQ(openai->prompt_tokens, 3);
  EXPECT_EQ(embeddings_summary(*openai), "[2 vectors of 1 dimensions]");

  // All are read as answers to two inputs. Index 0 given twice has the right count but leaves
  // input 1 without a vector, and index 5 lies outside 0 to 1.
  const std::pair<std::string_view, const char*> broken[] = {
      {"ollama", "not json"},
      {"ollama", R"({"embeddings":[[1],["x"]]})"},
      {"ollama", R"({"embeddings":[[1]]})"},  // one vector for two inputs
      {"openai", R"({"data":{}})"},
      {"openai", R"({"data":[{"index":0,"embedding":[1]},{"index":0,"embedding":[2]}]})"},
      {"openai", R"({"data":[{"index":5,"embedding":[1]},{"index":0,"embedding":[2]}]})"},
  };
  for (const auto& [kind, body] : broken) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(provider_for(kind)->read_embeddings(body, 2));
  }
}

TEST(EmbeddingWire, RenderedInEachSurfacesShape) {
  const Embeddings e{{{1.0, -2.0}}, 5};
  // 1.0f and -2.0f as little-endian float32: 00 00 80 3f, 00 00 00 c0.
  EXPECT_EQ(base64_floats({1.0, -2.0}), "AACAPwAAAMA=");
  // Two floats are 8 bytes, hence 12 base64 characters with one "=" of padding, in place of the
  // array.
  EXPECT_EQ(openai_embed_answer(e, "p/m", true)["data"][0]["embedding"], "AACAPwAAAMA=");
  const auto floats = openai_embed_answer(e, "p/m", false);
  EXPECT_EQ(floats["data"][0]["embedding"], Json::parse("[1.0,-2.0]"));
  EXPECT_EQ(floats["usage"], Json::parse(R"({"prompt_tokens":5,"total_tokens":5})"));
  const auto ollama = ollama_embed_answer(e, "p/m", 42);
  EXPECT_EQ(ollama["embeddings"], Json::parse("[[1.0,-2.0]]"));
  EXPECT_EQ(ollama["prompt_eval_count"], 5);
  EXPECT_EQ(ollama["total_duration"], 42);
}

}  // namespace
}  // namespace qz::gateway::wire
