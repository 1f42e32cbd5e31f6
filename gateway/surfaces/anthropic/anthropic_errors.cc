/*
 * Turns an HTTP status and a message into Anthropic's error object, either as a JSON body or as a
 * server-sent event around that same body.
 */
#include "surfaces/anthropic/anthropic_errors.h"

namespace qz::gateway::anthropic {

std::string_view error_type_of_status(int status) {
  switch (status) {
    case 400:
      return "invalid_request_error";
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 413:
      return "request_too_large";
    case 429:
      return "rate_limit_error";
    case 503:
    case 529:
      return "overloaded_error";
    case 504:
      return "timeout_error";
    default:
      break;
  }
  // Unlisted statuses fall back by range: 422 becomes invalid_request_error, while 500, 502 and
  // also a status below 400 become api_error.
  return status >= 400 && status < 500 ? "invalid_request_error" : "api_error";
}

Json error_body(int status, std::string_view message) {
  return {{"type", "error"}, {"error", {{"type", error_type_of_status(status)}, {"message", message}}}};
}

std::string error_event(int status, std::string_view message) {
  // dump() without an indent stays on one line, which a single data field needs; the blank line
  // ends the event.
  return "event: error\ndata: " + error_body(status, message).dump() + "\n\n";
}

}  // namespace qz::gateway::anthropic
