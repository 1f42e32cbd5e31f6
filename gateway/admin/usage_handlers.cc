// usage: GET /usage?range=1h|24h|7d|30d&group_by=provider|model|key|surface
// &key=NAME. Summed from the history on its reader thread, so the event
// loop only parses the query and later writes the answer.
#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

#include "admin/handlers.h"
#include "base/utc_time.h"
#include "chat/service_context.h"
#include "http/error_status.h"
#include "state/files/access_keys.h"
#include "state/sqlite/history_store.h"

namespace qz::gateway {
namespace {

// The span of a range is bucket_ms times buckets. It is not stored, so the two numbers must be
// changed together to keep the span true to the name.
struct UsageRange {
  std::string_view name;
  std::int64_t bucket_ms;
  int buckets;
};
constexpr std::int64_t kMinute = 60'000;
// Each row multiplies out to its name: 12 buckets of 5 minutes make 1 hour, 24 of 1 hour make a
// day, 28 of 6 hours make 168 hours or 7 days, and 30 of 24 hours make 30 days.
constexpr std::array<UsageRange, 4> kRanges{{
    {"1h", 5 * kMinute, 12},
    {"24h", 60 * kMinute, 24},
    {"7d", 6 * 60 * kMinute, 28},
    {"30d", 24 * 60 * kMinute, 30},
}};

constexpr std::array<std::pair<std::string_view, UsageGroupBy>, 4> kGroups{{
    {"provider", UsageGroupBy::provider},
    {"model", UsageGroupBy::model},
    {"key", UsageGroupBy::key},
    {"surface", UsageGroupBy::surface},
}};

std::string ms_text(std::int64_t ms) {
  return iso8601_utc(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

Json bucket_json(const UsageBucket& b) {
  return {{"start", ms_text(b.start_ms)},
          {"requests", b.requests},
          {"failures", b.failures},
          {"prompt_tokens", b.prompt_tokens},
          {"completion_tokens", b.completion_tokens},
          {"latency_ms_p50", b.latency_ms_p50},
          {"latency_ms_p95", b.latency_ms_p95}};
}

// Times go out as UTC text and the bucket width in seconds, so 5-minute buckets of 300,000 ms are
// reported as 300. A report without series yields an empty array.
Json report_json(std::string_view range, const UsageReport& r) {
  Json series = Json::array();
  for (const auto& s : r.series) {
    Json buckets = Json::array();
    for (const auto& b : s.buckets) buckets.push_back(bucket_json(b));
    series.push_back({{"group", s.group}, {"buckets", std::move(buckets)}});
  }
  return {{"success", true},
          {"range", range},
          {"bucket_seconds", r.bucket_ms / 1000},
          {"from", ms_text(r.from_ms)},
          {"to", ms_text(r.to_ms)},
          {"series", std::move(series)},
          {"totals",
           {{"requests", r.totals.requests},
            {"failures", r.totals.failures},
            {"prompt_tokens", r.totals.prompt_tokens},
            {"completion_tokens", r.totals.completion_tokens}}}};
}

Response bad(const std::string& message) { return error_response({ErrorKind::invalid, message}); }

}  // namespace

// Answers through the stream instead of a return value, because the report arrives later. Each
// path that ends early, for a bad parameter or a full queue, must itself respond, or the client
// would be left waiting.
void usage(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out) {
  // The default covers only a missing range. An empty one matches no name and is refused, whereas
  // an empty group_by or key below is treated as not given.
  const std::string range_text = request.query_param("range").value_or("24h");
  const UsageRange* range = nullptr;
  for (const auto& r : kRanges) {
    if (r.name == range_text) range = &r;
  }
  if (range == nullptr) {
    return out->respond(
        bad("Query parameter \"range\" must be 1h, 24h, 7d or 30d, not \"" + range_text + "\"."));
  }
  UsageQuery query;
  if (auto group = request.query_param("group_by"); group && !group->empty()) {
    const auto it =
        std::find_if(kGroups.begin(), kGroups.end(), [&](const auto& g) { return g.first == *group; });
    if (it == kGroups.end()) {
      return out->respond(bad("Query parameter \"group_by\" must be provider, model, key or surface, not \"" +
                              *group + "\"."));
    }
    query.group_by = it->second;
  }
  // An unknown key name is an error rather than a report full of zeros, so a typing mistake shows.
  // Without a key store, "local" is the only name accepted.
  if (auto key = request.query_param("key"); key && !key->empty()) {
    // "local" names the requests made without a key.
    if (*key != "local" && (ctx.access_keys == nullptr || !ctx.access_keys->get(*key))) {
      return out->respond(bad("No access key is named \"" + *key + "\" (query parameter \"key\")."));
    }
    query.key = *key;
  }
  // Wall-clock time is needed, not the steady clock, because the window's limits are shown as
  // calendar dates.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  query.window = usage_window(now_ms, range->bucket_ms, range->buckets);
  // The callback may run after this function has returned, so it holds its own share of the stream
  // and captures nothing by reference. The captured name is a view into kRanges, which lives as
  // long as the program.
  const bool queued = ctx.history->usage_async(query, [out, name = range->name](Result<UsageReport> report) {
    if (!report) return out->respond(error_response(report.error()));
    out->respond(Response::json(report_json(name, *report)));
  });
  // A false result means the query was not taken on, so the 503 has to be sent from here.
  if (!queued) {
    out->respond(Response::error(http::status::service_unavailable,
                                 "Too many usage queries are waiting; try again in a moment."));
  }
}

}  // namespace qz::gateway
