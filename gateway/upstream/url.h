// http and https URLs as provider base URLs use them. Boost.URL is compiled
// into this one file (header-only mode); include this header instead of
// <boost/url/src.hpp> elsewhere, or the symbols are defined twice.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qz::gateway {

struct HttpUrl {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // without brackets for IPv6 literals
  unsigned short port = 0;  // the scheme's default when absent
  std::string path;    // "" or starting with '/', no trailing '/'
  std::string query;   // without '?'
};

// nullopt unless text is an absolute http(s) URL with a host, and without
// user info, fragment, white space or control characters.
std::optional<HttpUrl> parse_http_url(std::string_view text);

// The URL without a trailing slash, so "{base_url}/path" never doubles it.
std::string normalize_base_url(std::string_view text);

}  // namespace qz::gateway
