/*
 * Counts what the gateway does and renders it as Prometheus text. A recording method builds a key
 * from its raw labels and looks it up in a cache private to the thread; only on a miss does it
 * work out the final labels and fetch the series from its family, and then it updates that series
 * with atomic operations. Cached pointers stay usable because the series they point to are not
 * removed while the instance lives. The per-provider gauges, which are removed, belong to scrape
 * alone and never enter the cache. A scrape sets the current levels, collects the registry, and
 * appends the histograms and process figures kept outside it.
 */
#include "observe/gateway_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace qz::gateway {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// A label set a thread has not met for this long is looked up again, so a
// model that appears in (or leaves) a provider's list is counted under its
// right label within a second.
constexpr std::chrono::seconds kCacheAge{1};
// Hostile names must not grow a thread's cache without end either.
constexpr std::size_t kMaxCachedSeries = 2048;
// Bytes of one raw label that go into a cache key, which bounds the key's size however long a name
// a client sends.
constexpr std::size_t kMaxRawLabel = 256;

// Upper bounds in seconds. They must ascend, because observe stops at the first bound that is not
// below the value, and they must outlive the histograms, which keep references to them.
const std::vector<double> kDurationBounds = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};
const std::vector<double> kFirstTokenBounds = {0.05, 0.1, 0.25, 0.5, 1, 2, 5, 10, 30};

// Starts at 1 so that the owner 0 of a fresh SeriesCache matches no instance. Numbers are used
// instead of addresses because a new instance may be given the address of a destroyed one.
std::atomic<std::uint64_t> next_instance_id{1};

// One histogram series: lock-free observation, a consistent-enough read at
// scrape (a concurrent observation may show in a bucket before the count,
// which a scrape taken a moment later corrects).
class AtomicHistogram {
 public:
  // There is one bucket more than there are bounds, for values above the last bound. The bounds
  // are kept by reference and must outlive the histogram.
  explicit AtomicHistogram(const std::vector<double>& bounds)
      : bounds_(bounds), buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds.size() + 1)) {
    for (std::size_t i = 0; i <= bounds.size(); ++i) buckets_[i] = 0;
  }
  // Adds the value to one bucket only; read makes the counts cumulative. With kDurationBounds, 0.3
  // passes 0.05, 0.1 and 0.25 and lands in bucket 3 (up to 0.5), exactly 0.25 stays in bucket 2
  // because bounds are inclusive, and 301 goes to the extra bucket 12.
  void observe(double value) {
    std::size_t i = 0;
    while (i < bounds_.size() && value > bounds_[i]) ++i;
    buckets_[i].fetch_add(1, std::memory_order_relaxed);
    double sum = sum_.load(std::memory_order_relaxed);
    // A failed exchange loads the current total into sum, so the next round adds the value to what
    // another thread has just stored and no addition is lost.
    while (!sum_.compare_exchange_weak(sum, sum + value, std::memory_order_relaxed)) {
    }
  }
  // Turns the separate bucket counts into running totals as Prometheus expects them: counts of 2,
  // 1 and 0 become 2, 3 and 3.
  ClientMetric::Histogram read() const {
    ClientMetric::Histogram out;
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i <= bounds_.size(); ++i) {
      cumulative += buckets_[i].load(std::memory_order_relaxed);
      ClientMetric::Bucket bucket;
      bucket.cumulative_count = cumulative;
      // The last bucket has no bound of its own and is reported as infinity, so it holds every
      // observation.
      bucket.upper_bound = i < bounds_.size() ? bounds_[i] : std::numeric_limits<double>::infinity();
      out.bucket.push_back(bucket);
    }
    // Taken from the buckets just read, not from a counter of its own, so the count equals the
    // infinity bucket even while other threads observe. The sum is loaded separately and may
    // differ by observations in progress.
    out.sample_count = cumulative;
    out.sample_sum = sum_.load(std::memory_order_relaxed);
    return out;
  }

 private:
  const std::vector<double>& bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;
  std::atomic<double> sum_{0};
};

// Hands out one histogram per combination of label values and copies them all out for a scrape.
// The mutex guards the map, not the observations, which go straight to the atomics of a histogram
// already handed out.
class HistogramFamily {
 public:
  HistogramFamily(std::string name, std::string help, std::vector<std::string> label_names,
                  const std::vector<double>& bounds)
      : name_(std::move(name)),
        help_(std::move(help)),
        label_names_(std::move(label_names)),
        bounds_(bounds) {}

  // Equal values give the same histogram. The values must come in the order of label_names_, since
  // collect pairs them by index. The returned reference stays valid for the family's life, because
  // the histogram is allocated on its own and never erased; the thread caches depend on that.
  AtomicHistogram& add(const std::vector<std::string>& values) {
    std::lock_guard lock(mutex_);
    auto& slot = series_[values];
    if (!slot) slot = std::make_unique<AtomicHistogram>(bounds_);
    return *slot;
  }

  MetricFamily collect() const {
    MetricFamily family;
    family.name = name_;
    family.help = help_;
    family.type = MetricType::Histogram;
    // Keeps add from inserting while the map is walked. Threads that already hold a histogram
    // carry on observing meanwhile.
    std::lock_guard lock(mutex_);
    for (const auto& [values, series] : series_) {
      ClientMetric metric;
      for (std::size_t i = 0; i < label_names_.size(); ++i)
        metric.label.push_back({label_names_[i], values[i]});
      // In name order, like the library's own families.
      std::sort(metric.label.begin(), metric.label.end());
      metric.histogram = series->read();
      family.metric.push_back(std::move(metric));
    }
    return family;
  }

 private:
  std::string name_, help_;
  std::vector<std::string> label_names_;
  const std::vector<double>& bounds_;
  mutable std::mutex mutex_;
  std::map<std::vector<std::string>, std::unique_ptr<AtomicHistogram>> series_;
};

// Per thread: raw label text -> the series it is counted in.
struct KeyHash {
  using is_transparent = void;
  // Together with is_transparent and std::equal_to<>, this lets find take the string_view of
  // cache_key directly, without building a std::string for every lookup.
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// The pointers are untyped because counters and histograms share one map. The family letter that
// starts a key tells them apart, so a letter must always go with the same series type.
struct SeriesCache {
  // The id of the instance whose series are cached; 0 belongs to none.
  std::uint64_t owner = 0;
  // When the cache was last emptied, not when an entry was last used.
  std::chrono::steady_clock::time_point filled{};
  std::unordered_map<std::string, void*, KeyHash, std::equal_to<>> series;
};

// The cache's key for a family's raw labels, written into this thread's
// one buffer (valid until its next call): looking a series up then takes
// no allocation.
std::string_view cache_key(char family, std::initializer_list<std::string_view> raw) {
  // Reusing the string keeps its capacity, so once it has grown, building a key normally allocates
  // nothing.
  thread_local std::string key;
  key.assign(1, family);
  for (auto part : raw) {
    // The separator keeps label boundaries in the key: without it, "ab" and "c" would give the
    // same key as "a" and "bc".
    key += '\x1f';
    key.append(part.substr(0, kMaxRawLabel));
    // A label of 300 characters adds its first 256, then the mark and "300", so it is not confused
    // with a label that is just those 256 characters.
    if (part.size() > kMaxRawLabel) key += "\x1e" + std::to_string(part.size());
  }
  return key;
}

// Wraps a single value without labels as a family, for figures that have no series in the
// registry.
MetricFamily gauge_family(std::string name, std::string help, double value,
                          MetricType type = MetricType::Gauge) {
  MetricFamily family;
  family.name = std::move(name);
  family.help = std::move(help);
  family.type = type;
  ClientMetric metric;
  // The value must go into the member that matches the type, because the serializer picks the
  // member to print by the family's type.
  if (type == MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  family.metric.push_back(std::move(metric));
  return family;
}

}  // namespace

// The text becomes the reason label, so changing it starts a new series. The views point to string
// literals and never expire. The return after the switch covers a value outside the enumerators.
std::string_view to_string(UpstreamErrorReason reason) {
  switch (reason) {
    case UpstreamErrorReason::refused:
      return "refused";
    case UpstreamErrorReason::timeout:
      return "timeout";
    case UpstreamErrorReason::http_4xx:
      return "http_4xx";
    case UpstreamErrorReason::http_5xx:
      return "http_5xx";
    case UpstreamErrorReason::reset:
      return "reset";
    case UpstreamErrorReason::tls:
      return "tls";
    case UpstreamErrorReason::too_large:
      return "too_large";
  }
  return "reset";
}

// Holds the registry, the families and the per-thread lookup. The families and gauges are
// references to objects the registry owns, so they are valid as long as this object is.
struct GatewayMetrics::Impl {
  explicit Impl(TargetLabeler l) : labeler(std::move(l)) {}

  const std::uint64_t id = next_instance_id.fetch_add(1);
  TargetLabeler labeler;
  // Must stay declared before the family references: members are initialised in declaration order,
  // and their initialisers register with it.
  prometheus::Registry registry;
  prometheus::Family<prometheus::Counter>& requests =
      prometheus::BuildCounter()
          .Name("qz_arvex_requests_total")
          .Help("Chat requests answered, by surface, provider, model and HTTP status")
          .Register(registry);
  prometheus::Family<prometheus::Counter>& tokens =
      prometheus::BuildCounter()
          .Name("qz_arvex_tokens_total")
          .Help("Tokens the upstreams reported, by provider, model and kind")
          .Register(registry);
  prometheus::Family<prometheus::Counter>& upstream_errors =
      prometheus::BuildCounter()
          .Name("qz_arvex_upstream_errors_total")
          .Help("Failed upstream attempts, by provider and reason")
          .Register(registry);
  prometheus::Family<prometheus::Counter>& fallbacks =
      prometheus::BuildCounter()
          .Name("qz_arvex_fallbacks_total")
          .Help("Chats passed on from one provider to the next")
          .Register(registry);
  prometheus::Family<prometheus::Gauge>& active_streams_family = prometheus::BuildGauge()
                                                                     .Name("qz_arvex_active_streams")
                                                                     .Help("Chat streams being answered")
                                                                     .Register(registry);
  // Adding the series here, with no labels, makes it show as 0 before the first stream and lets
  // the updates go straight to the gauge without a lookup.
  prometheus::Gauge& active_streams = active_streams_family.Add({});
  prometheus::Family<prometheus::Gauge>& open_connections_family = prometheus::BuildGauge()
                                                                       .Name("qz_arvex_open_connections")
                                                                       .Help("Client connections open")
                                                                       .Register(registry);
  prometheus::Gauge& open_connections = open_connections_family.Add({});
  // Has no series of its own at first; scrape adds and removes them as providers come and go.
  prometheus::Family<prometheus::Gauge>& provider_up =
      prometheus::BuildGauge()
          .Name("qz_arvex_provider_up")
          .Help("1 when the provider's last probe found it online")
          .Register(registry);
  prometheus::Family<prometheus::Gauge>& provider_probe =
      prometheus::BuildGauge()
          .Name("qz_arvex_provider_probe_duration_seconds")
          .Help("How long the provider's last health probe took")
          .Register(registry);
  prometheus::Family<prometheus::Gauge>& history_queue_family =
      prometheus::BuildGauge()
          .Name("qz_arvex_history_write_queue")
          .Help("History entries waiting to be written")
          .Register(registry);
  prometheus::Gauge& history_queue = history_queue_family.Add({});
  prometheus::Family<prometheus::Gauge>& history_rows_family = prometheus::BuildGauge()
                                                                   .Name("qz_arvex_history_rows")
                                                                   .Help("Chats kept in the history")
                                                                   .Register(registry);
  prometheus::Gauge& history_rows = history_rows_family.Add({});
  prometheus::Family<prometheus::Counter>& key_refusals_family =
      prometheus::BuildCounter()
          .Name("qz_arvex_access_key_refusals_total")
          .Help("Requests refused for a missing or wrong access key")
          .Register(registry);
  prometheus::Counter& key_refusals = key_refusals_family.Add({});
  // Registered at the first use of a key, so a gateway without keys does
  // not show them.
  std::atomic<prometheus::Family<prometheus::Counter>*> key_requests{nullptr};
  std::atomic<prometheus::Family<prometheus::Counter>*> key_tokens{nullptr};
  // Taken only when a key family may have to be registered; once it exists, the atomic load is
  // enough.
  std::mutex key_families_mutex;

  // The two histogram families are not in the registry, so scrape has to append them to what the
  // registry collects.
  HistogramFamily durations{"qz_arvex_request_duration_seconds",
                            "Time from a chat's arrival to its last byte, by surface and provider",
                            {"surface", "provider"},
                            kDurationBounds};
  HistogramFamily first_tokens{"qz_arvex_time_to_first_token_seconds",
                               "Time from a streamed chat's arrival to its first content, by provider",
                               {"provider"},
                               kFirstTokenBounds};

  // Guards provider_series and keeps one scrape from changing gauges while another collects them.
  std::mutex scrape_mutex;
  // By provider name: the provider_up gauge first, the provider_probe gauge second. The pointers
  // must be dropped when the gauges are removed.
  std::map<std::string, std::pair<prometheus::Gauge*, prometheus::Gauge*>> provider_series;

  // Returns this thread's cache, emptied first if it belongs to another instance, was last emptied
  // more than kCacheAge ago, or is full. Emptying loses no counts, since the series live on in
  // their families; the next use of a label set merely asks the labeler again.
  SeriesCache& cache() {
    // One cache per thread, shared by every instance used on that thread, which is why the owner
    // has to be checked.
    thread_local SeriesCache cache;
    const auto now = std::chrono::steady_clock::now();
    if (cache.owner != id || now - cache.filled > kCacheAge || cache.series.size() >= kMaxCachedSeries) {
      cache.series.clear();
      cache.owner = id;
      cache.filled = now;
    }
    return cache;
  }

  // The series for key, made (under the family's lock) only on a miss.
  template <class T, class Make>
  T& series(std::string_view key, Make make) {
    // Fetched once and held across make(), which is why make() must not call series itself: that
    // could empty or change this cache midway.
    auto& c = cache();
    auto it = c.series.find(key);
    // The cast is right only if T is the type this key's family letter was stored with.
    if (it != c.series.end()) return *static_cast<T*>(it->second);
    std::string kept(key);  // make() may take the next key on this thread
    T& made = make();
    // Stored after make() has returned, so an exception there leaves no entry behind.
    c.series.emplace(std::move(kept), &made);
    return made;
  }

  // For series that carry a provider but no model; the labeler is given an empty model and only
  // its provider is used.
  std::string provider_label(const std::string& provider) { return labeler(provider, "").provider; }

  // Registers a key family at most once, however many threads ask for it first. The usual path is
  // a single atomic load without the lock.
  prometheus::Family<prometheus::Counter>& key_family(
      std::atomic<prometheus::Family<prometheus::Counter>*>& slot, const char* name, const char* help) {
    // The acquire pairs with the release store below, so a thread that sees the pointer also sees
    // the finished family.
    if (auto* family = slot.load(std::memory_order_acquire)) return *family;
    std::lock_guard lock(key_families_mutex);
    // Checked again under the lock, because another thread may have registered the family while
    // this one waited.
    if (auto* family = slot.load(std::memory_order_acquire)) return *family;
    auto& family = prometheus::BuildCounter().Name(name).Help(help).Register(registry);
    slot.store(&family, std::memory_order_release);
    return family;
  }
};

GatewayMetrics::GatewayMetrics(TargetLabeler labeler) : impl_(std::make_unique<Impl>(std::move(labeler))) {}
// Defined here, where Impl is complete, as the unique_ptr needs that to delete it.
GatewayMetrics::~GatewayMetrics() = default;

// Counts the request and records its duration. The histogram leaves out model and status, which
// would otherwise multiply its many buckets by every combination.
void GatewayMetrics::request_done(std::string_view surface, const std::string& provider,
                                  const std::string& model, int status, double seconds) {
  const std::string status_text = std::to_string(status);
  // The cache is keyed by raw names, the counter by what the labeler returns. Two raw models given
  // the same label get two cache entries but one counter, because Add returns the existing series
  // for equal labels.
  auto& counter = impl_->series<prometheus::Counter>(
      cache_key('r', {surface, provider, model, status_text}), [&]() -> prometheus::Counter& {
        auto target = impl_->labeler(provider, model);
        return impl_->requests.Add({{"surface", std::string(surface)},
                                    {"provider", target.provider},
                                    {"model", target.model},
                                    {"status", status_text}});
      });
  counter.Increment();
  auto& histogram =
      impl_->series<AtomicHistogram>(cache_key('d', {surface, provider}), [&]() -> AtomicHistogram& {
        return impl_->durations.add({std::string(surface), impl_->provider_label(provider)});
      });
  histogram.observe(seconds);
}

// Keyed by provider alone, under its own letter, so it cannot meet an entry of the duration
// histogram.
void GatewayMetrics::first_token(const std::string& provider, double seconds) {
  auto& histogram = impl_->series<AtomicHistogram>(cache_key('f', {provider}), [&]() -> AtomicHistogram& {
    return impl_->first_tokens.add({impl_->provider_label(provider)});
  });
  histogram.observe(seconds);
}

// Adds the two counts to separate series told apart by kind. With prompt 120 and completion 0, 120
// is added to the prompt series and the completion series is not touched or created.
void GatewayMetrics::tokens(const std::string& provider, const std::string& model, std::int64_t prompt,
                            std::int64_t completion) {
  for (const auto& [kind_name, count] : {std::pair{"prompt", prompt}, std::pair{"completion", completion}}) {
    // A counter can only rise, so a negative count must not reach it.
    if (count <= 0) continue;
    const char* kind = kind_name;  // a plain variable, which lambdas may capture
    auto& counter = impl_->series<prometheus::Counter>(
        cache_key('t', {provider, model, kind}), [&]() -> prometheus::Counter& {
          auto target = impl_->labeler(provider, model);
          return impl_->tokens.Add({{"provider", target.provider}, {"model", target.model}, {"kind", kind}});
        });
    counter.Increment(static_cast<double>(count));
  }
}

void GatewayMetrics::upstream_error(const std::string& provider, UpstreamErrorReason reason) {
  const auto reason_text = to_string(reason);
  auto& counter = impl_->series<prometheus::Counter>(
      cache_key('e', {provider, reason_text}), [&]() -> prometheus::Counter& {
        return impl_->upstream_errors.Add(
            {{"provider", impl_->provider_label(provider)}, {"reason", std::string(reason_text)}});
      });
  counter.Increment();
}

void GatewayMetrics::fallback(const std::string& from_provider, const std::string& to_provider) {
  // The direction is part of the key and of the labels: passing from a to b is counted apart from
  // b to a.
  auto& counter = impl_->series<prometheus::Counter>(
      cache_key('b', {from_provider, to_provider}), [&]() -> prometheus::Counter& {
        return impl_->fallbacks.Add({{"from_provider", impl_->provider_label(from_provider)},
                                     {"to_provider", impl_->provider_label(to_provider)}});
      });
  counter.Increment();
}

// Each call must be matched by one stream_ended, or the gauge stays off by one for the life of the
// instance.
void GatewayMetrics::stream_started() { impl_->active_streams.Increment(); }
void GatewayMetrics::stream_ended() { impl_->active_streams.Decrement(); }

void GatewayMetrics::key_refused() { impl_->key_refusals.Increment(); }

// The key's name is used as the label as it is, without the labeler. The first call also registers
// the family, through key_family.
void GatewayMetrics::key_request(const std::string& key_name) {
  auto& counter =
      impl_->series<prometheus::Counter>(cache_key('k', {key_name}), [&]() -> prometheus::Counter& {
        return impl_
            ->key_family(impl_->key_requests, "qz_arvex_key_requests_total",
                         "Requests made with each access key")
            .Add({{"key", key_name}});
      });
  counter.Increment();
}

void GatewayMetrics::key_tokens(const std::string& key_name, std::int64_t prompt, std::int64_t completion) {
  for (const auto& [kind_name, count] : {std::pair{"prompt", prompt}, std::pair{"completion", completion}}) {
    if (count <= 0) continue;
    const char* kind = kind_name;  // a plain variable, which lambdas may capture
    // The capital letter keeps these entries apart from those of key_request, which use the small
    // one.
    auto& counter =
        impl_->series<prometheus::Counter>(cache_key('K', {key_name, kind}), [&]() -> prometheus::Counter& {
          return impl_
              ->key_family(impl_->key_tokens, "qz_arvex_key_tokens_total", "Tokens used with each access key")
              .Add({{"key", key_name}, {"kind", kind}});
        });
    counter.Increment(static_cast<double>(count));
  }
}

// Brings the gauges up to date, then collects and serializes, all under one lock so that two
// scrapes cannot mix their levels. Recording goes on meanwhile.
std::string GatewayMetrics::scrape(const ScrapeLevels& levels) {
  std::lock_guard lock(impl_->scrape_mutex);
  impl_->open_connections.Set(static_cast<double>(levels.open_connections));
  impl_->history_queue.Set(static_cast<double>(levels.history_write_queue));
  impl_->history_rows.Set(static_cast<double>(levels.history_rows));
  // Providers removed since the last scrape leave; new ones join.
  std::map<std::string, const ProviderLevel*> now;
  // The pointers refer to elements of levels, which outlives this call. If a provider is listed
  // twice, the later entry wins.
  for (const auto& p : levels.providers) now[p.provider] = &p;
  for (auto it = impl_->provider_series.begin(); it != impl_->provider_series.end();) {
    if (now.count(it->first)) {
      ++it;
      continue;
    }
    // Removing destroys the gauges, so the entry with their pointers is erased right after.
    // Without removal a provider that is gone would go on showing its last values.
    impl_->provider_up.Remove(it->second.first);
    impl_->provider_probe.Remove(it->second.second);
    it = impl_->provider_series.erase(it);
  }
  for (const auto& [name, level] : now) {
    auto& slot = impl_->provider_series[name];
    // A new map entry starts with null pointers, which marks a provider that has no gauges yet.
    if (!slot.first) {
      slot.first = &impl_->provider_up.Add({{"provider", name}});
      slot.second = &impl_->provider_probe.Add({{"provider", name}});
    }
    slot.first->Set(level->up ? 1 : 0);
    slot.second->Set(level->probe_seconds);
  }

  // Has to come after the Set calls above, because Collect copies the values as they are now.
  auto families = impl_->registry.Collect();
  families.push_back(impl_->durations.collect());
  families.push_back(impl_->first_tokens.collect());
  const auto process = read_process_figures();
  families.push_back(gauge_family("process_cpu_seconds_total",
                                  "Total user and system CPU time spent in seconds.", process.cpu_seconds,
                                  MetricType::Counter));
  families.push_back(gauge_family("process_resident_memory_bytes", "Resident memory size in bytes.",
                                  process.resident_bytes));
  families.push_back(
      gauge_family("process_virtual_memory_bytes", "Virtual memory size in bytes.", process.virtual_bytes));
  families.push_back(gauge_family("process_open_fds", "Number of open file descriptors.", process.open_fds));
  families.push_back(
      gauge_family("process_max_fds", "Maximum number of open file descriptors.", process.max_fds));
  families.push_back(gauge_family("process_start_time_seconds",
                                  "Start time of the process since unix epoch in seconds.",
                                  process.start_time_seconds));
  return prometheus::TextSerializer().Serialize(families);
}

// Reads the process's figures from /proc and the system limits. A source that cannot be read
// leaves its figures as they were initialised, so a scrape still gets an answer.
ProcessFigures read_process_figures() {
  ProcessFigures out;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: fields count from
  // the last ')'.
  if (auto close = stat.rfind(')'); close != std::string::npos && ticks > 0) {
    // Skips the parenthesis and the space after it: from "42 (a b) S 1" the text "S 1" remains, so
    // the state is the first field whatever the name contains.
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields),
                               std::istream_iterator<std::string>()};
    // f[0] is field 3 (state); utime 14, stime 15, starttime 22, vsize 23, rss 24.
    auto field = [&](std::size_t n) { return n - 3 < f.size() ? std::stod(f[n - 3]) : 0.0; };
    // Both times are in clock ticks: 250 user and 50 system ticks at 100 per second make 3
    // seconds.
    out.cpu_seconds = (field(14) + field(15)) / ticks;
    out.virtual_bytes = field(23);
    // This field counts pages, while the virtual size above is already in bytes: 1000 pages of
    // 4096 bytes are 4096000 bytes.
    out.resident_bytes = field(24) * page;
    std::ifstream proc_stat("/proc/stat");
    std::string line;
    while (std::getline(proc_stat, line)) {
      if (line.rfind("btime ", 0) == 0) {
        // The process's start is given in ticks since boot, so the boot time is added: btime
        // 1700000000 and 5000 ticks at 100 per second give 1700000050.
        out.start_time_seconds = std::stod(line.substr(6)) + field(22) / ticks;
        break;
      }
    }
  }
  std::error_code ec;
  // With the error code, a failure ends the count instead of throwing. The count includes the
  // descriptor that the directory iteration itself holds open.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    out.open_fds += 1;
  }
  rlimit limit{};
  // rlim_cur is the soft limit, the one at which opening another descriptor fails.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) out.max_fds = static_cast<double>(limit.rlim_cur);
  return out;
}

}  // namespace qz::gateway
