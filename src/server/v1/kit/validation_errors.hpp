#pragma once

#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

#include "core/result.hpp"
#include "zorvan/user/v1/error.pb.h"

namespace zorvan::user_server::v1::validation_errors {

// One validation error object: title "Validation Error", status "400" and
// the rule's sentence as detail.
user::v1::ErrorObject error(std::string_view detail);

// Turns a list of error objects into one status: the code comes from the
// first object's status text, the message joins every detail with "; ".
// A non-empty list never gives OK.
grpc::Status to_grpc(const std::vector<user::v1::ErrorObject>& errors);

// How Create and Update end on a failed validation: nothing when `errors` is
// empty; otherwise the to_grpc status, logged at debug level under `target`
// as "Failure validating <kind>" with the key validation_errs.
Result<void> reject(const std::vector<user::v1::ErrorObject>& errors, std::string_view target, std::string_view kind);

}  // namespace zorvan::user_server::v1::validation_errors
