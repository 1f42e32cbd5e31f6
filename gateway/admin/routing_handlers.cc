// routing: GET/POST/DELETE /routing, POST /routing/evaluate,
// POST /routing/{rule}/toggle and DELETE /routing/{rule}.
#include <spdlog/spdlog.h>

#include "admin/handlers.h"
#include "base/json/json_fields.h"
#include "chat/model_registry.h"
#include "chat/service_context.h"
#include "chat/target_choice.h"
#include "common/text.h"
#include "http/error_status.h"
#include "http/request_fields.h"
#include "state/provider_catalog.h"
#include "state/rule_catalog.h"

namespace qz::gateway {
namespace {

// Starts from an explicit array, so with no rules the client gets [] rather than null. The order
// is that of rules.list().
Json rules_json(const RuleCatalog& rules) {
  Json list = Json::array();
  for (const auto& rule : rules.list()) list.push_back(rule_json(rule));
  return list;
}

// The routing logger may be null, in which case the line is dropped. The line goes in as an
// argument of "{}" because it holds rule and model names: a brace in one of them would otherwise
// be read as part of the format.
void log_routing(const ServiceContext& ctx, const std::string& line) {
  if (ctx.logs.routing) ctx.logs.routing->info("{}", line);
}

// An empty rule means that no rule chose this target, and it becomes JSON null. evaluate_routing
// makes the same test on the first target to decide whether a rule matched.
Json target_json(const RouteTarget& target) {
  return Json{{"provider", target.provider},
              {"model", target.model},
              {"rule", target.rule.empty() ? Json(nullptr) : Json(target.rule)},
              {"reason", target.reason}};
}

}  // namespace

Response list_rules(ServiceContext& ctx, const Request&) {
  auto rules = rules_json(*ctx.rules);
  // Taken before the array is moved into the answer below, after which its size could no longer be
  // relied on.
  auto count = rules.size();
  return Response::json({{"success", true}, {"rules", std::move(rules)}, {"count", count}});
}

// Nothing is stored until the body has been read, the rule parsed and its model name split. An
// error at one of these steps returns at once and leaves the catalog as it was.
Response save_rule(ServiceContext& ctx, const Request& request) {
  auto body = json_body(request);
  if (!body) return error_response(body.error());
  // Parsing and splitting share this test, so both decide by the same catalog whether a name is a
  // provider.
  auto is_known = [&](const std::string& name) { return ctx.providers->contains(name); };
  auto rule = parse_rule(*body, is_known);
  if (!rule) return error_response(rule.error());
  // Stored as the provider and its model, so that the rule leads to the
  // provider that was picked rather than to the first one listing the name.
  split_qualified_model(rule->provider, rule->model, is_known);
  // From here on the log line and the answer use the rule that upsert returned, not the parsed
  // one, so they show what the catalog holds. Its created flag separates a new rule from one that
  // replaced another.
  auto saved = ctx.rules->upsert(*rule);
  if (!saved) return error_response(saved.error());
  const bool created = saved->created;
  const RoutingRule& stored = saved->rule;
  // The priority is taken from rule_json, so the log shows the value in the form the API reports.
  // The model is logged behind its provider, as in "p/m", and ", disabled" is added only for a
  // rule that is switched off.
  log_routing(ctx, std::string(created ? "rule created " : "rule replaced ") + json_quoted(stored.name) +
                       ": " + stored.match_type + " -> " + stored.provider + "/" + stored.model +
                       ", priority " + rule_json(stored)["priority"].dump() +
                       (stored.enabled ? "" : ", disabled"));
  return Response::json({{"success", true},
                         {"message", std::string(created ? "Rule created." : "Rule replaced.")},
                         {"created", created},
                         {"rule", rule_json(stored)}});
}

// The test below is for a failed clear, not for a count of zero: clearing an empty catalog still
// succeeds and reports 0 deleted.
Response clear_rules(ServiceContext& ctx, const Request&) {
  auto removed = ctx.rules->clear();
  if (!removed) return error_response(removed.error());
  log_routing(ctx, "all rules cleared (" + std::to_string(*removed) + ")");
  return Response::json(
      {{"success", true}, {"message", "All routing rules cleared."}, {"deleted", *removed}});
}

// The body may be empty and its fields are not used, but one that fails to parse is still refused
// before the rule changes. The rule's name comes from the path.
Response toggle_rule(ServiceContext& ctx, const Request& request) {
  auto body = json_body(request, /*allow_empty=*/true);
  if (!body) return error_response(body.error());
  const std::string& name = request.param("rule");
  // The new state is known only from the returned rule, so the log line and the message both read
  // its enabled flag. Sending the same request twice does not have the effect of sending it once.
  auto rule = ctx.rules->toggle(name);
  if (!rule) return error_response(rule.error());
  log_routing(ctx, "rule " + json_quoted(name) + (rule->enabled ? " enabled" : " disabled"));
  return Response::json({{"success", true},
                         {"message", std::string(rule->enabled ? "Rule enabled." : "Rule disabled.")},
                         {"rule", rule_json(*rule)}});
}

Response delete_rule(ServiceContext& ctx, const Request& request) {
  const std::string& name = request.param("rule");
  auto removed = ctx.rules->remove(name);
  if (!removed) return error_response(removed.error());
  log_routing(ctx, "rule deleted " + json_quoted(name));
  return Response::json({{"success", true}, {"message", "Rule deleted."}, {"deleted", name}});
}

Response evaluate_routing(ServiceContext& ctx, const Request& request) {
  auto body = json_body(request);
  if (!body) return error_response(body.error());
  FieldReader fields(*body);
  auto message = fields.string("message", true);
  // The reader keeps its error until asked, so this check has to come before message is
  // dereferenced below.
  if (!fields.ok()) return error_response({ErrorKind::invalid, fields.error()});

  // One snapshot serves both route_targets and default_target, so the candidates and the fallback
  // are drawn from the same providers, rules and models even if an admin changes them meanwhile.
  const auto snapshot = take_snapshot(*ctx.providers, *ctx.rules, *ctx.registry);
  auto targets = route_targets(*message, snapshot);
  Json candidates = Json::array();
  for (const auto& t : targets) candidates.push_back(target_json(t));
  // Counted with utf8_length rather than size(), so the figure follows characters and not bytes:
  // an "é" stored in two bytes counts as one.
  Json answer = {{"success", true}, {"message_length", utf8_length(*message)}};
  // Only the first target decides. If it carries a rule name, that rule matched; an empty list, or
  // a first target without a rule, goes to the fallback branch.
  if (!targets.empty() && !targets.front().rule.empty()) {
    const auto& t = targets.front();
    answer["matched"] = true;
    answer["rule"] = t.rule;
    answer["provider"] = t.provider;
    answer["model"] = t.model;
    answer["reason"] = t.reason;
    log_routing(ctx, "evaluate: rule " + json_quoted(t.rule) + " -> " + t.provider + "/" + t.model);
  } else {
    // Asked for separately because the target list may be empty here. An empty provider in the
    // result means there is no default either, and the answer then explains what an operator has
    // to do.
    auto fallback = default_target(snapshot);
    answer["matched"] = false;
    answer["rule"] = nullptr;
    if (fallback.provider.empty()) {
      answer["provider"] = nullptr;
      answer["model"] = nullptr;
      answer["reason"] =
          "No rule matched, and no enabled provider lists models yet, so a chat would fail: enable a "
          "provider "
          "and test it on the Providers page.";
      log_routing(ctx, "evaluate: no rule matched, no default target");
    } else {
      answer["provider"] = fallback.provider;
      answer["model"] = fallback.model;
      answer["reason"] = fallback.reason;
      log_routing(ctx, "evaluate: no rule matched, default " + fallback.provider + "/" + fallback.model);
    }
  }
  // Added after both branches, so the candidates are listed whether or not a rule matched.
  answer["candidates"] = std::move(candidates);
  return Response::json(std::move(answer));
}

}  // namespace qz::gateway
