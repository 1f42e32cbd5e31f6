// Errors in OpenAI's shape, for every surface that speaks OpenAI's APIs.
#pragma once

#include <string>

#include "chat/chat_service.h"
#include "http/http_message.h"

namespace qz::gateway {

Response openai_error(http::status status, const std::string& message, const std::string& param = "",
                      const std::string& code = "");

// A chat that failed or was refused. A model nobody lists is OpenAI's
// model_not_found, which SDKs raise as NotFoundError; an upstream's 429
// keeps its Retry-After.
Response openai_chat_failure(const ChatResult& result);

}  // namespace qz::gateway
