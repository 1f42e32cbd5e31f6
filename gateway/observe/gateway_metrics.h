// The figures an operator graphs and alerts on, served as GET /metrics in
// the Prometheus text format 0.0.4.
//
// Counting happens on the request path, so it must not cost latency: every
// series a request touches is found through a per-thread cache and then only
// incremented atomically; no lock is taken once a thread has seen a label
// set. Histograms are our own atomic buckets for the same reason (the
// library's histogram locks on every observation). Everything that is a
// level rather than an event (providers up, history queue, process figures)
// is read when scraped.
//
// Label values stay in bounded sets: a provider is counted under its name
// only when it is configured and a model only when its provider lists it,
// anything else as "other". A client's free text never becomes a label.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qz::gateway {

// Which labels a provider and model are counted under.
struct MetricTarget {
  std::string provider;
  std::string model;
};

// Turns what a request named into bounded label values; called only when a
// thread meets a provider/model pair it has not cached (or its cache has
// aged), never for every request.
using TargetLabeler = std::function<MetricTarget(const std::string& provider, const std::string& model)>;

// "refused", "timeout", "http_4xx", "http_5xx", "reset", "tls", "too_large".
enum class UpstreamErrorReason { refused, timeout, http_4xx, http_5xx, reset, tls, too_large };
std::string_view to_string(UpstreamErrorReason reason);

// The levels read at scrape time.
struct ProviderLevel {
  std::string provider;
  bool up = false;
  double probe_seconds = 0;  // the last probe's duration; 0 before the first
  bool probed = false;
};
struct ScrapeLevels {
  std::vector<ProviderLevel> providers;
  std::int64_t history_write_queue = 0;
  std::int64_t history_rows = 0;
  std::int64_t open_connections = 0;
};

class GatewayMetrics {
 public:
  explicit GatewayMetrics(TargetLabeler labeler);
  ~GatewayMetrics();
  GatewayMetrics(const GatewayMetrics&) = delete;
  GatewayMetrics& operator=(const GatewayMetrics&) = delete;

  // surface: "panel", "openai" or "ollama". status: the HTTP status answered.
  void request_done(std::string_view surface, const std::string& provider, const std::string& model,
                    int status, double seconds);
  void first_token(const std::string& provider, double seconds);
  void tokens(const std::string& provider, const std::string& model, std::int64_t prompt,
              std::int64_t completion);
  void upstream_error(const std::string& provider, UpstreamErrorReason reason);
  void fallback(const std::string& from_provider, const std::string& to_provider);
  void stream_started();
  void stream_ended();
  // Access keys are counted by name, and key names are the operator's own
  // bounded set; these families appear once any key has been used.
  void key_request(const std::string& key_name);
  void key_tokens(const std::string& key_name, std::int64_t prompt, std::int64_t completion);
  // A request refused for a missing or wrong key; by peer only in the log.
  void key_refused();

  // The whole exposition, with the levels and the process figures of now.
  std::string scrape(const ScrapeLevels& levels);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The process_* figures, from /proc/self; exposed for tests.
struct ProcessFigures {
  double cpu_seconds = 0;
  double resident_bytes = 0;
  double virtual_bytes = 0;
  double open_fds = 0;
  double max_fds = 0;
  double start_time_seconds = 0;  // since the epoch
};
ProcessFigures read_process_figures();

}  // namespace qz::gateway
