#include "chat/chat_service.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "api/error_status.h"
#include "chat/gateway_metrics.h"
#include "chat/key_limits.h"
#include "store/history_store.h"
#include "chat/model_registry.h"
#include "chat/provider_endpoint.h"
#include "store/provider_store.h"
#include "http/response_stream.h"
#include "service_context.h"

namespace qz::gateway {
namespace {

std::string label(const RouteTarget& target) { return target.provider + "/" + target.model; }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::optional<UpstreamErrorReason> error_reason(const UpstreamFailure& failure) {
  switch (failure.kind) {
    case UpstreamFailureKind::bad_url:
    case UpstreamFailureKind::resolve_failed:
    case UpstreamFailureKind::refused: return UpstreamErrorReason::refused;
    case UpstreamFailureKind::timed_out: return UpstreamErrorReason::timeout;
    case UpstreamFailureKind::tls_failed: return UpstreamErrorReason::tls;
    case UpstreamFailureKind::http_status:
      return failure.http_status >= 500 ? UpstreamErrorReason::http_5xx : UpstreamErrorReason::http_4xx;
    case UpstreamFailureKind::broken: return UpstreamErrorReason::reset;
    case UpstreamFailureKind::too_large: return UpstreamErrorReason::too_large;
    case UpstreamFailureKind::cancelled: return std::nullopt;  // the client left; no upstream fault
  }
  return std::nullopt;
}

// A key's stream slot, taken at admission, goes back when no chat runs.
void release_key_stream(ServiceContext& context, const ChatJob& job) {
  if (job.holds_key_stream && context.key_limits) context.key_limits->stream_ended(job.access_key);
}

// Logs and records a chat refused before any target was chosen.
void record_refused_chat(ServiceContext& context, const ChatAsk& ask, const Error& refusal, std::string_view surface) {
  const std::string provider = asked_name(ask.provider);
  const std::string model = asked_name(ask.model);
  if (context.logs.routing) {
    context.logs.routing->info("chat refused for {}/{}: {}", provider, model, refusal.message);
  }
  if (context.metrics) {
    context.metrics->request_done(metrics_surface(surface), provider, model,
                                  static_cast<int>(status_for(refusal.kind)), 0);
  }
  if (!context.history) return;
  HistoryEntry entry;
  entry.provider = provider;
  entry.model = model;
  entry.success = false;
  entry.prompt = ask.message;
  entry.error = refusal.message;
  context.history->record(std::move(entry));
}

}  // namespace

bool may_fall_back(const UpstreamFailure& failure) {
  if (failure.after_first_byte) return false;
  switch (failure.kind) {
    case UpstreamFailureKind::refused:
    case UpstreamFailureKind::timed_out:
    case UpstreamFailureKind::resolve_failed:
    case UpstreamFailureKind::broken:  // reset before any answer: as good as refused
      return true;
    case UpstreamFailureKind::http_status:
      return failure.http_status == 429 || failure.http_status >= 500;
    default:
      return false;
  }
}

std::string describe_failure(const UpstreamFailure& failure) {
  if (failure.kind == UpstreamFailureKind::http_status) {
    const std::string reason = upstream_error_message(failure.body);
    return "HTTP " + std::to_string(failure.http_status) + (reason.empty() ? "" : ": " + reason);
  }
  return failure.message.empty() ? std::string(to_string(failure.kind)) : failure.message;
}

void start_chat(ServiceContext& context, const std::string& provider, const std::string& model, ChatJob job,
                std::shared_ptr<ChatSink> sink, const std::shared_ptr<ResponseStream>& out,
                const TargetNarrowing& narrow) {
  const ChatAsk ask{provider, model, job.prompt};
  auto targets = choose_targets(ask, take_snapshot(*context.providers, *context.rules, *context.registry));
  if (targets && narrow) {
    const bool named = !(asked_name(provider) == "auto" && asked_name(model) == "auto");
    if (auto refusal = narrow(*targets, named)) {
      release_key_stream(context, job);
      return out->respond(std::move(*refusal));
    }
  }
  if (!targets) {
    release_key_stream(context, job);
    record_refused_chat(context, ask, targets.error(), job.surface);
    ChatResult refused;
    refused.target = {asked_name(provider), asked_name(model), "", ""};
    refused.error = targets.error().message;
    refused.failure = targets.error().kind;
    return sink->end(refused);
  }
  job.targets = std::move(*targets);
  auto run = ChatRun::create(context, std::move(job), std::move(sink));
  // Weak: the connection must not keep a finished chat alive.
  out->on_cancel([weak = std::weak_ptr<ChatRun>(run)] {
    if (auto r = weak.lock()) r->cancel();
  });
  run->start();
}

std::shared_ptr<ChatRun> ChatRun::create(ServiceContext& context, ChatJob job, std::shared_ptr<ChatSink> sink) {
  return std::shared_ptr<ChatRun>(new ChatRun(context, std::move(job), std::move(sink)));
}

ChatRun::ChatRun(ServiceContext& context, ChatJob job, std::shared_ptr<ChatSink> sink)
    : ctx_(context), job_(std::move(job)), sink_(std::move(sink)) {}

void ChatRun::start() {
  started_at_ = std::chrono::steady_clock::now();
  if (job_.targets.size() > kMaxChatAttempts) job_.targets.resize(kMaxChatAttempts);
  if (job_.stream && ctx_.metrics) {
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

void ChatRun::cancel() {
  std::shared_ptr<UpstreamCall> call;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_ || ended_) return;
    cancelled_ = true;
    call = call_;
  }
  if (call) call->cancel();
}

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
  const auto settings = ctx_.providers->get(target.provider);
  std::optional<ProviderEndpoint> endpoint;
  if (settings && settings->enabled) endpoint = endpoint_of(*settings);
  if (!endpoint) {
    // Switched off (or retyped) since the targets were chosen.
    UpstreamFailure off;
    off.kind = UpstreamFailureKind::refused;
    off.message = "provider " + target.provider + " is no longer enabled";
    return failed(target, off);
  }
  parser_.reset();
  stream_error_.reset();
  if (job_.stream) {
    attempt_stream(target, *endpoint);
  } else {
    attempt_whole(target, *endpoint);
  }
}

void ChatRun::attempt_whole(const RouteTarget& target, const ProviderEndpoint& endpoint) {
  auto request = build_chat_request(endpoint, target.model, job_.messages, false);
  auto call = ctx_.upstream->fetch(
      std::move(request), [self = shared_from_this(), target, kind = endpoint.kind](
                              std::optional<UpstreamFailure> failure, UpstreamResponse response) {
        if (failure) return self->failed(target, *failure);
        if (response.status < 200 || response.status > 299) {
          UpstreamFailure f;
          f.kind = UpstreamFailureKind::http_status;
          f.http_status = response.status;
          f.message = "upstream answered HTTP " + std::to_string(response.status);
          f.body = std::move(response.body);
          return self->failed(target, f);
        }
        auto reply = parse_chat_reply(kind, response.body);
        if (!reply.ok) {
          UpstreamFailure f;
          f.kind = UpstreamFailureKind::broken;
          f.after_first_byte = true;
          f.message = reply.error;
          return self->failed(target, f);
        }
        ChatResult result;
        result.success = true;
        result.target = target;
        result.content = std::move(reply.content);
        self->complete(std::move(result));
      });
  set_call(std::move(call));
}

namespace {

// Content pieces joined, and the first error, of a batch of events.
std::pair<std::string, std::optional<std::string>> split_events(const std::vector<StreamEvent>& events) {
  std::pair<std::string, std::optional<std::string>> out;
  for (const auto& e : events) {
    if (out.second) break;  // nothing after an error counts
    if (e.type == StreamEvent::Type::content) out.first += e.text;
    if (e.type == StreamEvent::Type::error) out.second = e.text;
  }
  return out;
}

}  // namespace

void ChatRun::attempt_stream(const RouteTarget& target, const ProviderEndpoint& endpoint) {
  parser_.emplace(endpoint.kind);
  content_.clear();
  auto request = build_chat_request(endpoint, target.model, job_.messages, true);
  auto self = shared_from_this();
  auto call = ctx_.upstream->stream(
      std::move(request),
      [self, target](std::string_view piece, std::function<void()> next) {
        std::vector<StreamEvent> events;
        self->parser_->feed(piece, events);
        auto [text, error] = split_events(events);
        std::function<void()> after = std::move(next);
        if (error) {
          // The upstream reported an error inside its stream: stop reading;
          // the done callback reports it.
          self->stream_error_ = std::move(error);
          after = [self] {
            std::shared_ptr<UpstreamCall> call;
            {
              std::lock_guard lock(self->mutex_);
              call = self->call_;
            }
            if (call) call->cancel();
          };
        }
        if (text.empty()) return after();
        if (!self->began_) {
          self->began_ = true;
          self->first_byte(target);
          self->sink_->begin(target);
        }
        self->content_ += text;
        // Reading on only once the piece is on its way keeps a slow client
        // from piling up memory here.
        if (!self->sink_->write(std::move(text), [self, after](bool ok) {
              if (ok) return after();
              self->cancel();
            })) {
          self->cancel();
        }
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
        self->parser_->finish(events);
        auto [text, error] = split_events(events);
        if (!text.empty()) {
          if (!self->began_) {
            self->began_ = true;
            self->first_byte(target);
            self->sink_->begin(target);
          }
          self->content_ += text;
        }
        auto settle = [self, target, error = std::move(error)](bool ok) {
          if (!ok) {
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
          self->complete(std::move(result));
        };
        if (text.empty()) return settle(true);
        if (!self->sink_->write(std::move(text), settle)) settle(false);
      });
  set_call(std::move(call));
}

void ChatRun::first_byte(const RouteTarget& target) {
  if (ctx_.metrics) ctx_.metrics->first_token(target.provider, seconds_since(started_at_));
}

void ChatRun::failed(const RouteTarget& target, const UpstreamFailure& failure) {
  bool cancelled;
  {
    std::lock_guard lock(mutex_);
    cancelled = cancelled_;
  }
  std::string why = "the client went away";
  if (!cancelled) {
    const auto settings = ctx_.providers->get(target.provider);
    why = without_key(describe_failure(failure), settings ? settings->api_key : "");
  }
  attempt_errors_.push_back(label(target) + ": " + why);
  const bool fall_back = !cancelled && !began_ && may_fall_back(failure) && index_ + 1 < job_.targets.size();
  if (ctx_.metrics && !cancelled) {
    if (auto reason = error_reason(failure)) ctx_.metrics->upstream_error(target.provider, *reason);
    if (fall_back) ctx_.metrics->fallback(target.provider, job_.targets[index_ + 1].provider);
  }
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
  result.content = content_;
  result.failure = ErrorKind::upstream;
  if (attempt_errors_.size() == 1) {
    result.error = attempt_errors_.front();
  } else {
    result.error = "All " + std::to_string(attempt_errors_.size()) + " targets failed: ";
    for (std::size_t i = 0; i < attempt_errors_.size(); ++i) result.error += (i ? "; " : "") + attempt_errors_[i];
  }
  if (!cancelled && !began_) result.error += ". Check the provider with GET /providers/" + target.provider + "/test.";
  complete(std::move(result));
}

void ChatRun::complete(ChatResult result) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    call_.reset();
  }
  result.latency_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at_).count();
  if (ctx_.logs.routing && result.success) {
    ctx_.logs.routing->info("{} answered by {}{} in {} ms (attempt {}/{})", job_.surface, label(result.target),
                            result.target.rule.empty() ? "" : " (rule \"" + result.target.rule + "\")",
                            result.latency_ms, index_ + 1, job_.targets.size());
  }
  if (ctx_.metrics) {
    // A stream that began was answered 200, whatever happened after.
    const int status = result.success || result.began ? 200 : static_cast<int>(status_for(result.failure));
    ctx_.metrics->request_done(metrics_surface(job_.surface), result.target.provider, result.target.model, status,
                               seconds_since(started_at_));
    ctx_.metrics->tokens(result.target.provider, result.target.model, result.prompt_tokens, result.completion_tokens);
    if (counted_stream_) ctx_.metrics->stream_ended();
    if (!job_.access_key.empty()) {
      ctx_.metrics->key_tokens(job_.access_key, result.prompt_tokens, result.completion_tokens);
    }
  }
  // Token limits count what the upstream reported for each answer.
  if (ctx_.key_limits && !job_.access_key.empty()) {
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    ctx_.key_limits->record(job_.access_key, result.prompt_tokens, result.completion_tokens, !result.success, now_ms);
  }
  release_key_stream(ctx_, job_);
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
    ctx_.history->record(std::move(entry));
  }
  sink_->end(result);
}

}  // namespace qz::gateway
