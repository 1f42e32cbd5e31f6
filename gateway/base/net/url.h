// The gateway's one parser for http and https URLs: provider base URLs,
// the URLs of upstream calls and proxy addresses all go through it.
// Boost.URL is compiled into url.cc (header-only mode); include this header
// instead of <boost/url/src.hpp> elsewhere, or the symbols are defined twice.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qz::gateway {

struct HttpUrl {
  std::string scheme;       // "http" or "https", lower case
  std::string host;         // without brackets for IPv6 literals
  unsigned short port = 0;  // the scheme's default when absent
  std::string path;         // as written: "" or starting with '/'
  std::string query;        // without '?'
  bool has_query = false;
  bool has_fragment = false;  // the fragment itself is never sent
  // False where the parser is more lenient than a call may be: a port past
  // 65535 or of more than five digits, or a path glued to the port
  // ("host:8a/" reads as port 8 and path "a/"). Such a URL passes as a base
  // URL, as it always has, but no call goes to it.
  bool exact = true;

  bool tls() const { return scheme == "https"; }
  // What an HTTP request names: the path (at least "/") and the query.
  std::string target() const;
};

// nullopt unless text is an absolute http(s) URL with a host and a port
// from 1 to 65535, without user info (credentials must never travel in a
// URL that might be logged), white space or control characters.
std::optional<HttpUrl> parse_http_url(std::string_view text);

// A provider base URL: an http(s) URL as above, without a fragment.
bool is_base_url(std::string_view text);

// The text with a URL's user info ("user:password@") taken out, for
// quoting what someone typed: credentials are never written anywhere. Text
// without "://" is read as an authority first ("user:pw@host:3128").
std::string without_user_info(std::string_view text);
bool has_user_info(std::string_view text);

// The URL without a trailing slash, so "{base_url}/path" never doubles it.
std::string normalize_base_url(std::string_view text);

}  // namespace qz::gateway
