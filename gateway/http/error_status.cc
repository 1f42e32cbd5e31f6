/*
 * Maps an ErrorKind to an HTTP status through one switch, and builds the JSON failure answer from
 * that status and the error's own message.
 */
#include "http/error_status.h"

namespace qz::gateway {

http::status status_for(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::invalid:
      return http::status::bad_request;
    case ErrorKind::not_found:
      return http::status::not_found;
    case ErrorKind::conflict:
      return http::status::conflict;
    case ErrorKind::unavailable:
      return http::status::service_unavailable;
    case ErrorKind::upstream:
      return http::status::bad_gateway;
    case ErrorKind::internal:
      return http::status::internal_server_error;
  }
  // A value that matches no case lands here and is answered with 500.
  return http::status::internal_server_error;
}

Response error_response(const Error& error) { return Response::error(status_for(error.kind), error.message); }

}  // namespace qz::gateway
