#include "upstream/url.h"

#include <boost/url.hpp>
#include <boost/url/src.hpp>

namespace qz::gateway {

std::optional<HttpUrl> parse_http_url(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  const auto& url = *parsed;
  HttpUrl out;
  out.scheme = std::string(url.scheme());
  for (auto& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (out.scheme != "http" && out.scheme != "https") return std::nullopt;
  if (!url.has_authority() || url.has_userinfo() || url.encoded_host().empty()) return std::nullopt;
  out.host = std::string(url.encoded_host_address());
  if (url.has_port()) {
    if (url.port().empty() || url.port_number() == 0) return std::nullopt;
    out.port = url.port_number();
  } else {
    out.port = out.scheme == "https" ? 443 : 80;
  }
  out.path = std::string(url.encoded_path());
  while (!out.path.empty() && out.path.back() == '/') out.path.pop_back();
  if (url.has_query()) out.query = std::string(url.encoded_query());
  return out;
}

std::string normalize_base_url(std::string_view text) {
  std::string out(text);
  while (out.size() > 1 && out.back() == '/' && out.find("://") + 3 < out.size() - 1) out.pop_back();
  return out;
}

}  // namespace qz::gateway
