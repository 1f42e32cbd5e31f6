/*
 * Writes the head of an HTTP/1.1 request in one pass over the fields, into a string reserved
 * beforehand. A field that a later one replaces is skipped where it stands, which leaves the last
 * one in its own place.
 */
#include "providers/request_head.h"

#include <boost/beast/core/string.hpp>

namespace qz::gateway {
namespace {

std::string_view trimmed(std::string_view value) {
  const auto first = value.find_first_not_of(" \t");
  // An all-blank value must stop here, since substr() throws when it starts at npos.
  if (first == std::string_view::npos) return {};
  return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

// Whether a later field has the same name, and so takes this one's place.
bool replaced_later(std::span<const HeadField> fields, std::size_t i) {
  for (std::size_t j = i + 1; j < fields.size(); ++j) {
    if (boost::beast::iequals(fields[i].first, fields[j].first)) return true;
  }
  return false;
}

}  // namespace

std::string request_head(boost::beast::http::verb method, std::string_view target,
                         std::span<const HeadField> fields, std::size_t body_size) {
  namespace http = boost::beast::http;
  const auto method_text = http::to_string(method);
  // 48 covers the fixed text and a length of up to 16 digits; each field adds 4 for ": " and the
  // line break.
  std::size_t size = method_text.size() + target.size() + 48;
  for (const auto& [name, value] : fields) size += name.size() + value.size() + 4;
  std::string head;
  head.reserve(size);
  head.append(method_text.data(), method_text.size());
  head += ' ';
  head += target;
  head += " HTTP/1.1\r\n";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (replaced_later(fields, i)) continue;
    head += fields[i].first;
    head += ": ";
    head += trimmed(fields[i].second);
    head += "\r\n";
  }
  if (body_size > 0 || method == http::verb::post || method == http::verb::put ||
      method == http::verb::options) {
    head += "Content-Length: ";
    head += std::to_string(body_size);
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace qz::gateway
