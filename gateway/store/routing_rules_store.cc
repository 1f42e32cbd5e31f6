#include "store/routing_rules_store.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "store/atomic_file.h"
#include "store/json_fields.h"
#include "http/percent_decoding.h"

namespace qz::gateway {
namespace {

constexpr std::size_t kMaxNameLength = 200;

std::string trim(std::string_view text) {
  const char* ws = " \t\r\n\f\v";
  auto begin = text.find_first_not_of(ws);
  if (begin == std::string_view::npos) return "";
  auto end = text.find_last_not_of(ws);
  return std::string(text.substr(begin, end - begin + 1));
}

// Whole numbers go out as integers, so 100 does not come back as 100.0.
Json number_json(double value) {
  if (std::floor(value) == value && std::fabs(value) < 9e15) return Json(static_cast<long long>(value));
  return Json(value);
}

}  // namespace

Json rule_json(const RoutingRule& rule) {
  return Json{{"name", rule.name},
              {"enabled", rule.enabled},
              {"priority", number_json(rule.priority)},
              {"match_type", rule.match_type},
              {"keyword", rule.keyword},
              {"max_length", number_json(rule.max_length)},
              {"provider", rule.provider},
              {"model", rule.model}};
}

std::optional<RoutingRule> parse_rule(const Json& body,
                                      const std::function<bool(const std::string&)>& is_known_provider,
                                      std::string* error) {
  FieldReader fields(body);
  RoutingRule rule;
  auto name = fields.string("name", true);
  auto enabled = fields.boolean("enabled");
  auto priority = fields.number("priority");
  auto match_type = fields.string("match_type", true);
  auto keyword = fields.string("keyword");
  auto max_length = fields.number("max_length");
  auto provider = fields.string("provider");
  auto model = fields.string("model", true);
  if (!fields.ok()) {
    *error = fields.error();
    return std::nullopt;
  }
  rule.name = trim(*name);
  if (rule.name.empty()) {
    *error = "Field \"name\" must not be empty: give the rule a name.";
    return std::nullopt;
  }
  if (utf8_length(rule.name) > kMaxNameLength) {
    *error = "Field \"name\" is longer than 200 characters; shorten it.";
    return std::nullopt;
  }
  rule.match_type = *match_type;
  if (rule.match_type != "keyword" && rule.match_type != "length" && rule.match_type != "fallback") {
    *error = "Field \"match_type\" must be \"keyword\", \"length\" or \"fallback\", got \"" +
             rule.match_type + "\".";
    return std::nullopt;
  }
  rule.enabled = enabled.value_or(true);
  rule.priority = priority.value_or(100);
  rule.keyword = keyword.value_or("");
  rule.max_length = max_length.value_or(1000000);
  rule.provider = provider.value_or("auto");
  if (rule.provider.empty()) rule.provider = "auto";
  if (rule.provider != "auto" && !is_known_provider(rule.provider)) {
    *error = "Field \"provider\" must be \"auto\" or a configured provider; \"" + rule.provider +
             "\" is not one (see GET /providers).";
    return std::nullopt;
  }
  rule.model = trim(*model);
  if (rule.model.empty()) {
    *error = "Field \"model\" must not be empty: name the model the rule leads to.";
    return std::nullopt;
  }
  return rule;
}

RoutingRules::RoutingRules(std::filesystem::path file) : file_(std::move(file)) {}

bool RoutingRules::load(std::string* error) {
  std::vector<RoutingRule> rules;
  const char* expected = "{\"rules\": [rule, ...]}";
  auto root = read_json_config(file_, expected, error);
  if (!root) return false;
  if (!root->value("rules", Json::array()).is_array()) {
    *error = file_.string() + " is not valid: expected " + expected + ". Fix or remove the file.";
    return false;
  }
  {
    // Providers are checked when a rule is saved; a provider removed from
    // providers.json later leaves the rule listed but unresolvable.
    auto any_provider = [](const std::string&) { return true; };
    for (const auto& entry : root->value("rules", Json::array())) {
      std::string rule_error;
      auto rule = entry.is_object() ? parse_rule(entry, any_provider, &rule_error) : std::nullopt;
      if (!rule) {
        *error = file_.string() + ": invalid rule " + entry.dump(-1, ' ', false, Json::error_handler_t::replace) +
                 ": " + (rule_error.empty() ? "expected an object" : rule_error);
        return false;
      }
      auto same = std::find_if(rules.begin(), rules.end(),
                               [&](const RoutingRule& r) { return r.name == rule->name; });
      rule->sequence = next_sequence_++;
      if (same != rules.end()) {
        *same = *rule;
      } else {
        rules.push_back(*rule);
      }
    }
  }
  std::lock_guard lock(mutex_);
  if (!save_locked(rules, error)) return false;
  rules_ = std::move(rules);
  return true;
}

bool RoutingRules::save_locked(const std::vector<RoutingRule>& rules, std::string* error) {
  Json root = {{"rules", Json::array()}};
  for (const auto& r : rules) root["rules"].push_back(rule_json(r));
  return write_file_atomically(file_, root.dump(2) + "\n", 0600, error);
}

std::vector<RoutingRule> RoutingRules::list() const {
  std::vector<RoutingRule> rules;
  {
    std::lock_guard lock(mutex_);
    rules = rules_;
  }
  std::stable_sort(rules.begin(), rules.end(), [](const RoutingRule& a, const RoutingRule& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.sequence < b.sequence;
  });
  return rules;
}

std::size_t RoutingRules::size() const {
  std::lock_guard lock(mutex_);
  return rules_.size();
}

RoutingRules::Change RoutingRules::upsert(RoutingRule rule) {
  std::lock_guard lock(mutex_);
  auto rules = rules_;
  auto it = std::find_if(rules.begin(), rules.end(), [&](const RoutingRule& r) { return r.name == rule.name; });
  Outcome outcome = Outcome::created;
  if (it != rules.end()) {
    rule.sequence = it->sequence;
    *it = rule;
    outcome = Outcome::replaced;
  } else {
    rule.sequence = next_sequence_;
    rules.push_back(rule);
  }
  std::string error;
  if (!save_locked(rules, &error)) return {Outcome::save_failed, rule, error};
  if (outcome == Outcome::created) ++next_sequence_;
  rules_ = std::move(rules);
  return {outcome, rule, ""};
}

RoutingRules::Change RoutingRules::toggle(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto rules = rules_;
  auto it = std::find_if(rules.begin(), rules.end(), [&](const RoutingRule& r) { return r.name == name; });
  if (it == rules.end()) return {Outcome::not_found, {}, ""};
  it->enabled = !it->enabled;
  RoutingRule rule = *it;
  std::string error;
  if (!save_locked(rules, &error)) return {Outcome::save_failed, rule, error};
  rules_ = std::move(rules);
  return {Outcome::toggled, rule, ""};
}

RoutingRules::Change RoutingRules::remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto rules = rules_;
  auto it = std::find_if(rules.begin(), rules.end(), [&](const RoutingRule& r) { return r.name == name; });
  if (it == rules.end()) return {Outcome::not_found, {}, ""};
  RoutingRule rule = *it;
  rules.erase(it);
  std::string error;
  if (!save_locked(rules, &error)) return {Outcome::save_failed, rule, error};
  rules_ = std::move(rules);
  return {Outcome::deleted, rule, ""};
}

std::optional<std::size_t> RoutingRules::clear(std::string* error) {
  std::lock_guard lock(mutex_);
  if (!save_locked({}, error)) return std::nullopt;
  auto count = rules_.size();
  rules_.clear();
  return count;
}

}  // namespace qz::gateway
