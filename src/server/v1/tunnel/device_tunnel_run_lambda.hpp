#pragma once

// The tunnel exchange of RunLambda: the agent on the chosen device runs the
// lambda by id with the request's event, and its result is the answer.

#include <string>

#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "zorvan/user/v1/lambda_ops.pb.h"

namespace zorvan::user_server::v1::device_tunnel_run_lambda {

// Sends `lambda_id`, `event_json` and `event_data` (present exactly when the
// request has it) to the agent of `device_id`; answers the agent's `json`,
// `event_data` and `stderr` unchanged, presence kept.
Task<Result<user::v1::RunLambdaResponse>> run_lambda(Call& call, const user::v1::RunLambdaRequest& request,
                                                     std::string device_id);

}  // namespace zorvan::user_server::v1::device_tunnel_run_lambda
