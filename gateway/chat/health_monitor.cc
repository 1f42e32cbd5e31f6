#include "chat/health_monitor.h"

#include <spdlog/spdlog.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <cmath>
#include <map>
#include <mutex>
#include <vector>

#include "base/utc_time.h"
#include "chat/model_registry.h"
#include "chat/provider_endpoint.h"
#include "chat/service_context.h"
#include "providers/provider.h"
#include "state/provider_catalog.h"

namespace qz::gateway {

namespace asio = boost::asio;

ProbeOutcome judge_probe(const Provider& protocol, const std::optional<UpstreamFailure>& failure,
                         const UpstreamResponse& response) {
  ProbeOutcome out;
  if (failure) {
    // Any transport failure (refused, timed out, unresolvable, TLS, broken)
    // means the provider cannot be used from here.
    out.status = "offline";
    out.error = failure->message.empty() ? std::string(to_string(failure->kind)) : failure->message;
    return out;
  }
  if (response.status < 200 || response.status > 299) {
    out.status = "error_http_" + std::to_string(response.status);
    const std::string reason = protocol.read_error(response.body);
    out.error = "HTTP " + std::to_string(response.status) + (reason.empty() ? "" : ": " + reason);
    return out;
  }
  auto list = protocol.read_models(response.body);
  if (!list.ok) {
    // Something answers, but not the provider's protocol (wrong base_url or
    // type): it cannot serve chats either.
    out.status = "offline";
    out.error =
        "unexpected answer to the model list: " + list.error + "; check the base_url and the provider type";
    return out;
  }
  out.status = "online";
  out.models = std::move(list.models);
  return out;
}

struct HealthMonitor::State : std::enable_shared_from_this<HealthMonitor::State> {
  State(ServiceContext& c, std::chrono::milliseconds i)
      : ctx(c), interval(i), strand(asio::make_strand(c.executor)), timer(strand) {}

  ServiceContext& ctx;
  std::chrono::milliseconds interval;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;

  std::mutex mutex;
  bool started = false;
  bool stopped = false;
  std::uint64_t next_id = 1;
  using Done = std::function<void(const ProviderHealth&)>;
  // A provider's probe in flight, and who waits for what it finds.
  struct Running {
    std::uint64_t id = 0;
    std::shared_ptr<UpstreamCall> call;  // null until the call has begun
    std::vector<Done> waiters;
  };
  std::map<std::string, Running> running;
  std::map<std::string, std::string> last_logged;  // status per provider

  void probe(const std::string& name, Done done, bool settings_changed);
  void probe_all();
  void schedule();
  void apply(const std::string& name, std::uint64_t id, ProviderHealth health,
             std::optional<std::vector<ModelInfo>> models);
  void log_change(const std::string& name, const ProviderHealth& health);
  // Ends probe `id` of a provider and gives who waited for it; nullopt when
  // it is no longer the provider's probe, or the monitor stopped.
  std::optional<std::vector<Done>> finish(const std::string& name, std::uint64_t id);
};

void HealthMonitor::State::log_change(const std::string& name, const ProviderHealth& health) {
  auto& logger = ctx.logs.provider;
  if (!logger) return;
  std::string text = name + ": " + health.status;
  if (health.details.contains("status")) text += " (" + health.details["status"].get<std::string>() + ")";
  if (health.details.contains("error")) text += ": " + health.details["error"].get<std::string>();
  if (health.latency_ms)
    text += " in " + std::to_string(static_cast<long long>(std::lround(*health.latency_ms))) + " ms";
  bool changed;
  {
    std::lock_guard lock(mutex);
    auto& last = last_logged[name];
    changed = last != text.substr(0, text.find(" in "));
    last = text.substr(0, text.find(" in "));
  }
  // Every 30 s per provider adds up; repeats go to debug.
  if (changed) {
    logger->info("health {}", text);
  } else {
    logger->debug("health {}", text);
  }
}

void HealthMonitor::State::apply(const std::string& name, std::uint64_t id, ProviderHealth health,
                                 std::optional<std::vector<ModelInfo>> models) {
  auto waiters = finish(name, id);
  if (!waiters) return;
  const auto settings = ctx.providers->get(name);
  if (settings && settings->enabled) {
    if (models) {
      ctx.registry->set_models(name, std::move(*models));
    } else {
      ctx.registry->clear_models(name);
    }
    ctx.registry->set_health(name, health);
    log_change(name, health);
  }
  for (const auto& done : *waiters) {
    if (done) done(health);
  }
}

std::optional<std::vector<HealthMonitor::State::Done>> HealthMonitor::State::finish(const std::string& name,
                                                                                    std::uint64_t id) {
  std::lock_guard lock(mutex);
  if (stopped) return std::nullopt;
  // A probe that gave way to a newer one (its settings changed) has
  // nothing to say: the newer one tells its waiters.
  const auto it = running.find(name);
  if (it == running.end() || it->second.id != id) return std::nullopt;
  auto waiters = std::move(it->second.waiters);
  running.erase(it);
  return waiters;
}

void HealthMonitor::State::probe(const std::string& name, Done done, bool settings_changed) {
  const auto settings = ctx.providers->get(name);
  if (!settings) {
    // Deleted: a probe of it that was in flight set nothing (apply asks the
    // store), and what it listed before goes now.
    ctx.registry->forget(name);
    ProviderHealth health;
    health.details = {{"error", "unknown provider"}};
    if (done) done(health);
    return;
  }
  std::uint64_t id;
  std::shared_ptr<UpstreamCall> previous;
  {
    std::lock_guard lock(mutex);
    if (stopped) return;
    auto& slot = running[name];
    // One probe per provider at a time: a tick or a test while one runs
    // waits for what it finds, so that a probe slower than the interval
    // still ends, at the latest at its deadline. Only new settings replace
    // it, since it probes the old ones.
    if (slot.id != 0 && !settings_changed) {
      if (done) slot.waiters.push_back(std::move(done));
      return;
    }
    previous = std::move(slot.call);
    id = slot.id = next_id++;
    slot.call = nullptr;
    if (done) slot.waiters.push_back(std::move(done));
  }
  if (previous) previous->cancel();
  ProviderHealth health;
  health.last_checked = iso8601_utc_now();
  if (!settings->enabled) {
    health.status = "disabled";
    ctx.registry->clear_models(name);
    ctx.registry->set_health(name, health);
    log_change(name, health);
    for (const auto& waiter : finish(name, id).value_or(std::vector<Done>{})) {
      if (waiter) waiter(health);
    }
    return;
  }
  const auto endpoint = endpoint_of(*settings);
  if (!endpoint) {
    health.status = "offline";
    health.details = {
        {"error", "unknown provider type \"" + settings->type + "\"; use " + provider_type_choices()}};
    return apply(name, id, std::move(health), std::nullopt);
  }
  const auto started_at = std::chrono::steady_clock::now();
  auto request = endpoint->protocol().models_call(*endpoint);
  request.total_timeout = kProbeDeadline;
  auto call = ctx.upstream->fetch(
      std::move(request),
      [weak = weak_from_this(), name, id, protocol = endpoint->provider, key = endpoint->api_key, started_at](
          std::optional<UpstreamFailure> failure, UpstreamResponse response) {
        auto self = weak.lock();
        if (!self) return;
        // Stopped, or replaced by a probe of new settings that tells the
        // waiters; a probe past its deadline is a timeout, not this.
        if (failure && failure->kind == UpstreamFailureKind::cancelled) return;
        const auto elapsed =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_at);
        // The key is masked in the whole body, before the error text is cut.
        response.body = without_key(std::move(response.body), key);
        auto outcome = judge_probe(*protocol, failure, response);
        ProviderHealth health;
        health.status = outcome.status;
        health.last_checked = iso8601_utc_now();
        if (outcome.models) {
          health.latency_ms = std::round(elapsed.count() * 10) / 10;
          health.details = {{"status", std::to_string(outcome.models->size()) +
                                           (outcome.models->size() == 1 ? " model" : " models")}};
        } else {
          health.details = {{"error", without_key(std::move(outcome.error), key)}};
        }
        self->apply(name, id, std::move(health), std::move(outcome.models));
      });
  std::lock_guard lock(mutex);
  // Kept for cancelling, unless the call has ended (or given way) already.
  if (auto it = running.find(name); it != running.end() && it->second.id == id) {
    it->second.call = std::move(call);
  } else if (stopped) {
    call->cancel();
  }
}

void HealthMonitor::State::probe_all() {
  for (const auto& provider : ctx.providers->list()) probe(provider.name, nullptr, false);
}

void HealthMonitor::State::schedule() {
  timer.expires_after(interval);
  timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!self || ec) return;
    {
      std::lock_guard lock(self->mutex);
      if (self->stopped) return;
    }
    self->probe_all();
    self->schedule();
  });
}

HealthMonitor::HealthMonitor(ServiceContext& context, std::chrono::milliseconds interval)
    : state_(std::make_shared<State>(context, interval)) {}

HealthMonitor::~HealthMonitor() { stop(); }

void HealthMonitor::start() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->started || state_->stopped) return;
    state_->started = true;
  }
  // A saved provider is probed at once, so its state and models follow a
  // change without waiting for the next round.
  state_->ctx.providers->on_change([weak = std::weak_ptr<State>(state_)](const ProviderSettings& p) {
    if (auto self = weak.lock()) self->probe(p.name, nullptr, true);
  });
  state_->probe_all();
  asio::post(state_->strand, [self = state_] { self->schedule(); });
}

void HealthMonitor::stop() {
  std::vector<std::shared_ptr<UpstreamCall>> calls;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
    for (auto& [name, probe] : state_->running) {
      if (probe.call) calls.push_back(std::move(probe.call));
    }
    state_->running.clear();
  }
  for (auto& call : calls) call->cancel();
  asio::post(state_->strand, [self = state_] { self->timer.cancel(); });
}

void HealthMonitor::probe(const std::string& provider, std::function<void(const ProviderHealth&)> done) {
  state_->probe(provider, std::move(done), false);
}

}  // namespace qz::gateway
