/*
 * Drives GatewayMetrics through its public calls and checks the text that scrape() returns.
 * label_known serves as the labeler, so the expected label sets are fixed here; sample() reads one
 * value out of the exposition and series_of() collects the distinct label sets of a family. The
 * tests cover exact counts, unknown names folded into "other", counting from several threads at
 * once and the figures of the running process.
 */
#include "observe/gateway_metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <set>
#include <sstream>
#include <thread>

namespace qz::gateway {
namespace {

// Two configured providers; "alpha" lists m1 and m2, "beta" lists b1.
MetricTarget label_known(const std::string& provider, const std::string& model) {
  // A model keeps its name only under the provider that lists it: alpha with m1 gives {alpha, m1},
  // beta with m1 gives {beta, other}, and an unknown provider gives {other, other} even when the
  // model is m1.
  const bool alpha = provider == "alpha", beta = provider == "beta";
  MetricTarget out{alpha || beta ? provider : "other", "other"};
  if ((alpha && (model == "m1" || model == "m2")) || (beta && model == "b1")) out.model = model;
  return out;
}

// The value of the sample whose line starts with series (name and labels
// exactly as serialised), or -1 when absent.
double sample(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The space makes the match whole: without it a name would also match a longer one that begins
    // the same. size() + 1 then skips the series and that space, leaving the number.
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

// The distinct label sets of one family, each cut at the last space so that only the value goes
// and spaces inside labels stay. The brace keeps out samples without labels and families whose
// name merely begins the same.
std::set<std::string> series_of(const std::string& text, const std::string& name) {
  std::set<std::string> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(name + "{", 0) == 0) out.insert(line.substr(0, line.rfind(' ')));
  }
  return out;
}

// The figures can be worked out by hand: prompts 12 + 3 give 15, completions 30 + 0 give 30, and
// two streams started with one ended leave 1 active.
TEST(GatewayMetrics, CountsWhatWasDone) {
  GatewayMetrics metrics(label_known);
  // The two durations lie on either side of the 0.25 bound, so le="0.25" holds 1 while le="0.5",
  // being cumulative, holds 2.
  metrics.request_done("panel", "alpha", "m1", 200, 0.2);
  metrics.request_done("panel", "alpha", "m1", 200, 0.3);
  metrics.request_done("openai", "beta", "b1", 502, 1.5);
  metrics.first_token("alpha", 0.07);
  metrics.tokens("alpha", "m1", 12, 30);
  metrics.tokens("alpha", "m1", 3, 0);
  metrics.upstream_error("alpha", UpstreamErrorReason::refused);
  metrics.upstream_error("beta", UpstreamErrorReason::http_5xx);
  metrics.upstream_error("beta", UpstreamErrorReason::http_5xx);
  metrics.fallback("alpha", "beta");
  metrics.stream_started();
  metrics.stream_started();
  metrics.stream_ended();

  ScrapeLevels levels;
  // beta is down but has been probed, so its up sample is 0 and its probe duration still shows.
  levels.providers = {{"alpha", true, 0.012, true}, {"beta", false, 2.5, true}};
  levels.history_write_queue = 4;
  levels.history_rows = 17;
  levels.open_connections = 3;
  const auto text = metrics.scrape(levels);

  struct Case {
    std::string series;
    double value;
  } cases[] = {
      {R"(qz_arvex_requests_total{model="m1",provider="alpha",status="200",surface="panel"})", 2},
      {R"(qz_arvex_requests_total{model="b1",provider="beta",status="502",surface="openai"})", 1},
      {R"(qz_arvex_request_duration_seconds_count{provider="alpha",surface="panel"})", 2},
      {R"(qz_arvex_request_duration_seconds_sum{provider="alpha",surface="panel"})", 0.5},
      {R"(qz_arvex_request_duration_seconds_bucket{provider="alpha",surface="panel",le="0.25"})", 1},
      {R"(qz_arvex_request_duration_seconds_bucket{provider="alpha",surface="panel",le="0.5"})", 2},
      {R"(qz_arvex_request_duration_seconds_bucket{provider="beta",surface="openai",le="+Inf"})", 1},
      {R"(qz_arvex_time_to_first_token_seconds_count{provider="alpha"})", 1},
      {R"(qz_arvex_time_to_first_token_seconds_bucket{provider="alpha",le="0.1"})", 1},
      {R"(qz_arvex_tokens_total{kind="prompt",model="m1",provider="alpha"})", 15},
      {R"(qz_arvex_tokens_total{kind="completion",model="m1",provider="alpha"})", 30},
      {R"(qz_arvex_upstream_errors_total{provider="alpha",reason="refused"})", 1},
      {R"(qz_arvex_upstream_errors_total{provider="beta",reason="http_5xx"})", 2},
      {R"(qz_arvex_fallbacks_total{from_provider="alpha",to_provider="beta"})", 1},
      {"qz_arvex_active_streams", 1},
      {"qz_arvex_open_connections", 3},
      {R"(qz_arvex_provider_up{provider="alpha"})", 1},
      {R"(qz_arvex_provider_up{provider="beta"})", 0},
      {R"(qz_arvex_provider_probe_duration_seconds{provider="beta"})", 2.5},
      {"qz_arvex_history_write_queue", 4},
      {"qz_arvex_history_rows", 17},
  };
  // The duration sum comes from floating-point addition, so the comparison allows a few units in
  // the last place.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(sample(text, c.series), c.value) << c.series << "\n" << text;
  // No key families while no key was used.
  EXPECT_EQ(text.find("qz_arvex_key_"), std::string::npos);

  // Unlike the key families, this counter must be present from the start: a missing series would
  // read as -1, not 0.
  EXPECT_EQ(sample(text, "qz_arvex_access_key_refusals_total"), 0);

  metrics.key_request("ci");
  metrics.key_tokens("ci", 5, 7);
  metrics.key_refused();
  metrics.key_refused();
  const auto with_keys = metrics.scrape(levels);
  EXPECT_EQ(sample(with_keys, "qz_arvex_access_key_refusals_total"), 2);
  EXPECT_EQ(sample(with_keys, R"(qz_arvex_key_requests_total{key="ci"})"), 1);
  EXPECT_EQ(sample(with_keys, R"(qz_arvex_key_tokens_total{key="ci",kind="completion"})"), 7);

  // A provider removed from the configuration leaves the level families.
  levels.providers.pop_back();
  // pop_back took out beta, the last entry. The -1 shows that its series is gone and not left
  // standing at 0.
  const auto after = metrics.scrape(levels);
  EXPECT_EQ(sample(after, R"(qz_arvex_provider_up{provider="beta"})"), -1);
  EXPECT_EQ(sample(after, R"(qz_arvex_provider_up{provider="alpha"})"), 1);
}

// Each round brings a new name, so a raw name reaching a label would show up as extra series or as
// the word "evil" in the text.
TEST(GatewayMetrics, HostileNamesStayBounded) {
  GatewayMetrics metrics(label_known);
  for (int i = 0; i < 5000; ++i) {
    // The quote, brace, line break and backslash are what could end a label or a line in the
    // exposition. Every seventh name ends in 400 z's instead of 3, so length is tried as well.
    const std::string junk =
        "x" + std::to_string(i) + "\"}\n# evil\\" + std::string(i % 7 == 0 ? 400 : 3, 'z');
    // Odd rounds name alpha with an unknown model and even rounds an unknown provider, so the 5000
    // requests split into 2500 for each of the two series expected below.
    metrics.request_done("panel", i % 2 ? "alpha" : junk, junk, 200, 0.01);
    metrics.tokens(junk, junk, 1, 1);
    metrics.upstream_error(junk, UpstreamErrorReason::timeout);
    metrics.fallback(junk, "beta");
    metrics.first_token(junk, 0.01);
  }
  const auto text = metrics.scrape({});
  EXPECT_EQ(text.find("evil"), std::string::npos);
  EXPECT_EQ(series_of(text, "qz_arvex_requests_total"),
            (std::set<std::string>{
                R"(qz_arvex_requests_total{model="other",provider="alpha",status="200",surface="panel"})",
                R"(qz_arvex_requests_total{model="other",provider="other",status="200",surface="panel"})"}));
  EXPECT_EQ(
      sample(text, R"(qz_arvex_requests_total{model="other",provider="other",status="200",surface="panel"})"),
      2500);
  // One provider/model pair, other/other, counted under two kinds: prompt and completion.
  EXPECT_EQ(series_of(text, "qz_arvex_tokens_total").size(), 2u);
  EXPECT_EQ(series_of(text, "qz_arvex_upstream_errors_total").size(), 1u);
  EXPECT_EQ(sample(text, R"(qz_arvex_fallbacks_total{from_provider="other",to_provider="beta"})"), 5000);
}

// Many threads counting at once lose nothing.
TEST(GatewayMetrics, ConcurrentCountingIsExact) {
  GatewayMetrics metrics(label_known);
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Even threads count as panel and odd ones as openai, which gives each surface 4 * 20000 =
        // 80000 requests. The tokens of all eight threads meet in the same series, so completions
        // come to 2 * 8 * 20000 = 320000.
        metrics.request_done(t % 2 ? "openai" : "panel", "alpha", "m2", 200, 0.001);
        metrics.tokens("alpha", "m2", 1, 2);
      }
    });
  }
  // The joins must come before the scrape: they make every increment visible to it, and a thread
  // still running would leave the exact counts short.
  for (auto& thread : threads) thread.join();
  const auto text = metrics.scrape({});
  EXPECT_EQ(
      sample(text, R"(qz_arvex_requests_total{model="m2",provider="alpha",status="200",surface="panel"})"),
      kThreads / 2 * kEach);
  EXPECT_EQ(sample(text, R"(qz_arvex_request_duration_seconds_count{provider="alpha",surface="openai"})"),
            kThreads / 2 * kEach);
  EXPECT_EQ(sample(text, R"(qz_arvex_tokens_total{kind="completion",model="m2",provider="alpha"})"),
            2.0 * kThreads * kEach);
}

// The figures depend on the process that runs the test, so they are held to plausible bounds
// instead of exact values.
TEST(GatewayMetrics, ProcessFigures) {
  const auto figures = read_process_figures();
  EXPECT_GT(figures.resident_bytes, 1024 * 1024);
  EXPECT_GE(figures.open_fds, 3);
  EXPECT_GE(figures.max_fds, figures.open_fds);
  const double now = static_cast<double>(std::time(nullptr));
  // time() drops the fraction of a second, hence the slack of one. The lower bound takes it that
  // the test process started within the last day.
  EXPECT_LE(figures.start_time_seconds, now + 1);
  EXPECT_GT(figures.start_time_seconds, now - 24 * 3600);
  const auto text = GatewayMetrics(label_known).scrape({});
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
                           "process_start_time_seconds", "process_max_fds"}) {
    // Zero is enough here, since sample() gives -1 for a name that is absent.
    EXPECT_GE(sample(text, name), 0) << name;
  }
}

}  // namespace
}  // namespace qz::gateway
