#pragma once

#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "zorvan/user/v1/user_service.pb.h"

namespace zorvan::user_server::v1 {

// Answers an empty reply; looks at nothing and never fails.
Task<Result<user::v1::NoopResponse>> noop(Call&, const user::v1::NoopRequest&);

}  // namespace zorvan::user_server::v1
