/*
 * Performs the RunLambda tunnel exchange with no access check of its own, so the device must
 * already have been chosen and checked by its caller. It builds the agent request, waits for a
 * RunLambdaResponse and moves the result fields across.
 */
#include "server/v1/tunnel/device_tunnel_run_lambda.hpp"

#include <utility>

#include "server/v1/kit/crud.hpp"
#include "server/v1/tunnel/device_tunnel.hpp"

namespace zorvan::user_server::v1::device_tunnel_run_lambda {

Task<Result<user::v1::RunLambdaResponse>> run_lambda(Call& call, const user::v1::RunLambdaRequest& request,
                                                     std::string device_id) {
  agent::v2::TunnelServerToAgent message;
  auto* run = message.mutable_run_lambda_request();
  run->set_lambda_id(request.lambda_id());
  run->set_event_json(request.event_json());
  // Set only when present, so an absent event stays distinct from an empty one.
  if (request.has_event_data()) run->set_event_data(request.event_data());
  ZV_TRY(answer, device_tunnel::exchange(call, std::move(device_id), std::move(message),
                                         agent::v2::TunnelAgentToServer::kRunLambdaResponse));
  auto& result = *answer.mutable_run_lambda_response();
  user::v1::RunLambdaResponse out;
  out.mutable_json()->swap(*result.mutable_json());
  if (result.has_event_data()) out.set_event_data(std::move(*result.mutable_event_data()));
  if (result.has_stderr()) out.set_stderr(std::move(*result.mutable_stderr()));
  co_return out;
}

}  // namespace zorvan::user_server::v1::device_tunnel_run_lambda
