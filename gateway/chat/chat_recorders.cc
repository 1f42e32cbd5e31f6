/*
 * Turns one FinishedChat into a routing log line, metric updates, an access key's settlement and a
 * history row. Each recorder branches on the outcome by itself, because a refused chat has no
 * answer, usage or timing to keep. They share no state and hold no data from one chat to the next.
 * The metrics, usage and history objects are held by reference and must outlive the recorders.
 */
#include "chat/chat_recorders.h"

#include <spdlog/spdlog.h>

#include "base/text_caps.h"
#include "base/utc_time.h"
#include "chat/chat_service.h"
#include "observe/gateway_metrics.h"
#include "state/history_log.h"
#include "state/key_usage.h"

namespace qz::gateway {
namespace {

using Outcome = FinishedChat::Outcome;

std::string label(const RouteTarget& target) { return target.provider + "/" + target.model; }

// Who asked, as the history names it: the key's name, or "local" for a
// request that needed none.
std::string history_key_name(const ChatJob& job) { return job.access_key.empty() ? "local" : job.access_key; }

// Logs refusals for want of a target, and answers. A run that failed gets no line here, since
// ChatRun::failed logs its attempts as they happen.
class RoutingLogRecorder final : public ChatObserver {
 public:
  explicit RoutingLogRecorder(GatewayLoggers logs) : logs_(std::move(logs)) {}
  void chat_finished(const FinishedChat& chat) override {
    if (!logs_.routing) return;
    const auto& r = chat.result;
    if (chat.outcome == Outcome::no_target) {
      logs_.routing->info("chat refused for {}: {}", label(r.target), r.error);
    } else if (chat.outcome == Outcome::ran && r.success) {
      // The total is the length of the job's target list after ChatRun::start has cut it to
      // kMaxChatAttempts.
      logs_.routing->info("{} answered by {}{} in {} ms (attempt {}/{})", chat.job.surface, label(r.target),
                          r.target.rule.empty() ? "" : " (rule \"" + r.target.rule + "\")", r.latency_ms,
                          chat.attempt, chat.job.targets.size());
    }
  }

 private:
  GatewayLoggers logs_;
};

// Counts a chat under the target that ended it, or under the names asked for when no target was
// found.
class MetricsRecorder final : public ChatObserver {
 public:
  explicit MetricsRecorder(GatewayMetrics& metrics) : metrics_(metrics) {}
  void chat_finished(const FinishedChat& chat) override {
    const auto& r = chat.result;
    const auto surface = surface_label(chat.job.surface_id);
    if (chat.outcome == Outcome::refused_for_key) return;
    if (chat.outcome == Outcome::no_target) {
      // No target was tried, so the duration is 0 and no tokens are counted. Returning early is
      // also right for the stream gauge, which only ChatRun::start raises.
      metrics_.request_done(surface, r.target.provider, r.target.model, chat.status, 0);
      return;
    }
    // Negative: the upstream did not say.
    const std::int64_t prompt = r.usage.prompt_tokens.value_or(-1);
    const std::int64_t completion = r.usage.completion_tokens.value_or(-1);
    metrics_.request_done(surface, r.target.provider, r.target.model, chat.status, chat.seconds);
    metrics_.tokens(r.target.provider, r.target.model, prompt, completion);
    // Pairs with stream_started in ChatRun::start; without the flag, a chat that never raised the
    // gauge would lower it.
    if (chat.counted_stream) metrics_.stream_ended();
    if (!chat.job.access_key.empty()) metrics_.key_tokens(chat.job.access_key, prompt, completion);
  }

 private:
  GatewayMetrics& metrics_;
};

// A key's stream slot and token reservation, taken at admission, go back
// when the chat ends or never runs; the usage (when known) is counted.
class KeyUsageRecorder final : public ChatObserver {
 public:
  explicit KeyUsageRecorder(KeyUsage& usage) : usage_(usage) {}
  void chat_finished(const FinishedChat& chat) override {
    const auto& job = chat.job;
    // A chat without an access key holds no slot or reservation.
    if (job.access_key_id.empty()) return;
    if (job.holds_key_stream) usage_.stream_ended(job.access_key_id);
    const bool ran = chat.outcome == Outcome::ran;
    const auto& usage = chat.result.usage;
    // The reservation is settled for a refused chat too, or it would stay held with nothing left
    // to release it. Tokens are passed on only for a chat that ran. The last flag is true for a
    // failed run and for a chat without a target, but false when the key itself allowed none of
    // the targets.
    usage_.settle(job.access_key_id, job.reserved_tokens, ran ? usage.prompt_tokens : std::nullopt,
                  ran ? usage.completion_tokens : std::nullopt,
                  ran ? !chat.result.success : chat.outcome == Outcome::no_target, epoch_ms_now());
  }

 private:
  KeyUsage& usage_;
};

// Builds one history row per chat, except for chats refused because of their key, which leave no
// row.
class HistoryRecorder final : public ChatObserver {
 public:
  explicit HistoryRecorder(HistoryLog& history) : history_(history) {}
  void chat_finished(const FinishedChat& chat) override {
    if (chat.outcome == Outcome::refused_for_key) return;
    const auto& r = chat.result;
    HistoryEntry entry;
    entry.provider = r.target.provider;
    entry.model = r.target.model;
    entry.success = r.success;
    entry.error = r.error;
    entry.access_key = history_key_name(chat.job);
    entry.surface = surface_label(chat.job.surface_id);
    if (chat.outcome == Outcome::no_target) {
      // A refused prompt was never answered: keep only enough to recognise it.
      entry.prompt = first_characters(chat.job.prompt, kRefusedPromptChars);
    } else {
      // These fields exist only for a chat that ran; a refusal leaves them at the entry's
      // defaults. The response arrives already capped by ChatRun::complete.
      entry.route_rule = r.target.rule;
      entry.latency_ms = r.latency_ms;
      entry.prompt = chat.job.prompt;
      entry.response = chat.response;
      entry.prompt_tokens = r.usage.prompt_tokens;
      entry.completion_tokens = r.usage.completion_tokens;
    }
    history_.record(std::move(entry));
  }

 private:
  HistoryLog& history_;
};

}  // namespace

std::unique_ptr<ChatObserver> routing_log_recorder(GatewayLoggers logs) {
  return std::make_unique<RoutingLogRecorder>(std::move(logs));
}
std::unique_ptr<ChatObserver> metrics_recorder(GatewayMetrics& metrics) {
  return std::make_unique<MetricsRecorder>(metrics);
}
std::unique_ptr<ChatObserver> key_usage_recorder(KeyUsage& usage) {
  return std::make_unique<KeyUsageRecorder>(usage);
}
std::unique_ptr<ChatObserver> history_recorder(HistoryLog& history) {
  return std::make_unique<HistoryRecorder>(history);
}

}  // namespace qz::gateway
