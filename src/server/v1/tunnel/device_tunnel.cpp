/*
 * Wraps the agent service's TunnelRpc for one request and one expected kind of reply, and turns
 * the device read and write rules into a denial result. exchange checks the shape of the reply
 * itself, so callers get either the member they asked for or a failure. The two check functions
 * differ only in the reference helper they call and the access they name in the denial.
 */
#include "server/v1/tunnel/device_tunnel.hpp"

#include <utility>

#include "backend/clients.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/kit/references.hpp"

namespace zorvan::user_server::v1::device_tunnel {

namespace {

// The shared message for a failing device lookup in both checks.
constexpr std::string_view kLookupFailure = "Failure looking up device";

}  // namespace

Task<Result<agent::v2::TunnelAgentToServer>> exchange(Call& call, std::string device_id,
                                                      agent::v2::TunnelServerToAgent message, Accepted accepted) {
  agent::v2::TunnelRpcRequest request;
  // Moved from a by-value parameter, which the coroutine frame owns.
  request.set_device_id(std::move(device_id));
  *request.mutable_request() = std::move(message);
  auto reply = co_await backend::AgentClient(call.backends).tunnel_rpc(request);
  // A failed call returns its own status, untouched.
  if (!reply) co_return fail(std::move(reply.error()));
  // A missing response and a wrong member are treated alike. For example, with `accepted` set to
  // kCollectMetricsResponse, a reply holding any other member becomes Unavailable "Agent did not
  // respond".
  if (!reply->has_response() || reply->response().message_type_case() != accepted)
    co_return fail(grpc::StatusCode::UNAVAILABLE, "Agent did not respond");
  // The response is moved out of the reply rather than copied.
  co_return std::move(*reply->mutable_response());
}

Task<Result<void>> check_can_read_device(Call& call, std::string device_id, std::string_view caller,
                                         std::string_view target) {
  // An unknown device and an unreadable one both leave `device` empty, so both get the same denial
  // and the caller learns nothing about which case applied.
  ZV_TRY(device, references::readable_device(call, device_id, caller, target, kLookupFailure));
  if (!device)
    co_return acl_check::deny(acl_check::Access::Read, caller,
                              acl_check::Subject{target, "a device", "device", device_id});
  co_return Result<void>{};
}

Task<Result<void>> check_can_write_device(Call& call, std::string device_id, std::string_view caller,
                                          std::string_view target) {
  // The same as the read check, but through writable_device and with Modify access in the denial.
  ZV_TRY(device, references::writable_device(call, device_id, caller, target, kLookupFailure));
  if (!device)
    co_return acl_check::deny(acl_check::Access::Modify, caller,
                              acl_check::Subject{target, "a device", "device", device_id});
  co_return Result<void>{};
}

}  // namespace zorvan::user_server::v1::device_tunnel
