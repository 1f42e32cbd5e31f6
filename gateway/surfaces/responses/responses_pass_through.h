// POST /v1/responses to a provider that speaks the Responses API itself:
// the body goes on with only "model" replaced and the answer's bytes come
// back as they arrive; stored responses are then the upstream's.
#pragma once

#include <memory>

#include "base/json/json.h"
#include "http/http_message.h"
#include "http/response_stream.h"
#include "state/files/provider_store.h"

namespace qz::gateway {

struct ServiceContext;

void responses_pass_through(ServiceContext& ctx, Request request, const std::shared_ptr<ResponseStream>& out,
                            Json body, const ProviderSettings& provider);

}  // namespace qz::gateway
