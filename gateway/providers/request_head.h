// The head of a request to an upstream, written straight into one string.
#pragma once

#include <cstddef>
#include <ostream>  // the library's string_view, which verb.hpp uses, prints to streams
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/http/verb.hpp>

namespace qz::gateway {

// A field's name and value.
using HeadField = std::pair<std::string_view, std::string_view>;

// The request line, `fields`, Content-Length and the blank line of an
// HTTP/1.1 request whose body is `body_size` bytes, byte for byte what a
// message built with set() for each field, keep_alive(true) and
// prepare_payload() serialises to, at a fraction of the cost:
// - a field replaces any earlier one of the same name (in any case) and
//   takes the last place;
// - values lose leading and trailing spaces and tabs;
// - Content-Length comes last, for any body and for an empty one sent with
//   POST, PUT or OPTIONS.
// `fields` hold no Content-Length, Transfer-Encoding or Connection, and no
// line breaks: the callers set only fields they build themselves.
std::string request_head(boost::beast::http::verb method, std::string_view target,
                         std::span<const HeadField> fields, std::size_t body_size);

}  // namespace qz::gateway
