/*
 * Builds error responses so that the type in the JSON body is derived from the same status the
 * response is sent with.
 */
#include "surfaces/openai/openai_errors.h"

#include "chat/failure_status.h"
#include "surfaces/openai/openai_format.h"

namespace qz::gateway {

Response openai_error(http::status status, const std::string& message, const std::string& param,
                      const std::string& code) {
  return Response::json(openai_error_json(message, openai_error_type(status), param, code), status);
}

Response openai_chat_failure(const ChatResult& result) {
  std::string param = result.error_param;
  std::string code;
  // Only the gateway's own not_found is renamed; when an upstream failed, error_param stays as it
  // came and the code goes out as null.
  if (!result.upstream_failure && result.failure == ErrorKind::not_found) {
    param = "model";
    code = "model_not_found";
  }
  auto response = openai_error(relayed_status(result), result.error, param, code);
  if (result.upstream_failure && !result.upstream_failure->retry_after.empty()) {
    response.headers.emplace_back("Retry-After", result.upstream_failure->retry_after);
  }
  return response;
}

}  // namespace qz::gateway
