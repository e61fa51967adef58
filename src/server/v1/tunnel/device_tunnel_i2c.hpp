#pragma once

// I2C discovery through the agent on a device: its buses, and the addresses
// present on one bus. The caller must be able to read the device.

#include <string_view>

#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "zorvan/user/v1/i2c_ops.pb.h"

namespace zorvan::user_server::v1::device_tunnel_i2c {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::device_tunnel_i2c";

// The agent's adapters in its order; an adapter number keeps its 32 bits,
// read as signed (4294967295 is -1).
Task<Result<user::v1::I2cFindBussesResponse>> find_busses(Call& call, const user::v1::I2cFindBussesRequest& request);

// The agent's addresses on `bus`, unchanged: order and repeats kept.
Task<Result<user::v1::I2cFindComponentsResponse>> find_components(Call& call,
                                                                  const user::v1::I2cFindComponentsRequest& request);

}  // namespace zorvan::user_server::v1::device_tunnel_i2c
