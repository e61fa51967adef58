#pragma once

// RunLambda: runs a stored lambda once on one device through its agent.
//
// The caller must be able to read the lambda. The device is the one the
// request's run-at names (`device` only), or, without a run-at in the
// request, the lambda's own `device`; the lambda must target that device (as
// its device, among its devices, through one of its tags, or as one of its
// owner's devices when it runs on all of them), and the caller must be able
// to write it. Otherwise nothing reaches the agent.

#include <string_view>

#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "zorvan/user/v1/lambda_ops.pb.h"

namespace zorvan::user_server::v1::run_lambda {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::run_lambda";

Task<Result<user::v1::RunLambdaResponse>> run_lambda(Call& call, const user::v1::RunLambdaRequest& request);

}  // namespace zorvan::user_server::v1::run_lambda
