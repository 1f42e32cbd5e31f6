/*
 * Accepts or refuses a store address by its scheme, and builds the form of it meant for display.
 * Both functions rest on scheme_of(), whose result also gives the number of characters to strip.
 */
#include "state/postgresql/store_url.h"

namespace qz::gateway {
namespace {

// Returns the matching prefix itself, a view of a string literal that outlives the call, or an
// empty view when neither matches.
std::string_view scheme_of(std::string_view url) {
  for (std::string_view s : {"postgresql://", "postgres://"}) {
    if (url.starts_with(s)) return s;
  }
  return {};
}

}  // namespace

Result<void> check_store_url(std::string_view url, std::string_view what) {
  if (url.empty()) return Fail(ErrorKind::invalid, std::string(what) + " must not be empty");
  if (scheme_of(url).empty()) {
    return Fail(ErrorKind::invalid, std::string(what) +
                                        " must be a postgresql:// URL, such as "
                                        "postgresql://USER@HOST:PORT/DB");
  }
  return Ok();
}

std::string redacted_store_url(std::string_view url) {
  const auto scheme = scheme_of(url);
  if (scheme.empty()) return "(a store address that is not a postgresql:// URL)";
  std::string_view rest = url.substr(scheme.size());
  // User info ends at the last '@' before the path; a password may hold '/'.
  const auto query_at = rest.find('?');
  // Without a '?' query_at is npos, and substr() then takes the whole rest.
  std::string_view authority_and_path = rest.substr(0, query_at);
  if (auto at = authority_and_path.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string out(scheme);
  const auto q = rest.find('?');
  out += rest.substr(0, q);
  if (q == std::string_view::npos) return out;
  // Keep the query's parameters but password's.
  std::string_view query = rest.substr(q + 1);
  std::string kept;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!pair.starts_with("password=") && !pair.empty()) {
      // The separator is written only before a second or later kept pair, so
      // sslmode=require&password=x becomes sslmode=require with no '&' left over.
      kept += kept.empty() ? "" : "&";
      kept += pair;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!kept.empty()) out += "?" + kept;
  return out;
}

}  // namespace qz::gateway
