#pragma once

// DeviceTunnelPerformNetworkRequest: the agent on a device performs an HTTP
// request and the server relays its answer. The caller must be able to
// write the device.

#include <string_view>

#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "zorvan/user/v1/device_tunnel_ops.pb.h"

namespace zorvan::user_server::v1::device_tunnel_perform_network_request {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::device_tunnel_perform_network_request";

Task<Result<user::v1::DeviceTunnelNetworkResponse>> perform_network_request(
    Call& call, const user::v1::DeviceTunnelNetworkRequest& request);

}  // namespace zorvan::user_server::v1::device_tunnel_perform_network_request
