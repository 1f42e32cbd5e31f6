// Request and response values that handlers see and return. Handlers never
// touch sockets: the server turns a Response into bytes and adds the
// cross-origin and connection headers itself.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"

namespace qz::gateway {

namespace http = boost::beast::http;

struct Request {
  http::verb method = http::verb::get;
  std::string method_name;                     // as sent, for logs and 405 texts
  std::string path;                            // raw (still percent-encoded) path, no query
  std::string query;                           // raw query string without '?'
  std::map<std::string, std::string> params;   // decoded path parameters
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string remote_address;
  // The same peer as the socket gave it, for checks on the address itself;
  // nullopt when the socket could not tell.
  std::optional<boost::asio::ip::address> remote_ip;
  // Set by the admission chain on a route that needs an access key: the
  // name (never the secret) of the key presented, "" without one; and
  // whether the request holds one of the key's stream slots, which the chat
  // gives back when it ends.
  std::string access_key;
  std::string access_key_id;  // the key's identity (AccessKey::id), which usage is kept under
  bool holds_key_stream = false;
  // Tokens reserved against the key's daily budget at admission, settled
  // when the answer's usage is known.
  std::int64_t reserved_tokens = 0;
  // Set by the admission chain: whether the peer counts as this machine,
  // and whether it presented an admin key.
  bool from_this_machine = false;
  bool admin_key = false;
  // A chat's body as the admission parsed it, when it did: the handler
  // takes it rather than parse again, so both read the same request.
  std::optional<Json> parsed_body;

  const std::string* header(const std::string& lower_name) const;
  const std::string& param(const std::string& name) const;
  // Decoded value of a query parameter; nullopt when absent.
  std::optional<std::string> query_param(std::string_view name) const;
};

struct Response {
  http::status status = http::status::ok;
  Json body = Json::object();
  // The body already written out as JSON; sent instead of `body` when set.
  std::string body_text;
  std::vector<std::pair<std::string, std::string>> headers;

  static Response json(Json body, http::status status = http::status::ok);
  // {"success": false, "error": message}. The message should say how to fix it.
  static Response error(http::status status, std::string message);
};

}  // namespace qz::gateway
