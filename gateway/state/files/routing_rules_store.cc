/*
 * Holds the routing rules in memory and in a JSON file, and turns request bodies into rules. Each
 * change runs under the mutex: the new list is built apart from rules_, save_locked writes it, and
 * only then does keep_locked adopt it, so a failed write leaves memory as it was. keep_locked also
 * publishes a copy sorted in evaluation order, which readers take without the mutex. At start-up
 * load() fills the store from the file through the same parse_rule, save_locked and keep_locked.
 */
#include "state/files/routing_rules_store.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "base/atomic_file.h"
#include "base/json/json_fields.h"
#include "common/text.h"

namespace qz::gateway {
namespace {

// Counted in characters after trimming, not in bytes; the error text in parse_rule spells out the
// 200 as well, so change both.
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
  // Below 9e15, which is under 2^53, a double holds whole numbers exactly and the cast cannot
  // overflow. 100.0 goes out as 100 and 5.5 stays as it is; infinity fails the bound and NaN the
  // comparison.
  if (std::floor(value) == value && std::fabs(value) < 9e15) return Json(static_cast<long long>(value));
  return Json(value);
}

Failure<Error> save_failed(const Error& error) {
  return Fail(ErrorKind::internal, "Could not save routing rules (" + error.message +
                                       "); check that the data directory is writable.");
}

Failure<Error> unknown_rule(const std::string& name) {
  return Fail(ErrorKind::not_found,
              "There is no routing rule named " + json_quoted(name) + " (see GET /routing).");
}

}  // namespace

// The sequence is left out: the file keeps creation order by position, and load() numbers the
// rules anew from it.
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

Result<RoutingRule> parse_rule(const Json& body,
                               const std::function<bool(const std::string&)>& is_known_provider) {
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
  // Must come before the dereferences below: name, match_type and model were read as required, so
  // they surely hold values only once this passes.
  if (!fields.ok()) return Fail(ErrorKind::invalid, fields.error());
  rule.name = trim(*name);
  if (rule.name.empty())
    return Fail(ErrorKind::invalid, "Field \"name\" must not be empty: give the rule a name.");
  if (utf8_length(rule.name) > kMaxNameLength) {
    return Fail(ErrorKind::invalid, "Field \"name\" is longer than 200 characters; shorten it.");
  }
  rule.match_type = *match_type;
  if (rule.match_type != "keyword" && rule.match_type != "length" && rule.match_type != "fallback") {
    return Fail(ErrorKind::invalid,
                "Field \"match_type\" must be \"keyword\", \"length\" or \"fallback\", got \"" +
                    rule.match_type + "\".");
  }
  rule.enabled = enabled.value_or(true);
  rule.priority = priority.value_or(100);
  rule.keyword = keyword.value_or("");
  rule.max_length = max_length.value_or(1000000);
  rule.provider = provider.value_or("auto");
  // An empty provider counts as not given, so is_known_provider is asked only about a real name.
  if (rule.provider.empty()) rule.provider = "auto";
  if (rule.provider != "auto" && !is_known_provider(rule.provider)) {
    return Fail(ErrorKind::invalid, "Field \"provider\" must be \"auto\" or a configured provider; \"" +
                                        rule.provider + "\" is not one (see GET /providers).");
  }
  rule.model = trim(*model);
  if (rule.model.empty()) {
    return Fail(ErrorKind::invalid, "Field \"model\" must not be empty: name the model the rule leads to.");
  }
  return rule;
}

RoutingRulesStore::RoutingRulesStore(std::filesystem::path file) : file_(std::move(file)) {}

Result<void> RoutingRulesStore::load() {
  std::vector<RoutingRule> rules;
  const char* expected = "{\"rules\": [rule, ...]}";
  auto root = read_json_config(file_, expected);
  if (!root) return Fail(root.error());
  // A file without "rules" counts as an empty list; one whose "rules" is something other than an
  // array is refused.
  if (!root->value("rules", Json::array()).is_array()) {
    return Fail(ErrorKind::invalid,
                file_.string() + " is not valid: expected " + expected + ". Fix or remove the file.");
  }
  {
    // Providers are checked when a rule is saved; a provider removed from
    // providers.json later leaves the rule listed but unresolvable.
    auto any_provider = [](const std::string&) { return true; };
    for (const auto& entry : root->value("rules", Json::array())) {
      auto rule = entry.is_object() ? parse_rule(entry, any_provider)
                                    : Result<RoutingRule>(Fail(ErrorKind::invalid, "expected an object"));
      if (!rule) {
        // The replace handler puts a substitute for invalid UTF-8, where dump() would otherwise
        // throw while the message is built.
        return Fail(ErrorKind::invalid, file_.string() + ": invalid rule " +
                                            entry.dump(-1, ' ', false, Json::error_handler_t::replace) +
                                            ": " + rule.error().message);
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
  if (auto saved = save_locked(rules); !saved) return saved;
  keep_locked(std::move(rules));
  return Ok();
}

// The caller holds mutex_. The list is an argument rather than read from rules_, so that a change
// can reach the disk before memory.
Result<void> RoutingRulesStore::save_locked(const std::vector<RoutingRule>& rules) {
  Json root = {{"rules", Json::array()}};
  for (const auto& r : rules) root["rules"].push_back(rule_json(r));
  return write_file_atomically(file_, root.dump(2) + "\n", 0600);
}

// The caller holds mutex_. Lower priorities come first and equal ones go by sequence: rules with
// priorities 10, 5, 10 and sequences 1, 2, 3 are published in the sequence order 2, 1, 3. rules_
// itself stays unsorted, because the next save takes its order from there.
void RoutingRulesStore::keep_locked(std::vector<RoutingRule> rules) {
  auto ordered = rules;
  std::stable_sort(ordered.begin(), ordered.end(), [](const RoutingRule& a, const RoutingRule& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.sequence < b.sequence;
  });
  rules_ = std::move(rules);
  // A new vector replaces the old one, so a reader still holding the earlier list sees it
  // unchanged.
  ordered_.store(std::make_shared<const std::vector<RoutingRule>>(std::move(ordered)));
}

Result<RuleCatalog::Upserted> RoutingRulesStore::upsert(RoutingRule rule) {
  std::lock_guard lock(mutex_);
  auto rules = rules_;
  auto it =
      std::find_if(rules.begin(), rules.end(), [&](const RoutingRule& r) { return r.name == rule.name; });
  // Settled now because push_back may leave `it` invalid.
  const bool created = it == rules.end();
  if (!created) {
    // A replaced rule keeps its sequence, and so its place among rules of equal priority.
    rule.sequence = it->sequence;
    *it = rule;
  } else {
    rule.sequence = next_sequence_;
    rules.push_back(rule);
  }
  if (auto saved = save_locked(rules); !saved) return save_failed(saved.error());
  // Advanced only after the write, so a failed save uses up no number.
  if (created) ++next_sequence_;
  keep_locked(std::move(rules));
  return Upserted{created, rule};
}

Result<RoutingRule> RoutingRulesStore::toggle(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto rules = rules_;
  auto it = std::find_if(rules.begin(), rules.end(), [&](const RoutingRule& r) { return r.name == name; });
  if (it == rules.end()) return unknown_rule(name);
  it->enabled = !it->enabled;
  RoutingRule rule = *it;
  if (auto saved = save_locked(rules); !saved) return save_failed(saved.error());
  keep_locked(std::move(rules));
  return rule;
}

Result<RoutingRule> RoutingRulesStore::remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto rules = rules_;
  auto it = std::find_if(rules.begin(), rules.end(), [&](const RoutingRule& r) { return r.name == name; });
  if (it == rules.end()) return unknown_rule(name);
  // Copied before erase() destroys it, to hand back to the caller.
  RoutingRule rule = *it;
  rules.erase(it);
  if (auto saved = save_locked(rules); !saved) return save_failed(saved.error());
  keep_locked(std::move(rules));
  return rule;
}

Result<std::size_t> RoutingRulesStore::clear() {
  std::lock_guard lock(mutex_);
  if (auto saved = save_locked({}); !saved) return save_failed(saved.error());
  // Counted before keep_locked empties rules_. Having no rules is no error: the file is still
  // written and 0 returned.
  auto count = rules_.size();
  keep_locked({});
  return count;
}

}  // namespace qz::gateway
