// The chat path shared by every surface (/chat, /chat/stream, the
// OpenAI-compatible /v1 and the Ollama-compatible /api): choosing the targets from one snapshot of the
// stores, calling them in turn with fallback before the first byte,
// relaying a stream with backpressure, and recording the outcome in the
// history. A surface reads its request, then hands over once (start_chat).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/surface_id.h"
#include "chat/target_choice.h"
#include "common/result.h"
#include "http/http_message.h"
#include "providers/provider.h"
#include "providers/provider_protocol.h"
#include "providers/upstream_client.h"

namespace qz::gateway {

struct ServiceContext;
class ResponseStream;

// Whether a failed attempt may go on to the next target: only before the
// first byte, and only when the upstream is unreachable, slow to answer,
// rate-limited or failing on its side.
bool may_fall_back(const UpstreamFailure& failure);

// A short, single-line account of a failure for answers, logs and history.
std::string describe_failure(const UpstreamFailure& failure);

struct ChatJob {
  // The chat in OpenAI's request shape, whatever the surface: passed
  // through to OpenAI-type upstreams and translated for Ollama-type ones.
  // "model" and "stream" are set per attempt.
  Json request = Json::object();
  // The client's text that `request` was read from, when it was (the /v1
  // surface): OpenAI-type upstreams get its members as written.
  std::string request_text;
  // What the client sent in its own protocol's shape that an upstream of
  // that protocol takes as it was (an Ollama client's options).
  NativeMembers native;
  std::string prompt;  // recorded in the history
  std::vector<RouteTarget> targets;
  bool stream = false;
  SurfaceId surface_id = SurfaceId::panel;  // for metrics and the answer's status
  std::string surface;                      // "chat", "chat/stream", "v1", "api/chat", ... for routing.log
  std::string access_key;                   // the key's name, "" for a local request without one
  std::string access_key_id;                // the key's identity, which its usage is kept under
  bool holds_key_stream = false;            // give back the key's stream slot at the end
  std::int64_t reserved_tokens = 0;         // of the key's daily budget, settled at the end
};

struct ChatResult {
  bool success = false;
  bool began = false;   // stream: the first byte went to the client
  RouteTarget target;   // the one that answered, or the last one tried
  std::string content;  // the whole reply, or what arrived before a failure
  std::string error;
  // What kind of failure: upstream when the targets failed, or the
  // refusal's kind when none could be chosen.
  ErrorKind failure = ErrorKind::upstream;
  // The upstream failure that ended the chat (none when the client went
  // away): the /v1 and Ollama surfaces answer with its status and
  // Retry-After; the panel's surface answers 502.
  std::optional<UpstreamFailure> upstream_failure;
  std::string error_param;  // a refused request: the field at fault
  std::int64_t latency_ms = 0;
  // Whole answers: the chat.completion (an Ollama answer translated), and
  // the text it arrived as when it is the upstream's own ("" otherwise).
  // An upstream's own answer is read for its facts alone and `completion`
  // stays null until completion_value() builds it, once, for a sink that
  // needs it.
  mutable Json completion;
  std::string completion_source;
  std::size_t completion_members = 0;  // the answer's top-level members
  wire::Usage usage;                   // as the upstream reported it

  const Json& completion_value() const;
};

// One chat.completion.chunk of a stream, for a sink that relays chunks.
struct ChatChunk {
  // Null until value() when facts came with the chunk.
  mutable std::shared_ptr<const Json> body;
  // The JSON text it arrived as when it arrived whole, "" otherwise (an
  // Ollama line translated).
  std::string source;
  // What was read from source without building its value.
  std::optional<ChunkFacts> facts;

  // The chunk's value, built from source on first use.
  const Json& value() const;
};

// Where a chat's answer goes. Calls come one at a time, from any thread.
class ChatSink {
 public:
  virtual ~ChatSink() = default;
  // Streams: the answer begins (before the first content, or at the end of
  // an empty reply).
  virtual void begin(const RouteTarget& target) = 0;
  // Streams: one content piece. done(true) once it is on its way and more
  // may follow, done(false) when the client is gone. Returns false when the
  // piece could not be queued at all.
  virtual bool write(std::string text, std::function<void(bool)> done) = 0;
  // Streams: whether the sink takes the answer as chat.completion.chunk
  // bodies (write_chunks) rather than as text (write).
  virtual bool wants_chunks() const { return false; }
  virtual bool write_chunks(std::vector<ChatChunk>, std::function<void(bool)>) { return false; }
  // Streams: why the sink can take no more of this answer ("" while it
  // can), such as a translation past its bound; the chat then ends with it
  // as its error.
  virtual std::string refusal() const { return {}; }
  // Exactly once, last.
  virtual void end(const ChatResult& result) = 0;
};

// One chat in flight.
class ChatRun : public std::enable_shared_from_this<ChatRun> {
 public:
  static std::shared_ptr<ChatRun> create(ServiceContext& context, ChatJob job,
                                         std::shared_ptr<ChatSink> sink);
  void start();
  // The client went away: the upstream call stops and the chat is recorded
  // as failed with what had arrived. Any thread, any time.
  void cancel();

 private:
  ChatRun(ServiceContext& context, ChatJob job, std::shared_ptr<ChatSink> sink);
  std::chrono::milliseconds time_left() const;  // of the chat's deadline, at least 1 ms
  bool past_deadline() const;
  void attempt();
  void attempt_whole(const RouteTarget& target, const Provider& protocol, UpstreamRequest request);
  void attempt_stream(const RouteTarget& target, const Provider& protocol, UpstreamRequest request);
  // Hands a batch of a stream to the sink; `after` runs once it is on its way.
  void pass_on(const RouteTarget& target, std::string text, std::vector<ChatChunk> chunks,
               std::function<void(bool)> after);
  void relay(std::vector<StreamEvent>& events, std::function<void()> next);
  void first_byte(const RouteTarget& target);
  void failed(const RouteTarget& target, const UpstreamFailure& failure);
  void complete(ChatResult result);
  bool set_call(std::shared_ptr<UpstreamCall> call);

  ServiceContext& ctx_;
  ChatJob job_;
  std::shared_ptr<ChatSink> sink_;
  std::chrono::steady_clock::time_point started_at_;
  std::size_t index_ = 0;  // the target being tried
  std::vector<std::string> attempt_errors_;

  // Streaming state of the current attempt; touched only by its callbacks.
  std::unique_ptr<StreamDecoder> parser_;
  std::string content_;  // a stream's text for the history, capped
  std::size_t content_dropped_ = 0;
  bool began_ = false;
  bool counted_stream_ = false;  // in the active-streams gauge
  std::optional<std::string> stream_error_;

  std::mutex mutex_;  // guards what cancel() touches
  bool cancelled_ = false;
  bool ended_ = false;
  std::shared_ptr<UpstreamCall> call_;
};

// The whole chat for a client connection: chooses the targets for what
// was asked (job.prompt is the message the rules look at) and runs the
// chat; a client that goes away cancels it. A chat refused before any
// target is chosen is logged and recorded, and the sink's end() gets the
// refusal (began false, latency 0, the ask as target).
//
// narrow, when set, sees the chosen targets before the chat starts (an
// access key keeps only what it allows; named is false for "auto"): it
// may drop some, or answer a refusal that goes to the client as it is.
using TargetNarrowing = std::function<std::optional<Response>(std::vector<RouteTarget>& targets, bool named)>;
void start_chat(ServiceContext& context, const std::string& provider, const std::string& model, ChatJob job,
                std::shared_ptr<ChatSink> sink, const std::shared_ptr<ResponseStream>& out,
                const TargetNarrowing& narrow = {});

}  // namespace qz::gateway
