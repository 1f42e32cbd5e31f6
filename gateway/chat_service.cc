/*
 * Decides which upstream targets may answer a chat, then tries them in turn until one succeeds or
 * no further attempt is allowed. choose_targets builds the ordered list; a ChatRun walks it with
 * attempt, which calls the upstream whole or streamed, and failed, which moves to the next target
 * or ends the chat. Falling back stops once the client has been sent anything, because two answers
 * cannot be mixed. All endings meet in complete, which records history and calls the sink's end
 * once. The cancel flag, the end flag and the current call are shared between callbacks and
 * guarded by mutex_.
 */
#include "chat_service.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "history_store.h"
#include "model_registry.h"
#include "provider_endpoint.h"
#include "provider_store.h"
#include "response_stream.h"
#include "routing_rules.h"
#include "service_context.h"

namespace qz::gateway {
namespace {

// Matches exactly: "" and "auto" leave the choice open, while "Auto" is taken as a name.
bool is_auto(const std::string& value) { return value.empty() || value == "auto"; }

std::string label(const RouteTarget& target) { return target.provider + "/" + target.model; }

std::string known_providers(const ProviderStore& providers) {
  std::string names;
  for (const auto& p : providers.list()) names += (names.empty() ? "" : ", ") + p.name;
  return names;
}

// Empties targets, because callers recognise a refusal by the empty list; the normalized provider
// and model stay for the reply and the history.
TargetChoice refuse(TargetChoice choice, http::status status, std::string error) {
  choice.targets.clear();
  choice.status = status;
  choice.error = std::move(error);
  return choice;
}

}  // namespace

// Returns targets in the order to try them, without duplicates and at most kMaxChatAttempts long,
// or an empty list with status and error set. What the client named comes first, fallbacks after.
// Example: for model "m" with provider auto, listed by a and b, provider_listing may give a; the
// fallbacks are a/m and b/m, a/m is dropped as seen, and the result is a/m, b/m.
TargetChoice choose_targets(const std::string& provider, const std::string& model,
                            std::string_view message, const ProviderStore& providers,
                            const RoutingRules& rules, const ModelRegistry& registry) {
  TargetChoice choice;
  choice.provider = is_auto(provider) ? "auto" : provider;
  choice.model = is_auto(model) ? "auto" : model;
  // Routed up front because the result is used twice: to detect that nothing can serve an open
  // request, and as the source of fallbacks.
  auto routed = route_targets(message, rules, providers, registry);

  std::optional<RouteTarget> chosen;
  if (is_auto(provider) && is_auto(model)) {
    // When both are open nothing is put in chosen; the routed list itself becomes the targets
    // further down.
    if (routed.empty()) {
      return refuse(std::move(choice), http::status::service_unavailable,
                    "No provider can take the chat: no routing rule leads to an enabled provider and no "
                    "enabled provider lists models. Enable a reachable provider (POST /providers/{name}) "
                    "and check it with GET /providers/{name}/test.");
    }
  } else if (!is_auto(provider)) {
    const auto settings = providers.get(provider);
    if (!settings) {
      return refuse(std::move(choice), http::status::bad_request,
                    "Unknown provider \"" + provider + "\": use \"auto\" or one of " + known_providers(providers) + ".");
    }
    if (!settings->enabled) {
      return refuse(std::move(choice), http::status::bad_request,
                    "Provider \"" + provider + "\" is disabled: enable it with POST /providers/" + provider +
                        " {\"enabled\": true}, or choose another provider.");
    }
    const auto listed = registry.models(provider);
    if (is_auto(model)) {
      if (listed.empty()) {
        return refuse(std::move(choice), http::status::service_unavailable,
                      "Provider \"" + provider + "\" lists no models yet: check that it is reachable with GET /providers/" +
                          provider + "/test, or name a model.");
      }
      // With just a provider named, the order of its model list decides: the front entry is used.
      chosen = RouteTarget{provider, listed.front().name, "", "the first model of provider " + provider};
    } else {
      // A provider not probed yet (or unreachable) has no list to check
      // against; the upstream itself then says whether the model exists.
      const bool known = listed.empty() || std::any_of(listed.begin(), listed.end(),
                                                       [&](const ModelInfo& m) { return m.name == model; });
      if (!known) {
        return refuse(std::move(choice), http::status::not_found,
                      "Model \"" + model + "\" is not listed by provider \"" + provider +
                          "\"; GET /models shows the models available.");
      }
      chosen = RouteTarget{provider, model, "", "provider and model as requested"};
    }
  } else {
    std::vector<std::string> enabled;
    for (const auto& p : providers.list()) {
      if (p.enabled) enabled.push_back(p.name);
    }
    const auto listing = registry.provider_listing(model, enabled);
    // With just a model named, disabled providers are left out of the search, so a model listed
    // only by one of those is answered as not found.
    if (!listing) {
      return refuse(std::move(choice), http::status::not_found,
                    "No enabled provider lists model \"" + model + "\"; GET /models shows the models available.");
    }
    chosen = RouteTarget{*listing, model, "", "provider " + *listing + " lists model " + model};
  }

  // Goes in before the fallbacks, so it is tried first and a fallback equal to it is recognised as
  // a duplicate.
  if (chosen) choice.targets.push_back(*chosen);
  std::vector<std::string> listing;
  if (is_auto(provider) && !is_auto(model)) {
    for (const auto& p : providers.list()) {
      // A disabled provider counts as listing nothing, which keeps it out of the fallbacks.
      const auto listed = p.enabled ? registry.models(p.name) : std::vector<ModelInfo>{};
      if (std::any_of(listed.begin(), listed.end(), [&](const ModelInfo& m) { return m.name == model; })) {
        listing.push_back(p.name);
      }
    }
  }
  for (auto& target : pinned_fallbacks(provider, model, routed, listing)) {
    // The cap counts the chosen target too: with a limit of 3, a chosen target leaves room for two
    // fallbacks.
    if (choice.targets.size() >= kMaxChatAttempts) break;
    const bool seen = std::any_of(choice.targets.begin(), choice.targets.end(), [&](const RouteTarget& t) {
      return t.provider == target.provider && t.model == target.model;
    });
    if (!seen) choice.targets.push_back(std::move(target));
  }
  return choice;
}

// Keeps fallbacks within what the client pinned. Both open: the whole routed list. Both named:
// none, as another target would not be what was asked for. Provider named: routed targets on that
// provider, possibly with another model. Model named: the same model on the providers that list
// it. The result may repeat the chosen target; the caller removes that.
std::vector<RouteTarget> pinned_fallbacks(const std::string& provider, const std::string& model,
                                          const std::vector<RouteTarget>& routed,
                                          const std::vector<std::string>& providers_listing_model) {
  if (is_auto(provider) && is_auto(model)) return routed;
  std::vector<RouteTarget> out;
  if (!is_auto(provider) && !is_auto(model)) return out;
  if (!is_auto(provider)) {
    for (const auto& t : routed) {
      if (t.provider == provider) out.push_back(t);
    }
    return out;
  }
  for (const auto& name : providers_listing_model) {
    out.push_back(RouteTarget{name, model, "", "provider " + name + " lists model " + model + " too"});
  }
  return out;
}

// True when another target could reasonably do better. Once the upstream's answer has started the
// kind no longer matters.
bool may_fall_back(const UpstreamFailure& failure) {
  if (failure.after_first_byte) return false;
  switch (failure.kind) {
    case UpstreamFailureKind::refused:
    case UpstreamFailureKind::timed_out:
    case UpstreamFailureKind::resolve_failed:
    case UpstreamFailureKind::broken:  // reset before any answer: as good as refused
      return true;
    case UpstreamFailureKind::http_status:
      // 429 and 5xx concern this provider's state, so another may succeed. A 400 or 404 is final:
      // the chat ends at that target even if more are left.
      return failure.http_status == 429 || failure.http_status >= 500;
    default:
      // Covers cancelled as well, so a chat the client left is not sent elsewhere.
      return false;
  }
}

// Maps a failure to the status for the client: a timeout gives 504, other transport failures 502.
// Of upstream answers, the listed codes pass through, so 429 stays 429 while 503 becomes 502.
http::status failure_status(const UpstreamFailure& failure) {
  if (failure.kind == UpstreamFailureKind::timed_out) return http::status::gateway_timeout;
  if (failure.kind != UpstreamFailureKind::http_status) return http::status::bad_gateway;
  switch (failure.http_status) {
    // What the client asked for was refused: the client should know why,
    // and its SDK should not retry as it would after a failure of ours.
    case 400: case 401: case 403: case 404: case 409: case 422: case 429:
      return static_cast<http::status>(failure.http_status);
    default:
      return http::status::bad_gateway;
  }
}

// Prefers the upstream's own words. A 404 whose body yields "no such model" reads "HTTP 404: no
// such model"; with no readable reason just "HTTP 404" remains. Other kinds use their message, or
// the name of the kind if it is empty.
std::string describe_failure(const UpstreamFailure& failure) {
  if (failure.kind == UpstreamFailureKind::http_status) {
    const std::string reason = upstream_error_message(failure.body);
    return "HTTP " + std::to_string(failure.http_status) + (reason.empty() ? "" : ": " + reason);
  }
  return failure.message.empty() ? std::string(to_string(failure.kind)) : failure.message;
}

// Stands in for what ChatRun::complete does, since a refused chat never gets a run. Log and
// history are each optional, and a missing log does not prevent the history entry.
void record_refused_chat(ServiceContext& context, const TargetChoice& choice, std::string prompt) {
  if (context.logs.routing) {
    context.logs.routing->info("chat refused for {}/{}: {}", choice.provider, choice.model, choice.error);
  }
  if (!context.history) return;
  HistoryEntry entry;
  entry.provider = choice.provider;
  entry.model = choice.model;
  entry.success = false;
  entry.prompt = std::move(prompt);
  entry.error = choice.error;
  context.history->record(std::move(entry));
}

// The cancel hook is registered before start, so a client leaving during the first attempt is
// noticed. After this returns, the run lives through the callbacks of its upstream call.
void run_chat_for(ServiceContext& context, ChatJob job, std::shared_ptr<ChatSink> sink,
                  const std::shared_ptr<ResponseStream>& out) {
  auto run = ChatRun::create(context, std::move(job), std::move(sink));
  // Weak: the connection must not keep a finished chat alive.
  out->on_cancel([weak = std::weak_ptr<ChatRun>(run)] {
    if (auto r = weak.lock()) r->cancel();
  });
  run->start();
}

// The attempts call shared_from_this, so a run must be owned by a shared_ptr before start is
// called.
std::shared_ptr<ChatRun> ChatRun::create(ServiceContext& context, ChatJob job, std::shared_ptr<ChatSink> sink) {
  return std::shared_ptr<ChatRun>(new ChatRun(context, std::move(job), std::move(sink)));
}

ChatRun::ChatRun(ServiceContext& context, ChatJob job, std::shared_ptr<ChatSink> sink)
    : ctx_(context), job_(std::move(job)), sink_(std::move(sink)) {}

void ChatRun::start() {
  // Set before anything can end the run, because complete measures latency from it. The time
  // therefore includes failed attempts.
  started_at_ = std::chrono::steady_clock::now();
  // Caps the list here too, as a job's targets need not come from choose_targets.
  if (job_.targets.size() > kMaxChatAttempts) job_.targets.resize(kMaxChatAttempts);
  if (job_.targets.empty()) {
    ChatResult result;
    result.status = http::status::service_unavailable;
    result.error = "no target to send the chat to";
    return complete(std::move(result));
  }
  attempt();
}

// May be called repeatedly and from any callback; after the first call or after the end it does
// nothing. It does not end the run itself: the cancelled call's callback, or the next attempt,
// does that through failed.
void ChatRun::cancel() {
  std::shared_ptr<UpstreamCall> call;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_ || ended_) return;
    cancelled_ = true;
    call = call_;
  }
  // Done outside the lock, because cancelling may run the call's callback, and failed and complete
  // take mutex_ themselves.
  if (call) call->cancel();
}

// Closes the gap between starting a call and storing it. If cancel ran in between it found no call
// to stop, so the new one is cancelled here and false is returned. If the run has already ended,
// the call is not kept.
bool ChatRun::set_call(std::shared_ptr<UpstreamCall> call) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      if (!ended_) call_ = std::move(call);
      return true;
    }
  }
  call->cancel();
  return false;
}

// Tries the target at index_. Failures go to failed, which may call this again with the next
// index, so the list is walked by these two calling each other.
void ChatRun::attempt() {
  const RouteTarget& target = job_.targets[index_];
  bool cancelled;
  {
    std::lock_guard lock(mutex_);
    cancelled = cancelled_;
  }
  if (cancelled) {
    UpstreamFailure gone;
    gone.kind = UpstreamFailureKind::cancelled;
    gone.message = "the client went away";
    return failed(target, gone);
  }
  // Settings are read again for each attempt, since they may have changed while an earlier target
  // was being tried.
  const auto settings = ctx_.providers->get(target.provider);
  std::optional<ProviderEndpoint> endpoint;
  if (settings && settings->enabled) endpoint = endpoint_of(*settings);
  if (!endpoint) {
    // Switched off (or retyped) since the targets were chosen.
    UpstreamFailure off;
    // The kind refused is one that may_fall_back accepts, so a provider switched off in the
    // meantime costs one attempt, not the chat.
    off.kind = UpstreamFailureKind::refused;
    off.message = "provider " + target.provider + " is no longer enabled";
    return failed(target, off);
  }
  // Parser and stream error belong to one attempt; a leftover error would make the next stream's
  // done callback report a failure that was not its own.
  parser_.reset();
  stream_error_.reset();
  auto request = build_chat_call(*endpoint, target.model, job_.request, job_.stream);
  if (!request) {
    // The chat asks for what this target's protocol cannot carry.
    ChatResult refused;
    refused.target = target;
    refused.status = http::status::bad_request;
    refused.error = request.error().message;
    refused.error_param = request.error().param;
    // Goes straight to complete, so the remaining targets are not tried, and the client gets a 400
    // with the parameter at fault.
    return complete(std::move(refused));
  }
  if (job_.stream) {
    attempt_stream(target, endpoint->kind, std::move(*request));
  } else {
    attempt_whole(target, endpoint->kind, std::move(*request));
  }
}

// Fetches the full answer and parses it in the callback. The lambda holds self, which keeps the
// run alive, and its own copy of target.
void ChatRun::attempt_whole(const RouteTarget& target, ProviderKind kind, UpstreamRequest request) {
  auto call = ctx_.upstream->fetch(
      std::move(request), [self = shared_from_this(), target, kind](
                              std::optional<UpstreamFailure> failure, UpstreamResponse response) {
        if (failure) return self->failed(target, *failure);
        // Anything outside 200 to 299 is a failure, redirects included: a 302 is not retried
        // elsewhere and reaches the client as 502.
        if (response.status < 200 || response.status > 299) {
          UpstreamFailure f;
          f.kind = UpstreamFailureKind::http_status;
          f.http_status = response.status;
          f.message = "upstream answered HTTP " + std::to_string(response.status);
          f.body = std::move(response.body);
          f.retry_after = std::move(response.retry_after);
          return self->failed(target, f);
        }
        auto reply = parse_chat_answer(kind, response.body);
        if (!reply.ok) {
          UpstreamFailure f;
          f.kind = UpstreamFailureKind::broken;
          // The upstream did answer, so an unreadable reply is marked as past the first byte;
          // without this the kind broken would allow a fallback.
          f.after_first_byte = true;
          f.message = reply.error;
          return self->failed(target, f);
        }
        ChatResult result;
        result.success = true;
        result.target = target;
        result.content = std::move(reply.content);
        result.completion = std::move(reply.completion);
        result.usage = reply.usage;
        self->complete(std::move(result));
      });
  set_call(std::move(call));
}

namespace {

// Content pieces joined, the chunks, and the first error, of a batch of events.
struct EventBatch {
  std::string text;
  std::vector<std::shared_ptr<const Json>> chunks;
  std::optional<std::string> error;
};

// Moves the chunks out of events. Content "a", error "x", content "b" gives text "a" and error
// "x": text before the error is kept and what follows is dropped.
EventBatch split_events(std::vector<StreamEvent>& events) {
  EventBatch out;
  for (auto& e : events) {
    if (out.error) break;  // nothing after an error counts
    if (e.type == StreamEvent::Type::content) out.text += e.text;
    if (e.type == StreamEvent::Type::chunk) out.chunks.push_back(std::move(e.chunk));
    if (e.type == StreamEvent::Type::error) out.error = e.text;
  }
  return out;
}

}  // namespace

// Sends one batch to the sink and calls after with true once it is on its way, or false if the
// client cannot take it. Text is added to content_ whichever form the sink wants, so the history
// has it.
void ChatRun::pass_on(const RouteTarget& target, std::string text, std::vector<std::shared_ptr<const Json>> chunks,
                      std::function<void(bool)> after) {
  const bool chunky = sink_->wants_chunks();
  content_ += text;
  // With nothing to send the sink is not begun, so a failure after such a batch can still be
  // answered with a proper status.
  if (chunky ? chunks.empty() : text.empty()) return after(true);
  if (!began_) {
    began_ = true;
    sink_->begin(target);
  }
  const bool queued = chunky ? sink_->write_chunks(std::move(chunks), after) : sink_->write(std::move(text), after);
  // A sink that returns false must not also call its callback, or after would run twice.
  if (!queued) after(false);
}

// Reads the upstream piece by piece. Each piece is parsed and passed to the sink, and next is
// called only when the sink is ready for more. The done callback flushes the parser, then settles
// the result once the last text is written.
void ChatRun::attempt_stream(const RouteTarget& target, ProviderKind kind, UpstreamRequest request) {
  parser_.emplace(kind);
  content_.clear();
  auto self = shared_from_this();
  auto call = ctx_.upstream->stream(
      std::move(request),
      [self, target](std::string_view piece, std::function<void()> next) {
        std::vector<StreamEvent> events;
        self->parser_->feed(piece, events);
        auto [text, chunks, error] = split_events(events);
        std::function<void()> after = std::move(next);
        if (error) {
          // The upstream reported an error inside its stream: stop reading;
          // the done callback reports it.
          self->stream_error_ = std::move(error);
          after = [self] {
            std::shared_ptr<UpstreamCall> call;
            {
              // The lock covers just the copy of the pointer; cancelling under it could deadlock
              // when the done callback takes mutex_.
              std::lock_guard lock(self->mutex_);
              call = self->call_;
            }
            if (call) call->cancel();
          };
        }
        // Reading on only once the piece is on its way keeps a slow client
        // from piling up memory here.
        self->pass_on(target, std::move(text), std::move(chunks), [self, after](bool ok) {
          if (ok) return after();
          // A failed write is treated as the client leaving; next is not called, so no further
          // piece is asked for.
          self->cancel();
        });
      },
      [self, target](std::optional<UpstreamFailure> failure) {
        if (self->stream_error_) {
          UpstreamFailure f;
          f.kind = UpstreamFailureKind::broken;
          f.after_first_byte = true;
          f.message = *self->stream_error_;
          return self->failed(target, f);
        }
        if (failure) return self->failed(target, *failure);
        std::vector<StreamEvent> events;
        // The parser may still hold events at the end of the stream, and an error among them must
        // turn the outcome into a failure.
        self->parser_->finish(events);
        auto [text, chunks, error] = split_events(events);
        auto settle = [self, target, error = std::move(error)](bool ok) {
          if (!ok) {
            // Sets the cancel flag before failed reads it, so the attempt is recorded as the
            // client going away and no fallback follows.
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
          // An answer without any text is still a success: the sink is begun here so that its end
          // can finish an empty body.
          if (!self->began_) {
            self->began_ = true;
            self->sink_->begin(target);
          }
          ChatResult result;
          result.success = true;
          result.began = true;
          result.target = target;
          result.content = self->content_;
          result.usage = self->parser_->usage();
          self->complete(std::move(result));
        };
        self->pass_on(target, std::move(text), std::move(chunks), settle);
      });
  set_call(std::move(call));
}

// Notes why this target failed, then either starts the next attempt or ends the chat. Falling back
// needs four things: the client is still there, nothing has been sent, the failure is of a kind
// another target might avoid, and a target is left. With two targets and index_ 0, the test 0 + 1
// < 2 holds; at index_ 1 it does not.
void ChatRun::failed(const RouteTarget& target, const UpstreamFailure& failure) {
  bool cancelled;
  {
    std::lock_guard lock(mutex_);
    cancelled = cancelled_;
  }
  std::string why = "the client went away";
  if (!cancelled) {
    const auto settings = ctx_.providers->get(target.provider);
    // The text goes into the log, the history and the reply, so the provider's key is handed to
    // without_key first. A provider that is no longer stored has no key to pass.
    why = without_key(describe_failure(failure), settings ? settings->api_key : "");
  }
  attempt_errors_.push_back(label(target) + ": " + why);
  const bool fall_back = !cancelled && !began_ && may_fall_back(failure) && index_ + 1 < job_.targets.size();
  if (ctx_.logs.routing) {
    ctx_.logs.routing->warn("{} attempt {}/{} to {} failed{}: {}{}", job_.surface, index_ + 1, job_.targets.size(),
                            label(target), failure.after_first_byte || began_ ? " mid-answer" : " before the first byte",
                            why, fall_back ? "; falling back to " + label(job_.targets[index_ + 1]) : "");
  }
  if (fall_back) {
    ++index_;
    return attempt();
  }
  ChatResult result;
  result.target = target;
  result.began = began_;
  // Text already received is kept, so the history shows how far a broken answer got.
  result.content = content_;
  result.status = http::status::bad_gateway;
  if (!cancelled) {
    // The finer status goes into its own field while status stays 502. After a cancel it is left
    // unset, since the upstream was not at fault.
    result.upstream_status = failure_status(failure);
    if (failure.kind == UpstreamFailureKind::http_status) result.retry_after = failure.retry_after;
  }
  if (attempt_errors_.size() == 1) {
    result.error = attempt_errors_.front();
  } else {
    result.error = "All " + std::to_string(attempt_errors_.size()) + " targets failed: ";
    // One failure is reported alone; several are joined in the order tried, as in "All 2 targets
    // failed: a/m: HTTP 503; b/m: HTTP 500".
    for (std::size_t i = 0; i < attempt_errors_.size(); ++i) result.error += (i ? "; " : "") + attempt_errors_[i];
  }
  if (!cancelled && !began_) result.error += ". Check the provider with GET /providers/" + target.provider + "/test.";
  complete(std::move(result));
}

void ChatRun::complete(ChatResult result) {
  {
    std::lock_guard lock(mutex_);
    // The first ending wins. A late callback finds ended_ set and leaves without a second history
    // entry or a second end on the sink.
    if (ended_) return;
    ended_ = true;
    // The call's callbacks hold the run, so keeping the call here could leave the two holding each
    // other alive.
    call_.reset();
  }
  result.latency_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at_).count();
  if (ctx_.logs.routing && result.success) {
    ctx_.logs.routing->info("{} answered by {}{} in {} ms (attempt {}/{})", job_.surface, label(result.target),
                            result.target.rule.empty() ? "" : " (rule \"" + result.target.rule + "\")",
                            result.latency_ms, index_ + 1, job_.targets.size());
  }
  // Written for failures too, with the error and any partial text, and before the sink is told. It
  // copies from result because the sink still needs it.
  if (ctx_.history) {
    HistoryEntry entry;
    entry.provider = result.target.provider;
    entry.model = result.target.model;
    entry.route_rule = result.target.rule;
    entry.latency_ms = result.latency_ms;
    entry.success = result.success;
    entry.prompt = job_.prompt;
    entry.response = result.content;
    entry.error = result.error;
    entry.prompt_tokens = result.usage.prompt_tokens;
    entry.completion_tokens = result.usage.completion_tokens;
    ctx_.history->record(std::move(entry));
  }
  // Called last and outside the lock, so the sink may respond, or set off a cancel, without
  // blocking on mutex_.
  sink_->end(result);
}

}  // namespace qz::gateway
