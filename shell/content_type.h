// Content type of a document served on the page scheme: sniffed from its
// bytes first, then taken from the extension of the request path.
#pragma once

#include <optional>
#include <string_view>

namespace qz {

// The type that the bytes' signature names, if any. HTML follows the
// WHATWG MIME Sniffing rule with its seventeen tag patterns.
std::optional<std::string_view> SniffContentType(std::string_view bytes);

// The type for the text after the last "." of the request path (the whole
// path without a dot); "text/html" for anything unknown.
std::string_view ContentTypeForExtension(std::string_view request_path);

// Sniffing first (unless the path ends in ".svg" or the sniffed type is
// "text/plain"), then the extension table.
std::string_view ChooseContentType(std::string_view bytes, std::string_view request_path);

}  // namespace qz
