/*
 * Relays one HTTP request to a device's agent and returns the agent's answer. The handler
 * authorizes the caller and requires write access to the device. It converts the user message into
 * the agent's NetworkRequest, exchanges it expecting a network response, and converts that
 * response back. Both conversions carry only the `http` member, and a message without it turns
 * into an empty one.
 */
#include "server/v1/tunnel/device_tunnel_perform_network_request.hpp"

#include "server/v1/kit/authorize.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/tunnel/device_tunnel.hpp"

namespace zorvan::user_server::v1::device_tunnel_perform_network_request {

namespace {

// The user's request as the agent takes it: method number (unchecked), URL,
// headers and body unchanged; no `http`, no member.
agent::v2::NetworkRequest to_agent(const user::v1::DeviceTunnelNetworkRequest& request) {
  agent::v2::NetworkRequest out;
  // Without `http`, the agent is still sent a NetworkRequest, with nothing set in it.
  if (!request.has_http()) return out;
  const auto& http = request.http();
  auto* to = out.mutable_http();
  to->set_method(static_cast<agent::v2::NetworkRequest::Http::Method>(http.method()));
  to->set_url(http.url());
  to->mutable_headers()->insert(http.headers().begin(), http.headers().end());
  to->set_body(http.body());
  return out;
}

user::v1::DeviceTunnelNetworkResponse to_user(agent::v2::NetworkResponse& response) {
  user::v1::DeviceTunnelNetworkResponse out;
  if (!response.has_http()) return out;
  auto& http = *response.mutable_http();
  auto* to = out.mutable_http();
  to->set_status_code(http.status_code());
  // Headers and body are swapped out of the caller's local `answer`, so the user response takes
  // them without a copy, while the status code is copied.
  to->mutable_headers()->swap(*http.mutable_headers());
  to->mutable_body()->swap(*http.mutable_body());
  return out;
}

}  // namespace

Task<Result<user::v1::DeviceTunnelNetworkResponse>> perform_network_request(
    Call& call, const user::v1::DeviceTunnelNetworkRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  ZV_TRY(allowed, device_tunnel::check_can_write_device(call, request.device_id(), caller, kTarget));
  agent::v2::TunnelServerToAgent message;
  *message.mutable_network_request() = to_agent(request);
  ZV_TRY(answer, device_tunnel::exchange(call, request.device_id(), std::move(message),
                                         agent::v2::TunnelAgentToServer::kNetworkResponse));
  co_return to_user(*answer.mutable_network_response());
}

}  // namespace zorvan::user_server::v1::device_tunnel_perform_network_request
