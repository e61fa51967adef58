#pragma once

// The agent tunnel: one message to the agent on one device through the agent
// service's TunnelRpc, and the one kind of answer each operation accepts.
// Also the rights a caller needs on the device it reaches.

#include <string>
#include <string_view>

#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "zorvan/agent/v2/agent.pb.h"

namespace zorvan::user_server::v1::device_tunnel {

using Accepted = agent::v2::TunnelAgentToServer::MessageTypeCase;

// Sends `message` (id 0, no response_to_id, the operation's member) to the
// agent of `device_id` in one TunnelRpc call and answers the agent's message
// when it holds the member `accepted`. A status of the call passes
// unchanged; a reply without a message, without a member or with any other
// member (a google.rpc.Status included) is Unavailable "Agent did not respond".
Task<Result<agent::v2::TunnelAgentToServer>> exchange(Call& call, std::string device_id,
                                                      agent::v2::TunnelServerToAgent message, Accepted accepted);

// The rights on the device a tunnelled call reaches. An unknown device, one
// the caller may not read, and (for writes) one the caller may not write are
// all the denial under `target` ("Unauthorized attempt to access a device",
// "... to modify a device") and PermissionDenied "Permission denied". A
// failing lookup or rule is logged at error level under `target` and passes.
Task<Result<void>> check_can_read_device(Call& call, std::string device_id, std::string_view caller,
                                         std::string_view target);
Task<Result<void>> check_can_write_device(Call& call, std::string device_id, std::string_view caller,
                                          std::string_view target);

}  // namespace zorvan::user_server::v1::device_tunnel
