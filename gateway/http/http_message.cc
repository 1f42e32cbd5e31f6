#include "http/http_message.h"

#include "base/net/percent_decoding.h"

namespace qz::gateway {

const std::string* Request::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? nullptr : &it->second;
}

const std::string& Request::param(const std::string& name) const {
  static const std::string kEmpty;
  auto it = params.find(name);
  return it == params.end() ? kEmpty : it->second;
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto decoded_key = percent_decode(key, true);
    if (decoded_key && *decoded_key == name) {
      auto decoded = percent_decode(value, true);
      return decoded ? *decoded : std::string(value);
    }
  }
  return std::nullopt;
}

Response Response::json(Json body, http::status status) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Response Response::error(http::status status, std::string message) {
  return json(Json{{"success", false}, {"error", std::move(message)}}, status);
}

}  // namespace qz::gateway
