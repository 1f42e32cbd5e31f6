#include "page_request.h"

#include "content_type.h"
#include "common/page_origin.h"
#include "utf8_lossy.h"

namespace qz {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string AssetKey(const std::string& request_path) {
  return request_path.starts_with('/') ? request_path : "/" + request_path;
}

SchemeResponse Respond(int status, std::string_view content_type, std::string body) {
  SchemeResponse response;
  response.status = status;
  response.content_type = std::string(content_type);
  response.headers = {{"Access-Control-Allow-Origin", std::string(kPageOrigin)},
                      {"Content-Type", std::string(content_type)}};
  response.body = std::move(body);
  return response;
}

}  // namespace

std::string PageRequestPath(std::string_view uri) {
  uri = uri.substr(0, uri.find_first_of("?#"));
  std::string_view path = uri.starts_with(kPageOrigin) ? uri.substr(kPageOrigin.size()) : std::string_view();
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = Utf8Lossy(PercentDecode(path));
  if (decoded.empty()) return "index.html";
  if (decoded.starts_with('/')) decoded.erase(0, 1);
  return decoded;
}

Result<SchemeResponse> AnswerPageRequest(const AssetTable& assets, std::string_view uri) {
  const std::string request_path = PageRequestPath(uri);
  const std::string key = AssetKey(request_path);
  // An entry that does not expand counts as absent: the next step is tried.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    Result<std::string> document = assets.Find(candidate);
    if (!document) continue;
    if (candidate.ends_with(".html")) *document = Utf8Lossy(*document);
    std::string_view content_type = ChooseContentType(*document, request_path);
    return Respond(200, content_type, std::move(*document));
  }
  return Fail(ErrorKind::not_found, "asset not found: " + request_path);
}

SchemeResponse PageFailureResponse(const Error& error) { return Respond(500, "text/plain", error.message); }

}  // namespace qz
