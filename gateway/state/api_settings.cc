/*
 * Converts a JSON settings object to ApiSettings and back through one table of fields. Each row
 * carries a reader, a writer and a comparer; parse_api_settings runs the readers over a copy of
 * the current settings, while the JSON output and the change summary walk the same rows. A reader
 * changes its member only once the new value has passed its checks, and the first failure ends the
 * parse, so a caller gets either a complete result or an error. The limit that ties two fields
 * together is checked after the loop.
 */
#include "state/api_settings.h"

#include "base/net/local_networks.h"

#include <boost/asio/ip/address.hpp>
#include <cctype>

#include "base/atomic_file.h"
#include "base/json/json_fields.h"
#include "base/net/request_guard.h"

namespace qz::gateway {
namespace {

// Both ends of each range are allowed values. A maximum must fit the member it bounds, because
// read_whole_number casts to the member's type after checking nothing but the range.
constexpr long long kMaxRetention = 100'000'000;
constexpr long long kMinHealthInterval = 5;
constexpr long long kMaxHealthInterval = 24 * 3600;
// Well under the descriptors a process may open, with room for upstream
// connections, logs and the database.
constexpr long long kMaxConnections = 16'384;
constexpr long long kMaxChatDeadline = 24 * 3600;
constexpr long long kMaxDefaultMaxTokens = 10'000'000;

// An optional whole-number field within [min, max]; an invalid error
// naming the field otherwise.
template <typename T>
Result<void> read_whole_number(const std::optional<long long>& value, const char* name, long long min,
                               long long max, T& out) {
  if (!value) return Ok();
  if (*value < min || *value > max) {
    return Fail(ErrorKind::invalid, std::string("Field \"") + name + "\" must be a whole number from " +
                                        std::to_string(min) + " to " + std::to_string(max) + ".");
  }
  out = static_cast<T>(*value);
  return Ok();
}

// The error_code overload reports a failed parse through ec instead of throwing, so any text can
// be tried. IPv6 is taken without brackets: "::1" passes, "[::1]" does not.
bool is_ip_literal(std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  bool all_numeric = true;
  std::size_t start = 0;
  // The bound is <= so that a trailing dot is noticed: for "a." the second pass starts at 2, the
  // size, finds an empty label and fails. After a good last label, start is size + 1 and the loop
  // ends.
  while (start <= host.size()) {
    auto dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    auto label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    // The unsigned type matters: the cctype functions are undefined for negative values, which
    // bytes above 127 would be as a signed char.
    for (unsigned char c : label) {
      if (!(std::isalnum(c) || c == '-')) return false;
      if (!std::isdigit(c)) all_numeric = false;
    }
    start = dot + 1;
  }
  // "300.1.1.1" looks like an address, so it must be one.
  return !all_numeric;
}

}  // namespace

Result<void> check_host(std::string_view host) {
  auto bad = [](const char* what) -> Result<void> { return Fail(ErrorKind::invalid, what); };
  if (host.empty()) return bad("must not be empty: use localhost, 0.0.0.0 (every interface) or an address");
  if (host.find("://") != std::string_view::npos)
    return bad("must be a host only, without a scheme such as http://");
  if (host.find('/') != std::string_view::npos) return bad("must be a host only, without a path");
  // Literals are accepted before the colon test below, which would otherwise blame a port for the
  // colons in "::1". "localhost:8000" fails both tests here, since ':' cannot be part of a label,
  // and goes on to that message.
  if (is_ip_literal(host) || is_host_name(host)) return Ok();
  if (host.find(':') != std::string_view::npos && !is_ip_literal(host)) {
    return bad("must not carry a port; set the port in \"port\"");
  }
  return bad("must be a host name (letters, digits, '-' and '.') or an IP address");
}

std::string base_url_for(const std::string& host, unsigned short port) {
  std::string shown = is_wildcard_host(host) ? "localhost" : host;
  if (shown.find(':') != std::string::npos) shown = "[" + shown + "]";
  return "http://" + shown + ":" + std::to_string(port);
}

namespace {

Result<void> invalid(std::string message) { return Fail(ErrorKind::invalid, std::move(message)); }

// A field whose JSON is its member as it is, compared with ==.
template <auto Member>
SettingsField plain(const char* name, bool per_process,
                    std::function<Result<void>(const Json&, ApiSettings&)> read) {
  // Member is a template argument, so the writer and the comparer need no captures. Only the
  // reader differs between plain fields, because that is where validation lives.
  return SettingsField{name, per_process, std::move(read),
                       [](const ApiSettings& s) { return Json(s.*Member); },
                       [](const ApiSettings& a, const ApiSettings& b) { return a.*Member == b.*Member; }};
}

// The lambda keeps name as a bare pointer, so it must outlive the table; the string literals
// passed by make_settings_fields do.
template <auto Member>
SettingsField whole_number(const char* name, long long min, long long max, bool per_process = false) {
  return plain<Member>(name, per_process, [name, min, max](const Json& body, ApiSettings& out) {
    FieldReader fields(body);
    auto value = fields.integer(name);
    // A misfit is reported by the reader object, not by the optional, so this test must come
    // before an empty value is taken to mean that nothing was given.
    if (!fields.ok()) return invalid(fields.error());
    if (!value) return Ok();
    using T = std::remove_reference_t<decltype(out.*Member)>;
    return read_whole_number<T>(value, name, min, max, out.*Member);
  });
}

template <auto Member>
SettingsField boolean(const char* name) {
  return plain<Member>(name, false, [name](const Json& body, ApiSettings& out) {
    FieldReader fields(body);
    auto value = fields.boolean(name);
    if (!fields.ok()) return invalid(fields.error());
    if (value) out.*Member = *value;
    return Ok();
  });
}

Result<void> read_host(const Json& body, ApiSettings& out) {
  FieldReader fields(body);
  auto host = fields.string("host");
  if (!fields.ok()) return invalid(fields.error());
  if (!host) return Ok();
  // check_host words its messages to follow a name, so an empty host reads: Field "host" must not
  // be empty, and so on.
  if (auto checked = check_host(*host); !checked) {
    return invalid("Field \"host\" " + checked.error().message + ", got \"" + *host + "\".");
  }
  out.host = *host;
  return Ok();
}

Result<void> read_port(const Json& body, ApiSettings& out) {
  FieldReader fields(body);
  auto port = fields.integer("port");
  if (!fields.ok()) return invalid(fields.error());
  if (!port) return Ok();
  // The range is checked on the wide integer, before the cast: 65536 would become 0 as an unsigned
  // short.
  if (*port < 1 || *port > 65535) {
    return invalid("Field \"port\" must be a whole number from 1 to 65535, got " + std::to_string(*port) +
                   ".");
  }
  out.port = static_cast<unsigned short>(*port);
  return Ok();
}

Result<void> read_require_key(const Json& body, ApiSettings& out) {
  FieldReader fields(body);
  auto value = fields.string("require_access_key");
  if (!fields.ok()) return invalid(fields.error());
  if (!value) return Ok();
  if (*value != "auto" && *value != "always" && *value != "never") {
    return invalid("Field \"require_access_key\" must be \"auto\", \"always\" or \"never\".");
  }
  out.require_access_key = *value;
  return Ok();
}

Result<void> read_local_networks(const Json& body, ApiSettings& out) {
  const Json& list = body.at("local_networks");
  // Null is a real value here: it drops the list and returns to the unset state. A missing member
  // never reaches this reader and keeps the current list.
  if (list.is_null()) {
    out.local_networks.reset();
    return Ok();
  }
  std::vector<std::string> entries;
  bool strings = list.is_array();
  if (strings) {
    for (const auto& item : list) {
      if (!item.is_string())
        strings = false;
      else
        entries.push_back(item.get<std::string>());
    }
  }
  // Entries are examined only if the array held nothing but strings; otherwise the fixed text
  // serves as the problem. Both kinds of failure return before out is touched.
  auto problem = strings ? local_networks_problem(entries) : "it must be a list";
  if (!problem.empty()) {
    return invalid(
        "Field \"local_networks\" must be null (this machine) or a list of addresses and CIDR ranges "
        "such as [\"127.0.0.0/8\", \"192.168.1.0/24\"]: " +
        problem + ".");
  }
  out.local_networks = std::move(entries);
  return Ok();
}

Result<void> read_allowed_origins(const Json& body, ApiSettings& out) {
  const Json& list = body.at("allowed_origins");
  // Null keeps the current origins, unlike local_networks; an empty array clears them.
  if (list.is_null()) return Ok();
  if (!list.is_array()) {
    return invalid(
        "Field \"allowed_origins\" must be an array of origins such as \"http://localhost:3000\".");
  }
  std::vector<std::string> origins;
  for (const auto& item : list) {
    // One test on the result covers both an item that is not text and one that does not normalise.
    // The normalised form is what gets stored, not the text as sent.
    std::string origin = item.is_string() ? normalize_origin(item.get<std::string>()) : "";
    if (origin.empty()) {
      // The replace handler keeps dump from throwing on invalid UTF-8, so bad input still ends as
      // an error result.
      return invalid("Field \"allowed_origins\" holds " +
                     item.dump(-1, ' ', false, Json::error_handler_t::replace) +
                     ", which is not an origin: use scheme://host[:port] without a path, e.g. "
                     "\"http://localhost:3000\".");
    }
    origins.push_back(origin);
  }
  out.allowed_origins = std::move(origins);
  return Ok();
}

Result<void> read_model_aliases(const Json& body, ApiSettings& out) {
  const Json& list = body.at("model_aliases");
  const std::string shape =
      "Field \"model_aliases\" must be a list of {\"pattern\": \"claude-sonnet-*\", \"target\": "
      "\"ollama/qwen3-coder:30b\"}";
  if (!list.is_array()) return invalid(shape + ".");
  std::vector<ModelAlias> aliases;
  for (const auto& item : list) {
    // With exactly two members, both of them required, an extra one is refused: {"pattern",
    // "target", "note"} has size 3. Null is refused above, as it is no array.
    const bool good = item.is_object() && item.size() == 2 && item.contains("pattern") &&
                      item["pattern"].is_string() && item.contains("target") && item["target"].is_string();
    if (!good)
      return invalid(shape + ", got " + item.dump(-1, ' ', false, Json::error_handler_t::replace) + ".");
    aliases.push_back({item["pattern"].get<std::string>(), item["target"].get<std::string>()});
  }
  if (auto problem = model_aliases_problem(aliases); !problem.empty())
    return invalid("Field " + problem + ".");
  out.model_aliases = std::move(aliases);
  return Ok();
}

Json model_aliases_json(const ApiSettings& s) {
  // Starts as an array so that no aliases are written as [] and not as null, which
  // read_model_aliases would refuse.
  Json list = Json::array();
  for (const auto& alias : s.model_aliases)
    list.push_back({{"pattern", alias.pattern}, {"target", alias.target}});
  return list;
}

std::vector<SettingsField> make_settings_fields() {
  using S = ApiSettings;
  // Row order decides which error is reported first and how the summary reads. Names must be
  // unique, since api_settings_json uses them as member names. The last two rows are spelled out
  // because an unset local_networks must be written as null and the aliases need their own JSON
  // form.
  std::vector<SettingsField> fields = {
      plain<&S::host>("host", true, read_host),
      plain<&S::port>("port", true, read_port),
      plain<&S::allowed_origins>("allowed_origins", false, read_allowed_origins),
      whole_number<&S::history_retention>("history_retention", 1, kMaxRetention),
      whole_number<&S::health_interval_seconds>("health_interval_seconds", kMinHealthInterval,
                                                kMaxHealthInterval),
      whole_number<&S::max_connections>("max_connections", 1, kMaxConnections, true),
      whole_number<&S::max_connections_per_peer>("max_connections_per_peer", 1, kMaxConnections, true),
      whole_number<&S::chat_deadline_seconds>("chat_deadline_seconds", 1, kMaxChatDeadline),
      boolean<&S::metrics_public>("metrics_public"),
      whole_number<&S::default_max_tokens>("default_max_tokens", 1, kMaxDefaultMaxTokens),
      plain<&S::require_access_key>("require_access_key", false, read_require_key),
      SettingsField{"local_networks", false, read_local_networks,
                    [](const S& s) { return s.local_networks ? Json(*s.local_networks) : Json(nullptr); },
                    [](const S& a, const S& b) { return a.local_networks == b.local_networks; }},
      SettingsField{"model_aliases", false, read_model_aliases, model_aliases_json,
                    [](const S& a, const S& b) { return a.model_aliases == b.model_aliases; }},
  };
  return fields;
}

}  // namespace

const std::vector<SettingsField>& settings_fields() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  // The language makes this initialisation happen once, even with several threads.
  static const std::vector<SettingsField> fields = make_settings_fields();
  return fields;
}

Result<ApiSettings> parse_api_settings(const Json& body, const ApiSettings& current) {
  if (!body.is_object()) return Fail(ErrorKind::invalid, "The settings must be a JSON object.");
  // Works on a copy, so a failure in a later field leaves current as it was. Against the defaults,
  // {"port": 9000} changes the port and nothing else.
  ApiSettings out = current;
  for (const auto& field : settings_fields()) {
    if (!body.contains(field.name)) continue;
    if (auto read = field.read(body, out); !read) return Fail(read.error());
  }
  // Between fields: checked once all are read.
  if (out.max_connections_per_peer > out.max_connections) {
    // The comparison sees the merged settings, so lowering one field alone can fail:
    // {"max_connections": 32} against a current per-peer limit of 64 ends here.
    return Fail(ErrorKind::invalid, "Field \"max_connections_per_peer\" (" +
                                        std::to_string(out.max_connections_per_peer) +
                                        ") must not be more than \"max_connections\" (" +
                                        std::to_string(out.max_connections) + ").");
  }
  return out;
}

Json api_settings_json(const ApiSettings& s) {
  Json out = Json::object();
  // Writes defaults too, in forms the readers accept, so the result can be parsed again.
  for (const auto& field : settings_fields()) out[field.name] = field.write(s);
  return out;
}

std::string settings_change_summary(const ApiSettings& before, const ApiSettings& after) {
  std::string summary;
  for (const auto& field : settings_fields()) {
    if (field.same(before, after)) continue;
    // Only names are listed, not values; the separator is left out before the first one.
    summary += std::string(summary.empty() ? "" : ", ") + field.name;
  }
  return summary.empty() ? "no changes" : summary;
}

}  // namespace qz::gateway
