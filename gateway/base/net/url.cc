#include "base/net/url.h"

#include <boost/url.hpp>
#include <boost/url/src.hpp>

#include "common/text.h"

namespace qz::gateway {

std::string HttpUrl::target() const {
  std::string out = path.empty() ? "/" : path;
  if (has_query) out += "?" + query;
  return out;
}

std::optional<HttpUrl> parse_http_url(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  // A URI with an optional fragment; the base-URL check refuses the fragment.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const auto& url = *parsed;
  HttpUrl out;
  out.scheme = lower(url.scheme());
  if (out.scheme != "http" && out.scheme != "https") return std::nullopt;
  if (!url.has_authority() || url.has_userinfo() || url.encoded_host().empty()) return std::nullopt;
  out.host = std::string(url.encoded_host_address());
  if (url.has_port()) {
    if (url.port().empty() || url.port_number() == 0) return std::nullopt;
    out.port = url.port_number();
    const auto digits = url.port();
    out.exact = digits.size() <= 5 && std::stoul(std::string(digits)) <= 65535;
  } else {
    out.port = out.tls() ? 443 : 80;
  }
  out.path = std::string(url.encoded_path());
  if (!out.path.empty() && out.path.front() != '/') out.exact = false;
  out.has_query = url.has_query();
  if (out.has_query) out.query = std::string(url.encoded_query());
  out.has_fragment = url.has_fragment();
  return out;
}

namespace {

// Where a URL's user info is: from the authority's start to its last '@'
// (a password may hold '@' itself); npos when there is none.
std::pair<std::size_t, std::size_t> user_info_span(std::string_view text) {
  const auto scheme_end = text.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto authority_end = text.find_first_of("/?#", start);
  const auto at = text.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < start) return {std::string_view::npos, 0};
  return {start, at + 1 - start};
}

}  // namespace

std::string without_user_info(std::string_view text) {
  std::string out(text);
  const auto [start, length] = user_info_span(text);
  if (start != std::string_view::npos) out.erase(start, length);
  return out;
}

bool has_user_info(std::string_view text) { return user_info_span(text).first != std::string_view::npos; }

bool is_base_url(std::string_view text) {
  auto url = parse_http_url(text);
  return url && !url->has_fragment;
}

std::string normalize_base_url(std::string_view text) {
  std::string out(text);
  while (out.size() > 1 && out.back() == '/' && out.find("://") + 3 < out.size() - 1) out.pop_back();
  return out;
}

}  // namespace qz::gateway
