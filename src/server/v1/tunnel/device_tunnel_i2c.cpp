/*
 * Serves the two I2C discovery calls by relaying them to the device's agent over the tunnel. Each
 * handler authorizes the caller and checks that it may read the device. It then sends one request
 * message and waits for the matching answer kind. Finally it moves the agent's fields into the
 * user response. Any failing step returns its error at once, so the agent is never asked for an
 * unreadable device.
 */
#include "server/v1/tunnel/device_tunnel_i2c.hpp"

#include <cstdint>

#include "server/v1/kit/authorize.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/tunnel/device_tunnel.hpp"

namespace zorvan::user_server::v1::device_tunnel_i2c {

Task<Result<user::v1::I2cFindBussesResponse>> find_busses(Call& call, const user::v1::I2cFindBussesRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  // ZV_TRY returns early on a refusal, so the exchange below runs only after the read check has
  // passed.
  ZV_TRY(allowed, device_tunnel::check_can_read_device(call, request.device_id(), caller, kTarget));
  agent::v2::TunnelServerToAgent message;
  message.mutable_find_i2c_busses_request();
  ZV_TRY(answer, device_tunnel::exchange(call, request.device_id(), std::move(message),
                                         agent::v2::TunnelAgentToServer::kFindI2CBussesResponse));
  user::v1::I2cFindBussesResponse out;
  for (auto& adapter : *answer.mutable_find_i2c_busses_response()->mutable_adapters()) {
    auto* to = out.add_adapters();
    to->set_nr(static_cast<std::int32_t>(adapter.nr()));
    // Swapping moves the strings without copying them; `answer` is local and is not read again
    // afterwards.
    to->mutable_name()->swap(*adapter.mutable_name());
    to->mutable_funcs()->swap(*adapter.mutable_funcs());
    to->mutable_algo()->swap(*adapter.mutable_algo());
  }
  co_return out;
}

Task<Result<user::v1::I2cFindComponentsResponse>> find_components(Call& call,
                                                                  const user::v1::I2cFindComponentsRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  ZV_TRY(allowed, device_tunnel::check_can_read_device(call, request.device_id(), caller, kTarget));
  agent::v2::TunnelServerToAgent message;
  message.mutable_find_i2c_components_request()->set_bus(request.bus());
  ZV_TRY(answer, device_tunnel::exchange(call, request.device_id(), std::move(message),
                                         agent::v2::TunnelAgentToServer::kFindI2CComponentsResponse));
  user::v1::I2cFindComponentsResponse out;
  out.mutable_addresses()->Swap(answer.mutable_find_i2c_components_response()->mutable_addresses());
  co_return out;
}

}  // namespace zorvan::user_server::v1::device_tunnel_i2c
