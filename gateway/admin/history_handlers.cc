// history: GET /history?limit=N&before=ID and DELETE /history.
#include <spdlog/spdlog.h>

#include <charconv>
#include <cstdint>

#include "admin/handlers.h"
#include "chat/service_context.h"
#include "http/error_status.h"
#include "http/request_fields.h"
#include "state/history_log.h"

namespace qz::gateway {
namespace {

constexpr long long kDefaultLimit = 50;
// list_history spells this bound out in its error text, so the two must change together.
constexpr long long kMaxLimit = 1000;

Json entry_json(const HistoryEntry& e) {
  Json out = Json{{"id", e.id},           {"timestamp", e.timestamp},   {"provider", e.provider},
                  {"model", e.model},     {"route_rule", e.route_rule}, {"latency_ms", e.latency_ms},
                  {"success", e.success}, {"prompt", e.prompt},         {"response", e.response},
                  {"error", e.error}};
  // A missing token count is written as null, so the member is present in every entry and an
  // unknown count stays distinct from a count of 0.
  out["prompt_tokens"] = e.prompt_tokens ? Json(*e.prompt_tokens) : Json(nullptr);
  out["completion_tokens"] = e.completion_tokens ? Json(*e.completion_tokens) : Json(nullptr);
  out["access_key"] = e.access_key;
  out["surface"] = e.surface;
  // Only on entries longer than their preview, so others read as before.
  if (e.prompt_cut) out["prompt_truncated"] = true;
  if (e.response_cut) out["response_truncated"] = true;
  return out;
}

}  // namespace

// Pages backwards through the history: the caller sends next_before back as "before" to get the
// following page, and null says there is none. Both parameters are checked before the log is read.
Response list_history(ServiceContext& ctx, const Request& request) {
  auto limit = count_param(request.query_param("limit"), kDefaultLimit, 1, kMaxLimit);
  if (!limit) {
    return error_response({ErrorKind::invalid, "Query parameter \"limit\" must be a number from 1 to 1000."});
  }
  std::optional<std::int64_t> before;
  // An empty value, as in "?before=", counts as absent and gives the first page.
  if (auto text = request.query_param("before"); text && !text->empty()) {
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), id);
    // from_chars stops at the first character it cannot use without reporting an error, so the end
    // must be compared too: "12x" yields 12 with end at the "x" and is refused. A number too large
    // for 64 bits sets ec, and "-5" parses but fails the sign test.
    if (ec != std::errc() || end != text->data() + text->size() || id < 0) {
      return error_response(
          {ErrorKind::invalid, "Query parameter \"before\" must be an entry's id (a whole number)."});
    }
    before = id;
  }
  const auto listed = ctx.history->list(static_cast<std::size_t>(*limit), {}, before);
  Json entries = Json::array();
  for (const auto& e : listed) entries.push_back(entry_json(e));
  // Taken before entries is moved into the answer; read after the move, the size could no longer
  // be relied on.
  auto count = entries.size();
  // The id to ask for next, while anything older is left.
  Json next_before = nullptr;
  // The empty test guards back(). Asking the log, rather than comparing the count with the limit,
  // means that a full page which happens to be the last one still gives null.
  if (!listed.empty() && ctx.history->has_older(listed.back().id)) next_before = listed.back().id;
  return Response::json({{"success", true},
                         {"entries", std::move(entries)},
                         {"count", count},
                         {"limit", *limit},
                         {"next_before", std::move(next_before)}});
}

// Answered once the removal is on disk: a crash right after the answer
// must not bring the rows back.
void clear_history(ServiceContext& ctx, Request, std::shared_ptr<ResponseStream> out) {
  // The callback may run after this handler has returned, so it holds its own share of the stream
  // and its own copy of the logger instead of reaching through ctx. Each of its two paths answers
  // exactly once.
  ctx.history->clear([out, log = ctx.logs.service](Result<void> committed) {
    if (!committed) {
      if (log) log->warn("history could not be cleared: {}", committed.error().message);
      return out->respond(error_response(
          {ErrorKind::unavailable, "The history could not be cleared: " + committed.error().message}));
    }
    if (log) log->info("history cleared");
    out->respond(Response::json({{"success", true}, {"message", "History cleared."}}));
  });
}

}  // namespace qz::gateway
