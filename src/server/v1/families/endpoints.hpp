#pragma once

// The endpoint RPCs: read-only records, kept by the store, of the addresses
// at which service instances can be reached. Only an endpoint's creator and
// the built-in administrator may read it; neither the instance it belongs to
// nor a team grants access.

#include <string_view>

#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "zorvan/user/v1/endpoint_ops.pb.h"

namespace zorvan::user_server::v1::endpoints {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::endpoints";

// The read rule, with its denial ("Unauthorized attempt to access an
// endpoint", keys `account` and `dataSource` holding the endpoint's id).
Task<Result<void>> check_can_read(Call& call, const user::v1::Endpoint& endpoint, std::string_view caller);

Task<Result<user::v1::FindEndpointResponse>> find_one(Call& call, const user::v1::FindEndpointRequest& request);
// The request's field mask is not applied: every record is answered whole.
Task<Result<user::v1::FindEndpointsResponse>> find_many(Call& call, const user::v1::FindEndpointsRequest& request);

}  // namespace zorvan::user_server::v1::endpoints
