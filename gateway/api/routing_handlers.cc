// GET/POST/DELETE /routing, POST /routing/{rule}/toggle,
// DELETE /routing/{rule} and POST /routing/evaluate.
#include <spdlog/spdlog.h>

#include "store/json_fields.h"
#include "api/request_fields.h"
#include "chat/model_registry.h"
#include "http/percent_decoding.h"
#include "store/provider_store.h"
#include "chat/target_choice.h"
#include "http/router.h"
#include "store/routing_rules_store.h"
#include "service_context.h"

namespace qz::gateway {
namespace {

// Keeps the order in which the store lists the rules.
Json rules_json(const RoutingRules& rules) {
  Json list = Json::array();
  for (const auto& rule : rules.list()) list.push_back(rule_json(rule));
  return list;
}

// The rules were valid but could not be written, so this is a 500 and not a 400; save, clear,
// toggle and delete share it.
Response save_failed(const std::string& error) {
  return Response::error(http::status::internal_server_error,
                         "Could not save routing rules (" + error + "); check that the data directory is writable.");
}

Response unknown_rule(const std::string& name) {
  return Response::error(http::status::not_found,
                         "There is no routing rule named " + json_quoted(name) + " (see GET /routing).");
}

void log_routing(const ServiceContext& ctx, const std::string& line) {
  // The line is passed as an argument, not as the format string, because a rule name may hold
  // braces that the formatter would try to interpret.
  if (ctx.logs.routing) ctx.logs.routing->info("{}", line);
}

Response list_rules(const ServiceContext& ctx) {
  auto rules = rules_json(*ctx.rules);
  // Counted before the array is moved into the answer; afterwards its size would no longer be the
  // number of rules.
  auto count = rules.size();
  return Response::json({{"success", true}, {"rules", std::move(rules)}, {"count", count}});
}

Response save_rule(ServiceContext& ctx, const Request& request) {
  auto body = json_body(request);
  if (auto* failure = std::get_if<Response>(&body)) return std::move(*failure);
  std::string error;
  // The callback lets the parser check provider names against the configured ones without knowing
  // the store itself.
  auto rule = parse_rule(std::get<Json>(body),
                         [&](const std::string& name) { return ctx.providers->contains(name); }, &error);
  if (!rule) return Response::error(http::status::bad_request, error);
  // One call covers both adding and replacing; the outcome tells which it was, and the message,
  // the created flag and the log line all follow from it.
  auto change = ctx.rules->upsert(*rule);
  if (change.outcome == RoutingRules::Outcome::save_failed) return save_failed(change.error);
  bool created = change.outcome == RoutingRules::Outcome::created;
  // The priority is taken from the rule's JSON form, so the log shows it just as the answer does.
  log_routing(ctx, std::string(created ? "rule created " : "rule replaced ") + json_quoted(change.rule.name) + ": " +
                       change.rule.match_type + " -> " + change.rule.provider + "/" + change.rule.model +
                       ", priority " + rule_json(change.rule)["priority"].dump() +
                       (change.rule.enabled ? "" : ", disabled"));
  return Response::json({{"success", true},
                         {"message", std::string(created ? "Rule created." : "Rule replaced.")},
                         {"created", created},
                         {"rule", rule_json(change.rule)}});
}

Response clear_rules(ServiceContext& ctx) {
  std::string error;
  auto removed = ctx.rules->clear(&error);
  // The test is whether a count came back at all: clearing an already empty list yields 0 and is
  // still a success.
  if (!removed) return save_failed(error);
  log_routing(ctx, "all rules cleared (" + std::to_string(*removed) + ")");
  return Response::json({{"success", true}, {"message", "All routing rules cleared."}, {"deleted", *removed}});
}

Response toggle_rule(ServiceContext& ctx, const Request& request) {
  // The body carries nothing that is used, so it may be empty; one that is present must still be a
  // JSON object.
  auto body = json_body(request, /*allow_empty=*/true);
  if (auto* failure = std::get_if<Response>(&body)) return std::move(*failure);
  const std::string& name = request.param("rule");
  // The store flips the flag and hands back the rule in its new state, which the message and the
  // log line below report. Two calls in a row therefore restore the first state.
  auto change = ctx.rules->toggle(name);
  if (change.outcome == RoutingRules::Outcome::not_found) return unknown_rule(name);
  if (change.outcome == RoutingRules::Outcome::save_failed) return save_failed(change.error);
  log_routing(ctx, "rule " + json_quoted(name) + (change.rule.enabled ? " enabled" : " disabled"));
  return Response::json({{"success", true},
                         {"message", std::string(change.rule.enabled ? "Rule enabled." : "Rule disabled.")},
                         {"rule", rule_json(change.rule)}});
}

Response delete_rule(ServiceContext& ctx, const Request& request) {
  const std::string& name = request.param("rule");
  auto change = ctx.rules->remove(name);
  // The outcome must be looked at before success is reported: an unknown name gives 404, and a
  // removal that could not be saved gives 500.
  if (change.outcome == RoutingRules::Outcome::not_found) return unknown_rule(name);
  if (change.outcome == RoutingRules::Outcome::save_failed) return save_failed(change.error);
  log_routing(ctx, "rule deleted " + json_quoted(name));
  return Response::json({{"success", true}, {"message", "Rule deleted."}, {"deleted", name}});
}

// A target that no rule chose has an empty rule name, shown as null. Both branches are wrapped in
// Json because the conditional operator needs one common type.
Json target_json(const RouteTarget& target) {
  return Json{{"provider", target.provider},
              {"model", target.model},
              {"rule", target.rule.empty() ? Json(nullptr) : Json(target.rule)},
              {"reason", target.reason}};
}

// A dry run of the routing: it works out where a message would go and why, but sends nothing to a
// provider. The result is told in the answer and in one line of the routing log.
Response evaluate(ServiceContext& ctx, const Request& request) {
  auto body = json_body(request);
  if (auto* failure = std::get_if<Response>(&body)) return std::move(*failure);
  FieldReader fields(std::get<Json>(body));
  auto message = fields.string("message", true);
  // Fields are read first and checked together; message may be dereferenced only after ok() has
  // held.
  if (!fields.ok()) return Response::error(http::status::bad_request, fields.error());

  auto targets = route_targets(*message, *ctx.rules, *ctx.providers, *ctx.registry);
  Json candidates = Json::array();
  for (const auto& t : targets) candidates.push_back(target_json(t));
  Json answer = {{"success", true}, {"message_length", utf8_length(*message)}};
  // The list may hold targets that no rule chose, so having candidates is not enough: a rule
  // matched only if the first target names one.
  if (!targets.empty() && !targets.front().rule.empty()) {
    const auto& t = targets.front();
    answer["matched"] = true;
    answer["rule"] = t.rule;
    answer["provider"] = t.provider;
    answer["model"] = t.model;
    answer["reason"] = t.reason;
    log_routing(ctx, "evaluate: rule " + json_quoted(t.rule) + " -> " + t.provider + "/" + t.model);
  } else {
    // Without a matching rule the answer shows the default target, with matched false and rule
    // null.
    auto fallback = default_target(*ctx.providers, *ctx.registry);
    answer["matched"] = false;
    answer["rule"] = nullptr;
    // An empty provider name means there is no default either; the fields become null and the
    // reason tells the user how to get one.
    if (fallback.provider.empty()) {
      answer["provider"] = nullptr;
      answer["model"] = nullptr;
      answer["reason"] =
          "No rule matched, and no enabled provider lists models yet, so a chat would fail: enable a provider "
          "and test it on the Providers page.";
      log_routing(ctx, "evaluate: no rule matched, no default target");
    } else {
      answer["provider"] = fallback.provider;
      answer["model"] = fallback.model;
      answer["reason"] = fallback.reason;
      log_routing(ctx, "evaluate: no rule matched, default " + fallback.provider + "/" + fallback.model);
    }
  }
  // The full list is added whether or not a rule matched, so the client can see the targets behind
  // the first one too.
  answer["candidates"] = std::move(candidates);
  return Response::json(std::move(answer));
}

}  // namespace

// Listing and evaluating change no rules and are open to other peers, while the paths that change
// rules are wrapped in local_only. A rule named "evaluate" causes no clash: toggling it uses a
// longer path, and deleting it uses another verb.
void add_routing_routes(Router& router, ServiceContext& ctx) {
  router.add(http::verb::get, "/routing", [&ctx](const Request&) { return list_rules(ctx); });
  router.add(http::verb::post, "/routing", local_only([&ctx](const Request& r) { return save_rule(ctx, r); }));
  router.add(http::verb::delete_, "/routing", local_only([&ctx](const Request&) { return clear_rules(ctx); }));
  router.add(http::verb::post, "/routing/evaluate", [&ctx](const Request& r) { return evaluate(ctx, r); });
  router.add(http::verb::post, "/routing/{rule}/toggle",
             local_only([&ctx](const Request& r) { return toggle_rule(ctx, r); }));
  router.add(http::verb::delete_, "/routing/{rule}",
             local_only([&ctx](const Request& r) { return delete_rule(ctx, r); }));
}

}  // namespace qz::gateway
