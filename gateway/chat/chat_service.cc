/*
 * Runs a chat from its ask to its end: start_chat picks the targets, and a ChatRun tries them in
 * order until one answers or no further try is allowed. attempt builds the request and sends it
 * whole or as a stream; the upstream callbacks lead to complete or to failed, which moves on to
 * the next target or completes with the collected errors. Streamed pieces go through pass_on,
 * which sets began_; from then on no other target is tried. mutex_ guards cancelled_, ended_ and
 * call_, which cancel shares with the callbacks. complete tells the observers first, then the
 * sink.
 */
#include "chat/chat_service.h"
#include "base/utc_time.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "base/json/fast_json.h"
#include "base/json/json_limits.h"
#include "base/text_caps.h"
#include "base/token_count.h"
#include "chat/chat_observer.h"
#include "chat/failure_status.h"
#include "chat/model_registry.h"
#include "chat/provider_endpoint.h"
#include "chat/service_context.h"
#include "http/error_status.h"
#include "http/response_stream.h"
#include "observe/gateway_metrics.h"
#include "providers/chunk_facts.h"
#include "state/history_log.h"
#include "state/key_usage.h"
#include "state/provider_catalog.h"
#include "state/settings_store.h"

namespace qz::gateway {
namespace {

std::string label(const RouteTarget& target) { return target.provider + "/" + target.model; }

// Uses the steady clock, so a change of the system time cannot bend a duration.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Maps a failure to the reason its metric is counted under. A bad URL and a failed name lookup
// count as refused, as no connection came about; nullopt means nothing is counted.
std::optional<UpstreamErrorReason> error_reason(const UpstreamFailure& failure) {
  switch (failure.kind) {
    case UpstreamFailureKind::bad_url:
    case UpstreamFailureKind::resolve_failed:
    case UpstreamFailureKind::refused:
      return UpstreamErrorReason::refused;
    case UpstreamFailureKind::timed_out:
      return UpstreamErrorReason::timeout;
    case UpstreamFailureKind::tls_failed:
      return UpstreamErrorReason::tls;
    case UpstreamFailureKind::http_status:
      return failure.http_status >= 500 ? UpstreamErrorReason::http_5xx : UpstreamErrorReason::http_4xx;
    case UpstreamFailureKind::broken:
      return UpstreamErrorReason::reset;
    case UpstreamFailureKind::too_large:
      return UpstreamErrorReason::too_large;
    case UpstreamFailureKind::cancelled:
      return std::nullopt;  // the client left; no upstream fault
  }
  return std::nullopt;
}

// Whether a failure says something about the provider itself (it cannot
// be reached, refuses the key, or fails on its side) rather than about the
// request: only then does testing the provider help.
bool points_at_provider(const UpstreamFailure& failure) {
  switch (failure.kind) {
    case UpstreamFailureKind::bad_url:
    case UpstreamFailureKind::resolve_failed:
    case UpstreamFailureKind::refused:
    case UpstreamFailureKind::tls_failed:
    case UpstreamFailureKind::timed_out:
      return true;
    case UpstreamFailureKind::http_status:
      // 401 and 403 speak about the key and 5xx about the server. Others, such as 404 or 429, do
      // not bring up the advice to test the provider.
      return failure.http_status == 401 || failure.http_status == 403 || failure.http_status >= 500;
    default:
      return false;
  }
}

// Lets failed add its advice without doubling the punctuation of an upstream's message.
bool ends_sentence(std::string_view text) {
  return !text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?');
}

}  // namespace

// Decides whether the next target may be tried, judging by the failure alone; failed adds the
// conditions of the run. TLS errors, bad URLs, oversized answers and cancellations end the chat at
// this target.
bool may_fall_back(const UpstreamFailure& failure) {
  // Part of an answer was already received, so a second target would start the answer over.
  if (failure.after_first_byte) return false;
  switch (failure.kind) {
    case UpstreamFailureKind::refused:
    case UpstreamFailureKind::timed_out:
    case UpstreamFailureKind::resolve_failed:
    case UpstreamFailureKind::broken:  // reset before any answer: as good as refused
      return true;
    case UpstreamFailureKind::http_status:
      // Being rate limited or failing on the server's side may be different elsewhere; a 400 or
      // 401 is reported as it is.
      return failure.http_status == 429 || failure.http_status >= 500;
    default:
      return false;
  }
}

// Gives the text for logs and for the client, for example "HTTP 503: overloaded", or only "HTTP
// 503" when the body yields no message. It may quote the upstream's body, so failed masks the key
// before and after calling it.
std::string describe_failure(const UpstreamFailure& failure) {
  if (failure.kind == UpstreamFailureKind::http_status) {
    const std::string reason = upstream_error_message(failure.body);
    return "HTTP " + std::to_string(failure.http_status) + (reason.empty() ? "" : ": " + reason);
  }
  return failure.message.empty() ? std::string(to_string(failure.kind)) : failure.message;
}

// Chooses the targets, lets narrow refuse them for the access key, and hands the job to a ChatRun.
// Both refusals tell the observers themselves, since no run exists that would do it, and this
// gives back what the key took at admission.
void start_chat(ServiceContext& context, const std::string& provider, const std::string& model, ChatJob job,
                std::shared_ptr<ChatSink> sink, const std::shared_ptr<ResponseStream>& out,
                const TargetNarrowing& narrow) {
  const ChatAsk ask{provider, model, job.prompt};
  auto targets =
      choose_targets(ask, *current_snapshot(*context.providers, *context.rules, *context.registry));
  if (targets && narrow) {
    // True as soon as either name was given: provider "auto" with a specific model counts as
    // named, "auto" for both does not.
    const bool named = !(asked_name(provider) == "auto" && asked_name(model) == "auto");
    if (auto refusal = narrow(*targets, named)) {
      ChatResult refused;
      refused.target = {asked_name(provider), asked_name(model), "", ""};
      // The FinishedChat refers to the local job and result, so it is valid only during this call.
      // It also reads the refusal's status, which has to happen before the refusal is moved into
      // the response.
      context.chat_observers.finished(FinishedChat{.outcome = FinishedChat::Outcome::refused_for_key,
                                                   .job = job,
                                                   .result = refused,
                                                   .status = static_cast<int>(refusal->status)});
      // Answers on the connection directly; the sink is not used for this refusal.
      return out->respond(std::move(*refusal));
    }
  }
  if (!targets) {
    ChatResult refused;
    refused.target = {asked_name(provider), asked_name(model), "", ""};
    refused.error = targets.error().message;
    refused.failure = targets.error().kind;
    context.chat_observers.finished(FinishedChat{.outcome = FinishedChat::Outcome::no_target,
                                                 .job = job,
                                                 .result = refused,
                                                 .status = static_cast<int>(status_for(refused.failure))});
    // Here the sink gives the answer, so the error takes the form of the surface that asked.
    return sink->end(refused);
  }
  job.targets = std::move(*targets);
  // job and sink are moved from here and must not be used below.
  auto run = ChatRun::create(context, std::move(job), std::move(sink));
  // Weak: the connection must not keep a finished chat alive.
  out->on_cancel([weak = std::weak_ptr<ChatRun>(run)] {
    if (auto r = weak.lock()) r->cancel();
  });
  // Started only after the cancel hook is in place, so a client that leaves during the start is
  // noticed; attempt then finds cancelled_ set.
  run->start();
}

// The run must be owned by a shared_ptr before it starts, because both attempt functions call
// shared_from_this to keep it alive in their callbacks.
std::shared_ptr<ChatRun> ChatRun::create(ServiceContext& context, ChatJob job,
                                         std::shared_ptr<ChatSink> sink) {
  return std::shared_ptr<ChatRun>(new ChatRun(context, std::move(job), std::move(sink)));
}

ChatRun::ChatRun(ServiceContext& context, ChatJob job, std::shared_ptr<ChatSink> sink)
    : ctx_(context), job_(std::move(job)), sink_(std::move(sink)) {}

void ChatRun::start() {
  // Set once for the whole chat, so that fallbacks share one deadline and the latency includes
  // failed attempts.
  started_at_ = std::chrono::steady_clock::now();
  // Cutting the list here also makes the "attempt 1/3" of the logs show the number that can really
  // be tried.
  if (job_.targets.size() > kMaxChatAttempts) job_.targets.resize(kMaxChatAttempts);
  if (job_.stream && ctx_.metrics) {
    // Remembers that the gauge was raised, so that the metrics recorder lowers it exactly when it
    // was. This comes before the check for empty targets, which ends through complete as well.
    counted_stream_ = true;
    ctx_.metrics->stream_started();
  }
  if (job_.targets.empty()) {
    ChatResult result;
    result.failure = ErrorKind::unavailable;
    result.error = "no target to send the chat to";
    return complete(std::move(result));
  }
  attempt();
}

// Marks the chat as abandoned and stops the call in progress. A second cancel, or one after the
// end, does nothing.
void ChatRun::cancel() {
  std::shared_ptr<UpstreamCall> call;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_ || ended_) return;
    cancelled_ = true;
    call = call_;
  }
  // Done outside the lock: the callbacks lock mutex_ too, and a cancel that ran one of them at
  // once would otherwise block on it.
  if (call) call->cancel();
}

// Stores the handle of a call that has just been started. The client may have left between the
// start and this point, when cancel found no handle to stop; the call is then cancelled here and
// false returned.
bool ChatRun::set_call(std::shared_ptr<UpstreamCall> call) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      // If the callback has already ended the chat, complete has cleared call_, and storing the
      // handle now would only keep it for the rest of the run's life.
      if (!ended_) call_ = std::move(call);
      return true;
    }
  }
  call->cancel();
  return false;
}

// Tries the target at index_. Provider settings are read again for each try, since they may have
// changed since the targets were chosen or during an earlier attempt.
void ChatRun::attempt() {
  const RouteTarget& target = job_.targets[index_];
  bool cancelled;
  {
    std::lock_guard lock(mutex_);
    cancelled = cancelled_;
  }
  // A client that left between two attempts had no running call to stop, so the flag is checked
  // before a new one is made.
  if (cancelled) {
    UpstreamFailure gone;
    gone.kind = UpstreamFailureKind::cancelled;
    gone.message = "the client went away";
    return failed(target, gone);
  }
  const auto settings = ctx_.providers->get(target.provider);
  std::optional<ProviderEndpoint> endpoint;
  if (settings && settings->enabled) endpoint = endpoint_of(*settings);
  if (!endpoint) {
    // Switched off (or retyped) since the targets were chosen.
    UpstreamFailure off;
    // The kind refused lets may_fall_back move on to the next target, as if the provider had not
    // accepted the connection.
    off.kind = UpstreamFailureKind::refused;
    off.message = "provider " + target.provider + " is no longer enabled";
    return failed(target, off);
  }
  // Left from an earlier attempt, a stream error would be reported as this target's failure.
  parser_.reset();
  stream_error_.reset();
  endpoint->default_max_tokens =
      ctx_.api_settings->read([](const ApiSettings& s) { return s.default_max_tokens; });
  const Provider& protocol = endpoint->protocol();
  std::string note;
  auto request = protocol.chat_call(*endpoint, target.model, job_.request, job_.stream, job_.request_text,
                                    job_.native, &note);
  if (request && !note.empty() && ctx_.logs.api)
    ctx_.logs.api->info("{} to {}: {}", job_.surface, label(target), note);
  if (!request) {
    // The chat asks for what this target's protocol cannot carry.
    ChatResult refused;
    refused.target = target;
    refused.failure = ErrorKind::invalid;
    refused.error = request.error().message;
    refused.error_param = request.error().param;
    // Goes to complete and not to failed, so no other target is tried and it does not count as an
    // upstream error.
    return complete(std::move(refused));
  }
  if (job_.stream) {
    attempt_stream(target, protocol, std::move(*request));
  } else {
    attempt_whole(target, protocol, std::move(*request));
  }
}

// What is left of the deadline shared by the attempts: with 60 s allowed and 45.2 s used by a
// first target, the second gets 14,800 ms.
std::chrono::milliseconds ChatRun::time_left() const {
  // Rounded up, so that a call cut off at its limit is past the deadline too.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(started_at_ + ctx_.chat_deadline -
                                                                 std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(1));  // 0 would mean the client's own limit
}

// Lets failed tell the chat's own deadline from a shorter timeout of one call, after which another
// target may still be tried.
bool ChatRun::past_deadline() const {
  return std::chrono::steady_clock::now() >= started_at_ + ctx_.chat_deadline;
}

// Fetches the complete answer in one piece. The callback keeps the run alive through self and has
// its own copy of target; protocol is captured by reference and must outlive the call.
void ChatRun::attempt_whole(const RouteTarget& target, const Provider& protocol, UpstreamRequest request) {
  request.total_timeout = time_left();
  auto call = ctx_.upstream->fetch(std::move(request),
                                   [self = shared_from_this(), target, &protocol](
                                       std::optional<UpstreamFailure> failure, UpstreamResponse response) {
                                     if (failure) return self->failed(target, *failure);
                                     if (response.status < 200 || response.status > 299) {
                                       return self->failed(target, status_failure(std::move(response)));
                                     }
                                     ChatResult result;
                                     result.success = true;
                                     result.target = target;
                                     // The common answer is relayed as its text: reading its few facts
                                     // costs less than building its value.
                                     const bool canonical = protocol.answers_in_canonical_shape();
                                     if (canonical) {
                                       // The body is moved only once the facts were read. If that
                                       // fails, it is still whole for read_answer below.
                                       if (auto facts = read_answer_facts(response.body)) {
                                         result.content = std::move(facts->content);
                                         result.usage = facts->usage;
                                         result.completion_members = facts->members;
                                         result.completion_source = std::move(response.body);
                                         return self->complete(std::move(result));
                                       }
                                     }
                                     auto reply = protocol.read_answer(response.body);
                                     if (!reply.ok) {
                                       UpstreamFailure f;
                                       f.kind = UpstreamFailureKind::broken;
                                       // An answer did arrive but could not be read. Marking it as
                                       // after the first byte makes may_fall_back refuse another
                                       // target.
                                       f.after_first_byte = true;
                                       f.message = reply.error;
                                       return self->failed(target, f);
                                     }
                                     result.content = std::move(reply.content);
                                     result.completion = std::move(reply.completion);
                                     // Counted on the result, as the line above has emptied
                                     // reply.completion.
                                     result.completion_members = result.completion.size();
                                     // An answer in the canonical shape is the completion as it is.
                                     if (canonical) result.completion_source = std::move(response.body);
                                     result.usage = reply.usage;
                                     self->complete(std::move(result));
                                   });
  // The callback may already have run by now; set_call copes with a chat that has ended or was
  // cancelled.
  set_call(std::move(call));
}

namespace {

// Content pieces joined, the chunks, and the first error, of a batch of events.
struct EventBatch {
  std::string text;
  std::vector<ChatChunk> chunks;
  std::optional<std::string> error;
};

// Sorts decoded events into what pass_on needs. It moves the chunks out, so the events are spent
// afterwards.
EventBatch split_events(std::vector<StreamEvent>& events) {
  EventBatch out;
  for (auto& e : events) {
    // What came before the error is still returned and reaches the client.
    if (out.error) break;  // nothing after an error counts
    if (e.type == StreamEvent::Type::content) out.text += e.text;
    if (e.type == StreamEvent::Type::chunk) {
      out.chunks.push_back({std::move(e.chunk), std::move(e.source), std::move(e.facts)});
    }
    if (e.type == StreamEvent::Type::error) out.error = e.text;
  }
  return out;
}

// A text that was read once already, so it parses; an empty object keeps a
// surprise from ever being dereferenced as nothing. The quick reader first:
// every chunk or answer that cannot go on as it came is read here.
Json value_of_read_text(std::string_view text) {
  if (auto quick = fast_json_value(text)) return std::move(*quick);
  Json parsed = parse_json_or_discarded<Json>(text);
  return parsed.is_discarded() ? Json::object() : std::move(parsed);
}

}  // namespace

// Parses the relayed text on first use and keeps the value, so an answer that is passed on as text
// is never parsed.
const Json& ChatResult::completion_value() const {
  if (completion.is_null() && !completion_source.empty()) completion = value_of_read_text(completion_source);
  return completion;
}

// The parsed value is held by a shared_ptr, so copies of the chunk made after the first call share
// it instead of parsing again.
const Json& ChatChunk::value() const {
  if (!body) body = std::make_shared<const Json>(value_of_read_text(source));
  return *body;
}

// Hands one batch to the sink. after(true) means reading may go on, after(false) that the sink
// took nothing more.
void ChatRun::pass_on(const RouteTarget& target, std::string text, std::vector<ChatChunk> chunks,
                      std::function<void(bool)> after) {
  const bool chunky = sink_->wants_chunks();
  // Only the history needs the text; the client has it already.
  append_capped(content_, text, kHistoryTextBytes, &content_dropped_);
  // A batch with nothing to send leaves began_ unset, so an upstream that fails after only such
  // events can still be replaced by the next target.
  if (chunky ? chunks.empty() : text.empty()) return after(true);
  if (!began_) {
    // From here on the client has seen part of an answer, and failed will not fall back.
    began_ = true;
    first_byte(target);
    sink_->begin(target);
  }
  // after is passed as a copy, because it is needed again below when the sink declines the piece.
  const bool queued =
      chunky ? sink_->write_chunks(std::move(chunks), after) : sink_->write(std::move(text), after);
  if (!queued) after(false);
}

// Streams the answer piece by piece: each piece is decoded, passed to the sink, and the next one
// is asked for only from the sink's callback. The second callback runs at the end of the stream
// and settles the chat.
void ChatRun::attempt_stream(const RouteTarget& target, const Provider& protocol, UpstreamRequest request) {
  parser_ = protocol.stream_decoder();
  // Text and drop count of an earlier attempt must not be mixed into this one's history.
  content_.clear();
  content_dropped_ = 0;
  request.total_timeout = time_left();
  auto self = shared_from_this();
  auto call = ctx_.upstream->stream(
      std::move(request),
      [self, target](std::string_view piece, std::function<void()> next) {
        std::vector<StreamEvent> events;
        self->parser_->feed(piece, events);
        auto [text, chunks, error] = split_events(events);
        // The upstream reported an error inside its stream: stop reading;
        // the done callback reports it.
        if (error) self->stream_error_ = std::move(error);
        // Reading on only once the piece is on its way keeps a slow client
        // from piling up memory here.
        self->pass_on(target, std::move(text), std::move(chunks), [self, next = std::move(next)](bool ok) {
          // The client no longer takes data. cancel marks the chat as abandoned, so the end is not
          // blamed on the provider.
          if (!ok) return self->cancel();
          // What the sink cannot take ends the answer as such an error would.
          if (!self->stream_error_) {
            if (auto why = self->sink_->refusal(); !why.empty()) self->stream_error_ = std::move(why);
          }
          if (!self->stream_error_) return next();
          // Stops the call without setting cancelled_: the client is still there and is to receive
          // the error, while cancel would make failed treat it as gone.
          std::shared_ptr<UpstreamCall> call;
          {
            std::lock_guard lock(self->mutex_);
            call = self->call_;
          }
          if (call) call->cancel();
        });
      },
      [self, target](std::optional<UpstreamFailure> failure) {
        // Checked before failure, because the call was cancelled on account of this error and
        // would otherwise be reported as a mere cancellation.
        if (self->stream_error_) {
          UpstreamFailure f;
          f.kind = UpstreamFailureKind::broken;
          f.after_first_byte = true;
          f.message = *self->stream_error_;
          return self->failed(target, f);
        }
        if (failure) return self->failed(target, *failure);
        std::vector<StreamEvent> events;
        // The decoder may still hold an unfinished event when the stream ends; finishing it can
        // yield more text, chunks or an error.
        self->parser_->finish(events);
        auto [text, chunks, error] = split_events(events);
        // Runs once the last batch is on its way, or at once when there is none, so the chat does
        // not complete before its final text is queued.
        auto settle = [self, target, error = std::move(error)](bool ok) {
          if (!ok) {
            // Sets cancelled_ before failed reads it, which keeps this out of the provider's log
            // and error metrics.
            self->cancel();
            UpstreamFailure gone;
            gone.kind = UpstreamFailureKind::cancelled;
            gone.after_first_byte = true;
            gone.message = "the client went away";
            return self->failed(target, gone);
          }
          if (error) {
            UpstreamFailure f;
            f.kind = UpstreamFailureKind::broken;
            f.after_first_byte = true;
            f.message = *error;
            return self->failed(target, f);
          }
          // An answer without any content never passed through begin, yet it is a success and the
          // sink needs its start before its end.
          if (!self->began_) {
            self->began_ = true;
            self->first_byte(target);
            self->sink_->begin(target);
          }
          ChatResult result;
          result.success = true;
          result.began = true;
          result.target = target;
          result.content = self->content_;
          // Read after finish, so that counts in the last event are included.
          result.usage = self->parser_->usage();
          self->complete(std::move(result));
        };
        self->pass_on(target, std::move(text), std::move(chunks), settle);
      });
  set_call(std::move(call));
}

// Called once per chat, guarded by began_. The time runs from the start of the chat, so failed
// attempts before this target are part of it.
void ChatRun::first_byte(const RouteTarget& target) {
  ctx_.metrics->first_token(target.provider, seconds_since(started_at_));
}

// Handles every failed attempt: words the error without the provider's key, logs and counts it,
// then falls back or ends the chat. A cancelled chat is logged for routing only and is never
// retried.
void ChatRun::failed(const RouteTarget& target, const UpstreamFailure& failure) {
  bool cancelled;
  {
    std::lock_guard lock(mutex_);
    cancelled = cancelled_;
  }
  std::string why = "the client went away";
  if (!cancelled) {
    const auto settings = ctx_.providers->get(target.provider);
    const std::string key = settings ? settings->api_key : "";
    // Masked in the whole body first: a key straddling the cut of the error
    // text would otherwise leave its leading piece behind.
    UpstreamFailure masked = failure;
    masked.body = without_key(std::move(masked.body), key);
    why = without_key(describe_failure(masked), key);
  }
  // With the shared deadline used up, a further target would have no time left, so this timeout
  // does not lead to a fallback.
  const bool out_of_time = !cancelled && failure.kind == UpstreamFailureKind::timed_out && past_deadline();
  if (out_of_time) {
    why = "the chat took longer than its deadline of " + std::to_string(ctx_.chat_deadline.count()) +
          " s (chat_deadline_seconds)";
  }
  // What an upstream did wrong (past a bound, timed out, broke off) belongs
  // in its provider's log too; a client going away does not.
  if (!cancelled && ctx_.logs.provider) {
    ctx_.logs.provider->warn("{}: chat to {} failed: {}", target.provider, target.model, why);
  }
  // Kept across attempts, so the final error can name what went wrong at each target.
  attempt_errors_.push_back(label(target) + ": " + why);
  // The last condition looks one ahead: with two targets, index_ 0 may fall back and index_ 1 may
  // not.
  const bool fall_back =
      !cancelled && !out_of_time && !began_ && may_fall_back(failure) && index_ + 1 < job_.targets.size();
  if (!cancelled) {
    if (auto reason = error_reason(failure)) ctx_.metrics->upstream_error(target.provider, *reason);
    if (fall_back) ctx_.metrics->fallback(target.provider, job_.targets[index_ + 1].provider);
  }
  if (ctx_.logs.routing) {
    ctx_.logs.routing->warn("{} attempt {}/{} to {} failed{}: {}{}", job_.surface, index_ + 1,
                            job_.targets.size(), label(target),
                            failure.after_first_byte || began_ ? " mid-answer" : " before the first byte",
                            why, fall_back ? "; falling back to " + label(job_.targets[index_ + 1]) : "");
  }
  if (fall_back) {
    // Moved on only after the log lines and metrics above, which use the old index_.
    ++index_;
    return attempt();
  }
  ChatResult result;
  result.target = target;
  result.began = began_;
  result.content = content_;
  result.failure = ErrorKind::upstream;
  if (!cancelled) result.upstream_failure = failure;
  // One failure is reported as it is; several are joined, as in "All 2 targets failed: a/x: HTTP
  // 503; b/y: HTTP 429".
  if (attempt_errors_.size() == 1) {
    result.error = attempt_errors_.front();
  } else {
    result.error = "All " + std::to_string(attempt_errors_.size()) + " targets failed: ";
    for (std::size_t i = 0; i < attempt_errors_.size(); ++i)
      result.error += (i ? "; " : "") + attempt_errors_[i];
  }
  // The advice is left out when the client has already received part of an answer or when the
  // chat's own deadline ended it.
  if (!cancelled && !began_ && !out_of_time && points_at_provider(failure)) {
    result.error += ends_sentence(result.error) ? " " : ". ";
    result.error += "Check the provider with GET /providers/" + target.provider + "/test.";
  }
  complete(std::move(result));
}

// The single end of a run. The first caller sets ended_ and later ones return, so the observers
// and the sink are told once even if a failure and a cancellation meet.
void ChatRun::complete(ChatResult result) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    // Releases the handle, so that the finished run no longer holds on to its call.
    call_.reset();
  }
  result.latency_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at_)
          .count();
  // A count no model could have used is the upstream's error: said in its
  // log, and counted nowhere, so no total can wrap.
  for (const auto* count : {&result.usage.prompt_tokens, &result.usage.completion_tokens}) {
    // Warns while the reported number is still there; the lines below replace it with nullopt.
    if (*count && !plausible_tokens(*count) && ctx_.logs.provider) {
      ctx_.logs.provider->warn("{}: {} reported an impossible token count ({}); it is not counted",
                               result.target.provider, result.target.model, **count);
    }
  }
  result.usage.prompt_tokens = plausible_tokens(result.usage.prompt_tokens);
  result.usage.completion_tokens = plausible_tokens(result.usage.completion_tokens);
  // A stream that began was answered 200, whatever happened after; the
  // client surfaces relay an upstream's status, the panel's does not.
  const int status = result.success || result.began        ? 200
                     : job_.surface_id == SurfaceId::panel ? static_cast<int>(status_for(result.failure))
                                                           : static_cast<int>(relayed_status(result));
  // A streamed answer was capped piece by piece in pass_on, and its count carries over. A whole
  // answer is cut only here: 1,048,676 bytes of ASCII keep 1,048,576 and count 100 as dropped.
  std::size_t dropped = content_dropped_;
  std::string kept;
  // Copies into kept, so the sink still gets the full content of a whole answer.
  append_capped(kept, result.content, kHistoryTextBytes, &dropped);
  ctx_.chat_observers.finished(FinishedChat{.outcome = FinishedChat::Outcome::ran,
                                            .job = job_,
                                            .result = result,
                                            .status = status,
                                            .seconds = seconds_since(started_at_),
                                            .counted_stream = counted_stream_,
                                            .attempt = index_ + 1,
                                            .response = with_dropped_note(std::move(kept), dropped)});
  // Comes after the observers, so the key's stream slot and reservation are already given back
  // when the client sees the end.
  sink_->end(result);
}

}  // namespace qz::gateway
