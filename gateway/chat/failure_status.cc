/*
 * Picks the HTTP status for a failed chat: relayed_status uses the upstream failure when the
 * result holds one and the error kind otherwise.
 */
#include "chat/failure_status.h"

#include "chat/chat_service.h"
#include "http/error_status.h"
#include "providers/upstream_client.h"

namespace qz::gateway {

http::status status_for(const UpstreamFailure& failure) {
  if (failure.kind == UpstreamFailureKind::timed_out) return http::status::gateway_timeout;
  // Past this line http_status is meaningful; a refused or broken connection gets 502 whatever
  // that field holds.
  if (failure.kind != UpstreamFailureKind::http_status) return http::status::bad_gateway;
  switch (failure.http_status) {
    case 400:
    case 401:
    case 403:
    case 404:
    case 409:
    case 422:
    case 429:
      return static_cast<http::status>(failure.http_status);
    default:
      return http::status::bad_gateway;
  }
}

http::status relayed_status(const ChatResult& result) {
  return result.upstream_failure ? status_for(*result.upstream_failure) : status_for(result.failure);
}

}  // namespace qz::gateway
