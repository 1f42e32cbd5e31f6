/*
 * Checks both status mappings on values built by hand: a table runs status_for over upstream
 * statuses and transport failures, then two ChatResult values show which of their fields
 * relayed_status obeys.
 */
#include "chat/failure_status.h"

#include <gtest/gtest.h>

#include "chat/chat_service.h"
#include "http/error_status.h"

namespace qz::gateway {
namespace {

TEST(ErrorStatus, UpstreamFailureAsTheClientSurfacesAnswerIt) {
  struct Case {
    UpstreamFailureKind kind;
    int http_status;
    http::status expect;
  };
  // 418 is a 4xx too, yet it answers 502: a status passes through because it is listed in the
  // switch, not because of its range.
  const std::vector<Case> cases = {
      {UpstreamFailureKind::http_status, 400, http::status::bad_request},
      {UpstreamFailureKind::http_status, 401, http::status::unauthorized},
      {UpstreamFailureKind::http_status, 403, http::status::forbidden},
      {UpstreamFailureKind::http_status, 404, http::status::not_found},
      {UpstreamFailureKind::http_status, 409, http::status::conflict},
      {UpstreamFailureKind::http_status, 422, http::status::unprocessable_entity},
      {UpstreamFailureKind::http_status, 429, http::status::too_many_requests},
      {UpstreamFailureKind::http_status, 418, http::status::bad_gateway},
      {UpstreamFailureKind::http_status, 500, http::status::bad_gateway},
      {UpstreamFailureKind::http_status, 503, http::status::bad_gateway},
      {UpstreamFailureKind::timed_out, 0, http::status::gateway_timeout},
      {UpstreamFailureKind::refused, 0, http::status::bad_gateway},
      {UpstreamFailureKind::broken, 0, http::status::bad_gateway},
  };
  for (const auto& c : cases) {
    // The rows share one EXPECT line, so the trace adds the row's upstream status to a failure
    // report.
    SCOPED_TRACE(c.http_status);
    UpstreamFailure f;
    f.kind = c.kind;
    f.http_status = c.http_status;
    EXPECT_EQ(status_for(f), c.expect);
  }
}

TEST(ErrorStatus, AFailedChatAnswersItsUpstreamFailureElseItsKind) {
  // upstream_failure stays empty here, so the kind decides: not_found gives 404.
  ChatResult refused;
  refused.failure = ErrorKind::not_found;
  EXPECT_EQ(relayed_status(refused), http::status::not_found);

  ChatResult failed;
  // The optional needs a value before its fields are set through ->, which is undefined on an
  // empty one.
  failed.upstream_failure = UpstreamFailure{};
  failed.upstream_failure->kind = UpstreamFailureKind::http_status;
  failed.upstream_failure->http_status = 429;
  EXPECT_EQ(relayed_status(failed), http::status::too_many_requests);
  // failure still has its default, ErrorKind::upstream, so the same chat gives 429 through
  // relayed_status and 502 through its kind.
  EXPECT_EQ(status_for(failed.failure), http::status::bad_gateway) << "the panel's surface";
}

}  // namespace
}  // namespace qz::gateway
